#!/usr/bin/env bash
# roomchat.exe depends on nothing beyond Windows' own DLLs: the C++ runtime, libgcc, winpthread
# and OpenSSL are linked in. Lists the DLLs named in its import table and fails on any other.
set -euo pipefail
exe="$1"
objdump="${2:-x86_64-w64-mingw32-objdump}"
dlls="$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')"
[ -n "$dlls" ] || {
    echo "no imports found in $exe" >&2
    exit 1
}
bad=0
while read -r dll; do
    case "${dll,,}" in
    kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | crypt32.dll | bcrypt.dll | \
        msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll)
        echo "ok      $dll"
        ;;
    *)
        echo "foreign $dll"
        bad=1
        ;;
    esac
done <<<"$dlls"
exit "$bad"
