// /metrics over plain HTTP, served on the server's own event loop (--metrics-listen).
//
// Why not prometheus-cpp's pull exposer: it runs civetweb with threads of its own, which would
// read the server's state from another thread, so every counter the hot path bumps would need
// to be atomic or locked. Here a scrape is one more handler on the loop: the counters stay plain
// integers, and prometheus-cpp only serializes what the handler gathers.
//
// A scraper is trusted no more than a client. Its request may take kMaxRequestBytes and
// kRequestTime, the whole exchange kScrapeTime. At most kMaxScrapes connections hold a place at
// once; a scrape whose whole request has arrived leaves its place while it waits for the shared
// snapshot (up to kMaxWaiting of them; beyond, it waits in its place) and is never ended for a
// newcomer until it is answered. Whether a request is whole is judged by what has arrived, not
// by what the loop has read so far: before it picks a connection to end, the endpoint reads what
// waits on the unfinished ones. A newcomer beyond the places ends the oldest connection whose
// request is unfinished, else the oldest whose answer is out and only drains; else it is
// refused. One source (an IPv4 address, an IPv6 /64) holds at most kMaxPerSource connections
// at once; more are refused at once, so a flood from one host cannot fill the pool and the
// places that a scraper elsewhere needs. So connections that hold on silent, or that ask and
// never read, never cost the real scraper an answer it asked for; at worst a connection, refused
// while every place holds a scrape that asked and whose answer is not out yet. Answering costs the
// loop one rendering of a few KiB of text, and at most one per kSnapshotInterval is made: a scrape
// that asks sooner waits for the next one, so a scraper in a tight loop gets one answer a second
// and costs the members nothing, while every answer is at most that old.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "shared/result.hpp"

namespace roomchat::server {

// What a request that has arrived so far asks for. Only the request line is read; the header
// fields are skipped, and a body is never expected.
enum class ScrapeAnswer {
    incomplete,  // no blank line yet: read more
    metrics,     // GET or HEAD of /metrics (a query string is ignored): 200
    notFound,    // another path: 404
    badMethod,   // a method other than GET and HEAD: 405
    badRequest,  // not an HTTP/1.x request line: 400
    tooLarge,    // no blank line within kMaxRequestBytes: 431
};

struct ScrapeRequest {
    ScrapeAnswer answer = ScrapeAnswer::incomplete;
    bool head = false;  // HEAD: the answer without its body
};

inline constexpr std::size_t kMaxRequestBytes = 4096;

// Classifies the bytes received so far (at most kMaxRequestBytes of them).
ScrapeRequest classifyScrapeRequest(std::string_view received);

// The whole response to a request, headers and body; `body` is the metrics text for a 200.
std::string scrapeResponse(const ScrapeRequest& request, std::string_view body);

class MetricsEndpoint {
  public:
    static constexpr std::size_t kMaxScrapes = 4;
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::size_t kMaxPerSource = 16;
    static constexpr std::chrono::seconds kRequestTime{1};
    static constexpr std::chrono::seconds kScrapeTime{5};
    static constexpr std::chrono::seconds kSnapshotInterval{1};

    // `render` is called on the loop for each scrape of /metrics.
    MetricsEndpoint(asio::io_context& io, std::function<std::string()> render);
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds and listens on HOST:PORT (port 0 picks one); nothing is accepted before start().
    Status open(const std::string& address);
    // The bound address, "127.0.0.1:9464"; empty while closed.
    const std::string& address() const { return address_; }
    void start();
    // Stops accepting and ends every scrape.
    void close();

  private:
    struct Scrape;

    void accept();
    // Ends a scrape to make a place for a newcomer when all are held; false when none may go.
    bool makePlace();
    // (Re)sets the time at which the scrape is ended.
    void endAt(const std::shared_ptr<Scrape>& scrape, std::chrono::steady_clock::time_point at);
    // Waits for the request's bytes; take() reads them.
    void read(const std::shared_ptr<Scrape>& scrape);
    // Reads what has arrived without waiting, and answers once the request is whole. False once
    // the scrape has asked or ended; true while its request is unfinished.
    bool take(const std::shared_ptr<Scrape>& scrape);
    void respond(const std::shared_ptr<Scrape>& scrape, const ScrapeRequest& request);
    // Renders once for every scrape waiting for the metrics.
    void renderForWaiting();
    void send(const std::shared_ptr<Scrape>& scrape);
    void drain(const std::shared_ptr<Scrape>& scrape);
    void end(const std::shared_ptr<Scrape>& scrape);

    asio::io_context& io_;
    std::function<std::string()> render_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    asio::steady_timer nextSnapshot_;
    std::chrono::steady_clock::time_point lastSnapshot_{};
    // Scrapes of /metrics that asked within the interval, waiting for the next snapshot; up to
    // kMaxWaiting of them (pooled_) without a place.
    std::vector<std::shared_ptr<Scrape>> waiting_;
    std::size_t pooled_ = 0;
    std::string address_;
    bool closed_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Scrape>> scrapes_;  // oldest first
};

}  // namespace roomchat::server
