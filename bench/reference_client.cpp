// A minimal single-threaded chat client used only as a yardstick in the benchmark. It keeps to
// the same behaviour as roomchat where the cost lies (one TLS write per typed line, reads of at
// most 1024 bytes with one print each) and to the plainest way of doing it: blocking OpenSSL,
// poll() over standard input and the socket, Nagle's algorithm left on.
//
// Built twice: reference_client as above, and reference_client_readahead with
// REFERENCE_READ_AHEAD, where OpenSSL reads ahead through a 64 KiB buffer so that one socket
// read brings in several records.
//
// Usage: reference_client host:port, with "y ROOMID" and the username as the first two lines of
// standard input.

#include <cstring>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

void out(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            break;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string address = argv[1];
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int fd = connectTo(host, address.substr(colon + 1));
    if (fd < 0) {
        out("connect failed\n");
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
#ifdef REFERENCE_READ_AHEAD
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
#endif
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        out("handshake failed\n");
        return 1;
    }

    std::string pending;  // standard input not yet taken as lines
    char buffer[4096];
    auto nextLine = [&](std::string& line) -> bool {
        for (;;) {
            auto lf = pending.find('\n');
            if (lf != std::string::npos) {
                line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return true;
            }
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    };
    std::string line;
    char reply[16] = {};
    if (!nextLine(line) || line.size() < 130) {
        return 1;
    }
    SSL_write(ssl, line.data() + 2, 128);
    SSL_read(ssl, reply, 16);
    if (!nextLine(line)) {
        return 1;
    }
    SSL_write(ssl, line.data(), static_cast<int>(line.size()));
    SSL_read(ssl, reply, 4);
    out("ready\n");

    bool inputOpen = true;
    for (;;) {
        // Whole lines already buffered go out first, one write each.
        std::size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            if (lf > 0) {
                SSL_write(ssl, pending.data(), static_cast<int>(lf));
            }
            pending.erase(0, lf + 1);
        }
        if (!inputOpen) {
            if (!pending.empty()) {
                SSL_write(ssl, pending.data(), static_cast<int>(pending.size()));
            }
            break;
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        // SSL_has_pending also sees records read ahead but not yet decrypted.
        const bool buffered = SSL_has_pending(ssl) == 1;
        if (!buffered && ::poll(fds, 2, -1) < 0) {
            break;
        }
        if (buffered || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char piece[1024];
            int n = SSL_read(ssl, piece, sizeof piece);
            if (n <= 0) {
                out("Server unexpectedly closed connection\n");
                fds[1].fd = -1;
                // Keep sending typed lines until the input ends, as roomchat does.
                for (;;) {
                    ssize_t got = ::read(0, buffer, sizeof buffer);
                    if (got <= 0) {
                        break;
                    }
                }
                inputOpen = false;
                continue;
            }
            out("Roommate: " + std::string(piece, static_cast<std::size_t>(n)) + "\n");
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                inputOpen = false;
            } else {
                pending.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    out("Exiting: EOF\n");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return 0;
}
