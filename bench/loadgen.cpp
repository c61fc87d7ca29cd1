// loadgen: drives thousands of chat members over TLS from one thread (epoll over non-blocking
// sockets, OpenSSL on memory BIOs) against roomchat-server or an IRC daemon, and reports one
// workload as key=value lines on standard output.
//
//   loadgen m1 --proto roomchat|irc --port P --ca FILE [--pid SERVER_PID] --members N [--window W]
//              [--hold S]
//   loadgen m2 --proto roomchat|irc --port P --ca FILE [--pid SERVER_PID]
//   loadgen m3 --proto roomchat|irc --port P --ca FILE [--pid SERVER_PID] [--seconds S]
//              [--sends K]
//
// --port2 P2 puts every second member (odd index) on a second server at P2, the rest on P; in
// M2 the sender (member 0) stays on P and half the receivers go to P2. --pid takes a
// comma-separated list (nodes, Redis): server_cpu_s is their sum, cpu_s_<i> each one's.
//
// M1: N members join rooms of 100 and stay idle; joins/s, the server's CPU per join (from the
//     first connection until the join notices drained), and the server's RSS and threads (read
//     from /proc/PID) before the first connection and once every join has been answered.
//     --hold S keeps the members connected and idle S seconds longer, for a memory profiler.
// M2: one sender and then 1,000 receivers join one room; the sender sends 200 messages 10 ms
//     apart, each carrying its send time; p50/p99 of the time until the last receiver has it.
// M3: 100 rooms of 10; every member sends 64-byte messages and keeps at most 16 of its own
//     messages not yet received by all 9 roommates; deliveries/s over S seconds, then a drain in
//     which every message must reach every roommate. With --sends K each member sends K
//     messages and the phase ends once all have arrived (S bounds it): the same work in every
//     run, for counting a server's instructions (valgrind) rather than timing it.
// The server's CPU time is read from /proc/PID/stat at the exact start and end of the measured
// phase, which only this process knows.
//
// Every wait is bounded: set-up 180 s, settling after it 60 s, M2 10 s after the last send, M3
// drain 30 s. LOADGEN_DEBUG=1 prints unexpected IRC lines and M2's per-message times to stderr.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "shared/result.hpp"

namespace {

using roomchat::fail;
using roomchat::Status;
using roomchat::success;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRoomIdLength = 128;
// No record the servers send here is near this; a longer IRC line is a fault, not a load.
constexpr std::size_t kMaxLine = 8192;
constexpr auto kSetupLimit = std::chrono::seconds(180);
// Connections in their handshake or set-up at once, by default (--window). InspIRCd finishes a
// registration only on its once-a-second timer, so a small window would measure that timer, not
// the server; 1,000 keeps every server busy.
constexpr std::size_t kDefaultSetupWindow = 1000;
// After the last join reply, the servers still send join notices; the figures are read once no
// byte has arrived for this long (bounded by kSetupLimit as a whole).
constexpr auto kQuiet = std::chrono::milliseconds(500);

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return errno != 0 ? std::strerror(errno) : "connection closed";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The server process as /proc shows it; zeros when no pid was given.
struct ProcSample {
    double cpuSeconds = 0;
    long rssKb = 0;
    long threads = 0;
};

ProcSample sampleProcess(int pid) {
    ProcSample s;
    if (pid <= 0) {
        return s;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces, start after the last ')'.
    auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) {
                utime = std::strtoull(field.c_str(), nullptr, 10);
            } else if (i == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
                break;
            }
        }
        s.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    return s;
}

enum class Proto { Roomchat, Irc };

enum class Phase {
    Connecting,
    Handshake,
    RoomReply,  // roomchat: room ID sent, waiting for "c" / "j<count>"
    NameReply,  // roomchat: username sent, waiting for "ok"
    Welcome,    // irc: NICK/USER sent, waiting for 001
    JoinReply,  // irc: JOIN sent, waiting for 366 (end of NAMES)
    Ready,
    Dead,
};

struct Member {
    std::size_t index = 0;  // global, also the name: "u<index>"
    std::size_t room = 0;
    std::string name;
    UniqueFd fd;
    SslPtr ssl;
    Phase phase = Phase::Connecting;
    bool watchingWrite = false;
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;  // owned by ssl
    // Records waiting for the handshake to finish (set-up lines); afterwards they are encrypted
    // at once. Bounded by the workloads: set-up lines, or M3's window of 16.
    std::deque<std::string> out;
    std::string cipherOut;   // encrypted bytes the socket has not taken yet
    std::string lineBuffer;  // irc: bytes after the last complete line, at most kMaxLine
    std::string lastLine;    // irc, with LOADGEN_DEBUG only: the last line, for a death report

