#!/usr/bin/env bash
# packages_check.sh DIR VERSION: checks the two packages that cpack built into DIR: their
# version, the Depends that dpkg-shlibdeps worked out, every file with its owner and mode,
# the conffile, the changelog's version, and that each program runs from the extracted
# package and says VERSION.
set -euo pipefail
dir="$1" version="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# package NAME: the one .deb of NAME at VERSION in DIR.
package() {
    local found=("$dir/$1_${version}_"*.deb)
    [ "${#found[@]}" -eq 1 ] && [ -f "${found[0]}" ] || { echo "no $1_${version}_*.deb in $dir"; exit 1; }
    echo "${found[0]}"
}

# Files (not directories) with owner and mode, as dpkg-deb lists them.
declare -A files
files[roomchat]="-rw-r--r-- root/root ./usr/share/doc/roomchat/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat/copyright
-rw-r--r-- root/root ./usr/share/man/man1/roomchat.1.gz
-rwxr-xr-x root/root ./usr/bin/roomchat"
files[roomchat-server]="-rw-r--r-- root/root ./etc/roomchat-server/roomchat-server.env
-rw-r--r-- root/root ./lib/systemd/system/roomchat-server.service
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/CLUSTER.md.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/PERFORMANCE.md.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/copyright
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/examples/certbot-deploy-hook
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/examples/cluster.conf
-rw-r--r-- root/root ./usr/share/doc/roomchat-server/examples/haproxy.cfg
-rw-r--r-- root/root ./usr/share/man/man1/roomchat-server.1.gz
-rwxr-xr-x root/root ./usr/bin/roomchat-server"
# Libraries that dpkg-shlibdeps must have found, and what was added by hand (ssl-cert for the
# unit's group, procps for the unit's /bin/kill).
declare -A needs
needs[roomchat]="libc6 libssl3 libreadline8"
needs[roomchat-server]="libc6 libssl3 libgnutls30 libstdc++6 libicu[0-9]* libhiredis[0-9]* libsystemd0 ssl-cert procps"

for name in roomchat roomchat-server; do
    deb="$(package "$name")"
    echo "== $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$name: Package field"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version is not $version"
    depends="$(dpkg-deb -f "$deb" Depends)"
    echo "Depends: $depends"
    # The package names alone, "libssl3 (>= 3.0.0)" as "libssl3".
    names=" $(sed 's/ ([^)]*)//g; s/,//g' <<<"$depends") "
    for need in ${needs[$name]}; do
        found=0
        for have in $names; do [[ "$have" == $need ]] && found=1; done
        [ "$found" -eq 1 ] || fail "$name: Depends lacks $need"
    done
    # Libraries come with the minimum versions of their shlibs files, not written by hand.
    [[ "$depends" == *"libssl3 (>= 3"* ]] || fail "$name: libssl3 without a version from shlibdeps"

    listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
    expected="$(sort <<<"${files[$name]}")"
    [ "$listed" = "$expected" ] ||
        fail "$name: files differ from the expected ones:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"
    # No directory but root's 0755 ones.
    odd_dirs="$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"
    [ -z "$odd_dirs" ] || fail "$name: directories not root's 0755: $odd_dirs"

    tree="$scratch/$name"
    dpkg-deb -x "$deb" "$tree"
    said="$("$tree/usr/bin/$name" --version)" || fail "$name --version failed"
    echo "$name --version: $said"
    [ "$said" = "$name $version" ] || fail "$name --version says '$said', not '$name $version'"
    # sed reads to the end: head would close the pipe early, and gzip's SIGPIPE would fail the
    # pipeline under pipefail once a file outgrows the pipe's buffer.
    first="$(gzip -dc "$tree/usr/share/doc/$name/changelog.gz" | sed -n 1p)"
    [[ "$first" == "roomchat ($version) "* ]] ||
        fail "$name: the changelog's last entry is not $version: $first (add one to packaging/changelog)"
    grep -q '^License: GPL-3+$' "$tree/usr/share/doc/$name/copyright" || fail "$name: copyright"
    [ "$(gzip -dc "$tree/usr/share/doc/$name/README.md.gz" | sed -n 1p)" = "# roomchat" ] ||
        fail "$name: README.md.gz is not the README"

    # Every installed path the manual page names is in a package, and it names no path of the
    # source tree (docs/...), which an installed system does not have.
    page="$(gzip -dc "$tree/usr/share/man/man1/$name.1.gz" | sed 's/\\-/-/g; s/\\&//g')"
    for path in $(grep -o '/usr/share/doc/[A-Za-z0-9_./-]*[A-Za-z0-9_]' <<<"$page" | sort -u); do
        [ -e "$tree$path" ] || fail "$name: the manual page names $path, which the package lacks"
    done
    if grep -n 'docs/' <<<"$page"; then
        fail "$name: the manual page names a path of the source tree"
    fi
    # The package keeps the server's files in /etc/roomchat-server/, and every text says so.
    for doc in "$tree"/usr/share/doc/"$name"/*.md.gz; do
        if gzip -dc "$doc" | grep -n '/etc/roomchat/'; then
            fail "$name: $(basename "$doc") names /etc/roomchat/, not /etc/roomchat-server/"
        fi
    done
    if grep -n '/etc/roomchat/' <<<"$page"; then
        fail "$name: the manual page names /etc/roomchat/, not /etc/roomchat-server/"
    fi
done

server="$(package roomchat-server)"
mkdir -p "$scratch/control"
dpkg-deb -e "$server" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = "/etc/roomchat-server/roomchat-server.env" ] ||
    fail "roomchat-server: conffiles is not the environment file alone"
# The example configuration gives the unit its flags, and the unit reads it from there.
grep -q '^ROOMCHAT_SERVER_OPTS="--cert ' "$scratch/roomchat-server/etc/roomchat-server/roomchat-server.env" ||
    fail "roomchat-server: the environment file sets no ROOMCHAT_SERVER_OPTS"
grep -q '^EnvironmentFile=-/etc/roomchat-server/roomchat-server.env$' \
    "$scratch/roomchat-server/lib/systemd/system/roomchat-server.service" ||
    fail "roomchat-server: the unit does not read the environment file"

[ "$failed" -eq 0 ] && echo "both packages checked"
exit "$failed"
