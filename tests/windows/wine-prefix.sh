#!/usr/bin/env bash
# The wine set-up shared by the tests of the Windows tree, under the fixture "wine":
#   wine-prefix.sh start PREFIX   makes the private prefix once (wineboot -i, whose first run
#                                 prints "wine: ..." lines of its own, kept out of the tests'
#                                 output) and starts one persistent wineserver for the suite;
#   wine-prefix.sh stop PREFIX    stops that wineserver and whatever runs under it.
set -euo pipefail
action="$1"
export WINEPREFIX="$2" WINEDEBUG=-all

case "$action" in
start)
    mkdir -p "$WINEPREFIX"
    # One server for every test: each wine process otherwise starts one and waits for it. A
    # server left from a run that was cut short goes first (the prefix is this tree's own).
    wineserver -k >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    if [ ! -f "$WINEPREFIX/.roomchat-ready" ]; then
        # No Mono or Gecko download prompts: nothing here needs .NET or a browser engine.
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$WINEPREFIX/wineboot.log" 2>&1
        touch "$WINEPREFIX/.roomchat-ready"
    fi
    # Wine's own services start with its first program; start them here, not in a test.
    wine cmd /c exit 0 >/dev/null 2>&1
    echo "wine prefix $WINEPREFIX ready"
    ;;
stop)
    wineserver -k 2>/dev/null || true
    echo "wineserver for $WINEPREFIX stopped"
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
