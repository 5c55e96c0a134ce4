#!/usr/bin/env bash
# The oracle on a real terminal: runs it in a detached tmux pane of 50 by 8, types a
# question and the exit line, and checks every row of the screen, its colours and the
# window title: the pane's shell starts the program, so a POSIX build leaves the title
# alone, while a Windows build shapes the console it is given.
# Usage: screen_test.sh path/to/omenix SYSTEM [RUNNER [ARGUMENT...]]
# where SYSTEM is the system the program was built for (CMake's name: Linux, Windows), and
# the runner, if given, starts the program (Wine for a Windows build, qemu-user for
# another architecture's).
set -u
program=$(realpath "$1")
system=$2
shift 2
# The runner's words and the program. tmux is given them as words of their own, which it
# starts without a shell: no quoting to go wrong on a path with spaces or non-ASCII letters
# (bash's own quoting of those is not every /bin/sh's).
command=("$@" "$program")
# The build writes the answers, one a line, beside the program.
answers_file=$(dirname "$program")/answers.txt
# The greeting and the exit prompt, as the program's header spells them.
texts_header=$(dirname "$0")/../../src/app/run_oracle.h
program_text() { sed -n "s/.*$1 = u\"\(.*\)\";\$/\1/p" "$texts_header"; }
welcome=$(program_text kWelcomeText)
ask=$(program_text kAskText)
exit_prompt=$(program_text kExitPromptText)
if [ -z "$welcome" ] || [ -z "$ask" ] || [ -z "$exit_prompt" ]; then
  echo "screen_test.sh: the program's texts are not in $texts_header as expected" >&2
  exit 1
fi

if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed; the screen test needs a real terminal"
  exit 77
fi

socket="omenix-screen-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
status_file=$(mktemp)
trap 'tmux_ kill-server 2>/dev/null; rm -f "$status_file"' EXIT
esc=$'\e'
failures=0
# How tmux spells the two colours. The program shows the console's bright white as bold in
# the terminal's own colour, and its dark grey, on a terminal of 256 colours as the pane
# is, as the grey of the 256-colour ramp; tmux spells the change from bold to that grey as
# a reset, the grey and the background. A Windows build finds its
# console hosted by a terminal and sends the same sequences, which the emulator's console
# passes on; it counts the console as its own, so it sets the title.
bright="${esc}[1m"
grey="${esc}[0m${esc}[38;5;244m${esc}[49m"
if [ "$system" = Windows ]; then
  own_title="Omenix"
else
  own_title=""  # the shell's window keeps its title
fi

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits until the pane shows `text`, for at most ten seconds.
wait_for() {
  for _ in $(seq 100); do
    tmux_ capture-pane -p -t screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed '$1'"
  tmux_ capture-pane -p -t screen | sed 's/^/  | /'
  return 1
}

# One run: `question` is typed (possibly empty), then "bye" as the exit line.
run_case() {
  local question=$1 dots=$2
  echo "--- question '${question}'"
  tmux_ kill-server 2>/dev/null
  # The pane starts idle so the status line can go first: the program must see 8 rows.
  tmux_ new-session -d -s screen -x 50 -y 8 "sleep 60"
  tmux_ set-option -t screen status off
  tmux_ set-option -t screen remain-on-exit on
  tmux_ select-pane -t screen -T "the shell's title"
  # The exit status goes through a file: tmux is sometimes slow to reap a dead pane.
  rm -f "$status_file"
  tmux_ respawn-pane -k -t screen -e NO_COLOR= -e TERM=tmux-256color \
    "$BASH" -c '"$@"; echo $? > "$0"' "$status_file" "${command[@]}"
  wait_for "$ask" || return
  tmux_ send-keys -t screen -l "$question"
  tmux_ send-keys -t screen Enter
  wait_for "$exit_prompt" || return
  tmux_ send-keys -t screen -l "bye"
  wait_for "bye" || return  # the echo of the exit line, before Enter ends the program

  mapfile -t rows < <(tmux_ capture-pane -p -e -t screen)
  local title
  title=$(tmux_ display-message -p -t screen '#{pane_title}')
  tmux_ send-keys -t screen Enter
  local status=""
  for _ in $(seq 100); do
    [ -s "$status_file" ] && status=$(cat "$status_file") && break
    sleep 0.1
  done

  # Colour changes show as SGR sequences where they happen; a row without one keeps the
  # colour of the row above.
  [ "${rows[0]}" = "$welcome" ] || fail "row 1 is '${rows[0]}'"
  [ "${rows[1]}" = "$ask" ] || fail "row 2 is '${rows[1]}'"
  if [ -n "$question" ]; then
    [ "${rows[2]}" = "${bright}${question}" ] || fail "row 3 is '${rows[2]}' (bright question)"
    local answer_row=${rows[3]}
  else
    [ "${rows[2]}" = "" ] || fail "row 3 is '${rows[2]}' (empty question)"
    # An empty row carries no text to colour: the bright text starts on row 4.
    local answer_row=${rows[3]#"$bright"}
  fi
  # The emulator's console draws the space after the dots in plain colours of its own, and
  # bold again after it: the row's text is read without its colour changes, and the
  # answer must be in the bright colour.
  local answer_text
  answer_text=$(sed "s/${esc}\\[[0-9;]*m//g" <<<"$answer_row")
  [ "${answer_text:0:${#dots}}" = "$dots" ] || fail "row 4 is '${rows[3]}', expected it to start with '$dots'"
  grep -qxF -- "${answer_text:${#dots}}" "$answers_file" ||
    fail "row 4 does not end in one of the answers: '${rows[3]}'"
  local last_colour
  last_colour=$(grep -o "${esc}\\[[0-9;]*m" <<<"$answer_row" | tail -n 1)
  [ -z "$last_colour" ] || [ "$last_colour" = "$bright" ] ||
    fail "row 4 ends in the colour '$last_colour', not the bright one"
  [ "${rows[4]}" = "" ] || fail "row 5 is '${rows[4]}'"
  [ "${rows[5]}" = "${grey}${exit_prompt}" ] || fail "row 6 is '${rows[5]}' (dark grey prompt)"
  [ "${rows[6]}" = "bye" ] || fail "row 7 is '${rows[6]}' (the exit line in the same grey)"
  local expected_title=${own_title:-"the shell's title"}
  [ "$title" = "$expected_title" ] || fail "the title is '$title', expected '$expected_title'"
  [ "$status" = 0 ] || fail "exit status '$status'"
  printf '  | %s\n' "${rows[@]}" | cat -v
}

run_case "Will it rain?" ".... "
run_case "" "... "

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all rows, colours and the title as expected"
