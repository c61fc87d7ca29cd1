/*
 * Answers HTTP scrapes of /metrics on a listener of its own, with one rendered text shared by the
 * scrapes that wait together. A connection goes from accept() through read() and take() to
 * respond(), which sends an error at once or queues the scrape for renderForWaiting(); send() and
 * drain() finish it. The handlers share scrapes_, waiting_ and pooled_ without a lock, so they and
 * the public calls must run one at a time. open() has to succeed before start() does anything, and
 * end() is where a scrape gives up its place, whatever the reason.
 */
#include "server/metrics_endpoint.hpp"

#include <algorithm>

#include "server/descriptor_count.hpp"
#include "server/listener.hpp"
#include "shared/address.hpp"

namespace roomchat::server {
namespace {

// The status line without its "HTTP/1.1 ". `text` stays empty for a 200, whose body
// scrapeResponse() is given by its caller.
struct HttpStatus {
    const char* line;
    const char* text;  // the body of an error
};

HttpStatus statusOf(ScrapeAnswer answer) {
    switch (answer) {
        case ScrapeAnswer::metrics:
            return {"200 OK", ""};
        case ScrapeAnswer::notFound:
            return {"404 Not Found", "only /metrics is served here\n"};
        case ScrapeAnswer::badMethod:
            return {"405 Method Not Allowed", "GET or HEAD\n"};
        case ScrapeAnswer::tooLarge:
            return {"431 Request Header Fields Too Large", "request too large\n"};
        case ScrapeAnswer::incomplete:
        case ScrapeAnswer::badRequest:
            break;
    }
    return {"400 Bad Request", "not an HTTP/1.x request\n"};
}

// The key under which connections count against kMaxPerSource: an IPv4 address (mapped or
// not), or the /64 of an IPv6 one.
std::string sourceOf(const asio::ip::address& address) {
    // Eight bytes for IPv6 against five for IPv4 ("4" and the four address bytes), so keys of the
    // two kinds can never be equal.
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        auto bytes = address.to_v6().to_bytes();
        return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
    }
    auto v4 = address.is_v4() ? address.to_v4()
                              : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    auto bytes = v4.to_bytes();
    return "4" + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Keeps no state between calls: take() passes everything received so far after each read, and the
// answer is `incomplete` until the head's empty line is there. Header fields and anything after
// the head are not looked at.
ScrapeRequest classifyScrapeRequest(std::string_view received) {
    // The head ends with an empty line; a bare LF is taken for CRLF, as most servers do.
    auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        end = received.find("\n\n");
    }
    if (end == std::string_view::npos) {
        // The scrape's buffer holds exactly kMaxRequestBytes, so a full one always gets an answer
        // other than `incomplete`, and take() never reads into a buffer with no room left.
        return {received.size() >= kMaxRequestBytes ? ScrapeAnswer::tooLarge
                                                    : ScrapeAnswer::incomplete};
    }
    std::string_view line = received.substr(0, received.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // METHOD SP TARGET SP HTTP/1.x, with single blanks.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // For "GET /metrics HTTP/1.1", `first` is 3 and `second` is 12, which leaves the eight
    // characters "HTTP/1.1" and a target of 12 - 3 - 1 = 8 characters from position 4. An empty
    // method, an empty target or a third blank is refused.
    if (first == 0 || second == std::string_view::npos || second == first + 1 ||
        line.find(' ', second + 1) != std::string_view::npos ||
        line.substr(second + 1).size() != 8 || !line.substr(second + 1).starts_with("HTTP/1.")) {
        return {ScrapeAnswer::badRequest};
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    // Judged before the target, so a POST gets 405 whatever path it names.
    if (method != "GET" && method != "HEAD") {
        return {ScrapeAnswer::badMethod};
    }
    bool head = method == "HEAD";
    // A query is ignored: "/metrics?a=b" is cut at position 8. Without a '?' find() gives npos and
    // the whole target is compared.
    if (target.substr(0, target.find('?')) != "/metrics") {
        return {ScrapeAnswer::notFound, head};
    }
    return {ScrapeAnswer::metrics, head};
}

// Content-Length counts the content even for a HEAD request, which gets the same header as a GET
// but no body.
std::string scrapeResponse(const ScrapeRequest& request, std::string_view body) {
    HttpStatus status = statusOf(request.answer);
    std::string_view content = request.answer == ScrapeAnswer::metrics ? body : status.text;
    std::string response = std::string("HTTP/1.1 ") + status.line + "\r\n";
    response += request.answer == ScrapeAnswer::metrics
                    ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                    : "Content-Type: text/plain; charset=utf-8\r\n";
    if (request.answer == ScrapeAnswer::badMethod) {
        response += "Allow: GET, HEAD\r\n";
    }
    response +=
        "Content-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
    if (!request.head) {
        response.append(content);
    }
    return response;
}

// One connection from accept to close. Its stage only moves forward, and an error answer skips
// `waiting`. Both scrapes_ and the pending handlers hold it by shared_ptr, so it may outlive its
// entry in scrapes_; `over` tells such a late handler to do nothing.
struct MetricsEndpoint::Scrape {
    enum class Stage {
        reading,   // the request is unfinished
        waiting,   // for the next snapshot
        sending,   // the answer
        draining,  // the answer is out; reading on until the peer hangs up
    };
    Scrape(asio::ip::tcp::socket s, asio::io_context& io, std::uint64_t n)
        : socket(std::move(s)), deadline(io), id(n) {}
    asio::ip::tcp::socket socket;
    CountedDescriptor socketCounted;
    asio::steady_timer deadline;
    std::uint64_t id;
    // Both time limits count from here, so a slow request uses up time its answer could have had.
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    std::string source;  // sourceOf() its peer
    Stage stage = Stage::reading;
    bool pooled = false;  // waiting without a place
    // Holds the request while reading; drain() later overwrites it with bytes nobody looks at.
    std::array<char, kMaxRequestBytes> buffer{};
    ScrapeRequest request;
    std::size_t have = 0;
    // The write refers to this string without copying it, so it must stay unchanged until the
    // write completes.
    std::string response;
    bool over = false;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& io, std::function<std::string()> render)
    : io_(io), render_(std::move(render)), acceptor_(io), acceptPause_(io), nextSnapshot_(io) {}

Status MetricsEndpoint::open(const std::string& address) {
    auto bound = listenOn(io_, acceptor_, address);
    if (!bound) {
        return fail(bound.error());
    }
    address_ = std::move(*bound);
    return success();
}

void MetricsEndpoint::start() {
    if (acceptor_.is_open()) {
        accept();
    }
}

// `closed_` is set first because handlers already queued still run after a cancel, and would
// otherwise accept or render again.
void MetricsEndpoint::close() {
    closed_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    acceptPause_.cancel();
    nextSnapshot_.cancel();
    waiting_.clear();
    // end() erases from scrapes_, which would invalidate the loop's iterator, so the loop walks a
    // map moved out of its reach.
    auto open = std::move(scrapes_);
    scrapes_.clear();
    for (auto& [id, scrape] : open) {
        end(scrape);
    }
}

// Keeps one accept pending at a time: each path through the handler starts the next one, directly
// or after the pause, unless the endpoint is closed.
void MetricsEndpoint::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        if (closed_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: the members need them more.
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this](std::error_code waited) {
                if (!waited && !closed_) {
                    accept();
                }
            });
            return;
        }
        std::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        std::string source = ignored ? std::string() : sourceOf(peer.address());
        const auto held = std::count_if(scrapes_.begin(), scrapes_.end(),
                                        [&](const auto& s) { return s.second->source == source; });
        // A source at its share, or every place held by a scrape that asked and is not answered.
        if (ignored || static_cast<std::size_t>(held) >= kMaxPerSource || !makePlace()) {
            socket.close(ignored);
            accept();
            return;
        }
        // take() reads until the socket would block; on a blocking socket that read would hold up
        // the whole loop.
        socket.non_blocking(true, ignored);
        auto scrape = std::make_shared<Scrape>(std::move(socket), io_, nextId_++);
        scrape->source = std::move(source);
        scrapes_.emplace(scrape->id, scrape);
        endAt(scrape, scrape->accepted + kRequestTime);
        read(scrape);
        accept();
    });
}

