// Plain sockets on 127.0.0.1 for the tests.
#pragma once

namespace testing_support {

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int unusedLoopbackPort();

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port);

}  // namespace testing_support
