#!/usr/bin/env bash
# build_packages.sh CPACK CONFIG DIR: builds the Debian packages of the build tree into DIR,
# afresh (packages of an older version would otherwise linger there).
set -euo pipefail
cpack="$1" config="$2" dir="$3"
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps missing: install dpkg-dev"; exit 1; }
rm -rf "$dir"
"$cpack" -G DEB --config "$config" -B "$dir"
ls "$dir"/*.deb
