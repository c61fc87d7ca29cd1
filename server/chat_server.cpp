#include "chat_server.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "server_log.hpp"
#include "wire.hpp"

namespace roomchat::server {

struct Room {
    std::string id;
    std::string digest;
    std::vector<std::shared_ptr<Member>> members;
};

struct Member {
    std::uint64_t id = 0;
    std::shared_ptr<Connection> connection;
    std::string peer;
    std::chrono::steady_clock::time_point setUpDeadline;
    std::atomic<bool> settingUp = true;

    // Guarded by the server's mutex.
    std::shared_ptr<Room> room;
    std::string name;
    bool claimed = false;

    // The outgoing queue, guarded by queueMutex.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    bool queueClosed = false;

    std::string tag() const {
        std::string text = std::to_string(id);
        text.insert(text.begin(), '#');
        return text;
    }
};

namespace {

bool startDetached(std::function<void()> body) {
    auto* task = new std::function<void()>(std::move(body));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::function<void()>> run(
                static_cast<std::function<void()>*>(argument));
            (*run)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete task;
        return false;
    }
    return true;
}

// The first OpenSSL error of this thread, with the queue cleared for the next call.
std::string openSslError() {
    std::string text = tlsErrorText();
    ERR_clear_error();
    return text.empty() ? "unknown error" : text;
}

Result<UniqueFd> listenOn(const std::string& address, std::string& boundText) {
    auto hp = splitAddress(address);
    if (!hp) {
        return fail(hp.error());
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0) {
        return fail(gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        int on = 1;
        if (fd) {
            setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (!fd || ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
            ::listen(fd.get(), 512) != 0) {
            lastError = std::strerror(errno);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        boundText = socketAddressText(&bound);
        return fd;
    }
    return fail(lastError);
}

}  // namespace

bool acceptableUsername(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F || b == ' ';
    });
}

Result<std::unique_ptr<ChatServer>> ChatServer::create(const Options& options) {
    initTls();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return fail("cannot create TLS context: " + openSslError());
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1) {
        return fail("cannot load certificate " + options.certFile + ": " + openSslError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return fail("cannot load key " + options.keyFile + ": " + openSslError());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        return fail("the key does not match the certificate: " + openSslError());
    }
    std::string bound;
    auto listener = listenOn(options.listen, bound);
    if (!listener) {
        return fail("cannot listen on " + options.listen + ": " + listener.error());
    }
    Limits limits;
    limits.maxConnections = options.maxConnections;
    limits.setupTime = std::chrono::seconds(options.setupSeconds);
    return std::unique_ptr<ChatServer>(
        new ChatServer(std::move(ctx), std::move(*listener), bound, limits));
}

ChatServer::ChatServer(SslCtxPtr ctx, UniqueFd listener, std::string listenAddress, Limits limits)
    : ctx_(std::move(ctx)),
      listener_(std::move(listener)),
      listenAddress_(std::move(listenAddress)),
      limits_(limits) {}

ChatServer::~ChatServer() = default;

void ChatServer::run() {
    logLine({"listening on ", listenAddress_});
    startDetached([this] { watchSetUpTimes(); });
    while (!stopping_) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) {
                break;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                logLine({"accept: ", std::strerror(errno)});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        accept(UniqueFd(fd));
    }
}

void ChatServer::stop() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    std::vector<std::shared_ptr<Member>> everyone;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, member] : members_) {
            everyone.push_back(member);
        }
    }
    for (auto& member : everyone) {
        member->connection->close();
    }
    logLine({"stopped; closed ", std::to_string(everyone.size()), " connections"});
}

void ChatServer::accept(UniqueFd socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getpeername(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::string peer = socketAddressText(&address);
    int on = 1;
    setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl) {
        logLine({"refused ", peer, ": ", openSslError()});
        return;
    }
    SSL_set_accept_state(ssl.get());
    auto member = std::make_shared<Member>();
    member->id = nextId_++;
    member->peer = peer;
    member->connection = std::make_shared<Connection>(std::move(socket), std::move(ssl));
    member->setUpDeadline = std::chrono::steady_clock::now() + limits_.setupTime;
    {
        std::lock_guard lock(mutex_);
        if (members_.size() >= limits_.maxConnections) {
            logLine({"refused ", peer, ": too many connections"});
            return;  // the connection closes with the member
        }
        members_[member->id] = member;
    }
    logLine({"connect ", member->tag(), " from ", peer});
    if (!startDetached([this, member] { serve(member); })) {
        leave(member, "no thread for it");
    }
}

void ChatServer::serve(const std::shared_ptr<Member>& member) {
    if (auto shaken = member->connection->handshake(); !shaken) {
        logLine({"handshake failed ", member->tag(), ": ", shaken.error()});
        leave(member, "handshake failed");
        return;
    }
    if (auto ready = setUp(member); !ready) {
        leave(member, ready.error());
        return;
    }
    member->settingUp = false;
    relay(member);
}

Status ChatServer::setUp(const std::shared_ptr<Member>& member) {
    if (auto entered = enterRoom(member); !entered) {
        return entered;
    }
    return claimName(member);
}