    // M3: messages sent and messages received by all roommates; sent - done <= window.
    std::uint64_t sent = 0;
    std::uint64_t done = 0;
    std::vector<std::uint64_t> nextFrom;  // per roommate slot: next sequence expected
};

struct M3Slot {
    // Receipts of one in-flight message of one sender, indexed by sequence % window.
    std::vector<std::uint8_t> receipts;
};

class Generator {
  public:
    Proto proto = Proto::Roomchat;
    int port = 0;
    int port2 = 0;  // 0: every member on `port`
    std::string caFile;
    std::vector<int> serverPids;
    std::size_t setupWindow = kDefaultSetupWindow;

    Status init() {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) {
            return fail("cannot create TLS context: " + sslErrorText());
        }
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) != 1) {
            return fail("cannot load CA " + caFile + ": " + sslErrorText());
        }
        // Thousands of idle members: their buffers go back while they have nothing pending.
        SSL_CTX_set_mode(ctx_.get(), SSL_MODE_RELEASE_BUFFERS);
        epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
        if (epoll_.get() < 0) {
            return fail(std::string("epoll_create1: ") + std::strerror(errno));
        }
        std::random_device seed;
        std::mt19937_64 random(seed());
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        runTag_.clear();
        for (int i = 0; i < 24; ++i) {
            runTag_ += alphabet[random() % (sizeof alphabet - 1)];
        }
        return success();
    }

    int firstPid() const { return serverPids.empty() ? 0 : serverPids.front(); }

    std::vector<double> cpuOfAll() const {
        std::vector<double> cpu;
        for (int pid : serverPids) {
            cpu.push_back(sampleProcess(pid).cpuSeconds);
        }
        return cpu;
    }

    // Prints server_cpu_s as the sum over all the pids, and each one's share when there are
    // several.
    void printCpu(const std::vector<double>& before, const std::vector<double>& after,
                  double& total) const {
        total = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            total += after[i] - before[i];
        }
        std::printf("server_cpu_s=%.2f\n", total);
        if (before.size() > 1) {
            for (std::size_t i = 0; i < before.size(); ++i) {
                std::printf("cpu_s_%zu=%.2f\n", i, after[i] - before[i]);
            }
        }
    }

    std::string roomId(std::size_t room) const {
        std::string id = runTag_ + "r" + std::to_string(room) + "x";
        id.resize(kRoomIdLength, 'z');
        return id;
    }

    std::string channel(std::size_t room) const { return "#r" + std::to_string(room); }

    // Adds members [first, first + count) to rooms by the given rule and runs the event loop until
    // every one of them is set up, or fails.
    Status join(std::size_t first, std::size_t count, std::size_t roomSize, double& seconds) {
        auto start = Clock::now();
        std::size_t next = first;
        std::size_t inFlight = 0;
        std::size_t readyBefore = ready_;
        const std::size_t end = first + count;
        while (ready_ - readyBefore < count) {
            while (next < end && inFlight < setupWindow) {
                if (auto started = connectMember(next, next / roomSize); !started) {
                    return started;
                }
                ++next;
                ++inFlight;
            }
            if (Clock::now() - start > kSetupLimit) {
                return fail("set-up took longer than " + std::to_string(kSetupLimit.count()) +
                            " s; " + std::to_string(ready_ - readyBefore) + " of " +
                            std::to_string(count) + " ready");
            }
            std::size_t readyNow = ready_;
            if (auto turned = turn(50); !turned) {
                return turned;
            }
            inFlight -= ready_ - readyNow;
            if (dead_ > 0) {
                return fail(std::to_string(dead_) +
                            " members dropped during set-up, first: " + firstDeath_);
            }
        }
        seconds = secondsSince(start);
        return success();
    }

    // Runs the loop until nothing arrived for kQuiet, bounded by `limit`.
    Status settle(std::chrono::milliseconds limit) {
        auto start = Clock::now();
        while (Clock::now() - start < limit) {
            lastByte_ = false;
            auto quietStart = Clock::now();
            while (Clock::now() - quietStart < kQuiet) {
                if (auto turned = turn(50); !turned) {
                    return turned;
                }
                if (lastByte_) {
                    break;
                }
            }
            if (!lastByte_) {
                return success();
            }
        }
        return fail("the servers kept sending for " + std::to_string(limit.count()) + " ms");
    }

    Status runM1(std::size_t n) {
        auto before = sampleProcess(firstPid());
        auto cpuStart = cpuOfAll();
        double seconds = 0;
        if (auto joined = join(0, n, 100, seconds); !joined) {
            return joined;
        }
        if (auto quiet = settle(std::chrono::milliseconds(60000)); !quiet) {
            return quiet;
        }
        auto after = sampleProcess(firstPid());
        auto cpuEnd = cpuOfAll();
        std::printf("members=%zu\njoin_seconds=%.3f\njoins_per_s=%.1f\n", n, seconds,
                    static_cast<double>(n) / seconds);
        // The server's CPU from before the first connection until the join notices drained:
        // what N joins cost it, whatever else shares the machine.
        double cpu = 0;
        printCpu(cpuStart, cpuEnd, cpu);
        std::printf("server_cpu_ms_per_join=%.3f\n", 1000 * cpu / static_cast<double>(n));
        std::printf("rss_before_kb=%ld\nrss_after_kb=%ld\nrss_per_member_kb=%.2f\nthreads=%ld\n",
                    before.rssKb, after.rssKb,
                    static_cast<double>(after.rssKb - before.rssKb) / static_cast<double>(n),
                    after.threads);
        std::printf("dropped=%zu\n", dead_);
        if (m1Hold_ > 0) {
            // The members stay, idle, so that the server's memory can be examined meanwhile.
            std::fputs("loadgen: m1 holding\n", stderr);
            std::fflush(stdout);
            std::fflush(stderr);
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(m1Hold_));
            while (Clock::now() < until) {
                if (auto turned = turn(100); !turned) {
                    return turned;
                }
            }
        }
        return success();
    }

    Status runM2(std::size_t receivers, std::size_t messages, std::chrono::milliseconds gap) {
        // The sender (member 0) joins first, alone; then the receivers all in one window. A
        // member that starts its set-up while the server is busy announcing a thousand joins
        // can be starved by it, and this way none does.
        double seconds = 0;
        if (auto joined = join(0, 1, receivers + 1, seconds); !joined) {
            return joined;
        }
        if (auto joined = join(1, receivers, receivers + 1, seconds); !joined) {
            return joined;
        }
        if (auto quiet = settle(std::chrono::milliseconds(60000)); !quiet) {
            return quiet;
        }
        Member& sender = *members_[0];
        m2Receivers_ = receivers;
        m2Count_.assign(messages, 0);
        m2Last_.assign(messages, 0);
        m2Sent_.assign(messages, 0);
        auto cpuStart = cpuOfAll();
        auto start = Clock::now();
        std::size_t sentCount = 0;
        while (sentCount < messages) {
            auto due = start + gap * static_cast<long>(sentCount);
            auto now = Clock::now();
            if (now >= due) {
                std::int64_t t = nowNs();
                m2Sent_[sentCount] = t;
                send(sender,
                     chat(sender, "M2 " + std::to_string(sentCount) + " " + std::to_string(t)));
                ++sentCount;
                continue;
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            if (auto turned = turn(static_cast<int>(std::max<long>(wait, 0))); !turned) {
                return turned;
            }
        }
        // Bounded: 10 s after the last send for the stragglers.
        auto last = Clock::now();
        while (m2Complete_ < messages && Clock::now() - last < std::chrono::seconds(10) &&
               dead_ == 0) {
            if (auto turned = turn(20); !turned) {
                return turned;
            }
        }
        auto cpuEnd = cpuOfAll();
        std::vector<double> latencies;
        for (std::size_t i = 0; i < messages; ++i) {
            if (m2Count_[i] == receivers) {
                latencies.push_back(static_cast<double>(m2Last_[i] - m2Sent_[i]) / 1e6);
            }
        }
        if (debug_) {
            for (double l : latencies) {
                std::fprintf(stderr, "%.1f ", l);
            }
            std::fprintf(stderr, "\n");
        }
        std::sort(latencies.begin(), latencies.end());
        auto pick = [&](double q) {
            if (latencies.empty()) {
                return 0.0;
            }
            // Nearest rank.
            auto rank =
                static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencies.size())));
            return latencies[std::min(latencies.size(), std::max<std::size_t>(rank, 1)) - 1];
        };
        std::printf("receivers=%zu\nmessages=%zu\ncomplete=%zu\n", receivers, messages,
                    latencies.size());
        std::printf("p50_ms=%.2f\np99_ms=%.2f\nmax_ms=%.2f\n", pick(0.50), pick(0.99),
                    latencies.empty() ? 0.0 : latencies.back());
        double cpu = 0;
        printCpu(cpuStart, cpuEnd, cpu);
        std::printf("dropped=%zu\n", dead_);
        return success();
    }

    Status runM3(std::size_t rooms, std::size_t roomSize, double seconds) {
        double joinSeconds = 0;
        if (auto joined = join(0, rooms * roomSize, roomSize, joinSeconds); !joined) {
            return joined;
        }
        if (auto quiet = settle(std::chrono::milliseconds(60000)); !quiet) {
            return quiet;
        }
        m3RoomSize_ = roomSize;
        m3Slots_.assign(members_.size(), M3Slot{std::vector<std::uint8_t>(kWindow, 0)});
        for (auto& m : members_) {
            m->nextFrom.assign(roomSize, 0);
        }
        m3On_ = true;
        m3Sending_ = true;
        // For a profiler that records only the measured phase (callgrind_control -i on/off).
        std::fputs("loadgen: m3 phase starts\n", stderr);
        std::fflush(stderr);
        auto cpuStart = cpuOfAll();
        auto start = Clock::now();
        auto stopAt = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
        for (auto& m : members_) {
            topUp(*m);
        }
        // With a cap on the messages per member the work is the same in every run, whatever the
        // speed: the phase ends when all of them are delivered (or at the time limit).
        auto allDone = [&] {
            if (m3SendCap_ == 0) {
                return false;
            }
            for (auto& m : members_) {
                if (m->done < m3SendCap_) {
                    return false;
                }
            }
            return true;
        };
        while (Clock::now() < stopAt && dead_ == 0 && m3Faults_ == 0 && !allDone()) {
            if (auto turned = turn(10); !turned) {
                return turned;
            }
        }
        m3Sending_ = false;
        std::fputs("loadgen: m3 phase ends\n", stderr);
        std::fflush(stderr);
        double elapsed = secondsSince(start);
        std::uint64_t measured = m3Deliveries_;
        auto cpuEnd = cpuOfAll();
        // Drain, bounded by 30 s: every message sent must reach all its roommates.
        auto drainStart = Clock::now();
        auto outstanding = [&] {
            std::uint64_t n = 0;
            for (auto& m : members_) {
                n += m->sent - m->done;
            }
            return n;
        };
        while (outstanding() > 0 && Clock::now() - drainStart < std::chrono::seconds(30) &&
               dead_ == 0 && m3Faults_ == 0) {
            if (auto turned = turn(10); !turned) {
                return turned;
            }
        }
        std::uint64_t sentTotal = 0;
        for (auto& m : members_) {
            sentTotal += m->sent;
        }
        std::printf("members=%zu\nseconds=%.3f\nsent=%" PRIu64 "\ndeliveries=%" PRIu64 "\n",
                    members_.size(), elapsed, sentTotal, measured);
        std::printf("deliveries_per_s=%.0f\n", static_cast<double>(measured) / elapsed);
        double cpu = 0;
        printCpu(cpuStart, cpuEnd, cpu);
        std::printf("deliveries_per_cpu_s=%.0f\n",
                    cpu > 0 ? static_cast<double>(measured) / cpu : 0.0);
        std::printf("drain_s=%.3f\nundelivered=%" PRIu64 "\nfaults=%zu\ndropped=%zu\n",
                    secondsSince(drainStart), outstanding(), m3Faults_, dead_);
        if (dead_ > 0) {
            std::printf("first_drop=%s\n", firstDeath_.c_str());
        }
        return success();
    }

  private:
    static constexpr std::size_t kWindow = 16;

    SslCtxPtr ctx_;
    UniqueFd epoll_;
    std::string runTag_;
    std::vector<std::unique_ptr<Member>> members_;
    std::size_t ready_ = 0;
    std::size_t dead_ = 0;
    std::string firstDeath_;
    bool lastByte_ = false;
    bool driving_ = false;
    // LOADGEN_DEBUG=1: the first unexpected IRC lines go to stderr.
    bool debug_ = std::getenv("LOADGEN_DEBUG") != nullptr;
    int debugLines_ = 0;

    std::size_t m2Receivers_ = 0;
    std::size_t m2Complete_ = 0;
    std::vector<std::size_t> m2Count_;
    std::vector<std::int64_t> m2Last_;
    std::vector<std::int64_t> m2Sent_;

    bool m3On_ = false;
    bool m3Sending_ = false;

  public:
    // Messages each member sends in M3 (--sends); 0: as many as the time allows.
    std::uint64_t m3SendCap_ = 0;
    // Seconds the M1 members stay after the figures are printed (--hold).
    double m1Hold_ = 0;

  private:
    std::size_t m3RoomSize_ = 0;
    std::uint64_t m3Deliveries_ = 0;
    std::size_t m3Faults_ = 0;
    std::vector<M3Slot> m3Slots_;
    std::vector<Member*> m3Credit_;  // senders that may send again, at most one entry each turn

    Status connectMember(std::size_t index, std::size_t room) {
        auto m = std::make_unique<Member>();
        m->index = index;
        m->room = room;
        // Appended rather than "u" + to_string(): GCC 12 warns falsely (-Wrestrict) on that.
        m->name = std::to_string(index);
        m->name.insert(m->name.begin(), 'u');
        m->fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (m->fd.get() < 0) {
            return fail(std::string("socket: ") + std::strerror(errno));
        }
        int on = 1;
        setsockopt(m->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port2 > 0 && index % 2 == 1 ? port2 : port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m->fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            return fail(std::string("connect: ") + std::strerror(errno));
        }
        m->ssl.reset(SSL_new(ctx_.get()));
        if (!m->ssl) {
            return fail("SSL_new: " + sslErrorText());
        }
        // Memory BIOs: this loop does the socket I/O itself, one recv() per readable event and
        // one send() per member per turn, instead of OpenSSL's header-then-body reads and a
        // write per record. System calls are what the generator spends most on.
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO* wbio = BIO_new(BIO_s_mem());
        if (rbio == nullptr || wbio == nullptr) {
            BIO_free(rbio);
            BIO_free(wbio);
            return fail("BIO_new: " + sslErrorText());
        }
        BIO_set_mem_eof_return(rbio, -1);  // empty means "wait for more", not end of stream
        SSL_set_bio(m->ssl.get(), rbio, wbio);
        m->rbio = rbio;
        m->wbio = wbio;
        SSL_set_tlsext_host_name(m->ssl.get(), "localhost");
        SSL_set1_host(m->ssl.get(), "localhost");
        SSL_set_connect_state(m->ssl.get());
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = m.get();
        m->watchingWrite = true;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, m->fd.get(), &ev) != 0) {
            return fail(std::string("epoll_ctl: ") + std::strerror(errno));
        }
        members_.push_back(std::move(m));
        return success();
    }

    // One turn of the loop: waits up to timeoutMs for events and serves them.
    Status turn(int timeoutMs) {
        epoll_event events[256];
        int n = epoll_wait(epoll_.get(), events, 256, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) {
                return success();
            }
            return fail(std::string("epoll_wait: ") + std::strerror(errno));
        }
        for (int i = 0; i < n; ++i) {
            drive(*static_cast<Member*>(events[i].data.ptr), events[i].events);
        }
        if (!m3Credit_.empty()) {
            auto credit = std::move(m3Credit_);
            m3Credit_.clear();
            for (Member* m : credit) {
                topUp(*m);
            }
        }
        return success();
    }

    void die(Member& m, const std::string& why) {
        if (m.phase == Phase::Dead) {
            return;
        }
        if (dead_++ == 0) {
            static const char* const phases[] = {"connecting", "handshake", "room reply",
                                                 "name reply", "welcome",   "join reply",
                                                 "ready",      "dead"};
            firstDeath_ = m.name + " (" + phases[static_cast<int>(m.phase)] + "): " + why;
        }
        if (debug_) {
            std::fprintf(stderr, "%s died (%s) after: %s\n", m.name.c_str(), why.c_str(),
                         m.lastLine.c_str());
        }
        m.phase = Phase::Dead;
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, m.fd.get(), nullptr);
        m.out.clear();
        m.cipherOut.clear();
    }

    void watchWrite(Member& m, bool on) {
        if (m.watchingWrite == on || m.phase == Phase::Dead) {
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.ptr = &m;
        epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, m.fd.get(), &ev);
        m.watchingWrite = on;
    }

    // A chat message as this protocol sends it: the bare record, or one PRIVMSG line.
    std::string chat(const Member& m, std::string text) const {
        if (proto == Proto::Roomchat) {
            return text;
        }
        return "PRIVMSG " + channel(m.room) + " :" + text + "\r\n";
    }

    void send(Member& m, std::string record) {
        m.out.push_back(std::move(record));
        flush(m);
    }

    // Maps one SSL_get_error after the call that failed: true = wait for more bytes.
    bool wouldBlock(Member& m, int rc) {
        int e = SSL_get_error(m.ssl.get(), rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            return true;  // memory BIOs: both only mean the peer's bytes have not come yet
        }
        die(m, e == SSL_ERROR_ZERO_RETURN ? "closed by the server" : sslErrorText());
        return false;
    }

    // Encrypts the queued records, each one TLS record, and (outside drive(), which sends once
    // at its end) hands the result to the socket.
    void flush(Member& m) {
        while (!m.out.empty() && m.phase != Phase::Dead && m.phase > Phase::Handshake) {
            const std::string& r = m.out.front();
            int rc = SSL_write(m.ssl.get(), r.data(), static_cast<int>(r.size()));
            if (rc <= 0) {
                wouldBlock(m, rc);
                break;
            }
            m.out.pop_front();
        }
        if (!driving_) {
            sendCipher(m);
        }
    }

    // Moves what OpenSSL wrote into the memory BIO to the socket; what the socket does not take
    // waits in cipherOut (bounded by the workloads: set-up lines, or M3's window of 16 records).
    void sendCipher(Member& m) {
        if (m.phase == Phase::Dead) {
            return;
        }
        char* data = nullptr;
        long pending = BIO_get_mem_data(m.wbio, &data);
        if (pending > 0) {
            m.cipherOut.append(data, static_cast<std::size_t>(pending));
            (void)BIO_reset(m.wbio);
        }
        while (!m.cipherOut.empty()) {
            ssize_t n = ::send(m.fd.get(), m.cipherOut.data(), m.cipherOut.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    break;
                }
                die(m, std::string("send: ") + std::strerror(errno));
                return;
            }
            m.cipherOut.erase(0, static_cast<std::size_t>(n));
        }
        watchWrite(m, !m.cipherOut.empty());
    }

    // Takes what the socket has in one recv() (more only if that filled the buffer).
    // False when the member died.
    bool receive(Member& m) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(m.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                BIO_write(m.rbio, buffer, static_cast<int>(n));
                if (static_cast<std::size_t>(n) < sizeof buffer) {
                    return true;
                }
                continue;
            }
            if (n == 0) {
                die(m, "closed by the server");
                return false;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return true;
            }
            die(m, std::string("recv: ") + std::strerror(errno));
            return false;
        }
    }

    void drive(Member& m, std::uint32_t events) {
        if (m.phase == Phase::Dead) {
            return;
        }
        if (m.phase == Phase::Connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(m.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                die(m, std::string("connect: ") + std::strerror(error));
                return;
            }
            m.phase = Phase::Handshake;
        }
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !receive(m)) {
            return;
        }
        driving_ = true;
        if (m.phase == Phase::Handshake) {
            int rc = SSL_do_handshake(m.ssl.get());
            if (rc == 1) {
                startSetUp(m);
            } else {
                wouldBlock(m, rc);
            }
        }
        if (m.phase > Phase::Handshake) {
            flush(m);
            char buffer[16384 + 512];
            while (m.phase != Phase::Dead) {
                int rc = SSL_read(m.ssl.get(), buffer, sizeof buffer);
                if (rc <= 0) {
                    wouldBlock(m, rc);
                    break;
                }
                lastByte_ = true;
                // SSL_read returns one record at most: a roomchat message is exactly one call.
                if (proto == Proto::Roomchat) {
                    roomchatRecord(m, std::string_view(buffer, static_cast<std::size_t>(rc)));
                } else {
                    ircBytes(m, std::string_view(buffer, static_cast<std::size_t>(rc)));
                }
            }
        }
        driving_ = false;
        sendCipher(m);
    }

    void startSetUp(Member& m) {
        if (proto == Proto::Roomchat) {
            m.phase = Phase::RoomReply;
            m.out.push_back(roomId(m.room));
        } else {
            m.phase = Phase::Welcome;
            m.out.push_back("NICK " + m.name + "\r\nUSER " + m.name + " 0 * :" + m.name + "\r\n");
        }
    }

    void becomeReady(Member& m) {
        m.phase = Phase::Ready;
        ++ready_;
    }

    void roomchatRecord(Member& m, std::string_view r) {
        switch (m.phase) {
            case Phase::RoomReply:
                if (r == "c" || (r.size() > 1 && r[0] == 'j')) {
                    m.phase = Phase::NameReply;
                    m.out.push_back(m.name);
                    flush(m);
                } else {
                    die(m, "unexpected room reply: " + std::string(r.substr(0, 80)));
                }
                return;
            case Phase::NameReply:
                if (r == "ok") {
                    becomeReady(m);
                } else {
                    die(m, "username refused: " + std::string(r.substr(0, 80)));
                }
                return;
            case Phase::Ready:
                payload(m, r);
                return;
            default:
                return;
        }
    }

    void ircBytes(Member& m, std::string_view bytes) {
        m.lineBuffer.append(bytes);
        std::size_t begin = 0;
        for (;;) {
            auto end = m.lineBuffer.find('\n', begin);
            if (end == std::string::npos) {
                break;
            }
            std::string_view line(m.lineBuffer.data() + begin, end - begin);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            ircLine(m, line);
            if (m.phase == Phase::Dead) {
                return;
            }
            begin = end + 1;
        }
        m.lineBuffer.erase(0, begin);
        if (m.lineBuffer.size() > kMaxLine) {
            die(m, "IRC line longer than " + std::to_string(kMaxLine) + " bytes");
        }
    }

    void ircLine(Member& m, std::string_view line) {
        if (debug_) {
            m.lastLine = line;
        }
        if (line.rfind("PING ", 0) == 0) {
            std::string pong = "PONG " + std::string(line.substr(5)) + "\r\n";
            m.out.push_back(std::move(pong));
            flush(m);
            return;
        }
        if (line.rfind("ERROR", 0) == 0) {
            die(m, std::string(line.substr(0, 200)));
            return;
        }
        // ":prefix COMMAND args"
        std::string_view rest = line;
        if (!rest.empty() && rest[0] == ':') {
            auto sp = rest.find(' ');
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        auto sp = rest.find(' ');
        std::string_view command = rest.substr(0, sp);
        if (m.phase == Phase::Welcome) {
            if (command == "001") {
                m.phase = Phase::JoinReply;
                m.out.push_back("JOIN " + channel(m.room) + "\r\n");
                flush(m);
            } else if (command == "433" || command == "432" || command == "465") {
                die(m, "registration refused: " + std::string(line.substr(0, 200)));
            }
            return;
        }
        if (m.phase == Phase::JoinReply) {
            if (command == "366") {
                becomeReady(m);
            } else if (command.size() == 3 && command[0] == '4') {
                die(m, "join refused: " + std::string(line.substr(0, 200)));
            }
            return;
        }
        if (debug_ && m.phase == Phase::Ready && command != "PRIVMSG" && command != "JOIN" &&
            debugLines_ < 40) {
            ++debugLines_;
            std::fprintf(stderr, "%s< %.*s\n", m.name.c_str(), static_cast<int>(line.size()),
                         line.data());
        }
        if (m.phase == Phase::Ready && command == "PRIVMSG") {
            auto colon = rest.find(" :");
            if (colon != std::string_view::npos) {
                payload(m, rest.substr(colon + 2));
            }
        }
    }

    // A chat line as received, with the sender's name in front in either protocol.
    void payload(Member& m, std::string_view text) {
        if (m3On_) {
            auto at = text.find("M3 ");
            if (at != std::string_view::npos) {
                m3Receive(m, text.substr(at + 3));
            }
            return;
        }
        if (!m2Count_.empty()) {
            auto at = text.find("M2 ");
            if (at == std::string_view::npos) {
                return;
            }
            std::int64_t now = nowNs();
            unsigned long seq = 0;
            long long sentNs = 0;
            std::string fields(text.substr(at + 3));
            if (std::sscanf(fields.c_str(), "%lu %lld", &seq, &sentNs) != 2 ||
                seq >= m2Count_.size()) {
                return;
            }
            m2Last_[seq] = std::max<std::int64_t>(m2Last_[seq], now);
            if (++m2Count_[seq] == m2Receivers_) {
                ++m2Complete_;
            }
        }
    }

    void topUp(Member& m) {
        if (!m3Sending_ || m.phase != Phase::Ready) {
            return;
        }
        bool any = false;
        while (m.sent - m.done < kWindow && (m3SendCap_ == 0 || m.sent < m3SendCap_)) {
            // "M3 <sender> <seq> " then padding: 64 bytes in all.
            std::string text = "M3 " + std::to_string(m.index) + " " + std::to_string(m.sent) + " ";
            text.resize(64, 'x');
            m.out.push_back(chat(m, std::move(text)));
            ++m.sent;
            any = true;
        }
        if (any) {
            flush(m);
        }
    }

    void m3Receive(Member& m, std::string_view fields) {
        unsigned long sender = 0;
        unsigned long long seq = 0;
        std::string copy(fields.substr(0, 40));
        if (std::sscanf(copy.c_str(), "%lu %llu", &sender, &seq) != 2 ||
            sender >= members_.size() || members_[sender]->room != m.room) {
            ++m3Faults_;
            return;
        }
        Member& from = *members_[sender];
        std::size_t slot = sender % m3RoomSize_;
        // Each sender's messages reach each receiver in order; anything else is a fault.
        if (seq != m.nextFrom[slot] || seq < from.done || seq >= from.sent) {
            ++m3Faults_;
            return;
        }
        ++m.nextFrom[slot];
        ++m3Deliveries_;
        auto& receipts = m3Slots_[sender].receipts[seq % kWindow];
        if (++receipts == m3RoomSize_ - 1) {
            receipts = 0;
            // Completion is in sequence order, since every receiver sees the sender's order.
            ++from.done;
            if (from.sent - from.done == kWindow - 1) {
                m3Credit_.push_back(&from);
            }
        }
    }
};

