#!/usr/bin/env bash
# The oracle on the Linux console, in a virtual machine: QEMU boots this machine's kernel
# with a small initramfs (busybox, the program and its libraries, glibc's UTF-16
# conversion module with its configuration, the `linux` terminfo entry). On tty1 a
# shell's screen holds earlier text; the program is started from that shell, and keys are
# typed with the QEMU monitor's `sendkey`, as on the machine's keyboard.
#
# What the screen shows is read two ways: its text from the console's own memory
# (/dev/vcs1, sent over the serial line by a small loop in the guest, to wait for a text
# and to read the rows), and its pixels from the monitor's `screendump`. Checked:
#   rows   - the run's rows, exact, and nothing stray;
#   lines  - the earlier text holds the same pixels after the run as before it;
#   prompt - the exit prompt reads at 3:1 or better against the background, from the
#            pixels (the answer's contrast is printed too);
#   echo   - a word typed afterwards, to `cat` at the shell, shows: the terminal's line
#            settings are given back.
#
# Usage: linux_console_test.sh path/to/omenix CASE [DISPLAY [SCREENSHOT_DIR]]
# where CASE is one of
#   normal  a question, then the exit line;
#   ctrl-c  Ctrl+C in the dots;
#   ctrl-z  Ctrl+Z in the dots, then `fg` at the shell, and the rest of the run;
# and DISPLAY is `text` (VGA text mode, 80 by 25, the default) or `framebuffer` (the
# kernel's VESA framebuffer, 1024 by 768 pixels: 128 by 48). SCREENSHOT_DIR, if given,
# gets the screenshots. Exit status: 0 when every check passed, 1 when one failed, 2 for
# arguments it refuses, 77 when a tool or the kernel is missing.
set -u
usage="usage: linux_console_test.sh path/to/omenix normal|ctrl-c|ctrl-z [text|framebuffer [SCREENSHOT_DIR]]"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
program=$(realpath "$1")
case_name=$2
display=${3:-text}
shots_dir=${4:-}
case $case_name in
  normal | ctrl-c | ctrl-z) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
case $display in
  text) kernel_video="" ;;
  framebuffer) kernel_video="vga=0x317 " ;;  # VESA mode 0x317: 1024x768, 16 bits a pixel
  *) echo "$usage" >&2; exit 2 ;;
esac

# The program's texts and answers, as the build writes them beside the program.
texts_header=$(dirname "$0")/../../src/app/run_oracle.h
program_text() { sed -n "s/.*$1 = u\"\(.*\)\";\$/\1/p" "$texts_header"; }
welcome=$(program_text kWelcomeText)
ask=$(program_text kAskText)
exit_prompt=$(program_text kExitPromptText)
answers_file=$(dirname "$program")/answers.txt
if [ -z "$welcome" ] || [ -z "$ask" ] || [ -z "$exit_prompt" ] || [ ! -s "$answers_file" ]; then
  echo "linux_console_test.sh: the program's texts are not in $texts_header and $answers_file" >&2
  exit 1
fi

