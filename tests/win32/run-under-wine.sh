#!/usr/bin/env bash
# Runs a Win32 program of the build under Wine, in the build's own prefix
# (one per architecture) and, with --display, on a private Xvfb screen.
#
#   run-under-wine.sh PREFIX [--display] PROGRAM [ARGS...]
#
# Fails, never skips, when Wine or Xvfb is missing. The prefix's Wine server
# is ended when the program is, so no Wine process outlives a test.
set -euo pipefail

prefix=${1:?usage: run-under-wine.sh PREFIX [--display] PROGRAM [ARGS...]}
shift
display=0
if [ "${1:-}" = "--display" ]; then display=1; shift; fi

command -v wine >/dev/null || { echo "run-under-wine: Wine is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
if [ "$display" -eq 1 ]; then
    command -v xvfb-run >/dev/null || { echo "run-under-wine: xvfb-run is not installed (package xvfb)" >&2; exit 1; }
fi

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer on a new prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
(
    flock 9
    [ -f "$prefix/system.reg" ] || wineboot --init >/dev/null 2>&1
    wineserver --wait
) 9>"$prefix.lock"

status=0
if [ "$display" -eq 1 ]; then
    xvfb-run --auto-servernum --server-args="-screen 0 ${NBK_SCREEN:-800x600}x24" wine "$@" || status=$?
else
    wine "$@" || status=$?
fi
wineserver --kill 2>/dev/null || true
exit "$status"
