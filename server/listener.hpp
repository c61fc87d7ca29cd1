// Opening a listening socket for HOST:PORT, shared by the chat's acceptor and the metrics'.
#pragma once

#include <string>

#include <asio.hpp>

#include "shared/result.hpp"

namespace roomchat {

// Binds the acceptor to the first address HOST:PORT resolves to that takes it (port 0 asks
// for a free port) and listens there. Returns the bound address in the form of
// socketAddressText(), or the last address's failure; the acceptor is closed on failure.
Result<std::string> listenOn(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                             const std::string& address);

}  // namespace roomchat
