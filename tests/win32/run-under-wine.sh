#!/usr/bin/env bash
# Runs a Win32 program of the build under Wine, in the build's own prefix
# (one per architecture) and, with --display, on a private Xvfb screen.
#
#   run-under-wine.sh PREFIX [--display] PROGRAM [ARGS...]
#
# Windows open in a 240x320 virtual desktop, and dialogs are laid out in
# Wine's Tahoma, the Pocket PC's dialog font.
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

# Wine does not read its own fonts from where Debian's fonts-wine puts
# them: without Tahoma in the prefix, fontconfig substitutes a wider font
# and every dialog is measured in it.
wine_fonts=/usr/share/wine/fonts
tahoma=(tahoma.ttf tahomabd.ttf)
for font in "${tahoma[@]}"; do
    [ -f "$wine_fonts/$font" ] || { echo "run-under-wine: $wine_fonts/$font is missing (package fonts-wine; scripts/setup.sh installs it)" >&2; exit 1; }
done

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer on a new prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
(
    flock 9
    [ -f "$prefix/system.reg" ] || wineboot --init >/dev/null 2>&1
    fonts=$prefix/drive_c/windows/Fonts
    for font in "${tahoma[@]}"; do
        cmp -s "$wine_fonts/$font" "$fonts/$font" || cp "$wine_fonts/$font" "$fonts/$font" || {
            echo "run-under-wine: cannot copy $font into $fonts" >&2; exit 1; }
    done
    # Every window in one 240x320 virtual desktop, the Pocket PC's portrait
    # screen. Without it each top-level window is an X window, and with no
    # window manager on Xvfb Wine waits seconds for each to be unmapped.
    if [ ! -f "$prefix/.nbk-desktop" ]; then
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 240x320 /f >/dev/null 2>&1
        touch "$prefix/.nbk-desktop"
    fi
    wineserver --wait
) 9>"$prefix.lock"

# Also when the test is stopped from outside (a CTest time-out).
trap 'wineserver --kill 2>/dev/null || true' EXIT
trap 'exit 143' TERM INT
status=0
if [ "$display" -eq 1 ]; then
    xvfb-run --auto-servernum --server-args="-screen 0 ${NBK_SCREEN:-800x600}x24" wine "$@" || status=$?
else
    wine "$@" || status=$?
fi
exit "$status"
