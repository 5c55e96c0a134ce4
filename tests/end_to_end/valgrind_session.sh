#!/usr/bin/env bash
# The real program under Valgrind on a redirected session: a question and an exit line
# from a file, the output into a file. Any memory error or definitely lost block fails
# the run, and so does any output other than a whole answered session.
# Usage: valgrind_session.sh path/to/omenix
set -u
program=$(realpath "$1")
# The build writes the answers, one a line, beside the program, and the program's own
# texts: the greeting's two lines and the exit prompt.
answers_file=$(dirname "$program")/answers.txt
texts_file=$(dirname "$program")/program_texts.txt
{ IFS= read -r welcome && IFS= read -r ask && IFS= read -r exit_prompt; } <"$texts_file" || {
  echo "cannot read the program's texts from $texts_file" >&2
  exit 1
}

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
printf -v greeting '%s\r\n%s\r\n.... ' "$welcome" "$ask"
printf -v closing '\r\n\r\n%s\r\n' "$exit_prompt"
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
