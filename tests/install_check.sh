#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks that both programs and both manual
# pages land, and that the manual pages format without warnings.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/roomchat bin/roomchat-server share/man/man1/roomchat.1 share/man/man1/roomchat-server.1; do
    [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
"$prefix/bin/roomchat-server" --help | grep -q '^usage: roomchat-server'
# One version everywhere: both programs and both manual pages take it from project().
version="$("$prefix/bin/roomchat" --version)"
version="${version#roomchat }"
[ "$("$prefix/bin/roomchat-server" --version)" = "roomchat-server $version" ] ||
    { echo "roomchat-server --version differs from roomchat $version"; exit 1; }
for page in roomchat roomchat-server; do
    grep -q "^\.TH .* \"roomchat $version\" " "$prefix/share/man/man1/$page.1" ||
        { echo "$page.1 does not say version $version"; exit 1; }
done
for page in roomchat roomchat-server; do
    warnings="$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>&1 || true)"
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
done
echo "installed and checked"
