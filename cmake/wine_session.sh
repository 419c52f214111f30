#!/bin/sh
# The wine session the Windows tests run in: "prefix" makes the wine prefix completely (before
# anything runs a test program), "start" starts a persistent wine server and warms it up, "stop"
# ends it. With a server already up, each test program costs well under a tenth of a second
# instead of waiting seconds for wine's processes, which would hold the test's output pipes.
set -eu
export WINEDEBUG=-all
# Nothing wine starts may keep the caller's stdio open: ctest would wait for it.
case "${1:-}" in
  prefix)
    # A server left running (persistent, from an interrupted test run) would never let -w return.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineboot --init </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    ;;
  start)
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    # Wait until it is gone, or a start right after would meet the dying server.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 prefix|start|stop" >&2
    exit 2
    ;;
esac
