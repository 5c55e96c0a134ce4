// The oracle in xterm.js, the terminal of VS Code and of many web terminals, as its
// embedder runs a program: on a pseudo-terminal of 80 by 24 whose every byte goes into a
// headless xterm.js Terminal, and the keys typed go the other way.
//
// The pseudo-terminal is util-linux's `script`, started in a session of its own on no
// terminal, as VS Code starts its terminals: it makes the terminal and starts the command
// on it, as the leader of the terminal's session.
//   shared - the command is bash, at whose prompt "omenix" is typed;
//   alone  - the command is the program itself, a pane made for it.
// Each runs to its normal end and to Ctrl+C in the dots. Checked: every row the run shows
// (and, shared, the shell's rows above), the title changes, the size, the control
// sequences that ask for a title or a size, the colours given back, and the contrast of
// the answer and the exit prompt in VS Code's four default themes.
//
// Usage: node xterm_js_run.cjs OMENIX CONTRAST PROGRAM_TEXTS ANSWERS
// (CONTRAST is tests/support/contrast.cc built). Prints one line per case and the
// contrast table; exits 1 when a check failed.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const { Terminal } = require('@xterm/headless');

const [program, contrastTool, textsFile, answersFile] = process.argv.slice(2);
const [welcome, ask, exitPrompt] = fs.readFileSync(textsFile, 'utf8').split('\n');
const answers = fs.readFileSync(answersFile, 'utf8').split('\n').filter((a) => a !== '');

// VS Code's default themes, as its theme-defaults extension publishes them: the
// terminal's background (panel.background, which the terminal panel takes when the theme
// sets no terminal.background) and foreground (terminal.foreground).
const themes = [
  { name: 'Dark Modern', background: '#181818', foreground: '#CCCCCC' },
  { name: 'Light Modern', background: '#F8F8F8', foreground: '#3B3B3B' },
  { name: 'Dark+', background: '#1E1E1E', foreground: '#CCCCCC' },
  { name: 'Light+', background: '#FFFFFF', foreground: '#333333' },
];
// The themes' bright black, colour 8; the other 15 colours are not used here.
const brightBlack = '#666666';

const hex = (value) => '#' + value.toString(16).padStart(6, '0').toUpperCase();
// xterm.js's 256-colour palette beyond the 16 of the theme.
function paletteColour(index) {
  if (index === 8) return brightBlack;
  if (index >= 232) {
    const v = 8 + (index - 232) * 10;
    return hex((v << 16) | (v << 8) | v);
  }
  if (index >= 16) {
    const steps = [0, 95, 135, 175, 215, 255];
    const i = index - 16;
    return hex((steps[Math.floor(i / 36)] << 16) | (steps[Math.floor(i / 6) % 6] << 8) | steps[i % 6]);
  }
  return null; // a theme colour this test has no value for
}
const contrast = (a, b) => execFileSync(contrastTool, [a, b], { encoding: 'utf8' }).trim();

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures += 1;
    console.log(`  FAIL: ${what}`);
  }
  return ok;
}