skip() { echo "SKIPPED: $*"; exit 77; }
for tool in qemu-system-x86_64:qemu-system-x86 busybox:busybox-static \
  convert:imagemagick "${CXX:-c++}":g++ ldd:libc-bin; do
  command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is not installed (Debian package ${tool#*:}); the Linux console test needs it"
done
# The newest kernel of this machine's, as linux-image-amd64 installs it.
kernel=$(ls -v /boot/vmlinuz-* 2>/dev/null | tail -n 1)
[ -n "$kernel" ] || skip "no kernel in /boot (Debian package linux-image-amd64)"
[ -r "$kernel" ] || skip "$kernel cannot be read by this user (make it readable: chmod a+r)"
# The virtual machine runs the program with no emulator: it must be for the machine that
# busybox, this machine's own, is for, or 32-bit x86 on a 64-bit x86 kernel that runs it.
elf_machine() { { od -An -tx1 -j5 -N1 "$1"; od -An -tx1 -j18 -N2 "$1"; } | tr -d ' \n'; }
program_machine=$(elf_machine "$program")
busybox_machine=$(elf_machine "$(command -v busybox)")
if [ "$program_machine" != "$busybox_machine" ]; then
  [ "$program_machine" = 010300 ] && [ "$busybox_machine" = 013e00 ] &&
    grep -qx CONFIG_IA32_EMULATION=y "/boot/config-${kernel#/boot/vmlinuz-}" 2>/dev/null ||
    skip "the program is for another machine (ELF byte order and machine $program_machine)" \
      "than the virtual machine's kernel runs ($busybox_machine)"
fi
# glibc's modules are in /usr/lib/<triplet>/gconv, where libc.so.6 may be in /lib/<triplet>.
libc_dir=$(dirname "$(ldd "$program" | sed -n 's/.*libc\.so\.6 => \([^ ]*\).*/\1/p')")
gconv=/usr${libc_dir#/usr}/gconv
[ -f "$gconv/UTF-16.so" ] ||
  skip "glibc's UTF-16 conversion module is not in $gconv (Debian package libc6)"
terminfo=$(find /etc/terminfo /lib/terminfo /usr/share/terminfo -path '*/l/linux' 2>/dev/null | head -n 1)
[ -n "$terminfo" ] || skip "the terminfo entry 'linux' is missing (Debian package ncurses-base)"

work=$(mktemp -d)
qemu_pid=""
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- The contrast tool, computed by the code the C++ tests compute it with.
support=$(dirname "$0")/../support
. "$support/screenshot_rows.sh"
"${CXX:-c++}" -std=c++20 -O2 -o "$work/contrast" "$support/contrast.cc" ||
  { echo "linux_console_test.sh: cannot build $support/contrast.cc" >&2; exit 1; }

# --- The initramfs.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,root}
# A file and the libraries it loads, each at its own path.
copy_with_libraries() {
  local file library
  for file in "$@"; do
    for library in "$file" $(ldd "$file" 2>/dev/null | grep -o '/[^ ]*'); do
      mkdir -p "$root$(dirname "$library")"
      cp -L "$library" "$root$library"
    done
  done
}
copy_with_libraries "$(command -v busybox)" "$program" "$gconv/UTF-16.so"
mv "$root$(command -v busybox)" "$root/bin/busybox" 2>/dev/null || true
cp "$program" "$root/bin/omenix"
cp "$gconv/gconv-modules" "$root$gconv/"
[ -d "$gconv/gconv-modules.d" ] && cp -r "$gconv/gconv-modules.d" "$root$gconv/"
mkdir -p "$root$(dirname "$terminfo")"
cp "$terminfo" "$root$terminfo"

# The earlier text: short lines, one in colour, and lines of 76 columns.
{
  for i in 1 2 3 4 5; do echo "earlier line $i: the shell's text, which must stay"; done
  printf '\033[32mearlier line 6, in green\033[0m and then in the console'"'"'s own colour\n'
  for i in 7 8; do printf 'earlier line %s %s\n' "$i" "$(printf '%061d' 0 | tr 0 '#')"; done
} >"$root/earlier"
earlier_rows=8

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin HOME=/root TERM=linux
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The screen, for the host: each "look N" on the serial line is answered with its number,
# the console's size ("N rows columns") and its text, one row a line, between marks.
stty -F /dev/ttyS0 raw -echo
(
  while read -r request number; do
    [ "$request" = look ] || continue
    echo "<<screen $number $(od -An -tu1 -N2 /dev/vcsa1)"
    fold -w $(od -An -tu1 -j1 -N1 /dev/vcsa1) /dev/vcs1
    echo
    echo ">>screen"
  done
) </dev/ttyS0 >/dev/ttyS0 2>&1 &
# The user's shell on tty1. It clears its screen, banner and all, then shows the earlier
# text (ENV, which an interactive shell runs after its banner).
printf 'clear; cat /earlier; PS1="$ "\n' >/root/start
while :; do
  ENV=/root/start setsid -c sh -i <>/dev/tty1 >&0 2>&1
done
EOF
chmod +x "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz" ||
  { echo "linux_console_test.sh: cannot make the initramfs" >&2; exit 1; }

# --- The machine: no display, its monitor and its serial line on pipes.
for pipe in monitor serial; do mkfifo "$work/$pipe.in" "$work/$pipe.out"; done
qemu-system-x86_64 -machine pc -accel tcg -m 256 -nic none -vga std -display none \
  -kernel "$kernel" -initrd "$work/initrd.gz" -no-reboot \
  -append "${kernel_video}console=tty1 quiet loglevel=0 consoleblank=0 rdinit=/init" \
  -chardev pipe,id=monitor,path="$work/monitor" -mon chardev=monitor,mode=readline \
  -chardev pipe,id=serial,path="$work/serial" -serial chardev:serial \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
# Opened for reading and writing, so that neither open waits for QEMU.
exec {monitor_in}<>"$work/monitor.in" {monitor_out}<>"$work/monitor.out" \
  {serial_in}<>"$work/serial.in" {serial_out}<>"$work/serial.out"

# Waits until the monitor prompts, "(qemu) ": the command before is done.
monitor_prompt() {
  local chunk
  while IFS= read -r -d ')' -t 20 chunk <&"$monitor_out"; do
    [[ $chunk == *"(qemu" ]] && return 0
  done
  echo "linux_console_test.sh: the QEMU monitor does not answer: $(cat "$work/qemu.log")" >&2
  exit 1
}
# Runs a monitor command, to its end.
monitor() {
  printf '%s\n' "$*" >&"$monitor_in"
  monitor_prompt
}
monitor_prompt  # after the monitor's banner

# Reads the screen: sets `rows` (its text, trailing spaces removed), `console_rows` and
# `console_columns`. Fails when the guest does not answer within a second. Each look is
# numbered, so that the late answer to an earlier one (the guest still booting) is passed
# over.
looks=0
look() {
  local line size=""
  looks=$((looks + 1))
  printf 'look %s\n' "$looks" >&"$serial_in"
  rows=()
  while IFS= read -r -t 1 line <&"$serial_out"; do
    case $line in
      "<<screen $looks "*) size=${line#"<<screen $looks "}; rows=() ;;
      "<<screen "*) size="" ;;
      ">>screen") [ -n "$size" ] && break ;;
      *) [ -n "$size" ] && rows+=("${line%"${line##*[! ]}"}") ;;
    esac
  done
  [ -n "$size" ] || return 1
  read -r console_rows console_columns <<<"$size"
  # The one line after the last row is the guest's empty line.
  rows=("${rows[@]:0:$console_rows}")
}
# Waits until a row from `from` on (0 by default) is `text`, the whole row, for at most
# `seconds` (60 by default); sets the screen as `look` does and `found_row` to the first
# such row. The text is a pattern of bash's, such as '*Stopped*'; '$' is the shell's
# prompt alone on its row.
wait_for() {
  local text=$1 from=${2:-0} seconds=${3:-60} row
  for _ in $(seq $((seconds * 5))); do
    if look; then
      for ((row = from; row < ${#rows[@]}; row++)); do
        # shellcheck disable=SC2053 # a pattern
        [[ ${rows[$row]} == $text ]] && { found_row=$row; return 0; }
      done
    fi
    sleep 0.2
  done
  fail "the screen never showed '$text' from row $from"
  show_screen
  return 1
}
show_screen() { printf '  | %s\n' "${rows[@]}"; }

# Types `text` on the keyboard, a key at a time.
type_text() {
  local text=$1 i char key
  for ((i = 0; i < ${#text}; i++)); do
    char=${text:i:1}
    case $char in
      [a-z0-9]) key=$char ;;
      [A-Z]) key="shift-${char,}" ;;
      ' ') key=spc ;;
      '?') key=shift-slash ;;
      *) echo "linux_console_test.sh: no key for '$char'" >&2; exit 1 ;;
    esac
    monitor sendkey "$key"
  done
}

# A screenshot into $1 (PPM), with the cell size of the screen: `cell_w`, `cell_h`.
shoot() {
  monitor screendump "$1"
  local width height
  read -r width height < <(head -c 20 "$1" | sed -n 2p)
  cell_w=$((width / console_columns))
  cell_h=$((height / console_rows))
}

echo "--- the Linux console, case '$case_name' in $display mode ($(basename "$kernel"))"
started=$SECONDS
wait_for '$' 0 120 || exit 1
boot_seconds=$((SECONDS - started))
command_row=$found_row
[ "$command_row" = "$earlier_rows" ] || fail "the shell's prompt is on row $command_row"
earlier_text=("${rows[@]:0:$earlier_rows}")
shoot "$work/before.ppm"

# The command and the question; then each case goes on in its own way, and leaves in
# `expected` the rows the run shows from the command line on, the dots row as "*".
question="Will it rain?"
type_text omenix
wait_for '$ omenix' "$command_row" || exit 1
monitor sendkey ret
wait_for "$ask" "$command_row" || exit 1
type_text "$question"
wait_for "$question" "$command_row" || exit 1
monitor sendkey ret
# The exit prompt's row and the screenshot with it, for its contrast.
prompt_row=""
finish_run() {
  wait_for "$exit_prompt" "$command_row" || exit 1
  type_text bye
  wait_for bye $((found_row + 1)) || exit 1
  prompt_row=$((found_row - 1))
  shoot "$work/during.ppm"
  monitor sendkey ret
}
case $case_name in
  normal)
    finish_run
    expected=("$welcome" "$ask" "$question" "*" "" "$exit_prompt" "bye")
    ;;
  ctrl-c)
    # The dots take 1.3 s; Ctrl+C is sent as soon as the first one shows.
    wait_for '.*' $((command_row + 4)) 10 || exit 1
    monitor sendkey ctrl-c
    expected=("$welcome" "$ask" "$question" "*")
    ;;
  ctrl-z)
    wait_for '.*' $((command_row + 4)) 10 || exit 1
    monitor sendkey ctrl-z
    wait_for '*Stopped*' "$command_row" || exit 1
    type_text fg
    wait_for '$ fg' "$command_row" || exit 1
    monitor sendkey ret
    finish_run
    ;;
