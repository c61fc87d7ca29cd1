#include "options.hpp"

#include <charconv>

namespace roomchat::server {

std::string usage() {
    return "usage: roomchat-server --cert FILE --key FILE [--listen HOST:PORT]"
           " [--max-connections N] [--setup-timeout SECONDS]\n"
           "  --cert FILE           the server's certificate chain (PEM)\n"
           "  --key FILE            its private key (PEM)\n"
           "  --listen HOST:PORT    where to listen (default 127.0.0.1:7443; port 0 picks one)\n"
           "  --max-connections N   connections served at once (default 1024)\n"
           "  --setup-timeout S     time for the handshake, room and username (default 30)\n"
           "  --help                this text\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg != "--cert" && arg != "--key" && arg != "--listen" && arg != "--max-connections" &&
            arg != "--setup-timeout") {
            return fail("unknown option: " + arg);
        }
        if (i + 1 >= args.size()) {
            return fail("missing value for " + arg);
        }
        const std::string& value = args[++i];
        if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--listen") {
            options.listen = value;
        } else {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
                return fail(arg + " needs a positive number, not " + value);
            }
            (arg == "--max-connections" ? options.maxConnections : options.setupSeconds) = n;
        }
    }
    if (!options.help && (options.certFile.empty() || options.keyFile.empty())) {
        return fail("--cert and --key are required");
    }
    return options;
}

}  // namespace roomchat::server
