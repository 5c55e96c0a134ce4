#!/usr/bin/env bash
# The oracle in Emacs's terminals, as a user of a GUI Emacs starts it: an Emacs daemon
# with no terminal of its own stands in for that Emacs. emacsclient --eval starts
#   make-term  - the program itself in a term buffer, made for it: a normal end, and
#                Ctrl+C in the dots;
#   M-x term   - a shell in a term buffer (TERM=eterm-color), at which "omenix" is typed;
#   M-x shell  - a shell in a shell buffer (TERM=dumb), the same.
# and types there as a user does. Checked: every row of the buffer, exactly, with what
# each is drawn in (plain, bold, the grey of the exit prompt, comint's own faces), so that
# nothing stray shows. The helpers it loads into Emacs are in emacs/omenix_emacs.el.
# Usage: emacs_test.sh path/to/omenix. Exit status 77 (skipped) without emacs.
set -u
program=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
for tool in emacs emacsclient bash; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: emacs-nox)"
    exit 77
  fi
done
dir=$(dirname "$program")
mapfile -t texts <"$dir/program_texts.txt"
welcome=${texts[0]} ask=${texts[1]} exit_prompt=${texts[2]}
mapfile -t answers <"$dir/answers.txt"

work=$(mktemp -d)
daemon=omenix-emacs-$$
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    emacsclient -s "$daemon" --eval '(kill-emacs)' >/dev/null 2>&1
    for _ in $(seq 30); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A home and a runtime folder of its own: no init files, the daemon's socket in there.
mkdir -p "$work/bin"
chmod 700 "$work"
cp "$program" "$work/bin/omenix"
printf '#!/bin/sh\nPS1="$ " exec bash --norc --noprofile -i\n' >"$work/bin/shell"
chmod +x "$work/bin/shell"
export HOME=$work XDG_RUNTIME_DIR=$work PATH="$work/bin:$PATH" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset NO_COLOR SSH_CONNECTION TMUX STY INSIDE_EMACS
if ! emacs -Q --daemon="$daemon" -l "$here/emacs/omenix_emacs.el" >"$work/daemon.log" 2>&1; then
  echo "FAIL: the Emacs daemon did not start: $(tail -n 3 "$work/daemon.log")"
  exit 1
