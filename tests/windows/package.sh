#!/usr/bin/env bash
# The zip for Windows users holds roomchat.exe, LICENSE and README-Windows.txt, and no more.
set -euo pipefail
build="$1"
cd "$build"
cpack -G ZIP --config CPackConfig.cmake >/dev/null
zip="$(ls -t roomchat-*-win64.zip | head -n 1)"
listing="$(cmake -E tar tf "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | sort)"
expected="$(printf '%s\n' LICENSE README-Windows.txt roomchat.exe)"
[ "$listing" = "$expected" ] || {
    echo "$zip holds:" >&2
    echo "$listing" >&2
    exit 1
}
echo "$build/$zip: $(echo "$listing" | tr '\n' ' ')"
