#!/usr/bin/env bash
# client/platform/ is a floor under the client's logic: its files include their own headers
# (platform/ and its posix/ and windows/ sides), shared/'s and the system's, and nothing of the
# client above them. Lists every quoted include of platform/ and fails on one that is found
# only among the client's own files.
#   platform_includes.sh SOURCE_DIR
set -euo pipefail
root="$1"
platform="$root/client/platform"
bad=0
while IFS=: read -r file include; do
    name="${include#*\"}"
    name="${name%%\"*}"
    if [ -n "$(find "$platform" "$root/shared" -name "$(basename "$name")" -print -quit)" ]; then
        continue
    fi
    if [ -e "$root/client/$name" ]; then
        echo "${file#"$root"/} includes the client's $name" >&2
    else
        echo "${file#"$root"/} includes $name, found nowhere below the client" >&2
    fi
    bad=1
done < <(grep -rHo '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$platform")
[ "$bad" -eq 0 ] && echo "client/platform/ includes nothing of the client above it"
exit "$bad"
