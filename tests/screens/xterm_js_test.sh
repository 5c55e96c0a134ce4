#!/usr/bin/env bash
# The oracle in xterm.js (@xterm/headless from npm), the terminal of VS Code and of many
# web terminals: xterm_js/xterm_js_run.cjs runs it there, shared with bash and alone, to
# its end and to Ctrl+C, and reads rows, titles, size and colours from xterm.js's buffer.
# Usage: xterm_js_test.sh path/to/omenix path/to/contrast MODULES_DIR
# where contrast is tests/support/contrast.cc built, and MODULES_DIR a folder of the build
# into which `npm ci` installs the locked packages of xterm_js/ (once; again when the
# lockfile changes). Exit status 77 (skipped) without node, npm or script, or where npm
# cannot install them (no registry in reach).
set -u
program=$(realpath "$1")
contrast=$(realpath "$2")
modules=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in node npm script; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: nodejs, npm, util-linux)"
    exit 77
  fi
done
mkdir -p "$modules"
if ! cmp -s "$here/xterm_js/package-lock.json" "$modules/package-lock.json" ||
  [ ! -d "$modules/node_modules/@xterm/headless" ]; then
  cp "$here/xterm_js/package.json" "$here/xterm_js/package-lock.json" "$modules/"
  if ! (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1); then
    rm -f "$modules/package-lock.json"  # tried again next time
    echo "SKIPPED: npm could not install @xterm/headless from its registry: $(tail -n 3 "$modules/npm.log" | tr '\n' ' ')"
    exit 77
  fi
fi
dir=$(dirname "$program")
NODE_PATH=$modules/node_modules exec node "$here/xterm_js/xterm_js_run.cjs" "$program" "$contrast" \
  "$dir/program_texts.txt" "$dir/answers.txt"
