#!/bin/sh
# Runs a Windows program under Wine, in a Wine prefix of its own, with Wine's logging off:
#
#   run_under_wine.sh PREFIX [PROGRAM [ARGUMENT...]]
#
# Without a program it only gets Wine ready. The exit status is the program's. What
# setting the prefix up printed is kept in PREFIX.setup.log, and shown when it fails.
set -eu

usage() {
  echo "usage: $0 PREFIX [PROGRAM [ARGUMENT...]]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
prefix=$1
shift
case $prefix in
  "" | -*) usage ;;
  /*) ;;
  *) echo "$0: the prefix must be an absolute path: $prefix" >&2; exit 2 ;;
esac
# A program given by its path has to be there; a bare name is Wine's to find.
if [ $# -ge 1 ]; then
  case $1 in
    */*) [ -f "$1" ] || { echo "$0: no such program: $1" >&2; exit 2; } ;;
  esac
fi
export WINEPREFIX="$prefix" WINEDEBUG=-all
# Wine spells Unix file names in the locale's character set: in the C locale a path with a
# non-ASCII letter, the prefix's own too, comes out garbled and nothing starts. Where the
# locale is not UTF-8, Wine runs in C.UTF-8.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  export LC_ALL=C.UTF-8
fi

wine=$(command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
setup_log="$prefix.setup.log"

mkdir -p "$(dirname "$prefix")"
(
  # Calls that arrive together wait here for one another instead of each setting Wine up.
  flock 9

  # The first use creates the prefix, which takes Wine a good while.
  if [ ! -e "$prefix/.ready" ]; then
    # No .NET or HTML engine is wanted: keep wineboot from offering to install them.
    if ! { WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init &&
           "$wineserver" --wait; } </dev/null >"$setup_log" 2>&1 9>&-; then
      echo "$0: setting up the Wine prefix $prefix failed; its output:" >&2
      cat "$setup_log" >&2
      exit 1
    fi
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
