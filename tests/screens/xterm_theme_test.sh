#!/usr/bin/env bash
# The oracle in a real xterm on a virtual X display, once black on white and once grey on
# black: types a question and the exit line, takes a screenshot, and reads from its pixels
# the contrast of the question, the dots and answer, the exit prompt and the echoed exit
# line against the background they are drawn on (WCAG contrast ratio, at least 3:1). The
# terminal's shell starts the program, so the window keeps the title it had.
# Usage: xterm_theme_test.sh path/to/omenix [SCREENSHOT_DIR]
# The screenshots stay in SCREENSHOT_DIR (default: a temporary directory, removed).
set -u
program=$(realpath "$1")
shot_dir=${2:-}

for tool in Xvfb xterm xdotool xwd; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: xvfb, xterm, xdotool, x11-apps, imagemagick)"
    exit 77
  fi
done
# ImageMagick's own convert, not a command of the same name earlier on the PATH.
magick=/usr/bin/convert
if ! "$magick" -version 2>/dev/null | grep -q ImageMagick; then
  echo "SKIPPED: ImageMagick's convert is not installed (Debian: imagemagick)"
  exit 77
fi

work=$(mktemp -d)
[ -n "$shot_dir" ] || shot_dir=$work
mkdir -p "$shot_dir"
xvfb_pid=""
xterm_pid=""
cleanup() {
  [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

. "$(dirname "$0")/../support/virtual_display.sh"
if ! start_virtual_display "$work" 640x240x24; then
  echo "SKIPPED: Xvfb did not start: $(cat "$work/xvfb.log")"
  exit 77
fi

# Character cells of the 10x20 font, inside xterm's internal border of 2 pixels.
cell_width=10
cell_height=20
border=2

# A screenshot of the whole display.
shoot() { xwd -root -silent | "$magick" xwd:- "png:$1"; }

# The two most frequent colours of `columns` cells of row `row` (from 0): the background
# first, then the text, each as "R G B".
row_colours() {
  local shot=$1 row=$2 columns=$3
  "$magick" "$shot" -crop "$((columns * cell_width))x${cell_height}+${border}+$((border + row * cell_height))" \
    +repage -format %c histogram:info:- |
    sort -rn | head -n 2 |
    sed -E 's/^[^(]*\(([0-9]+)(,([0-9]+),([0-9]+))?.*/\1 \3 \4/' |
    awk '{ if ($2 == "") print $1, $1, $1; else print $1, $2, $3 }'
}

# Whether row `row` shows anything at all.
row_shows_text() { [ "$(row_colours "$1" "$2" 50 | wc -l)" -ge 2 ]; }

# Contrast ratio of two "R G B" colours.
contrast() {
  awk -v a="$1" -v b="$2" '
    function channel(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : exp(2.4 * log((v + 0.055) / 1.055)) }
    function luminance(s,  p) { split(s, p, " "); return 0.2126 * channel(p[1]) + 0.7152 * channel(p[2]) + 0.0722 * channel(p[3]) }
    BEGIN { x = luminance(a); y = luminance(b); if (x < y) { t = x; x = y; y = t }
            printf "%.2f", (x + 0.05) / (y + 0.05) }'
}

# Waits until row `row` shows text, taking screenshots; at most ten seconds.
wait_for_row() {
  for _ in $(seq 50); do
    shoot "$work/poll.png"
    row_shows_text "$work/poll.png" "$1" && return 0
    sleep 0.2
  done
  return 1
}

run_theme() {
  local name=$1 background=$2 foreground=$3
  echo "--- $name: xterm -bg $background -fg $foreground"
  rm -f "$work/status"
  xterm -geometry 50x8+0+0 -fn 10x20 -bg "$background" -fg "$foreground" -T "the shell's title" \
    -e sh -c "'$program'; echo \$? > '$work/status'; sleep 60" &
  xterm_pid=$!
  if ! wait_for_row 1; then
    fail "$name: the greeting never showed"
    return
  fi
  # Without a window manager the keyboard goes where the pointer is.
  xdotool mousemove 100 60
  xdotool type "Will it rain?"
  xdotool key Return
  if ! wait_for_row 5; then
    fail "$name: the exit prompt never showed"
    return
  fi
  xdotool type "bye"
  sleep 0.5
  local title
  title=$(xdotool getwindowname "$(xdotool search --class XTerm | head -n 1)")
  [ "$title" = "the shell's title" ] || fail "$name: the window's title is '$title'"
  local shot="$shot_dir/$name.png"
  shoot "$work/full.png"
  "$magick" "$work/full.png" -crop "$((50 * cell_width + 2 * border))x$((8 * cell_height + 2 * border))+0+0" +repage "$shot"
  xdotool key Return
  for _ in $(seq 50); do [ -s "$work/status" ] && break; sleep 0.1; done
  [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "$name: exit status '$(cat "$work/status" 2>/dev/null)'"
  kill "$xterm_pid" 2>/dev/null
  wait "$xterm_pid" 2>/dev/null
  xterm_pid=""

  # Row (from 0), its cells to read (the text, not the cursor after it), and what it is.
  local row columns what colours background_rgb text_rgb ratio
  while read -r row columns what; do
    mapfile -t colours < <(row_colours "$shot" "$row" "$columns")
    if [ "${#colours[@]}" -lt 2 ]; then
      fail "$name: row $((row + 1)) ($what) shows no text"
      continue
    fi
    background_rgb=${colours[0]}
    text_rgb=${colours[1]}
    ratio=$(contrast "$background_rgb" "$text_rgb")
    echo "  $what: text ($text_rgb) on ($background_rgb): $ratio:1"
    awk -v r="$ratio" 'BEGIN { exit !(r >= 3) }' || fail "$name: $what reads at only $ratio:1"
  done <<'ROWS'
2 13 question echo
3 50 dots and answer
5 14 exit prompt
6 3 exit line echo
ROWS
}

run_theme light white black
run_theme dark black grey

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every row reads at 3:1 or better on both themes"