// Scrapes in the waiting pool hold no place, so only the others count against kMaxScrapes. When
// places run out, an unfinished request is given up before an answered connection that is merely
// draining; a scrape that waits for its answer or is being sent it is never ended for a newcomer.
bool MetricsEndpoint::makePlace() {
    if (scrapes_.size() - pooled_ < kMaxScrapes) {
        return true;
    }
    // A request that has arrived whole but not been read yet is a scrape that asked: read what
    // waits before judging, which may also leave a place as it joins the pool.
    std::vector<std::shared_ptr<Scrape>> unfinished;
    // Gathered first because take() may end a scrape and so erase it from scrapes_ during the
    // walk.
    for (const auto& [id, held] : scrapes_) {
        if (held->stage == Scrape::Stage::reading) {
            unfinished.push_back(held);
        }
    }
    for (const auto& held : unfinished) {
        take(held);
    }
    if (scrapes_.size() - pooled_ < kMaxScrapes) {
        return true;
    }
    for (auto stage : {Scrape::Stage::reading, Scrape::Stage::draining}) {
        // Oldest first; a draining scrape never waits in the pool.
        auto it = std::find_if(scrapes_.begin(), scrapes_.end(),
                               [stage](const auto& held) { return held.second->stage == stage; });
        if (it != scrapes_.end()) {
            // A copy, since end() takes a reference and erases the very entry that `it` points to.
            auto oldest = it->second;
            end(oldest);
            return true;
        }
    }
    return false;
}

