// Secrets read from files: the cluster secret every node shares, and the Redis password. Neither
// is ever taken from the command line, where other local users could read it from /proc.
#pragma once

#include <cstddef>
#include <string>

#include "shared/result.hpp"

namespace roomchat::cluster {

// The shortest cluster secret accepted: the HMAC key behind every Redis key name.
inline constexpr std::size_t kMinClusterSecretBytes = 32;
// Larger files are refused: a secret is small, and a wrong path must not fill memory.
inline constexpr std::size_t kMaxSecretFileBytes = 4096;

// The whole contents of a regular file that neither group nor others may read, at least
// minBytes long (counted after trimming). With trimNewline, one line end ("\n" or "\r\n") at the
// end is dropped, as an editor adds one; the server trims both the Redis password and the cluster
// secret, so a secret file saved with a final newline and one without hold the same secret.
Result<std::string> loadSecretFile(const std::string& path, std::size_t minBytes, bool trimNewline);

}  // namespace roomchat::cluster
