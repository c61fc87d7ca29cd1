#!/usr/bin/env bash
# dropin_check.sh UNIT DROPIN SERVER: systemd-analyze verifies the unit together with the
# cluster drop-in, both with SERVER, the built program, in place of /usr/bin/roomchat-server.
# "verify" must pass without a word. To show that the drop-in is read at all, a copy with a
# misspelt directive must make verify complain. The drop-in hands the cluster's secrets over
# with LoadCredential= and names the copies in the credentials directory (%d).
set -euo pipefail
unit="$1" dropin="$2" server="$3"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: install systemd"; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# verify_with DIR DROPIN-TEXT: the unit in DIR with the drop-in in DIR/roomchat-server.service.d;
# prints what verify said and returns its status.
verify_with() {
    local dir="$1"
    mkdir -p "$dir/roomchat-server.service.d"
    sed "s|^ExecStart=/usr/bin/roomchat-server |ExecStart=$server |" "$unit" \
        >"$dir/roomchat-server.service"
    printf '%s\n' "$2" >"$dir/roomchat-server.service.d/cluster.conf"
    # --man=no: the manual page that Documentation= names is not installed here. The unit's own
    # directory is searched for its drop-ins.
    (cd "$dir" && SYSTEMD_UNIT_PATH="$dir:" systemd-analyze verify --man=no \
        "$dir/roomchat-server.service" 2>&1)
}

text="$(sed "s|^ExecStart=/usr/bin/roomchat-server |ExecStart=$server |" "$dropin")"
grep -q "^ExecStart=$server " <<<"$text" || fail "no ExecStart=/usr/bin/roomchat-server in $dropin"
for credential in cluster.secret redis.password sentinel.password; do
    grep -q "^LoadCredential=$credential:/etc/roomchat-server/$credential\$" <<<"$text" ||
        fail "no LoadCredential= of /etc/roomchat-server/$credential"
    grep -q -- "-file %d/$credential\\b" <<<"$text" || fail "no flag names %d/$credential"
done

if ! out="$(verify_with "$scratch/good" "$text")" || [ -n "$out" ]; then
    fail "systemd-analyze verify of the unit with the drop-in:"$'\n'"$out"
else
    echo "systemd-analyze verify, unit and drop-in: no complaint"
fi
out="$(verify_with "$scratch/bad" "$(sed 's/^LoadCredential=/LoadCredentail=/' <<<"$text")" || true)"
if [[ "$out" != *LoadCredentail* ]]; then
    fail "verify did not read the drop-in: a misspelt directive in it went unnoticed:"$'\n'"$out"
fi
[ "$failed" -eq 0 ] && echo "the cluster drop-in verifies"
exit "$failed"
