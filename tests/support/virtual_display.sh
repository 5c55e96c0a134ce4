# Sourced by the test scripts that draw on an X display of their own.
#
#   start_virtual_display WORK_DIR SCREEN
#
# Starts Xvfb with one screen of the given size (such as 1024x768x24) on a display number
# it picks itself among the free ones, and waits until it is ready. Sets xvfb_pid and
# exports DISPLAY. Fails when Xvfb does not start; what it said is in WORK_DIR/xvfb.log.
start_virtual_display() {
  rm -f "$1/display"
  # Xvfb writes the number it took to descriptor 5 once it is ready.
  Xvfb -displayfd 5 -screen 0 "$2" -nolisten tcp 5>"$1/display" 2>"$1/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  [ -s "$1/display" ] || return 1
  DISPLAY=":$(cat "$1/display")"
  export DISPLAY
}