esac
wait_for '$' $((command_row + 1)) || exit 1
shell_row=$found_row
after_run=("${rows[@]}")

# The echo afterwards: a word typed to `cat`, which reads with the terminal's line
# settings as the run left them, shows before Enter; Ctrl+D ends it.
type_text cat
monitor sendkey ret
wait_for '$ cat' "$shell_row" || exit 1
type_text after
if wait_for after $((shell_row + 1)) 20; then
  echo_row=$found_row
  monitor sendkey ret
  wait_for after $((echo_row + 1)) || true
  monitor sendkey ctrl-d
  wait_for '$' $((echo_row + 2)) || true
fi
shoot "$work/after.ppm"

# The run's rows, exact: from the command line to the shell's prompt after it.
run_rows=("${after_run[@]:$((command_row + 1)):$((shell_row - command_row - 1))}")
if [ "$case_name" = ctrl-z ]; then
  # The shell reports the stopped job after the dots so far, in their row; after `fg` the
  # rest of the dots and the answer come in the row after the job's name.
  expected=("$welcome" "$ask" "$question" '.*Stopped*omenix' '$ fg' omenix "*" "" \
    "$exit_prompt" bye)
fi
if [ "${#run_rows[@]}" -ne "${#expected[@]}" ]; then
  fail "the run shows ${#run_rows[@]} rows, expected ${#expected[@]}"
