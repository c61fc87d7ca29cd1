#!/usr/bin/env bash
# unit_check.sh UNIT SERVER: systemd-analyze checks a copy of UNIT whose ExecStart runs SERVER,
# the built program. "verify" must pass without a word; "security --offline=true" (which
# needs no running systemd) must rate the sandbox's exposure at 2.0 or less.
set -euo pipefail
unit="$1" server="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: install systemd"; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
copy="$scratch/roomchat-server.service"
sed "s|^ExecStart=/usr/bin/roomchat-server |ExecStart=$server |" "$unit" >"$copy"
grep -q "^ExecStart=$server " "$copy" || { echo "no ExecStart=/usr/bin/roomchat-server in $unit"; exit 1; }

# --man=no: the manual page that Documentation= names is not installed here.
if ! out="$(systemd-analyze verify --man=no "$copy" 2>&1)" || [ -n "$out" ]; then
    echo "systemd-analyze verify:"
    echo "$out"
    exit 1
fi
echo "systemd-analyze verify: no complaint"

security="$(systemd-analyze security --offline=true "$copy" 2>&1)" || true
exposure="$(sed -n 's/.*Overall exposure level for roomchat-server.service: \([0-9.]*\).*/\1/p' <<<"$security")"
[ -n "$exposure" ] || { echo "no exposure level in:"; echo "$security"; exit 1; }
echo "exposure: $exposure (systemd-analyze security --offline=true; 0 is best, 10 worst)"
# What still counts against the unit, for the log.
grep '✗' <<<"$security" | sed 's/  */ /g' || true
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { echo "exposure $exposure is above 2.0"; exit 1; }