// Setting a new expiry cancels the wait before it, so a scrape has one deadline in force:
// kRequestTime at first, then kScrapeTime once respond() moves it.
void MetricsEndpoint::endAt(const std::shared_ptr<Scrape>& scrape,
                            std::chrono::steady_clock::time_point at) {
    scrape->deadline.expires_at(at);
    scrape->deadline.async_wait([this, scrape](std::error_code waited) {
        // A wait that had already expired when the time was moved still comes without error.
        if (!waited && std::chrono::steady_clock::now() >= scrape->deadline.expiry()) {
            end(scrape);
        }
    });
}

// Waits only until the socket is readable and leaves the reading to take(). No read into the
// buffer is pending meanwhile, so makePlace() can call take() on the same scrape.
void MetricsEndpoint::read(const std::shared_ptr<Scrape>& scrape) {
    scrape->socket.async_wait(asio::socket_base::wait_read, [this, scrape](std::error_code ec) {
        if (scrape->over || scrape->stage != Scrape::Stage::reading) {
            return;  // ended, or its request was taken by makePlace()
        }
        if (ec) {
            end(scrape);
            return;
        }
        if (take(scrape)) {
            read(scrape);
        }
    });
}

// Reads what has arrived and answers once the request is decided. True means it is still
// unfinished and the socket is empty, so read() must wait again; makePlace() ignores the result
// because read()'s own wait is still pending. False means the scrape was answered or ended.
bool MetricsEndpoint::take(const std::shared_ptr<Scrape>& scrape) {
    while (!scrape->over && scrape->stage == Scrape::Stage::reading) {
        std::error_code ec;
        std::size_t n = scrape->socket.read_some(asio::buffer(scrape->buffer.data() + scrape->have,
                                                              scrape->buffer.size() - scrape->have),
                                                 ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            return true;
        }
        if (ec) {
            end(scrape);  // gone before asking
            return false;
        }
        scrape->have += n;
        ScrapeRequest request =
            classifyScrapeRequest(std::string_view(scrape->buffer.data(), scrape->have));
        if (request.answer != ScrapeAnswer::incomplete) {
            respond(scrape, request);
            return false;
        }
    }
    return false;
}

