// The benchmark driver: runs chat clients as whole processes against a TLS sink server that
// lives in this process, on loopback, and reports medians of wall time and peak memory; and a
// load check of roomchat-server with hundreds of members.
//
//   bench_driver clients --roomchat BIN --reference BIN --cert F --key F --ca F [--runs N]
//   bench_driver load --server BIN --cert F --key F --ca F

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

// Measures chat clients and, separately, a chat server, and prints both as Markdown table rows. In
// clients mode each run pairs a new in-process TLS sink, served on its own thread, with one
// spawned client process: a feed callback writes the client's standard input, a watch callback
// sees its output, and the samples become medians once the clients have taken turns. In load mode
// the server is spawned instead, its port is read from its log, and 500 blocking TLS connections
// are opened to it from here. Both modes take their settings from one global option map, which
// main fills before either starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Option values keyed by name without the leading dashes. Looking up a missing key with [] inserts
// an empty string, so optional settings are tested with count() first.
std::map<std::string, std::string> gArgs;

// 128 bytes, because Sink::serve reads exactly that many as the room before it answers.
const std::string kRoom(128, 'b');
// Holds characters that the flood, made of 'f' alone, does not, so a match in a client's output
// means the flood has ended.
const std::string kEndMarker = "#END-OF-FLOOD#";

// Works on a copy, so the caller's order stays as it was. With an even count it takes the upper of
// the two middle values: 50 samples give index 25, the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A pipe may take only part of the text, hence the loop. An error ends it silently: if the client
// has already exited, the feed simply runs out and runClient goes on to reap the process.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// ---- The sink -------------------------------------------------------------------------------

struct SinkResult {
    // Counts what arrives after the set-up exchange; the room and the name are not in it.
    std::size_t bytes = 0;
    // One entry for each successful SSL_read, stamped as the call returns, on the same clock that
    // stamps the lines when they are sent.
    std::vector<std::pair<Clock::time_point, std::string>> records;  // when keepRecords
};

// A listening TLS socket on a port the kernel picks; each call of serve() takes one connection
// from it. The socket listens as soon as the constructor is done, so a client that connects before
// the server thread reaches accept() waits in the backlog instead of being refused.
class Sink {
  public:
    Sink() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // With TLS 1.3 OpenSSL would otherwise send session tickets after the handshake, extra
        // records that have no part in the measured exchange.
        SSL_CTX_set_num_tickets(ctx_, 0);
        SSL_CTX_use_certificate_chain_file(ctx_, gArgs["cert"].c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, gArgs["key"].c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays zero, which asks bind() for any free one; getsockname() below tells which
        // it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }

    // Serves one client: set-up answers, then either floods `floodBytes` or reads until the end.
    SinkResult serve(std::size_t floodBytes, bool keepRecords, std::atomic<bool>* setUpDone) {
        SinkResult result;
        int c = ::accept(fd_, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
            char buffer[65536];
            std::size_t got = 0;
            // Asks for no more than what is missing from the 128 bytes, so that a name sent along
            // with the room stays for the next read. From s_client the room and "\nalice\n" may
            // come as one record of 135 bytes: this loop takes 128 and the later read the
            // remaining 7.
            while (got < 128) {
                int n = SSL_read(ssl, buffer, static_cast<int>(128 - got));
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            SSL_write(ssl, "c", 1);
            SSL_read(ssl, buffer, 256);
            SSL_write(ssl, "ok", 2);
            // Set before the flood begins. The W5 feed waits for it, so that its first timed line
            // cannot fall into the set-up.
            if (setUpDone) {
                *setUpDone = true;
            }
            if (floodBytes > 0) {
                // 16,384 bytes is the largest plaintext a TLS record holds, so each write makes
                // one full record. The loop sends whole pieces: W3's 209,715,200 bytes are exactly
                // 12,800 of them.
                std::string piece(16384, 'f');
                for (std::size_t sent = 0; sent < floodBytes; sent += piece.size()) {
                    if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0) {
                        break;
                    }
                }
                SSL_write(ssl, kEndMarker.data(), static_cast<int>(kEndMarker.size()));
            }
            // Reads until the client closes or the connection fails, which is what ends serve()
            // and lets workload() join its thread.
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                result.bytes += static_cast<std::size_t>(n);
                if (keepRecords) {
                    result.records.emplace_back(Clock::now(),
                                                std::string(buffer, static_cast<std::size_t>(n)));
                }
            }
            SSL_shutdown(ssl);
        } else if (std::getenv("BENCH_DEBUG")) {
            ERR_print_errors_fp(stderr);
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it and that is done separately.
        SSL_free(ssl);
        ::close(c);
        return result;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
};

// Reads the file word by word, so the field must be given with its colon, as in "VmHWM:". Returns
// -1 when the field is absent, as it is once the process has exited: a zombie's status has no
// memory lines.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            long value = 0;
            status >> value;
            return value;
        }
    }
    return -1;
}

