#include "chat_server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "address.hpp"
#include "countdown.hpp"
#include "listener.hpp"
#include "secret_file.hpp"
#include "service_notify.hpp"
#include "tls_context.hpp"

namespace roomchat::server {
namespace {

// TCP keepalive finds a dead peer of an idle member: first probe after 2 minutes of silence,
// then every 20 s, given up after 5 unanswered, so a member gone without a word is freed after
// under 4 minutes.
constexpr int kKeepaliveIdleSeconds = 120;
constexpr int kKeepaliveIntervalSeconds = 20;
constexpr int kKeepaliveProbes = 5;

// The kernel's send buffer of one member, asked for with SO_SNDBUF (Linux doubles it for its
// own bookkeeping, so a member holds at most about 256 KiB of kernel memory for sending). TCP's
// autotuning would otherwise let a member that never reads hold up to tcp_wmem's maximum (4 MiB
// by default). 128 KiB keeps a member on a 100 ms path above 1 MB/s, far above any chat.
constexpr int kSendBufferBytes = 128 * 1024;

void tuneAccepted(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof(int));
}

// Queues kept for lending: enough for every member a burst reaches in a room of a thousand, each
// long enough for what a member is sent between two turns under load, and the pool bounded at
// 2 MiB (kPooledQueues * kPooledQueueLength * 16 B). A new queue starts with kFirstQueueLength.
constexpr std::size_t kPooledQueues = 1024;
constexpr std::size_t kPooledQueueLength = 128;
constexpr std::size_t kFirstQueueLength = 16;

// The heap is trimmed at most this often: a trim walks the whole heap.
constexpr auto kTrimInterval = std::chrono::milliseconds(250);

// How long a node that is stopping waits for Redis to take its members' releases. Past it the
// claims expire by themselves within the claim TTL.
constexpr auto kReleaseWait = std::chrono::seconds(2);

// The address without its port, as the log shows a source.
std::string hostText(const sockaddr* address) {
    std::string text = socketAddressText(address);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return text;
    }
    text.resize(colon);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// Reads a PROXY header from a trusted peer without taking a byte of what follows it: the bytes
// are first peeked, and only those that belong to the header are then read. Every byte of an
// unfinished header belongs to it, so a partial header is read out of the socket and the next
// wait is for new bytes, never a spin on the same ones. Bounded by kProxyHeaderCap bytes and by
// the handshake timeout.
struct ProxyRead : std::enable_shared_from_this<ProxyRead> {
    ProxyRead(asio::ip::tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::array<std::uint8_t, kProxyHeaderCap> buffer{};
    std::size_t have = 0;
    bool finished = false;
    bool local = false;  // a LOCAL header has been read: a health check, or the balancer itself
};

// Balancers whose health checks have been logged (once each); past this many, no more lines.
constexpr std::size_t kMaxLoggedCheckers = 64;

}  // namespace

Result<std::unique_ptr<ChatServer>> ChatServer::create(const Options& options) {
    auto ctx = serverTlsContext(options.certFile, options.keyFile);
    if (!ctx) {
        return fail(ctx.error());
    }
    std::size_t maxConnections = options.maxConnections;
    if (maxConnections == 0) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        maxConnections = defaultMaxConnections(static_cast<std::size_t>(files.rlim_cur));
    }
    std::unique_ptr<ChatServer> server(new ChatServer(options, std::move(*ctx), maxConnections));
    if (auto listening = server->listen(options.listen); !listening) {
        return fail("cannot listen on " + options.listen + ": " + listening.error());
    }
    if (auto metrics = server->openMetrics(options.metricsListen); !metrics) {
        return fail("cannot serve metrics on " + options.metricsListen + ": " + metrics.error());
    }
    if (options.clustered()) {
        if (auto joined = server->joinCluster(options); !joined) {
            return fail(joined.error());
        }
    }
    // Once nothing else can keep the server from starting: a refused start says only why.
    logCertificate("certificate", options.certFile, SSL_CTX_get0_certificate(server->ctx_.get()),
                   std::time(nullptr));
    return server;
}