/// One run. Returns the terminal, its title changes, resizes, control sequences asked
/// and the exit status of the pseudo-terminal's command.
async function run(mode, interrupt) {
  const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true, scrollback: 100 });
  const titles = [];
  const resizes = [];
  term.onTitleChange((title) => titles.push(title));
  term.onResize((size) => resizes.push(`${size.cols}x${size.rows}`));
  // The bytes as they came, for the window operations (CSI ... t: the title stack and the
  // size request), which xterm.js swallows before its embedder's handlers see them unless
  // the embedder turns its windowOptions on.
  const received = [];

  const shell =
    'stty rows 24 cols 80; ' +
    (mode === 'shared'
      ? `printf '\\033]2;vscode-shell\\007'; for i in 1 2 3 4 5 6 7 8 9 10; do echo "earlier line $i"; done; ` +
        `PS1='$ ' PATH="$(dirname "$OMENIX_PROGRAM"):$PATH" exec bash --norc --noprofile --noediting -i`
      : 'exec "$OMENIX_PROGRAM"');
  const env = { ...process.env, TERM: 'xterm-256color', SHELL: '/bin/sh', OMENIX_PROGRAM: program };
  delete env.NO_COLOR;
  delete env.SSH_CONNECTION;
  delete env.TMUX;
  // detached: a session of its own, on no terminal, as an editor's terminal host is.
  const child = spawn('script', ['-qefc', shell, '/dev/null'], {
    env,
    detached: true,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let pending = Promise.resolve();
  child.stdout.on('data', (bytes) => {
    received.push(bytes);
    pending = pending.then(() => new Promise((done) => term.write(bytes, done)));
  });
  const ended = new Promise((done) => child.on('exit', (code, signal) => done(code ?? 128)));
  let exited = null;
  ended.then((code) => {
    exited = code;
  });

  const text = () => {
    const lines = [];
    const buffer = term.buffer.active;
    for (let y = 0; y < buffer.length; y++) lines.push(buffer.getLine(y).translateToString(true));
    return lines;
  };
  const waitFor = async (what, condition, seconds = 10) => {
    for (let i = 0; i < seconds * 50; i++) {
      await pending;
      if (condition()) return true;
      await new Promise((r) => setTimeout(r, 20));
    }
    check(false, `${mode}${interrupt ? ' Ctrl+C' : ''}: not within ${seconds} s: ${what}`);
    return false;
  };
  const shows = (wanted) => () => text().some((line) => line === wanted);
  const type = (keys) => child.stdin.write(keys);

  try {
    if (mode === 'shared') {
      if (!(await waitFor('the shell prompt', shows('$ ')))) return null;
      type('omenix\r');
    }
    if (!(await waitFor('the greeting', shows(ask)))) return null;
    type('Will it rain?\r');
    if (interrupt) {
      if (!(await waitFor('the first dot', () => text().some((l) => l.startsWith('.'))))) return null;
      type('\x03');
    } else {
      if (!(await waitFor('the exit prompt', shows(exitPrompt)))) return null;
      type('bye\r');
    }
    if (mode === 'shared') {
      // The shell's prompt again, then a word typed there shows in the terminal's colours.
      if (!(await waitFor('the prompt after the run', shows('$ ')))) return null;
      type('echo back\r');
      if (!(await waitFor('the echo afterwards', shows('back')))) return null;
      type('exit\r');
    }
    await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
    await pending;
    check(exited !== null, `${mode}: the terminal's command did not end`);
  } finally {
    if (exited === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch (e) {
        // gone meanwhile
      }
      await ended;
    }
  }
  const windowOps = [...Buffer.concat(received).toString('latin1').matchAll(/\x1b\[([0-9;]*)t/g)].map((m) => m[1]);
  return { term, titles, resizes, windowOps, text: text(), status: exited };
}

/// The cells of row `y` from column `from` for `count` cells: whether each is bold, and
/// its colour in a theme ('fg' for the theme's foreground).
function cells(term, y, from, count) {
  const line = term.buffer.active.getLine(y);
  const result = [];
  for (let x = from; x < from + count; x++) {
    const cell = line.getCell(x);
    let colour = 'fg';
    if (cell.isFgPalette()) colour = paletteColour(cell.getFgColor());
    else if (cell.isFgRGB()) colour = hex(cell.getFgColor());
    result.push({ bold: cell.isBold() !== 0, colour, defaultBackground: cell.isBgDefault() });
  }
  return result;
}
const same = (list) => list.every((c) => JSON.stringify(c) === JSON.stringify(list[0]));

const contrasts = [];
async function main() {
  for (const mode of ['shared', 'alone']) {
    for (const interrupt of [false, true]) {
      const started = Date.now();
      const label = `${mode}, ${interrupt ? 'Ctrl+C in the dots' : 'normal end'}`;
      const result = await run(mode, interrupt);
      if (result === null) continue;
      const { term, titles, resizes, windowOps, text: rows, status } = result;
      // Every row of the buffer, scroll-back and screen: the shell's before the run and
      // after it, the run's, and nothing else.
      const earlier = mode === 'shared' ? 11 : 0; // 10 lines and the command line
      const expected = [];
      if (mode === 'shared') {
        for (let i = 1; i <= 10; i++) expected.push(`earlier line ${i}`);
        expected.push('$ omenix');
      }
      expected.push(welcome, ask, 'Will it rain?', 'DOTS');
      if (!interrupt) expected.push('', exitPrompt, 'bye');
      if (mode === 'shared') expected.push('$ echo back', 'back', '$ exit', 'exit');
      const dots = rows[earlier + 3] || '';
      const dotsRight = interrupt
        ? /^\.{1,4} ?$/.test(dots)
        : dots.startsWith('.... ') && answers.includes(dots.slice(5));
      const shown = rows.slice(0, expected.length).map((row, y) => (y === earlier + 3 && dotsRight ? 'DOTS' : row));
      check(JSON.stringify(shown) === JSON.stringify(expected) && rows.slice(expected.length).every((r) => r === ''),
        `${label}: the rows are\n${rows.join('\n').trimEnd()}`);
      check(term.cols === 80 && term.rows === 24 && resizes.length === 0,
        `${label}: the size became ${term.cols}x${term.rows} (${resizes.join(', ')})`);
      if (mode === 'shared') {
        check(JSON.stringify(titles) === '["vscode-shell"]', `${label}: titles ${JSON.stringify(titles)}`);
        check(windowOps.length === 0, `${label}: asked ${JSON.stringify(windowOps)}`);
        // The word typed afterwards, and its echo, in the terminal's own colours.
        const back = rows.lastIndexOf('back');
        check(back > 0 && same([...cells(term, back, 0, 4), { bold: false, colour: 'fg', defaultBackground: true }]),
          `${label}: the shell's text after the run is not in the terminal's colours`);
        check(status === 0, `${label}: the shell ended with ${status}`);
      } else {
        // A pane of the program's own: titled, the title never taken back (xterm.js has
        // no title stack), the size asked for and not granted.
        check(JSON.stringify(titles) === '["Omenix"]', `${label}: titles ${JSON.stringify(titles)}`);
        check(JSON.stringify(windowOps) === '["8;8;50","22;0","8;24;80","23;0"]', `${label}: asked ${JSON.stringify(windowOps)}`);
        check(status === (interrupt ? 130 : 0), `${label}: ended with ${status}`);
        // What comes after the run is written in the terminal's own colours: the
        // program reset them on its way out.
        await new Promise((done) => term.write('\r\nafter', done));
        const y = term.buffer.active.baseY + term.buffer.active.cursorY;
        check(same([...cells(term, y, 0, 5), { bold: false, colour: 'fg', defaultBackground: true }]),
          `${label}: the colours were not given back`);
      }
      if (!interrupt) {
        const answerCells = cells(term, earlier + 3, 0, dots.length);
        const promptCells = cells(term, earlier + 5, 0, exitPrompt.length);
        const exitLine = cells(term, earlier + 6, 0, 3);
        check(same(answerCells) && answerCells[0].bold && answerCells[0].colour === 'fg',
          `${label}: the answer is not bold in the terminal's colour: ${JSON.stringify(answerCells[0])}`);
        check(same([...promptCells, ...exitLine]) && !promptCells[0].bold && promptCells[0].colour !== 'fg',
          `${label}: the exit prompt and line are not one grey: ${JSON.stringify(promptCells[0])}`);
        if (mode === 'shared') {
          for (const theme of themes) {
            const colour = (c) => (c === 'fg' ? theme.foreground : c);
            const a = contrast(colour(answerCells[0].colour), theme.background);
            const p = contrast(colour(promptCells[0].colour), theme.background);
            contrasts.push(`${theme.name.padEnd(13)} ${theme.background} ${a.padStart(6)} ${p.padStart(6)} (${colour(promptCells[0].colour)})`);
            check(Number(a) >= 3 && Number(p) >= 3, `${theme.name}: the answer reads at ${a}:1, the prompt at ${p}:1`);
          }
        }
      }
      if (process.env.XTERM_JS_SHOW) console.log(rows.join("\n"));
      console.log(`${label}: ${rows.filter((r) => r !== '').length} rows, titles ${JSON.stringify(titles)}, ` +
        `${term.cols}x${term.rows}, status ${status} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    }
  }
  console.log('theme         background answer prompt');
  for (const line of contrasts) console.log(line);
  process.exit(failures === 0 ? 0 : 1);
}
main().catch((error) => {
  console.log(`FAIL: ${error.stack}`);
  process.exit(1);
});