else
  for i in "${!expected[@]}"; do
    want=${expected[$i]}
    got=${run_rows[$i]}
    where="row $((command_row + 1 + i)) is '$got'"
    if [ "$want" = "*" ] && [ "$case_name" = ctrl-c ]; then
      [[ $got =~ ^\.+$ ]] || fail "$where, expected only dots: Ctrl+C came after them"
    elif [ "$want" = "*" ]; then
      # The rest of the four dots (all of them, but for those before a stop) and a space,
      # then one of the answers.
      before_stop=${run_rows[3]%%[!.]*}
      [ "$case_name" = ctrl-z ] || before_stop=""
      [[ $got =~ ^(\.+)\ (.*)$ ]] && [ "${before_stop}${BASH_REMATCH[1]}" = "...." ] &&
        grep -qxF -- "${BASH_REMATCH[2]}" "$answers_file" ||
        fail "$where, expected the dots and an answer"
    elif [[ $want == *'*'* ]]; then
      # shellcheck disable=SC2053 # a pattern
      [[ $got == $want ]] || fail "$where, expected '$want'"
    else
      [ "$got" = "$want" ] || fail "$where, expected '$want'"
    fi
  done
fi

# The earlier text, pixel for pixel, and its text.
for i in "${!earlier_text[@]}"; do
  [ "${after_run[$i]}" = "${earlier_text[$i]}" ] || fail "earlier row $i is now '${after_run[$i]}'"
done
crop_rows "$work/before.ppm" "$work/earlier-before.ppm" 0 $((command_row - 1)) "$console_columns"
crop_rows "$work/after.ppm" "$work/earlier-after.ppm" 0 $((command_row - 1)) "$console_columns"
cmp -s "$work/earlier-before.ppm" "$work/earlier-after.ppm" ||
  fail "the earlier text's pixels changed"

# The exit prompt's contrast, and the answer's, from the pixels.
if [ -n "$prompt_row" ]; then
  prompt=$(row_contrast "$work/during.ppm" "$prompt_row" "${#exit_prompt}")
  answer_text=${rows[$((prompt_row - 2))]}
  answer=$(row_contrast "$work/during.ppm" $((prompt_row - 2)) "${#answer_text}")
  echo "contrast: exit prompt ${prompt}:1, answer ${answer}:1"
  [ "$prompt" != "-" ] && awk -v r="$prompt" 'BEGIN { exit !(r >= 3) }' ||
    fail "the exit prompt reads at ${prompt}:1, under 3:1"
fi

if [ -n "$shots_dir" ]; then
  mkdir -p "$shots_dir"
  for shot in before during after; do
    [ -f "$work/$shot.ppm" ] && convert "$work/$shot.ppm" "$shots_dir/$case_name-$display-$shot.png"
  done
fi
show_screen
echo "boot ${boot_seconds} s, the whole case $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the run's rows, the earlier text, the prompt's contrast and the echo as expected"
