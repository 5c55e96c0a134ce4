#!/bin/sh
# Makes sure the Debian packages a command needs are installed:
#
#   need_packages.sh WHAT PACKAGE[:PROGRAM-OR-FILE] ...
#
# A package counts as installed when its program is on the PATH (or, given as a path,
# its file exists); without one, when dpkg knows it as installed. The missing ones are
# installed when this runs as root or sudo is there; otherwise it prints the one command
# that installs them and fails. WHAT names the command that needs them, for the messages.
set -eu

what=$1
shift
missing=""
for entry in "$@"; do
  package=${entry%%:*}
  probe=${entry#*:}
  if [ "$probe" != "$entry" ]; then
    case $probe in
      /*) [ -e "$probe" ] && continue ;;
      *) command -v "$probe" >/dev/null 2>&1 && continue ;;
    esac
  elif dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    continue
  fi
  missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo=sudo
else
  echo "$what needs packages that are missing. As root, install them with:" >&2
  echo "  apt-get install -y$missing" >&2
  exit 1
fi
echo "$what needs$missing: installing"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
