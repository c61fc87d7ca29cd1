#!/usr/bin/env bash
# lintian_check.sh DIR ALLOWED: runs lintian (with info and pedantic tags) on every package in
# DIR. Each tag it reports must be in ALLOWED, which gives the reason it stays, or be a
# "misspelling" found in machine code only; any other tag fails. Entries that lintian no longer
# reports are named, so the list can shrink.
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
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# in_rodata PACKAGE FILE WORD: WORD is among the constant data of FILE in PACKAGE. lintian reads
# every byte of a program for misspellings, machine code included, where a word it knows turns
# up by chance (" mor", "(defaulH"); those change with every build and are not texts of ours.
in_rodata() {
    local data="$scratch/$1.rodata"
    if [ ! -f "$data" ]; then
        dpkg-deb --fsys-tarfile "$dir/$1"_*.deb | tar -xO "./$2" >"$scratch/$1.elf"
        objcopy -O binary --only-section=.rodata "$scratch/$1.elf" "$data"
    fi
    grep -qawF -- "$3" "$data"
}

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
    elif [ "$tag" = spelling-error-in-binary ] && [[ "$line" =~ \[([^]]+)\]$ ]] &&
        ! in_rodata "$package" "${BASH_REMATCH[1]}" "$context"; then
        echo "allowed: $line   -- not a text: \"$context\" is not in .rodata, only in machine code"
        continue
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