std::map<std::string, std::string> parseArgs(int argc, char** argv, int first) {
    std::map<std::string, std::string> args;
    for (int i = first; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    return args;
}

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: loadgen m1|m2|m3 --proto roomchat|irc --port P [--port2 P2] --ca FILE"
        " [--pid PID[,PID...]] [--members N] [--hold S] [--seconds S] [--sends K] [--window W]\n";
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string mode = argv[1];
    auto args = parseArgs(argc, argv, 2);
    if ((mode != "m1" && mode != "m2" && mode != "m3") || !args.count("--port") ||
        !args.count("--ca")) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    Generator g;
    g.proto = args["--proto"] == "irc" ? Proto::Irc : Proto::Roomchat;
    g.port = std::atoi(args["--port"].c_str());
    g.caFile = args["--ca"];
    if (args.count("--window")) {
        g.setupWindow =
            std::max<std::size_t>(1, std::strtoul(args["--window"].c_str(), nullptr, 10));
    }
    g.port2 = args.count("--port2") ? std::atoi(args["--port2"].c_str()) : 0;
    if (args.count("--pid")) {
        std::istringstream pids(args["--pid"]);
        std::string pid;
        while (std::getline(pids, pid, ',')) {
            g.serverPids.push_back(std::atoi(pid.c_str()));
        }
    }
    if (auto ready = g.init(); !ready) {
        std::fprintf(stderr, "loadgen: %s\n", ready.error().c_str());
        return 1;
    }
    Status result = success();
    if (mode == "m1") {
        std::size_t n =
            args.count("--members") ? std::strtoul(args["--members"].c_str(), nullptr, 10) : 1000;
        if (args.count("--hold")) {
            g.m1Hold_ = std::atof(args["--hold"].c_str());
        }
        result = g.runM1(n);
    } else if (mode == "m2") {
        result = g.runM2(1000, 200, std::chrono::milliseconds(10));
    } else {
        double seconds = args.count("--seconds") ? std::atof(args["--seconds"].c_str()) : 10.0;
        if (args.count("--sends")) {
            g.m3SendCap_ = std::strtoull(args["--sends"].c_str(), nullptr, 10);
        }
        result = g.runM3(100, 10, seconds);
    }
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "loadgen: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
