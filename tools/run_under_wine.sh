#!/bin/sh
# Runs a Windows program under Wine, in a Wine prefix of its own, with Wine's logging off:
#
#   run_under_wine.sh PREFIX [PROGRAM [ARGUMENT...]]
#
# Without a program it only gets Wine ready. The exit status is the program's.
set -eu

prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all

wine=$(command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

mkdir -p "$(dirname "$prefix")"
(
  # Calls that arrive together wait here for one another instead of each setting Wine up.
  flock 9

  # The first use creates the prefix, which takes Wine a good while.
  if [ ! -e "$prefix/.ready" ]; then
    # No .NET or HTML engine is wanted: keep wineboot from offering to install them.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&-
    "$wineserver" --wait 9>&-
    touch "$prefix/.ready"
  fi

  # Wine's server and its background processes, when the program itself brings them up,
  # inherit the program's standard output and error and hold them open for seconds after
  # it ends, so a reader waiting for their end (ctest, a pipe) waits too. Started here,
  # apart from the program, they hold nothing of it, and they stay up a while for the
  # next program, which then starts quickly. A server already running is used as it is.
  # None of them may keep the lock (9).
  if "$wineserver" --persistent=30 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

[ $# -eq 0 ] && exit 0
exec "$wine" "$@"
