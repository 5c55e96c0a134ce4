#!/usr/bin/env bash
# The oracle in Vim's :terminal, in a tmux pane of 80 by 24: Vim titles the pane, opens a
# terminal in its window with a shell, and "omenix" is typed at that shell, as a user
# does. The window is shared with the shell, so the program changes only its colours.
# Checked: every row of Vim's terminal window, exactly (the shell's line before the run,
# the run, the prompt after it), that the window kept its size, and that the pane still
# has the editor's title.
# Usage: vim_test.sh path/to/omenix. Exit status 77 (skipped) without vim or tmux.
set -u
program=$(realpath "$1")
for tool in vim tmux bash; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: vim, tmux)"
    exit 77
  fi
done
dir=$(dirname "$program")
mapfile -t texts <"$dir/program_texts.txt"
welcome=${texts[0]} ask=${texts[1]} exit_prompt=${texts[2]}
answers_file=$dir/answers.txt

work=$(mktemp -d)
socket=omenix-vim-$$
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/bin"
cp "$program" "$work/bin/omenix"
printf '#!/bin/sh\nPS1="$ " exec bash --norc --noprofile --noediting -i\n' >"$work/bin/shell"
chmod +x "$work/bin/shell"
export HOME=$work PATH="$work/bin:$PATH" LANG=C.UTF-8 LC_ALL=C.UTF-8
unset NO_COLOR SSH_CONNECTION

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# tmux leaves out the spaces at the end of a row: the prompt "$ " shows as "$".
rows() { tmux_ capture-pane -p -t vim; }
# Waits until the pane has a row that is exactly $1, for at most ten seconds.
wait_for_row() {
  for _ in $(seq 100); do
    rows | grep -qxF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed a row '$1'"
  rows | sed 's/^/  | /'
  return 1
}
title() { tmux_ display-message -p -t vim '#{pane_title}'; }

started=$(date +%s%N)
# Vim in a terminal of its own (tmux's), titled; its :terminal fills its window.
tmux_ new-session -d -s vim -x 80 -y 24 -e TERM=tmux-256color \
  "vim -u NONE -i NONE -N -c 'set title titlestring=editor-title laststatus=2' -c 'terminal ++curwin $work/bin/shell'"
tmux_ set-option -t vim status off
for _ in $(seq 100); do [ "$(title)" = editor-title ] && break; sleep 0.1; done
[ "$(title)" = editor-title ] || fail "vim did not title the pane: '$(title)'"
if wait_for_row '$'; then
  size_before=$(tmux_ display-message -p -t vim '#{pane_width}x#{pane_height}')
  tmux_ send-keys -t vim -l 'echo earlier'
  tmux_ send-keys -t vim Enter
  wait_for_row earlier && tmux_ send-keys -t vim -l omenix && tmux_ send-keys -t vim Enter
  wait_for_row "$ask" && tmux_ send-keys -t vim -l 'Will it rain?' && tmux_ send-keys -t vim Enter
  wait_for_row "$exit_prompt" && tmux_ send-keys -t vim -l bye && tmux_ send-keys -t vim Enter
  for _ in $(seq 100); do [ "$(rows | sed -n 11p)" = '$' ] && break; sleep 0.1; done
  mapfile -t shown < <(rows)
  answer=${shown[6]#.... }
  grep -qxF -- "$answer" "$answers_file" || fail "row 7 is '${shown[6]}', no answer"
  expected=('$ echo earlier' earlier '$ omenix' "$welcome" "$ask" 'Will it rain?' ".... $answer"
    '' "$exit_prompt" bye '$')
  # The rest of Vim's window is empty, down to its status line, and its command line.
  for _ in $(seq 12 22); do expected+=(''); done
  for row in $(seq 0 21); do
    [ "${shown[$row]}" = "${expected[$row]}" ] ||
      fail "row $((row + 1)) is '${shown[$row]}', not '${expected[$row]}'"
  done
  [[ ${shown[22]} == *shell* ]] || fail "row 23 is not Vim's status line: '${shown[22]}'"
  size_after=$(tmux_ display-message -p -t vim '#{pane_width}x#{pane_height}')
  [ "$size_after" = "$size_before" ] || fail "the pane went from $size_before to $size_after"
  [ "$(title)" = editor-title ] || fail "the editor's title became '$(title)'"
  printf '  | %s\n' "${shown[@]}"
fi
echo "vim_test.sh: $((($(date +%s%N) - started) / 1000000)) ms"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all rows and the editor's title as expected"