void MetricsEndpoint::respond(const std::shared_ptr<Scrape>& scrape, const ScrapeRequest& request) {
    endAt(scrape, scrape->accepted + kScrapeTime);
    if (request.answer != ScrapeAnswer::metrics) {
        scrape->response = scrapeResponse(request, {});
    } else {
        scrape->request = request;
        scrape->stage = Scrape::Stage::waiting;
        // With the pool full, the scrape waits all the same but keeps its place.
        if (pooled_ < kMaxWaiting) {
            scrape->pooled = true;
            ++pooled_;
        }
        waiting_.push_back(scrape);
        auto now = std::chrono::steady_clock::now();
        // The last snapshot is old enough, so this request triggers a new one at once, which also
        // answers any others in the queue.
        if (now - lastSnapshot_ >= kSnapshotInterval) {
            renderForWaiting();
            return;
        }
        // Only the first in the queue sets the timer; later ones share its snapshot. A scrape that
        // ends stays in waiting_ until the next render, so a queue that is not empty already has
        // its timer.
        if (waiting_.size() == 1) {
            nextSnapshot_.expires_at(lastSnapshot_ + kSnapshotInterval);
            nextSnapshot_.async_wait([this](std::error_code ec) {
                if (!ec && !closed_ && !waiting_.empty()) {
                    renderForWaiting();
                }
            });
        }
        return;
    }
    send(scrape);
}

// Answers the whole queue from a single call of render_: with three queued and one of them over,
// the text is made once and sent twice. If all are over, nothing is rendered and lastSnapshot_
// stays as it was.
void MetricsEndpoint::renderForWaiting() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    std::string text;
    bool rendered = false;
    for (auto& scrape : waiting) {
        if (scrape->over) {
            continue;  // ended meanwhile: its deadline
        }
        if (!rendered) {
            text = render_();
            rendered = true;
            // Taken after the render, so the interval runs from its end, however long it took.
            lastSnapshot_ = std::chrono::steady_clock::now();
        }
        scrape->response = scrapeResponse(scrape->request, text);
        send(scrape);
    }
}

void MetricsEndpoint::send(const std::shared_ptr<Scrape>& scrape) {
    // A place again: at most kMaxWaiting scrapes come out of the pool at once, and newcomers end
    // them once they drain.
    if (scrape->pooled) {
        scrape->pooled = false;
        // From here the scrape counts as a place again, which can put the count above kMaxScrapes
        // for a while.
        --pooled_;
    }
    scrape->stage = Scrape::Stage::sending;
    asio::async_write(scrape->socket, asio::buffer(scrape->response),
                      [this, scrape](std::error_code ec, std::size_t) {
                          if (scrape->over) {
                              return;
                          }
                          if (ec) {
                              end(scrape);
                              return;
                          }
                          // Swapping frees the memory, which clear() need not do, while the
                          // connection may linger until its deadline.
                          std::string().swap(scrape->response);
                          // The peer may have sent more than was read: reading on until it
                          // hangs up keeps the close from resetting the response away.
                          std::error_code ignored;
                          scrape->socket.shutdown(asio::socket_base::shutdown_send, ignored);
                          // From this stage on makePlace() may end the scrape to admit another.
                          scrape->stage = Scrape::Stage::draining;
                          drain(scrape);
                      });
}

// Throws away what it reads. It stops at the peer's hang-up or another error, or when the deadline
// or makePlace() ends the scrape.
void MetricsEndpoint::drain(const std::shared_ptr<Scrape>& scrape) {
    scrape->socket.async_read_some(asio::buffer(scrape->buffer),
                                   [this, scrape](std::error_code ec, std::size_t) {
                                       if (scrape->over) {
                                           return;
                                       }
                                       if (ec) {
                                           end(scrape);  // hung up: done
                                           return;
                                       }
                                       drain(scrape);
                                   });
}

// May be called more than once; only the first call acts. `over` is set before the close because
// the operations still pending then complete with an error, and their handlers must find it set.
// The scrape is not taken out of waiting_; renderForWaiting() skips it there.
void MetricsEndpoint::end(const std::shared_ptr<Scrape>& scrape) {
    if (scrape->over) {
        return;
    }
    scrape->over = true;
    if (scrape->pooled) {
        scrape->pooled = false;
        --pooled_;
    }
    scrape->deadline.cancel();
    std::error_code ignored;
    scrape->socket.close(ignored);
    scrapes_.erase(scrape->id);
}

}  // namespace roomchat::server