Status ChatServer::enterRoom(const std::shared_ptr<Member>& member) {
    std::string roomId(kRoomIdLength, '\0');
    std::size_t got = 0;
    while (got < kRoomIdLength) {
        auto n = member->connection->read(roomId.data() + got, kRoomIdLength - got);
        if (!n) {
            return fail("room request cut short: " + n.error());
        }
        got += *n;
    }
    bool created = false;
    std::ptrdiff_t named = 0;
    std::string digest;
    {
        std::lock_guard lock(mutex_);
        auto& room = rooms_[roomId];
        if (!room) {
            room = std::make_shared<Room>();
            room->id = roomId;
            room->digest = roomDigest(roomId);
            created = true;
        } else {
            named = std::count_if(room->members.begin(), room->members.end(),
                                  [](const auto& m) { return m->claimed; });
        }
        room->members.push_back(member);
        member->room = room;
        digest = room->digest;
    }
    logLine({created ? "created " : "joined ", member->tag(), " room ", digest});
    return member->connection->write(
        encodeRoomReply(created ? RoomReplyKind::created : RoomReplyKind::joined,
                        static_cast<std::int64_t>(named)));
}

Status ChatServer::claimName(const std::shared_ptr<Member>& member) {
    std::string buffer(limits_.usernameReadBytes, '\0');
    for (;;) {
        auto n = member->connection->read(buffer.data(), buffer.size());
        if (!n) {
            return fail("username not given: " + n.error());
        }
        std::string name = buffer.substr(0, *n);
        bool accepted = false;
        if (acceptableUsername(name)) {
            std::lock_guard lock(mutex_);
            const auto& others = member->room->members;
            bool taken = std::any_of(others.begin(), others.end(),
                                     [&](const auto& m) { return m->claimed && m->name == name; });
            if (!taken) {
                member->name = name;
                member->claimed = accepted = true;
                // Queued before anyone can see the name, so "ok" is the first thing written.
                enqueue(member, encodeUsernameReply(UsernameReply::claimed));
            }
        }
        if (!accepted) {
            if (auto sent = member->connection->write(encodeUsernameReply(UsernameReply::taken));
                !sent) {
                return sent;
            }
            continue;
        }
        if (!startDetached([this, member] { writeQueued(member); })) {
            return fail("no thread for its messages");
        }
        logLine({"claimed ", member->tag(), " name ", name});
        broadcast(member, "* " + name + " joined");
        return success();
    }
}

void ChatServer::relay(const std::shared_ptr<Member>& member) {
    std::string buffer(limits_.messageReadBytes, '\0');
    const std::string prefix = member->name + ": ";
    for (;;) {
        auto n = member->connection->read(buffer.data(), buffer.size());
        if (!n) {
            leave(member, n.error());
            return;
        }
        std::string text;
        text.reserve(prefix.size() + *n);
        text.append(prefix).append(buffer.data(), *n);
        broadcast(member, text);
    }
}

void ChatServer::leave(const std::shared_ptr<Member>& member, const std::string& why) {
    bool wasClaimed = false;
    {
        std::lock_guard lock(mutex_);
        if (members_.erase(member->id) == 0) {
            return;  // already gone
        }
        if (member->room) {
            auto& list = member->room->members;
            list.erase(std::remove(list.begin(), list.end(), member), list.end());
            if (list.empty()) {
                rooms_.erase(member->room->id);
            }
        }
        wasClaimed = member->claimed;
    }
    if (wasClaimed) {
        broadcast(member, "* " + member->name + " left");
    }
    {
        std::lock_guard lock(member->queueMutex);
        member->queueClosed = true;
        member->queue.clear();
    }
    member->queueChanged.notify_all();
    member->connection->close();
    logLine({"disconnected ", member->tag(), ": ", why});
    std::lock_guard lock(mutex_);
    member->room.reset();  // the room may go; nothing points back at the member
}

void ChatServer::broadcast(const std::shared_ptr<Member>& sender, const std::string& text) {
    std::vector<std::shared_ptr<Member>> receivers;
    {
        std::lock_guard lock(mutex_);
        if (!sender->room) {
            return;
        }
        for (const auto& m : sender->room->members) {
            if (m != sender && m->claimed) {
                receivers.push_back(m);
            }
        }
    }
    for (const auto& m : receivers) {
        enqueue(m, text);
    }
}

void ChatServer::enqueue(const std::shared_ptr<Member>& member, const std::string& text) {
    {
        std::lock_guard lock(member->queueMutex);
        if (member->queueClosed) {
            return;
        }
        if (member->queuedBytes + text.size() <= limits_.outgoingQueueBytes) {
            member->queue.push_back(text);
            member->queuedBytes += text.size();
            member->queueChanged.notify_one();
            return;
        }
        member->queueClosed = true;
        member->queue.clear();
        member->queueChanged.notify_one();
    }
    // It stopped reading: cut it off at once, without waiting for close_notify to get through.
    logLine({"overflow ", member->tag(), ": outgoing queue full"});
    member->connection->abort();
}

void ChatServer::writeQueued(const std::shared_ptr<Member>& member) {
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(member->queueMutex);
            member->queueChanged.wait(
                lock, [&] { return member->queueClosed || !member->queue.empty(); });
            if (member->queueClosed) {
                return;
            }
            text = std::move(member->queue.front());
            member->queue.pop_front();
            member->queuedBytes -= text.size();
        }
        if (!member->connection->write(text)) {
            member->connection->abort();
            return;
        }
    }
}

void ChatServer::watchSetUpTimes() {
    while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Member>> late;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, member] : members_) {
                if (member->settingUp && now > member->setUpDeadline) {
                    late.push_back(member);
                }
            }
        }
        for (auto& member : late) {
            logLine({"set-up timed out ", member->tag()});
            member->settingUp = false;
            member->connection->abort();
        }
    }
}

}  // namespace roomchat::server
