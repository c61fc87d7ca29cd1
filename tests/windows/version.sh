#!/usr/bin/env bash
# `roomchat.exe --version` under wine prints exactly the version line of the Linux client:
# "roomchat VERSION" and a line feed (no CR), nothing on standard error, status 0.
set -euo pipefail
exe="$1"
version="$2"
out="$(mktemp)" err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$exe" --version >"$out" 2>"$err" || status=$?
printf 'roomchat %s\n' "$version" | cmp - "$out" || {
    echo "stdout differs:" >&2
    od -c "$out" >&2
    exit 1
}
[ ! -s "$err" ] || {
    echo "stderr was not empty:" >&2
    cat "$err" >&2
    exit 1
}
[ "$status" -eq 0 ] || {
    echo "exit status $status" >&2
    exit 1
}
echo "roomchat.exe --version: roomchat $version"
