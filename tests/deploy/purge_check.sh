#!/usr/bin/env bash
# purge_check.sh DIR VERSION: installs the server's package from DIR into an empty scratch root,
# enables its unit as an administrator would, purges it, and checks that nothing of it is left:
# no file or link that names roomchat, no link at all (the unit's enable link above all).
#
# dpkg runs maintainer scripts chrooted into --root, which an empty directory cannot serve; with
# --force-script-chrootless it runs them here with DPKG_ROOT set to the root, which
# deb-systemd-helper honours and our scripts must honour too (they touch no running systemd
# then). --force-depends: the scratch root's database knows no package. systemctl --root enables
# the unit inside the root, without a running systemd.
set -euo pipefail
dir="$1" version="$2"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: dpkg --root installs files as root, and this test runs as $(id -un)"
    exit 77
fi
for tool in dpkg systemctl deb-systemd-helper; do
    command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done
debs=("$dir/roomchat-server_${version}_"*.deb)
[ -f "${debs[0]}" ] || { echo "no roomchat-server_${version}_*.deb in $dir"; exit 1; }
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
scratch_dpkg() {
    dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
link=/etc/systemd/system/multi-user.target.wants/roomchat-server.service

echo "== install"
scratch_dpkg -i "${debs[0]}"
[ -f "$root/lib/systemd/system/roomchat-server.service" ] || fail "the unit is not installed"
[ ! -e "$root$link" ] && [ ! -L "$root$link" ] || fail "the install enabled the unit"
[ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/roomchat-server.service.dsh-also" ] ||
    fail "postinst recorded no state for the unit (deb-systemd-helper update-state)"

echo "== systemctl --root enable"
systemctl --root="$root" enable roomchat-server.service
[ -L "$root$link" ] || fail "systemctl enable made no link"

echo "== remove, then install again: the enable stays"
scratch_dpkg -r roomchat-server
[ -L "$root$link" ] || fail "a remove (not a purge) took the administrator's enable away"
scratch_dpkg -i "${debs[0]}"
[ -L "$root$link" ] || fail "the enable did not survive a remove and a new install"
[ ! -L "$root/etc/systemd/system/roomchat-server.service" ] ||
    fail "the mask of the remove is still there after the new install"

echo "== purge"
scratch_dpkg --purge roomchat-server
left="$(cd "$root" && find . -iname '*roomchat*' | sort)"
[ -z "$left" ] || fail "left behind after the purge:"$'\n'"$left"
# The root began empty, so any link is one the package's scripts or its enable left (the links
# point at absolute paths inside the root, so find cannot tell a dangling one from here).
links="$(cd "$root" && find . -type l -printf '%p -> %l\n' | sort)"
[ -z "$links" ] || fail "links left after the purge:"$'\n'"$links"
status="$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' roomchat-server 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still knows the package: $status"

[ "$failed" -eq 0 ] && echo "install, enable, remove, install, purge: nothing left behind"
exit "$failed"
