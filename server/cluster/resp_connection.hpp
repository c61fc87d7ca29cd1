// One connection to Redis over Asio, plain TCP or TLS: connects (resolve, TCP, TLS handshake with
// the host name verified, AUTH or PING) within a bounded time, then carries pipelined requests,
// each answered through its own callback in the order sent, or, sent with send(), only checked.
// In subscriber mode the "message" pushes go to their own handler. Nothing throws; every failure
// is a text.
//
// The requests made while a write is in flight leave together, in the next write. Pushes and
// integer replies are read in place from the received bytes; other replies go through the parser
// (resp.hpp).
//
// Threading: every call is made on the executor given to create(), the loop of one thread, and
// every callback runs there. Callbacks are never run from inside a call (failures are posted), so
// a caller may call back into the connection from any callback.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "server/cluster/resp.hpp"
#include "shared/result.hpp"

namespace roomchat::cluster {

// The loop the cluster's connections run on: the server's, which one thread runs.
using Executor = asio::io_context::executor_type;

struct RespEndpoint {
    std::string host;
    std::string port;
    std::string password;  // sent with AUTH right after connecting; empty: PING instead
};

struct RespLimits {
    std::chrono::milliseconds connectTimeout{5000};  // resolve, connect, TLS and AUTH together
    std::chrono::milliseconds replyTimeout{5000};    // the oldest request still unanswered
    std::size_t maxPendingRequests = 100000;
    std::size_t maxOutgoingBytes = std::size_t{16} << 20;
    RespBounds reply{};  // one reply, whole: bytes, elements, depth
};

// The client context for TLS to Redis, with the chat client's defaults (useClientDefaults). It
// trusts the CA certificates of caFile (PEM) alone, or with caFile empty, the default verify paths,
// which SSL_CERT_FILE and SSL_CERT_DIR override.
Result<std::shared_ptr<asio::ssl::context>> redisTlsContext(const std::string& caFile = {});

class RespConnection : public std::enable_shared_from_this<RespConnection> {
  public:
    using ReplyHandler = std::function<void(Result<RespReply>)>;
    using PushHandler = std::function<void(std::string_view channel, std::string_view payload)>;
    using RefusalHandler = std::function<void(const std::string& why)>;
    using DownHandler = std::function<void(const std::string& why)>;

    // tls null: plain TCP.
    static std::shared_ptr<RespConnection> create(Executor executor,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  RespLimits limits);

    // done(success) once Redis has answered AUTH (or PING); done(failure) otherwise, and then
    // the connection is closed. Called once per connection.
    void connect(RespEndpoint endpoint, std::function<void(Status)> done);

    // An error reply from Redis arrives as a failure carrying Redis's text in quotes, escaped for
    // a log line (escapeForLog), as does the loss of the connection, and a full queue (then at
    // once, with nothing sent). Every text Redis supplies is escaped before it leaves this class.
    void request(std::vector<std::string> args, ReplyHandler done);
    // A request whose answer is only checked (PUBLISH): no callback is kept for it. An error reply
    // or a full queue (then posted, with nothing sent) goes to the refusal handler; the loss of the
    // connection only to the down handler.
    void send(std::initializer_list<std::string_view> args);
    void onRefused(RefusalHandler handler);

    // From now on, ["message", channel, payload] replies go to onMessage instead of a request.
    void subscriberMode(PushHandler onMessage);

    // Called once when an established connection fails (not after close()).
    void onDown(DownHandler handler);

    // Fails every pending request; no down notice.
    void close();

    bool closed() const { return closed_; }
    // The addresses the host resolved to (the first kMaxResolved), with the port; empty until
    // then. Two connections whose lists share an address reach the same server, whatever the
    // names they were given.
    static constexpr std::size_t kMaxResolved = 32;
    const std::vector<asio::ip::tcp::endpoint>& resolved() const { return resolved_; }

  private:
    RespConnection(Executor executor, std::shared_ptr<asio::ssl::context> tls, RespLimits limits);

    asio::ip::tcp::socket& socket();
    void connected(asio::error_code ec);
    void handshaken(asio::error_code ec);
    void greet();
    void readMore();
    void received(std::size_t bytes);
    void writeMore();
    bool readInPlace(std::string_view& data);
    void watch();
    void fail(const std::string& why, bool notify);
    template <class F>
    void withStream(F&& f);

    struct Pending {
        ReplyHandler done;  // none: sent with send()
        std::chrono::steady_clock::time_point sent;
    };

    Executor executor_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    RespLimits limits_;
    RespEndpoint endpoint_;
    asio::ip::tcp::resolver resolver_;
    std::vector<asio::ip::tcp::endpoint> resolved_;
    std::optional<asio::ip::tcp::socket> plain_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
    asio::steady_timer timer_;
    RespParser parser_;
    std::array<char, 16384> readBuffer_{};
    // The start of readBuffer_ holds this many bytes of a push or an integer reply whose end has
    // not arrived, kept there to be read in place with the bytes that follow.
    std::size_t kept_ = 0;
    std::string outgoing_;  // formatted, not yet handed to the socket
    std::string writing_;   // handed to the socket, in flight
    bool writeInFlight_ = false;
    bool ready_ = false;  // AUTH or PING answered
    bool closed_ = false;
    std::deque<Pending> pending_;
    std::function<void(Status)> connectDone_;
    PushHandler onMessage_;
    DownHandler onDown_;
    RefusalHandler onRefused_;
};

}  // namespace roomchat::cluster
