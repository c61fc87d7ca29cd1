// Username claim: asks for a name and offers it to the server until one is accepted.
#pragma once

#include <string>

#include "client/connection.hpp"
#include "client/console.hpp"
#include "shared/result.hpp"

namespace roomchat {

// Yields the claimed name. A failure has been printed already and ends the run.
Result<std::string> claimUsername(Connection& connection, ByteSource& input);

}  // namespace roomchat