ChatServer::ChatServer(const Options& options, SslCtxPtr ctx, std::size_t maxConnections)
    : ctx_(std::move(ctx)),
      certFile_(options.certFile),
      keyFile_(options.keyFile),
      acceptor_(io_),
      signals_(io_),
      acceptPause_(io_),
      logSweep_(io_),
      limits_(Limits::from(options)),
      admission_(Admission::Caps{maxConnections, options.perSource, options.perSourceSetup,
                                 options.maxSetup}),
      repeats_(std::chrono::seconds(options.logInterval)),
      random_(std::random_device{}()),
      trustedProxies_(options.trustedProxies),
      trim_(io_),
      clusterStop_(io_),
      directory_(std::make_unique<LocalDirectory>([this](const std::string& id) -> const Room* {
          auto found = rooms_.find(id);
          return found == rooms_.end() ? nullptr : found->second.get();
      })) {}

ChatServer::~ChatServer() = default;

Status ChatServer::joinCluster(const Options& options) {
    cluster::ClusterConfig config;
    if (options.redisSentinels.empty()) {
        auto hp = splitAddress(options.redis);
        if (!hp) {
            return fail("--redis: " + hp.error());
        }
        config.host = hp->host;
        config.port = hp->port;
    }
    for (const std::string& sentinel : options.redisSentinels) {
        auto hp = splitAddress(sentinel);
        if (!hp) {
            return fail("--redis-sentinel: " + hp.error());
        }
        config.sentinels.push_back({hp->host, hp->port});
    }
    config.masterName = options.redisMasterName;
    config.tls = options.redisTls;
    config.optional = options.redisOptional;
    config.claimTtl = std::chrono::seconds(options.claimTtlSeconds);
    config.logInterval = std::chrono::seconds(options.logInterval);
    // One line end at the end is dropped, as an editor adds one: a file saved with it and one
    // without hold the same secret.
    auto secret =
        cluster::loadSecretFile(options.clusterSecretFile, cluster::kMinClusterSecretBytes, true);
    if (!secret) {
        return fail("--cluster-secret-file: " + secret.error());
    }
    config.secret = std::move(*secret);
    if (!options.redisPasswordFile.empty()) {
        auto password = cluster::loadSecretFile(options.redisPasswordFile, 1, true);
        if (!password) {
            return fail("--redis-password-file: " + password.error());
        }
        config.password = std::move(*password);
    }
    config.log = [](std::string_view line) { logLine({line}); };
    cluster_ = std::make_unique<cluster::Cluster>(io_, std::move(config));
    directory_ = std::make_unique<ClusterDirectory>(*cluster_);
    // The cluster's callbacks run on its strand of this one-threaded loop, so they may touch the
    // rooms and sessions directly.
    cluster_->onDelivery([this](const std::string& roomId, std::string_view bytes) {
        deliverFromCluster(roomId, bytes);
    });
    cluster_->onConflict([this](cluster::MemberId member) {
        auto it = sessions_.find(member);
        if (it != sessions_.end()) {
            it->second->evict("its name is held on another node");
        }
    });
    return success();
}

Status ChatServer::openMetrics(const std::string& address) {
    if (address.empty()) {
        return success();
    }
    metrics_ =
        std::make_unique<MetricsEndpoint>(io_, [this] { return renderMetrics(metricsSnapshot()); });
    if (auto opened = metrics_->open(address); !opened) {
        return opened;
    }
    logLine({"metrics on http://", metrics_->address(), "/metrics"});
    metrics_->start();
    return success();
}

