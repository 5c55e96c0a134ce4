#!/bin/sh
# Runs the Windows console test program in the emulator's console window, on a virtual
# display of its own, and shows what it reported. Usage:
#   windows_console_test.sh TEST_PROGRAM WINE_PREFIX RUNNER [ARGUMENT...]
# where the runner starts Windows programs in that Wine prefix (tools/run_under_wine.sh).
set -u
program=$1
prefix=$2
shift 2

if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: Xvfb is not installed (Debian: xvfb); the console test needs a display"
  exit 77
fi
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

work=$(mktemp -d)
xvfb_pid=""
# Wine's desktop process draws every window of the prefix on the display it found when it
# started. One started by the other tests has none, and one started here would outlive
# this display: so the prefix's processes end before and after the test, and the runner
# starts them again.
stop_wine() { WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1; }
cleanup() {
  stop_wine
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../support/virtual_display.sh"
if ! start_virtual_display "$work" 1024x768x24; then
  echo "SKIPPED: Xvfb did not start: $(cat "$work/xvfb.log")"
  exit 77
fi
stop_wine

# The program's standard output is the console under test: it writes its results to a
# file, which Wine reaches as drive Z:.
"$@" wineconsole "$program" "--log=Z:$work/results.txt" </dev/null >"$work/console.log" 2>&1
status=$?
if ! [ -s "$work/results.txt" ] && grep -q "cannot find" "$work/console.log"; then
  echo "SKIPPED: the emulator cannot start its console window (wineconsole):"
  cat "$work/console.log"
  exit 77
fi
cat "$work/results.txt" 2>/dev/null || { echo "no results; the console said:"; cat "$work/console.log"; }
exit "$status"