// ---- Clients as processes ---------------------------------------------------------------------

struct Kind {
    std::string name;
    // Called anew for each run, since every run has a new sink and so a new port.
    std::function<std::vector<std::string>(int port)> argv;
    std::string setUp;  // what its standard input begins with
};

struct Run {
    // From just before the spawn until the process has been reaped, so it includes loading the
    // program, the handshake and the exit.
    double wallMs = 0;
    double peakMb = 0;
};

// Runs one client. `feed` writes its standard input (the descriptor is closed after it returns);
// `watch` sees its standard output.
Run runClient(const Kind& kind, int port, const std::function<void(int)>& feed,
              const std::function<void(const char*, std::size_t)>& watch) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the client; only the copies made by dup2
    // survive. If the client inherited the write end of its own input, it would not see end of
    // file when the parent closes that pipe.
    pipe2(in, O_CLOEXEC);
    pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = kind.argv(port);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must therefore stay unchanged until the
    // spawn.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        // Nine characters cover the whole prefix, so both SSL_CERT_FILE and SSL_CERT_DIR are
        // dropped. The client then gets a single SSL_CERT_FILE, the benchmark's CA, whatever the
        // caller's environment says.
        if (std::strncmp(*e, "SSL_CERT_", 9) != 0) {
            envs.emplace_back(*e);
        }
    }
    envs.push_back("SSL_CERT_FILE=" + gArgs["ca"]);
    // Filled only when envs is complete: adding another string could reallocate the vector and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envs) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Output is read on a thread of its own, so that a client which fills its output pipe does not
    // stall while feed is still writing. The parent has closed its copy of the write end, so
    // read() returns 0 when the client is gone.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            watch(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
    });
    // Peak memory is the high-water mark of the client's own address space, read while it runs
    // (the rusage of a spawned child also counts the parent's pages from before the exec).
    std::atomic<bool> ended = false;
    std::atomic<long> peakKb = 0;
    std::thread sampler([&] {
        while (!ended) {
            // The high-water mark only grows, so the latest reading is also the highest. The -1
            // that comes after the exit is skipped and the last good value stands.
            if (long kb = statusKb(pid, "VmHWM:"); kb > 0) {
                peakKb = kb;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Runs on this thread, and its return matters: closing the pipe right after it is the client's
    // signal to finish. A feed that returns early cuts the workload short.
    feed(in[1]);
    ::close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    Run run;
    // Taken before the helper threads are joined, so that their last sleep or read does not count
    // as client time.
    run.wallMs = Millis(Clock::now() - start).count();
    ended = true;
    sampler.join();
    run.peakMb = static_cast<double>(peakKb) / 1024.0;
    // After this join watch can no longer be called, so the caller's locals that it refers to may
    // go out of scope.
    reader.join();
    return run;
}

// Each line takes length + 1 bytes: lines(1000, 64) is 65,000 bytes, and the 200 chunks of W1 come
// to 13,000,000.
std::string lines(std::size_t count, std::size_t length) {
    std::string text;
    text.reserve(count * (length + 1));
    std::string line(length, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        text += line;
        text += '\n';
    }
    return text;
}

struct Measure {
    double wallMs;
    double peakMb;
    // Negative means the workload has no latency figure; clients() chooses the cell format by
    // that.
    double extra = -1;  // W5: median latency in ms
};

// Medians of several runs of one workload and one client.
struct Samples {
    std::vector<double> walls, peaks, extras;
    Measure medians() const {
        return {median(walls), median(peaks), extras.empty() ? -1 : median(extras)};
    }
};

// One run of a workload, added to the samples.
void workload(const std::string& which, const Kind& kind, Samples& samples) {
    std::vector<double>& walls = samples.walls;
    std::vector<double>& peaks = samples.peaks;
    std::vector<double>& extras = samples.extras;
    {
        Sink sink;
        std::atomic<bool> setUpDone = false;
        // Written by the server thread and read only after server.join(), so it needs no lock.
        SinkResult got;
        std::size_t flood = which == "W3" ? std::size_t(200) << 20 : 0;
        std::thread server([&] { got = sink.serve(flood, which == "W5", &setUpDone); });
        std::vector<std::pair<std::string, Clock::time_point>> sentAt;
        std::mutex sawEndMutex;
        std::atomic<bool> sawEnd = false;
        std::string tail;
        // W4 matches none of the branches: only the set-up text is written, then the input closes,
        // and the run times start, set-up and exit.
        auto feed = [&](int fd) {
            writeAll(fd, kind.setUp);
            if (which == "W1") {
                for (int chunk = 0; chunk < 200; ++chunk) {
                    writeAll(fd, lines(1000, 64));
                }
            } else if (which == "W2") {
                for (int chunk = 0; chunk < 200; ++chunk) {
                    writeAll(fd, lines(10, 16384));
                }
            } else if (which == "W3") {
                // Keeps the client's input open until the end marker has come out of the client.
                // Returning sooner would close it and could make the client leave in mid-flood.
                while (!sawEnd) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else if (which == "W5") {
                while (!setUpDone) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The flag is set when the sink has sent its last set-up answer; the pause gives
                // the client time to take it in before the first timed line.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (int i = 0; i < 100; ++i) {
                    std::string line = "lone line " + std::to_string(1000 + i);
                    sentAt.emplace_back(line, Clock::now());
                    writeAll(fd, line + "\n");
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        };
        auto watch = [&](const char* data, std::size_t size) {
            if (std::getenv("BENCH_DEBUG")) {
                std::fwrite(data, 1, std::min<std::size_t>(size, 300), stderr);
            }
            if (which != "W3") {
                return;
            }
            std::lock_guard lock(sawEndMutex);
            tail.append(data, size);
            // Searched before trimming, so a marker anywhere in a large read is found. The 64
            // bytes kept are more than the 13 that can be left of the 14-byte marker when it is
            // split between two reads.
            if (tail.find(kEndMarker) != std::string::npos) {
                sawEnd = true;
            }
            if (tail.size() > 64) {
                tail.erase(0, tail.size() - 64);
            }
        };
        Run run = runClient(kind, sink.port(), feed, watch);
        // Returns once the client's connection has ended; after it got.records is complete.
        server.join();
        walls.push_back(run.wallMs);
        peaks.push_back(run.peakMb);
        if (which == "W5") {
            std::vector<double> latencies;
            for (auto& [line, at] : sentAt) {
                // The first record containing the line gives its arrival. A line may share a
                // record with others, hence a search and not a comparison; a line that is not
                // found adds no latency.
                for (auto& [arrived, text] : got.records) {
                    if (text.find(line) != std::string::npos) {
                        latencies.push_back(Millis(arrived - at).count());
                        break;
                    }
                }
            }
            extras.push_back(median(latencies));
        }
    }
}

int clients() {
    int runs = gArgs.count("runs") ? std::stoi(gArgs["runs"]) : 5;
    // The order matters: the table header names the columns by index, and the ratio divides the
    // first entry by the third.
    std::vector<Kind> kinds = {
        {"roomchat",
         [](int port) {
             return std::vector<std::string>{gArgs["roomchat"],
                                             "localhost:" + std::to_string(port)};
         },
         "y " + kRoom + "\nalice\n"},
        {"reference",
         [](int port) {
             return std::vector<std::string>{gArgs["reference"],
                                             "localhost:" + std::to_string(port)};
         },
         "y " + kRoom + "\nalice\n"},
        {"reference read-ahead",
         [](int port) {
             return std::vector<std::string>{gArgs["reference-readahead"],
                                             "localhost:" + std::to_string(port)};
         },
         "y " + kRoom + "\nalice\n"},
        {"openssl s_client",
         [](int port) {
             // -quiet also makes s_client ignore the end of its input; -no_ign_eof undoes that, so
             // that it exits when the feed is done and waitpid() can return. It is given the bare
             // room ID, since it passes its input straight on to the sink.
             return std::vector<std::string>{"openssl",
                                             "s_client",
                                             "-connect",
                                             "localhost:" + std::to_string(port),
                                             "-quiet",
                                             "-no_ign_eof",
                                             "-verify_return_error",
                                             "-CAfile",
                                             gArgs["ca"]};
         },
         kRoom + "\nalice\n"},
    };
    struct Row {
        const char* id;
        const char* what;
    };
    const Row rows[] = {{"W1", "200,000 lines of 64 bytes"},
                        {"W2", "2,000 lines of 16 KiB"},
                        {"W3", "200 MB from the server"},
                        {"W4", "start until set-up done"},
                        {"W5", "lone line, typed to arrival"}};
    std::printf(
        "| workload | %s | %s | %s | %s | roomchat / read-ahead |\n"
        "|---|---|---|---|---|---|\n",
        kinds[0].name.c_str(), kinds[1].name.c_str(), kinds[2].name.c_str(), kinds[3].name.c_str());
    for (const Row& row : rows) {
        if (gArgs.count("only") && gArgs["only"] != row.id) {
            continue;
        }
        std::string line = std::string("| ") + row.id + " " + row.what + " |";
        // W4 is short and noisy: more runs. W5 is long (100 lines 20 ms apart): fewer. The
        // clients take turns run by run, so a slow spell of the machine hits them alike.
        std::string id = row.id;
        // A W5 run takes at least 2 s, 100 lines with 20 ms after each, so 3 runs of 4 clients
        // already need 24 s.
        int n = id == "W4" ? std::max(runs, 21) : id == "W5" ? 3 : runs;
        std::vector<Samples> samples(kinds.size());
        for (int r = 0; r < n; ++r) {
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                workload(row.id, kinds[k], samples[k]);
            }
        }
        std::vector<Measure> measures;
        for (const Samples& sampled : samples) {
            Measure m = sampled.medians();
            measures.push_back(m);
            char cell[160];
            if (m.extra >= 0) {
                std::snprintf(cell, sizeof cell, " %.3f ms (run %.0f ms, %.1f MB) |", m.extra,
                              m.wallMs, m.peakMb);
            } else {
                std::snprintf(cell, sizeof cell, " %.1f ms, %.1f MB |", m.wallMs, m.peakMb);
            }
            line += cell;
        }
        char ratio[64];
        // Uses wall time in every row. 80 ms against 100 ms gives 0.80x, so below 1 roomchat was
        // the faster. In W5 the fixed pauses dominate both times, and the latency in the cells
        // says more.
        std::snprintf(ratio, sizeof ratio, " %.2fx |", measures[0].wallMs / measures[2].wallMs);
        line += ratio;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return 0;
}

// ---- Load check of the server -----------------------------------------------------------------

struct Member {
    int fd = -1;
    SSL* ssl = nullptr;
};

// Connects and sets up one member with blocking calls, sending the name only after the room has
// been answered. The caller owns the socket and the SSL object and must release both.
Member join(SSL_CTX* ctx, int port, const std::string& room, const std::string& name) {
    Member m;
    m.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(m.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int on = 1;
    setsockopt(m.fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
    m.ssl = SSL_new(ctx);
    SSL_set_fd(m.ssl, m.fd);
    SSL_set_tlsext_host_name(m.ssl, "localhost");
    SSL_connect(m.ssl);
    char reply[64];
    SSL_write(m.ssl, room.data(), static_cast<int>(room.size()));
    SSL_read(m.ssl, reply, 16);
    SSL_write(m.ssl, name.data(), static_cast<int>(name.size()));
    SSL_read(m.ssl, reply, 4);
    return m;
}

// Reads whatever the members have pending until nothing arrives for a while.
void drain(std::vector<Member>& members) {
    std::vector<pollfd> fds;
    for (auto& m : members) {
        fds.push_back({m.fd, POLLIN, 0});
    }
    char buffer[16384];
    // Ends after 300 ms without input. One read per ready socket is enough, because without
    // read-ahead OpenSSL leaves further records in the kernel, where the next poll() reports them.
    while (::poll(fds.data(), fds.size(), 300) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                SSL_read(members[i].ssl, buffer, sizeof buffer);
            }
        }
    }
}

int load() {
    Sink probe;  // only to find a free port
    int port = probe.port();
    std::string listen = "127.0.0.1:" + std::to_string(port + 1);
    pid_t server = -1;
    // Port 0 lets the server choose a free port; the number is then taken from its log.
    std::vector<std::string> args{gArgs["server"], "--cert",   gArgs["cert"], "--key",
                                  gArgs["key"],    "--listen", "127.0.0.1:0"};
    int err[2];
    pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ);
    ::close(err[1]);
    std::string log;
    char buffer[4096];
    // The parent's copy of the write end is closed, so if the server exits before it listens,
    // read() returns 0 and the check fails instead of waiting.
    while (log.find("listening on 127.0.0.1:") == std::string::npos) {
        ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n <= 0) {
            return 1;
        }
        log.append(buffer, static_cast<std::size_t>(n));
    }
    // 23 is the length of the phrase searched for, so the text starts at the port's digits; stoi
    // stops at the first character that is not one.
    auto at = log.find("listening on 127.0.0.1:") + 23;
    port = std::stoi(log.substr(at));
    // Without a reader the pipe would fill up and block the server when it logs. The descriptor is
    // captured by value because err belongs to this function; the thread ends when the server
    // closes its end.
    std::thread([fd = err[0]] {  // keep the log flowing
        char b[4096];
        while (::read(fd, b, sizeof b) > 0) {
        }
    })
        .detach();

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, gArgs["ca"].c_str(), nullptr);
    long idleKb = statusKb(server, "VmRSS:");
    std::vector<Member> members;
    auto started = Clock::now();
    for (int i = 0; i < 500; ++i) {
        // Members 0 to 99 share room 0. The other 400 go round rooms 1 to 49: member 100 to room
        // 1, 148 to room 49, 149 to room 1 again, which makes 8 or 9 in each.
        int room = i < 100 ? 0 : 1 + (i - 100) % 49;
        std::string id(128, 'a');
        // Overwrites as many characters as the number has, so the ID stays at 128. Room 12 starts
        // "12a" and room 1 "1a", so the IDs differ.
        id.replace(0, std::to_string(room).size(), std::to_string(room));
        members.push_back(join(ctx, port, id, "u" + std::to_string(i)));
    }
    double joinMs = Millis(Clock::now() - started).count();
    // Clears out what the joins left unread, so that the timed trials start with empty sockets.
    // The join time above is taken before this and does not contain the 300 ms of silence.
    drain(members);
    long loadedKb = statusKb(server, "VmRSS:");

    std::vector<double> latencies;
    std::vector<pollfd> fds;
    // Leaves out member 0, the sender, so fds[i] belongs to members[i + 1].
    for (int i = 1; i < 100; ++i) {
        fds.push_back({members[static_cast<std::size_t>(i)].fd, POLLIN, 0});
    }
    for (int trial = 0; trial < 50; ++trial) {
        std::string text = "ping " + std::to_string(trial);
        std::vector<bool> got(99, false);
        int left = 99;
        auto t0 = Clock::now();
        SSL_write(members[0].ssl, text.data(), static_cast<int>(text.size()));
        // A trial ends only when all 99 have the text, so its time is that of the last receiver
        // and no ping is left over for the next trial.
        while (left > 0) {
            ::poll(fds.data(), fds.size(), 1000);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!got[i] && (fds[i].revents & POLLIN)) {
                    int n = SSL_read(members[i + 1].ssl, buffer, sizeof buffer);
                    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find(text) !=
                                     std::string::npos) {
                        got[i] = true;
                        // A member that has the message is no longer polled for input, so it
                        // cannot keep waking the loop; the events are restored after the trial.
                        fds[i].events = 0;
                        --left;
                    }
                }
            }
        }
        latencies.push_back(Millis(Clock::now() - t0).count());
        for (auto& p : fds) {
            p.events = POLLIN;
        }
    }
    // Needed for back() to be the slowest trial; median() sorts its own copy.
    std::sort(latencies.begin(), latencies.end());
    std::printf("| 500 members in 50 rooms joined | %.0f ms |\n", joinMs);
    std::printf("| one message to 99 others, median of 50 | %.3f ms |\n", median(latencies));
    std::printf("| the same, slowest of 50 | %.3f ms |\n", latencies.back());
    std::printf("| server memory (RSS) idle / with 500 members | %.1f MB / %.1f MB |\n",
                static_cast<double>(idleKb) / 1024.0, static_cast<double>(loadedKb) / 1024.0);
    for (auto& m : members) {
        SSL_free(m.ssl);
        ::close(m.fd);
    }
    ::kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that exits early would otherwise kill the driver at its next write to the pipe or
    // socket. Now the write fails and the loops end on the error. Spawned processes inherit the
    // ignored signal.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        return 2;
    }
    // Options come in pairs and lose their first two characters: "--runs 7" sets runs to "7". A
    // last option without a value is dropped.
    for (int i = 2; i + 1 < argc; i += 2) {
        gArgs[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    std::string mode = argv[1];
    return mode == "clients" ? clients() : mode == "load" ? load() : 2;
}