MetricsSnapshot ChatServer::metricsSnapshot() const {
    MetricsSnapshot s;
    s.counters = counters_;
    s.rooms = rooms_.size();
    // Admission counts a connection as in set-up from accept until it has claimed a name.
    s.members = admission_.connections() - admission_.settingUp();
    s.handshaking = static_cast<std::size_t>(counters_.accepted - counters_.handshakesEnded);
    s.settingUp = admission_.settingUp() - std::min(s.handshaking, admission_.settingUp());
    if (cluster_) {
        cluster::Counters k = cluster_->counters();
        s.cluster = ClusterFigures{cluster_->up(), k.published, k.received,
                                   k.droppedOut,   k.droppedIn, k.conflicts};
    }
    if (auto expiry = certificateExpiry(SSL_CTX_get0_certificate(ctx_.get())); expiry) {
        s.certificateExpiry = *expiry;
    }
    s.process = readProcessFigures();
    return s;
}

void ChatServer::publish(const std::string& roomId, const std::string& text) {
    cluster_->publish(roomId, text);
}

void ChatServer::deliverFromCluster(const std::string& roomId, std::string_view bytes) {
    if (stopping_) {
        return;
    }
    auto it = rooms_.find(roomId);
    if (it != rooms_.end()) {
        it->second->broadcast(std::make_shared<const std::string>(bytes), nullptr, Scope::local);
    }
}

Status ChatServer::listen(const std::string& address) {
    auto bound = listenOn(io_, acceptor_, address);
    if (!bound) {
        return fail(bound.error());
    }
    listenAddress_ = std::move(*bound);
    return success();
}

int ChatServer::run() {
    // Caught from the start, so a signal that follows the "listening on" line at once, or comes
    // while the cluster is still being joined, still stops the node cleanly.
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.add(SIGHUP);
    waitForSignal();
    if (!cluster_) {
        serve();
        io_.run();
        return exitCode_;
    }
    // Nobody is accepted before the cluster has answered: a node that cannot reach Redis at
    // start exits rather than serving rooms that other nodes cannot see.
    cluster_->start([this](Status started) {
        if (stopping_) {
            return;
        }
        if (!started) {
            logLine({"cannot join the cluster; exiting"});  // the cluster has logged why
            exitCode_ = 2;
            io_.stop();
            return;
        }
        serve();
    });
    io_.run();
    return exitCode_;
}

void ChatServer::serve() {
    logLine({"listening on ", listenAddress_});
    sweepLog();
    accept();
    // The socket has listened since create(), and in a cluster the join has just succeeded.
    ready_ = true;
    notifyReady();
}

void ChatServer::waitForSignal() {
    signals_.async_wait([this](std::error_code ec, int signal) {
        if (ec || stopping_) {
            return;
        }
        if (signal != SIGHUP) {
            stop(signal);
            return;
        }
        reload();
        waitForSignal();
    });
}

void ChatServer::reload() {
    // Before READY=1 the manager is still waiting for the start, which a reload does not end.
    if (ready_) {
        notifyReloading();
    }
    const std::time_t now = std::time(nullptr);
    auto ctx = serverTlsContext(certFile_, keyFile_);
    X509* cert = ctx ? SSL_CTX_get0_certificate(ctx->get()) : nullptr;
    if (ctx && certificateExpired(cert, now)) {
        ctx = fail("the certificate " + certFile_ + " expired on " + certificateEndText(cert));
    }
    if (!ctx) {
        logLine({"certificate not reloaded, the old one stays: ", ctx.error()});
    } else {
        // The old credentials are freed once the last connection made with them has ended.
        ctx_ = std::move(*ctx);
        logCertificate("reloaded certificate", certFile_, cert, now);
    }
    if (ready_) {
        notifyReady();
    }
}

void ChatServer::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        if (stopping_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or memory: the backlog waits a moment rather than the loop
            // spinning on the same failure.
            repeats_.note("accept failed", "here", ec.message(), std::chrono::steady_clock::now());
            acceptPause_.expires_after(std::chrono::milliseconds(100));
            acceptPause_.async_wait([this](std::error_code waited) {
                if (!waited && !stopping_) {
                    accept();
                }
            });
            return;
        }
        std::error_code peerEc;
        auto peer = socket.remote_endpoint(peerEc);
        if (peerEc) {
            accept();  // already gone
            return;
        }
        std::uint64_t id = nextId_++;
        if (!trustedProxies_.empty() && trustedProxies_.contains(peer.data())) {
            readProxyHeader(std::move(socket), id);
        } else {
            admit(std::move(socket), peer.data(), id);
        }
        accept();
    });
}

