/*
 * Turns one HOST:PORT into a listening socket, trying the resolved addresses in turn; the steps
 * share one error code, so the first failure skips the rest for that address.
 */
#include "server/listener.hpp"

#include "shared/address.hpp"

namespace roomchat {

Result<std::string> listenOn(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                             const std::string& address) {
    auto hp = splitAddress(address, PortUse::listen);
    if (!hp) {
        return fail(hp.error());
    }
    std::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto found = resolver.resolve(hp->host, hp->port, asio::ip::resolver_base::passive, ec);
    if (ec) {
        return fail(ec.message());
    }
    std::string lastError = "no address";
    for (const auto& entry : found) {
        // A failed bind or listen leaves the acceptor open, and opening it again would then fail.
        acceptor.close(ec);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) {
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(entry.endpoint(), ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            lastError = ec.message();
            continue;
        }
        // Read back from the socket, since with port 0 only the system knows the port it chose.
        auto bound = acceptor.local_endpoint(ec);
        return socketAddressText(bound.data());
    }
    acceptor.close(ec);
    return fail(lastError);
}

}  // namespace roomchat
