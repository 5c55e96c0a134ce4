#!/usr/bin/env bash
# Runs ctest with the given arguments and, after its summary, says why each skipped test
# was skipped: the test's own "SKIPPED: <reason>" line, or the message of a skipped
# GoogleTest case ("no reason given" for a GTEST_SKIP() without one). ctest's summary says
# only "Skipped"; the reasons are in its log.
#
#   ctest_with_reasons.sh BUILD_DIR [CTEST ARGUMENT...]
# The exit status is ctest's.
set -uo pipefail

build_dir=$1
shift
# GNU make on a terminal tells its commands so (MAKE_TERMOUT, MAKE_TERMERR), and CMake then
# colours every message of the test scripts, also into ctest's log and saved output. The
# tests write to pipes and files: they are told nothing of the terminal.
unset MAKE_TERMOUT MAKE_TERMERR
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

ctest "$@" | tee "$summary"
status=${PIPESTATUS[0]}

skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary")
[ -z "$skipped" ] && exit "$status"

echo
echo "Why they were skipped:"
while IFS= read -r name; do
  reason=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); current = $0; next }
    current != name { next }
    /^Output:$/ { in_output = 1; next }
    /^<end of output>$/ { current = ""; in_output = 0; next }
    !in_output { next }
    /SKIPPED: / { sub(/.*SKIPPED: /, ""); print; exit }
    # GoogleTest writes the message on the lines after "<file>:<line>: Skipped", then its
    # own "[  SKIPPED ] <name>" line, which is all there is when the message is empty.
    after_skip && /^\[  SKIPPED \]/ { print "no reason given"; exit }
    after_skip && NF { print; exit }
    /: Skipped$/ { after_skip = 1 }
  ' "$build_dir/Testing/Temporary/LastTest.log")
  echo "  $name: ${reason:-(it gave no reason)}"
done <<< "$skipped"
exit "$status"