void ChatServer::readProxyHeader(asio::ip::tcp::socket socket, std::uint64_t id) {
    std::error_code ec;
    auto proxy = socket.remote_endpoint(ec);
    std::string proxyHost = hostText(proxy.data());
    // A wait holds a descriptor, so it counts against --max-connections, and only a share of
    // them may wait at once: a silent one gives its place to the newest.
    Admission::Decision decision = admission_.awaitHeader(id);
    if (decision.verdict != Verdict::admit) {
        counters_.refusal(decision.verdict);
        repeats_.note("refused", proxyHost, verdictText(decision.verdict),
                      std::chrono::steady_clock::now());
        return;  // the socket closes here
    }
    if (auto shed = headerWaits_.find(decision.shed); shed != headerWaits_.end()) {
        auto endWait = std::move(shed->second);
        headerWaits_.erase(shed);
        endWait("no header yet, its place given to a newcomer");
    }
    socket.non_blocking(true, ec);
    auto read = std::make_shared<ProxyRead>(std::move(socket), io_);
    auto give_up = [this, read, proxyHost, id](std::string_view why) {
        read->finished = true;
        read->timer.cancel();
        headerWaits_.erase(id);
        admission_.headerDone(id);
        repeats_.note("PROXY header refused from", proxyHost, why,
                      std::chrono::steady_clock::now());
        std::error_code closing;
        read->socket.close(closing);
    };
    headerWaits_.emplace(id, give_up);
    read->timer.expires_after(limits_.handshakeTime);
    read->timer.async_wait([read, give_up](std::error_code waited) {
        if (!waited && !read->finished) {
            give_up(read->local ? "nothing after a LOCAL header in time" : "no header in time");
        }
    });
    // A balancer's health check: the connection ends before anything but a LOCAL header (HAProxy
    // with send-proxy-v2 sends one, then resets), or before any byte at all (a plain TCP check,
    // or a reset that came before the header was read, which discards it). It is closed at once,
    // with no session, no slot of any source and no strike: only the first from each balancer
    // is logged.
    auto checked = [this, read, proxyHost, id] {
        read->finished = true;
        read->timer.cancel();
        headerWaits_.erase(id);
        admission_.headerDone(id);
        std::error_code closing;
        read->socket.close(closing);
        if (checkersLogged_.size() < kMaxLoggedCheckers &&
            checkersLogged_.insert(proxyHost).second) {
            logLine(
                {"health checks from ", proxyHost, ": closed without a session; not logged again"});
        }
    };
    auto step = std::make_shared<std::function<void()>>();
    // The function holds itself only through the pending wait, so it goes with the socket.
    *step = [this, read, give_up, checked, proxy, proxyHost, id, weak = std::weak_ptr(step)] {
        auto self = weak.lock();
        if (read->finished || !self || stopping_) {
            return;
        }
        int fd = read->socket.native_handle();
        auto serve = [&](const sockaddr* source) {
            read->finished = true;
            read->timer.cancel();
            headerWaits_.erase(id);
            admission_.headerDone(id);
            sockaddr_storage copy{};
            std::memcpy(&copy, source,
                        source->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            admit(std::move(read->socket), reinterpret_cast<const sockaddr*>(&copy), id);
        };
        ssize_t n = 0;
        if (read->local) {
            // After a LOCAL header only the end tells a health check from the balancer's own
            // connection, which is then served from the balancer's address.
            std::uint8_t next = 0;
            n = ::recv(fd, &next, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                checked();
                return;
            }
            if (n > 0) {
                serve(proxy.data());
                return;
            }
        } else {
            n = ::recv(fd, read->buffer.data() + read->have, read->buffer.size() - read->have,
                       MSG_PEEK);
        }
        if ((n == 0 || (n < 0 && errno == ECONNRESET)) && read->have == 0) {
            checked();
            return;
        }
        if (n == 0) {
            give_up("closed before the header");
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            give_up(std::strerror(errno));
            return;
        }
        if (n > 0) {
            auto total = read->have + static_cast<std::size_t>(n);
            ProxyHeader header = parseProxyHeader(read->buffer.data(), total);
            if (header.state == ProxyState::failed) {
                give_up(header.reason);
                return;
            }
            // Only the header's own bytes are taken; TLS reads the rest.
            std::size_t take = header.state == ProxyState::done ? header.length - read->have
                                                                : static_cast<std::size_t>(n);
            ssize_t got = ::recv(fd, read->buffer.data() + read->have, take, 0);
            if (got != static_cast<ssize_t>(take)) {
                give_up("short read");
                return;
            }
            read->have += take;
            if (header.state == ProxyState::done && header.local) {
                read->local = true;  // what follows decides; wait for it
            } else if (header.state == ProxyState::done) {
                const sockaddr* source = proxySource(header, proxy.data());
                if (header.hasSource) {
                    logLine({"proxied ", socketAddressText(source), " via ", proxyHost});
                }
                serve(source);
                return;
            }
        }
        read->socket.async_wait(asio::socket_base::wait_read, [self](std::error_code waited) {
            if (!waited) {
                (*self)();
            }
        });
    };
    (*step)();
}

void ChatServer::admit(asio::ip::tcp::socket socket, const sockaddr* peer, std::uint64_t id) {
    std::string source = sourceKey(peer);
    std::string host = hostText(peer);
    auto now = std::chrono::steady_clock::now();
    Admission::Decision decision = admission_.admit(
        source, id, std::uniform_real_distribution<double>(0.0, 1.0)(random_), now);
    if (decision.verdict != Verdict::admit) {
        counters_.refusal(decision.verdict);
        repeats_.note("refused", host, verdictText(decision.verdict), now);
        return;  // the socket closes here
    }
    if (auto shed = sessions_.find(decision.shed); shed != sessions_.end()) {
        repeats_.note("set-up shed from", sourceText(decision.shedSource),
                      "its slot given to a newcomer", now);
        auto victim = shed->second;  // the server's reference goes as it closes
        victim->shedSetUp();
    }
    tuneAccepted(socket.native_handle());
    auto session = Session::create(*this, ctx_.get(), std::move(socket), id, source, host);
    if (!session) {
        admission_.closed(source, id);
        repeats_.note("refused", host, session.error(), now);
        return;
    }
    ++counters_.accepted;
    sessions_[id] = *session;
    (*session)->start();
}

Room* ChatServer::enterRoom(const std::string& id) {
    auto& room = rooms_[id];
    if (!room) {
        Publisher* link = cluster_ ? static_cast<Publisher*>(this) : nullptr;
        room = std::make_unique<Room>(id, link);
    }
    room->enter();
    return room.get();
}

void ChatServer::leaveRoom(Room* room) {
    if (room->exit()) {
        rooms_.erase(room->id());
    }
}

void ChatServer::forget(std::uint64_t id, const std::string& source) {
    admission_.closed(source, id);
    sessions_.erase(id);
    trimAfterSetUps();
}

void ChatServer::trimAfterSetUps() {
    // A handshake holds the TLS engine's record buffers and key exchange and frees them
    // when it ends; a burst of them leaves that memory free between the long-lived objects of the
    // members who stayed, and glibc returns none of it by itself. Once the burst is over,
    // malloc_trim gives back every free page inside the heap (about 12 KB per member after a
    // burst of a thousand). Debounced: at most once per kTrimInterval.
    if (admission_.settingUp() != 0 || trimArmed_ || stopping_) {
        return;
    }
    trimArmed_ = true;
    auto now = std::chrono::steady_clock::now();
    auto wait = lastTrim_ + kTrimInterval > now ? lastTrim_ + kTrimInterval - now
                                                : std::chrono::steady_clock::duration::zero();
    trim_.expires_after(wait);
    trim_.async_wait([this](std::error_code ec) {
        trimArmed_ = false;
        if (ec || stopping_ || admission_.settingUp() != 0) {
            return;
        }
        malloc_trim(0);
        lastTrim_ = std::chrono::steady_clock::now();
    });
}

void ChatServer::flushLater(std::shared_ptr<Session> session) {
    toFlush_.push_back(std::move(session));
    if (flushPosted_) {
        return;
    }
    flushPosted_ = true;
    asio::post(io_, [this] { flushAll(); });
}

std::vector<SharedText> ChatServer::lendQueue() {
    if (queues_.empty()) {
        std::vector<SharedText> queue;
        queue.reserve(kFirstQueueLength);
        return queue;
    }
    std::vector<SharedText> queue = std::move(queues_.back());
    queues_.pop_back();
    return queue;
}

void ChatServer::takeBack(std::vector<SharedText>& queue) {
    queue.clear();
    if (queue.capacity() == 0) {
        return;
    }
    if (queues_.size() < kPooledQueues && queue.capacity() <= kPooledQueueLength) {
        queues_.push_back(std::move(queue));
    }
    std::vector<SharedText>().swap(queue);
}

void ChatServer::flushAll() {
    flushPosted_ = false;
    // Sessions queued while these flush (a member with more than one turn's worth) go in the
    // next round, after the loop has served others.
    flushing_.swap(toFlush_);
    for (auto& session : flushing_) {
        session->flush();
    }
    flushing_.clear();
}

void ChatServer::setUpTimedOut(const std::string& source) {
    ++counters_.setupTimeouts;
    auto penalty = admission_.setUpTimedOut(source, std::chrono::steady_clock::now());
    if (penalty > std::chrono::steady_clock::duration::zero()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(penalty).count();
        repeats_.note("set-ups keep timing out from", sourceText(source),
                      "refused for " + std::to_string(seconds) + " s",
                      std::chrono::steady_clock::now());
    }
}

void ChatServer::sweepLog() {
    repeats_.sweep(std::chrono::steady_clock::now());
    logSweep_.expires_after(std::chrono::seconds(1));
    logSweep_.async_wait([this](std::error_code ec) {
        if (!ec && !stopping_) {
            sweepLog();
        }
    });
}

void ChatServer::stop(int signal) {
    notifyStopping();
    logLine({"stopping on signal ", std::to_string(signal)});
    stopping_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    acceptPause_.cancel();
    logSweep_.cancel();
    if (metrics_) {
        metrics_->close();
    }
    trim_.cancel();
    auto everyone = std::move(sessions_);
    sessions_.clear();
    for (auto& [id, session] : everyone) {
        session->announceLeaving();
        session->stopNow();
    }
    // The rooms hold their members: with both gone nothing refers to a closed session.
    rooms_.clear();
    repeats_.sweep(std::chrono::steady_clock::time_point::max());
    logLine({"stopped; closed ", std::to_string(everyone.size()), " connections"});
    if (!cluster_) {
        io_.stop();
        return;
    }
    // Names and counts are given back at once rather than left to expire, within a bound.
    // One arrival for this loop, so releases answered at once cannot finish it early.
    auto released = Countdown::create(everyone.size() + 1, [this] { clusterStop_.cancel(); });
    for (auto& [id, session] : everyone) {
        cluster_->release(id, [released] { released->arrive(); });
    }
    clusterStop_.expires_after(kReleaseWait);
    clusterStop_.async_wait([this](std::error_code) { cluster_->stop([this] { io_.stop(); }); });
    released->arrive();
}

}  // namespace roomchat::server
