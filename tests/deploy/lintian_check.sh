#!/usr/bin/env bash
# lintian_check.sh DIR ALLOWED: runs lintian (with info and pedantic tags) on every package in
# DIR. Each tag it reports must be in ALLOWED, which gives the reason it stays; any other tag
# fails. Entries that lintian no longer reports are named, so the list can shrink.
set -euo pipefail
dir="$1" allowed="$2"
command -v lintian >/dev/null || { echo "lintian missing: scripts/test installs it"; exit 1; }

# ALLOWED: "package tag first-word-of-context | reason"; a context of * takes any.
declare -A reason used
while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    key="$(sed 's/[[:space:]]*|.*//' <<<"$line" | tr -s ' ')"
    [[ "$line" == *"|"* ]] || { echo "no reason given in $allowed: $line"; exit 1; }
    reason[$key]="${line#*|}"
done <"$allowed"

# lintian's own exit status depends on its --fail-on levels; the tags decide here.
report="$(lintian --display-info --pedantic --no-tag-display-limit "$dir"/*.deb 2>&1 || true)"
failed=0
while IFS= read -r line; do
    # "W: roomchat-server: tag-name context..."
    [[ "$line" =~ ^[EWIPX]:\ ([^:\ ]+):\ ([^\ ]+)\ ?([^\ ]*) ]] || continue
    package="${BASH_REMATCH[1]}" tag="${BASH_REMATCH[2]}" context="${BASH_REMATCH[3]}"
    if [ -n "${reason["$package $tag $context"]+set}" ]; then
        key="$package $tag $context"
    elif [ -n "${reason["$package $tag *"]+set}" ]; then
        key="$package $tag *"
    else
        echo "NOT ALLOWED: $line"
        failed=1
        continue
    fi
    used[$key]=1
    echo "allowed: $line   --${reason[$key]}"
done <<<"$report"

for key in "${!reason[@]}"; do
    [ -n "${used[$key]+set}" ] || echo "note: no longer reported, can leave $allowed: $key"
done
if [ "$failed" -ne 0 ]; then
    echo "lintian reported tags that are neither fixed nor listed in $allowed"
    exit 1
fi
echo "lintian: every tag fixed or listed"