fi
ec() { emacsclient -s "$daemon" --eval "$1"; }
daemon_pid=$(ec '(emacs-pid)')

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The rows of buffer $1 as omenix-rows gives them, into $work/rows.
read_rows() { ec "(with-temp-file \"$work/rows\" (insert (omenix-rows \"$1\")))" >/dev/null; }
# Waits until buffer $1 has a row that is exactly $2 (at most ten seconds).
wait_for_row() {
  for _ in $(seq 100); do
    read_rows "$1"
    cut -f1 "$work/rows" | grep -qxF -- "$2" && return 0
    sleep 0.1
  done
  fail "$case: not within 10 s: a row '$2'"
  return 1
}
# Waits until buffer $1 has a row that starts with $2.
wait_for_row_start() {
  for _ in $(seq 100); do
    read_rows "$1"
    cut -f1 "$work/rows" | grep -q "^$2" && return 0
    sleep 0.1
  done
  fail "$case: not within 10 s: a row starting '$2'"
  return 1
}
# Checks that the rows of buffer $1 are exactly the lines of $2, "TEXT<TAB>DRAWN" each;
# an answer row ".... @ANSWER@" stands for any of the 29 answers, and a row "@DOTS@" for
# one to four dots.
check_rows() {
  read_rows "$1"
  local answer expected=$2
  answer=$(grep -m1 -o '^\.\.\.\. [^'$'\t'']*' "$work/rows" | cut -c6-)
  for a in "${answers[@]}"; do
    if [ "$a" = "$answer" ]; then expected=${expected//@ANSWER@/$answer}; break; fi
  done
  expected=${expected//@DOTS@/$(grep -m1 -o '^\.\{1,4\}'$'\t' "$work/rows" | tr -d '\t')}
  if [ "$(cat "$work/rows")" != "$expected" ]; then
    fail "$case: the buffer shows"
    diff <(printf '%s\n' "$expected") <(cat "$work/rows"; echo) | sed 's/^/  /'
  fi
}
q() { printf '"%s"' "$1"; }  # the texts typed hold no quote or backslash

grey=$(ec '(omenix-bright-black)' | tr -d '"')
tab=$'\t'
run_rows="$welcome${tab}plain
$ask${tab}plain
Will it rain?${tab}bold
.... @ANSWER@${tab}bold
$tab
$exit_prompt$tab$grey
bye$tab$grey"

started=$(date +%s%N)
case="make-term"
buffer=$(ec '(omenix-start-make-term (expand-file-name "bin/omenix" (getenv "HOME")))' | tr -d '"')
if wait_for_row "$buffer" "$ask"; then
  ec "(omenix-type $(q "$buffer") $(q "Will it rain?"))" >/dev/null
  wait_for_row "$buffer" "$exit_prompt" && ec "(omenix-type $(q "$buffer") $(q bye))" >/dev/null
  wait_for_row "$buffer" "Process omenix finished" &&
    check_rows "$buffer" "$run_rows
$tab
Process omenix finished${tab}plain"
fi
ec "(let ((kill-buffer-query-functions nil)) (kill-buffer $(q "$buffer")))" >/dev/null

case="make-term, Ctrl+C in the dots"
buffer=$(ec '(omenix-start-make-term (expand-file-name "bin/omenix" (getenv "HOME")))' | tr -d '"')
if wait_for_row "$buffer" "$ask"; then
  ec "(omenix-type $(q "$buffer") $(q "Will it rain?"))" >/dev/null
  wait_for_row_start "$buffer" "\\." && ec "(omenix-interrupt $(q "$buffer"))" >/dev/null
  wait_for_row "$buffer" "Process omenix interrupt" &&
    check_rows "$buffer" "$welcome${tab}plain
$ask${tab}plain
Will it rain?${tab}bold
@DOTS@${tab}bold
Process omenix interrupt${tab}plain"
fi
ec "(let ((kill-buffer-query-functions nil)) (kill-buffer $(q "$buffer")))" >/dev/null

# At a shell: a line of the shell's before the run, the run, and the prompt after it.
case="M-x term"
buffer=$(ec '(omenix-start-term (expand-file-name "bin/shell" (getenv "HOME")))' | tr -d '"')
if wait_for_row "$buffer" '$ '; then
  ec "(omenix-type $(q "$buffer") $(q "echo earlier"))" >/dev/null
  wait_for_row "$buffer" "earlier" && ec "(omenix-type $(q "$buffer") $(q omenix))" >/dev/null
  wait_for_row "$buffer" "$ask" && ec "(omenix-type $(q "$buffer") $(q "Will it rain?"))" >/dev/null
  wait_for_row "$buffer" "$exit_prompt" && ec "(omenix-type $(q "$buffer") $(q bye))" >/dev/null
  wait_for_row "$buffer" '$ ' &&
    check_rows "$buffer" "\$ echo earlier${tab}plain
earlier${tab}plain
\$ omenix${tab}plain
$run_rows
\$ ${tab}plain"
fi
ec "(let ((kill-buffer-query-functions nil)) (kill-buffer $(q "$buffer")))" >/dev/null

# comint draws the prompt and what was typed in faces of its own; TERM=dumb, so the program
# sends no control sequences, and its rows are plain.
case="M-x shell"
buffer=$(ec '(omenix-start-shell (expand-file-name "bin/shell" (getenv "HOME")))' | tr -d '"')
prompt="comint-highlight-prompt"
input="comint-highlight-input"
if wait_for_row "$buffer" '$ '; then
  ec "(omenix-type $(q "$buffer") $(q "echo earlier"))" >/dev/null
  wait_for_row "$buffer" "earlier" && ec "(omenix-type $(q "$buffer") $(q omenix))" >/dev/null
  wait_for_row "$buffer" "$ask" && ec "(omenix-type $(q "$buffer") $(q "Will it rain?"))" >/dev/null
  wait_for_row "$buffer" "$exit_prompt" && ec "(omenix-type $(q "$buffer") $(q bye))" >/dev/null
  wait_for_row "$buffer" '$ ' &&
    check_rows "$buffer" "\$ echo earlier$tab$prompt|$input
earlier${tab}plain
\$ omenix$tab$prompt|$input
$welcome${tab}plain
$ask${tab}plain
Will it rain?$tab$input
.... @ANSWER@${tab}plain
$tab
$exit_prompt${tab}plain
bye$tab$input
\$ $tab$prompt"
fi
ec "(let ((kill-buffer-query-functions nil)) (kill-buffer $(q "$buffer")))" >/dev/null

echo "emacs_test.sh: 4 cases in $((($(date +%s%N) - started) / 1000000)) ms"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All rows as expected"
