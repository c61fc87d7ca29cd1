#!/usr/bin/env bash
# client/platform/ is a floor under the client's logic: its files include their own headers
# (client/platform/ and its posix/ and windows/ sides), shared/'s and the system's, and nothing of
# the client above them. Includes name their file from the project's root, so each quoted include
# of client/platform/ must start with client/platform/ or shared/ and name a file that exists.
#   platform_includes.sh SOURCE_DIR
set -euo pipefail
root="$1"
platform="$root/client/platform"
bad=0
while IFS=: read -r file include; do
    name="${include#*\"}"
    name="${name%%\"*}"
    case "$name" in
        client/platform/* | shared/*)
            if [ -e "$root/$name" ]; then
                continue
            fi
            echo "${file#"$root"/} includes $name, which does not exist" >&2
            ;;
        client/*) echo "${file#"$root"/} includes the client's $name" >&2 ;;
        *) echo "${file#"$root"/} includes $name, neither of client/platform/ nor of shared/" >&2 ;;
    esac
    bad=1
done < <(grep -rHo '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$platform")
[ "$bad" -eq 0 ] && echo "client/platform/ includes nothing of the client above it"
exit "$bad"
