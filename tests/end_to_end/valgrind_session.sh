#!/usr/bin/env bash
# The real program under Valgrind on a redirected session: a question and an exit line
# from a file, the output into a file. Any memory error or definitely lost block fails
# the run, and so does any output other than a whole answered session.
# Usage: valgrind_session.sh path/to/omenix
set -u
program=$(realpath "$1")
# The build writes the answers, one a line, beside the program.
answers_file=$(dirname "$program")/answers.txt

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (package valgrind)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'Will it rain?\r\n\r\n' >"$work/input"

valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  "$program" <"$work/input" >"$work/output"
status=$?

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

[ "$status" -eq 0 ] || fail "exit status $status (1: Valgrind found errors)"

# The whole session: greeting, four dots (a question was asked), one of the answers, the
# empty line and the exit prompt, every line ending in CR LF.
greeting=$'Welcome,\r\nAsk your question...Press Enter for my answer\r\n.... '
closing=$'\r\n\r\nEnter to exit.\r\n'
output=$(cat "$work/output"; printf x)  # the x keeps trailing line breaks
output=${output%x}
answer=${output#"$greeting"}
answer=${answer%"$closing"}
if [ "$answer" = "$output" ] || [ "$greeting$answer$closing" != "$output" ]; then
  fail "the output is not a whole session:"
  od -c "$work/output" | sed 's/^/  | /'
elif ! grep -qxF -- "$answer" "$answers_file"; then
  fail "'$answer' is not one of the answers"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "no memory errors, no leaks, and the whole session in the output (answer: $answer)"
