# Shared by the scripts: installs what the build and the tests need, and builds a tree.
# Safe to run again: it installs only what is missing and rebuilds only what changed.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Debian packages that building and running the programs need (scripts/run, bench/run), and
# dpkg-dev, whose dpkg-shlibdeps works out the Depends of our own packages (cpack -G DEB).
PACKAGES=(cmake make g++ libssl-dev openssl ca-certificates libreadline-dev libasio-dev libicu-dev
    pkg-config libhiredis-dev libsystemd-dev prometheus-cpp-dev dpkg-dev libgnutls28-dev)
# Packages only the tests need (scripts/test): GoogleTest, the format check, the manual page
# check, tmux as the terminal for the terminal tests, and a Redis server; for the packages and the
# unit lintian, systemd (systemd-analyze) and procps (the unit's /bin/kill); for the deployment
# tests HAProxy in front of two nodes and Redis Sentinel; for the Windows stage, the mingw-w64
# cross compiler, wine to run roomchat.exe, GoogleTest's source to build for Windows, zip for the
# package, the keyring with which apt-get checks OpenSSL's source, perl for OpenSSL's Configure,
# and pyte, the screen model that the console's screen tests draw the VT stream with; Prometheus
# for promtool, which checks the server's metrics text; gnutls-cli and Python's ssl module as
# further TLS clients of the server.
TEST_PACKAGES=(libgtest-dev clang-format groff-base tmux redis-server lintian systemd procps haproxy
    redis-sentinel g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest zip
    debian-archive-keyring perl python3-pyte prometheus gnutls-bin python3)
# Installed without their Recommends: the tests need prometheus only for promtool, not the node
# exporter and the monitoring tools it recommends.
WITHOUT_RECOMMENDS=(prometheus)
# Services that these packages start where systemd runs, which the tests do not want: a
# Prometheus listening on port 9090. Stopped and disabled right after the install that brought
# them; one installed earlier is left as it is.
UNWANTED_SERVICES=(prometheus:prometheus.service)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        local sudo="" plain=() bare=() p q entry
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        echo "Installing: ${missing[*]}"
        for p in "${missing[@]}"; do
            for q in "${WITHOUT_RECOMMENDS[@]}"; do
                [ "$p" != "$q" ] || { bare+=("$p"); continue 2; }
            done
            plain+=("$p")
        done
        $sudo apt-get update -qq
        if [ "${#plain[@]}" -gt 0 ]; then
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${plain[@]}" >/dev/null
        fi
        if [ "${#bare[@]}" -gt 0 ]; then
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
                "${bare[@]}" >/dev/null
        fi
        if [ -d /run/systemd/system ]; then
            for entry in "${UNWANTED_SERVICES[@]}"; do
                for p in "${missing[@]}"; do
                    [ "$p" = "${entry%%:*}" ] || continue
                    echo "Stopping and disabling ${entry#*:}, which $p started"
                    $sudo systemctl disable --now "${entry#*:}" >/dev/null 2>&1 || true
                done
            done
        fi
    fi
}

# build_tree DIR [cmake options...]
build_tree() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$ROOT/$dir" "$@" >/dev/null
    cmake --build "$ROOT/$dir" -j "$JOBS"
}

# build_preset PRESET: configures and builds one of CMakePresets.json's trees (default: build/,
# asan: build-asan/, tsan: build-tsan/, fuzz: build-fuzz/).
build_preset() {
    (
        cd "$ROOT" || exit 1
        cmake --preset "$1" >/dev/null
        cmake --build --preset "$1" -j "$JOBS"
    )
}

# make_local_pki DIR DAYS NAME: a private CA and a certificate for localhost, 127.0.0.1 and ::1
# signed by it, in DIR (ca.pem, server.pem, server.key). The CA may only vouch for those three
# names (a critical nameConstraints), so trusting it can never cover another host. Keys are
# 0600. The CA key is deleted once the certificate is signed: nothing is ever signed with it
# again (a new certificate comes with a new CA), and a key that does not exist cannot leak.
make_local_pki() {
    local dir="$1" days="$2" name="$3"
    mkdir -p "$dir"
    (
        umask 077
        cd "$dir"
        rm -f ca.pem ca.key server.pem server.key server.csr server.ext
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$days" \
            -subj "/CN=$name" -keyout ca.key -out ca.pem \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" \
            -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" \
            2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
            -keyout server.key -out server.csr 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' \
            >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
            -days "$days" -extfile server.ext -out server.pem 2>/dev/null
        rm -f ca.key ca.srl server.csr server.ext
        chmod 644 ca.pem server.pem
    )
}

# has_local_pki DIR: DIR holds a PKI made by make_local_pki, good for a day more (an older
# recipe or an expiring certificate is made again).
has_local_pki() {
    local dir="$1"
    [ -f "$dir/server.pem" ] && [ -f "$dir/server.key" ] && [ ! -e "$dir/ca.key" ] &&
        openssl x509 -in "$dir/server.pem" -noout -checkend 86400 >/dev/null 2>&1 &&
        openssl x509 -in "$dir/ca.pem" -noout -ext nameConstraints 2>/dev/null | grep -q localhost
}

# keep_local_server SERVER PKI PORT LOG USERS STARTED: runs the local server of scripts/run on
# 127.0.0.1:PORT (its log appended to LOG, its pid written to STARTED) and stops it once no run
# holds a shared lock on USERS any more. Returns when the server has ended, by that stop or by
# itself.
keep_local_server() {
    local server="$1" pki="$2" port="$3" log="$4" users="$5" started="$6" pid waiter ended=""
    exec 9>>"$users"
    "$server" --cert "$pki/server.pem" --key "$pki/server.key" --listen "127.0.0.1:$port" \
        2>>"$log" 9>&- &
    pid=$!
    echo "$pid" >"$started"
    # The lock is taken for the descriptor this shell shares with the waiter, so it stays held
    # after the waiter ends, until the server is gone and this shell ends too: a run that comes
    # meanwhile waits for that, rather than joining a server about to stop.
    flock -x 9 &
    waiter=$!
    wait -n -p ended "$pid" "$waiter" || true
    if [ "$ended" = "$waiter" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" || true
    else
        kill "$waiter" 2>/dev/null || true
    fi
}
