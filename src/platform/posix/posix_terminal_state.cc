// What the program changes on a terminal, kept so it can be put back on every way out and
// applied again after a stop.
//
// A console window belongs to the program and closes with it; a terminal goes on serving
// the shell. So before changing anything the program notes the terminal's line settings
// and size, and it puts them back, together with the terminal's own colours and the title
// it had, however it ends: at the end of a run, after a stop report, or by any signal that
// ends the process. Ctrl+Z puts them back while the program is stopped, and `fg` applies
// the program's own again.
//
// Job control decides when the terminal may be touched: only while the program's process
// group is the terminal's foreground group. In the background the terminal is the shell's
// (a `tcsetattr` there would stop the program with SIGTTOU), so whatever the program
// changes meanwhile is only noted, and applied once it is in the foreground again.
//
// Signal handlers may make only async-signal-safe calls, so every byte they send is
// prepared here beforehand, in fixed buffers that change only while those signals are
// held off.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "terminal/terminal_control.h"

namespace omenix::os::posix {

namespace {

using terminal::kResetSequence;
using terminal::kTitlePopSequence;

/// The signals whose default action ends the process: each puts the terminal back first.
/// SIGPIPE is not among them: the program ignores it and sees EPIPE instead.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO on Linux; where SIGIO is ignored by default there is no SIGPOLL
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

/// A control sequence kept ready for a signal handler; empty means nothing to send.
struct Prepared {
  std::array<char, 256> bytes{};
  std::size_t size = 0;

  /// Keeps `sequence`, or nothing at all if it does not fit: half a sequence would be
  /// worse than none.
  void Set(std::string_view sequence) {
    size = sequence.size() <= bytes.size() ? sequence.size() : 0;
    std::memcpy(bytes.data(), sequence.data(), size);
  }
};

struct TerminalState {
  /// Standard output is a terminal, and the signals put it back.
  bool guarded = false;

  /// The terminal shows what the program has set on it. False while the program is
  /// stopped or in the background: the terminal then has its own settings, and the
  /// program's wait to be applied when it is in the foreground again.
  bool on_terminal = true;

  /// Standard input is a terminal whose line settings were read at start.
  bool have_modes = false;
  termios modes_at_start{};
  /// The settings the program wants now, and whether they differ from those at start.
  termios program_modes{};
  bool modes_changed = false;

  bool have_size = false;
  winsize size_at_start{};

  /// How many colours the terminal has.
  int colours = 8;

  /// The terminal on standard output opened once more, without blocking, for what is sent
  /// on the way out and with the signals held: -1 where it could not be opened.
  int quick_output = -1;

  /// A stop signal cannot stop the program: its process group is orphaned, and the
  /// system discards SIGTSTP for it.
  bool stop_discarded = false;

  Prepared colour;         ///< the colour now in force; set means reset at the end
  Prepared title;          ///< pushes the title and sets the program's; set means pop
  Prepared size_request;   ///< the program's size request
  Prepared size_back;      ///< asks for the size at start again, when it differs

};

TerminalState state;

/// Every signal the program handles: those that end it, and the two of job control.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  return set;
}

/// Holds the handled signals off while it lives, so a handler never sees the state half
/// changed.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t handled = HandledSignals();
    sigprocmask(SIG_BLOCK, &handled, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

/// Whether the program may act on the terminal at `fd`: its process group is the
/// terminal's foreground group, or the terminal is not the one that controls it, where no
/// job control applies. Async-signal-safe.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group == -1 || group == getpgrp();
}

/// How long a send waits for a terminal whose output is paused (Ctrl+S) before it drops
/// what it could not send. A way out must not wait for someone to press Ctrl+Q: not a
/// `kill`, a `timeout`, nor a shutdown that waits for the program. A sequence is a few
/// bytes, which a terminal that is not paused takes at once.
constexpr int kMostSendMilliseconds = 100;

/// Milliseconds on the monotonic clock. Async-signal-safe.
long long NowInMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Sends `bytes` to the terminal at `output`, waiting for it at most kMostSendMilliseconds,
/// and drops what it could not send by then. Standard output is written through a
/// descriptor of the same terminal that does not block (opened at start, so standard
/// output, which the shell shares, keeps its flags); where there is none, once poll says
/// it takes bytes. Returns false, with errno set, when a write fails. Async-signal-safe.
bool SendBriefly(int output, const char* bytes, std::size_t size) {
  const int fd = output == STDOUT_FILENO && state.quick_output >= 0 ? state.quick_output : output;
  const long long deadline = NowInMilliseconds() + kMostSendMilliseconds;
  while (size > 0) {
    const long long left = deadline - NowInMilliseconds();
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0;  // paused for too long: the rest is dropped
    const ssize_t put = write(fd, bytes, size);
    if (put > 0) {
      bytes += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void Send(const Prepared& sequence) {
  SendBriefly(STDOUT_FILENO, sequence.bytes.data(), sequence.size);
}
void Send(std::string_view sequence) {
  SendBriefly(STDOUT_FILENO, sequence.data(), sequence.size());
}

/// Opens the terminal on standard output once more, for SendBriefly; -1 where it cannot.
int OpenQuickOutput() {
  char name[PATH_MAX];
  if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return -1;
  return RetryOnEintr(
      [&] { return open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
}

void SetModes(const termios& modes) {
  RetryOnEintr([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &modes); });
}

/// Gives the terminal back what it had at start, once: afterwards the terminal has its
/// own settings until the program applies its own again. Touches the terminal only from
/// the foreground. Async-signal-safe; run with the handled signals held off.
void GiveBack() {
  if (!state.on_terminal) return;
  state.on_terminal = false;
  if (!InForeground(STDOUT_FILENO)) return;
  if (state.colour.size > 0) Send(kResetSequence);
  if (state.size_back.size > 0) Send(state.size_back);
  if (state.title.size > 0) Send(kTitlePopSequence);
  if (state.modes_changed) SetModes(state.modes_at_start);
}

/// Applies the program's own colour, title, size and line settings again, when it is in
/// the foreground. The title and size go again only where they were given back: the
/// title's push would otherwise leave one title too many on the terminal's stack. The
/// line settings and the colour go again in any case: after a stop that no handler saw
/// (SIGSTOP), the shell has put its own back. Async-signal-safe; run with the handled
/// signals held off.
void ApplyAgain() {
  if (!state.guarded || !InForeground(STDOUT_FILENO)) return;
  const bool given_back = !state.on_terminal;
  state.on_terminal = true;
  // The line settings first: what is typed from the moment the program's colour shows
  // is handled as the program wants it.
  if (state.modes_changed) SetModes(state.program_modes);
  if (given_back) {
    Send(state.title);
    Send(state.size_request);
  }
  Send(state.colour);
}

/// Whether `signal` waits, held off, to be handled. Async-signal-safe.
bool Pending(int signal) {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

/// Whether what the program has just noted may go to the terminal now. In the background
/// it waits, and the terminal counts as holding its own settings. Run with the handled
/// signals held off, until whatever it allowed has been sent: a stop that came in between
/// would give the terminal to the shell, and a job continued with `bg` would then send its
/// colour onto the shell's screen, or stop for tty output at its tcsetattr.
bool MaySendNow(int fd) {
  if (!state.guarded) return true;
  if (state.on_terminal && !InForeground(fd)) state.on_terminal = false;
  return state.on_terminal;
}

/// Sends `sequence`, just noted, to `output` unless the program is in the background.
/// Run with the handled signals held off, so it waits for a paused terminal only briefly:
/// a signal that ends the program waits meanwhile.
BOOL SendUnlessInBackground(HANDLE output, std::string_view sequence) {
  if (!MaySendNow(STDOUT_FILENO)) return TRUE;
  if (SendBriefly(FileDescriptorOf(output), sequence.data(), sequence.size())) return TRUE;
  return Fail(static_cast<DWORD>(errno));
}

void OnSignal(int signal);

void Handle(int signal) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = HandledSignals();  // one handler at a time
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

/// Lets `signal` do what it does by default, then handles it again if the process lives
/// on (a stop, once continued).
void ActByDefault(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
  sigprocmask(SIG_BLOCK, &just_this, nullptr);
  Handle(signal);
}

// An ending signal puts the terminal back and then ends the process as it would have
// without us, so the shell sees the usual status (128 and the signal's number). SIGTSTP
// puts it back and stops; SIGCONT, from `fg` or `bg` or whoever continues us, applies the
// program's settings again if the program is now in the foreground, also after a SIGSTOP,
// which no handler sees: the shell has put its own line settings back meanwhile. A
// `kill %1` of a stopped job sends SIGTERM and SIGCONT to a process in the background:
// the terminal has been given back already, so the program ends without touching it.
// Where SIGTSTP cannot stop the program it changes nothing: giving everything back only
// to apply it again at once would make the window flicker.
void OnSignal(int signal) {
  const int saved_errno = errno;
  if (signal == SIGCONT) {
    ApplyAgain();
  } else if (signal != SIGTSTP || !state.stop_discarded) {
    GiveBack();
    ActByDefault(signal);
    // Still here: continued after a stop, whose SIGCONT, held off until this handler
    // returns, applies everything again; or never stopped at all (SIGTSTP in a process
    // group orphaned in a way the program could not tell).
    if (!Pending(SIGCONT)) ApplyAgain();
  }
  errno = saved_errno;
}


}  // namespace

/// Writes all of `bytes` to standard output with async-signal-safe calls only. A failure
/// leaves the rest unsent: on the way out there is no one left to tell.
void SendToTerminal(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, bytes, size);
    if (put > 0) {
      bytes += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EAGAIN) {
      pollfd entry{STDOUT_FILENO, POLLOUT, 0};
      poll(&entry, 1, -1);
    } else if (put < 0 && errno != EINTR) {
      return;
    }
  }
}

/// Sets the line settings the program wants, noted first so a stop and a continue put
/// them back and apply them again.
void UseLineSettings(const termios& modes) {
  const SignalsHeld held;
  state.program_modes = modes;
  state.modes_changed = true;
  if (MaySendNow(STDIN_FILENO)) SetModes(modes);
}

bool LineSettingsAtStart(termios& modes) {
  modes = state.modes_at_start;
  return state.have_modes;
}

void GuardTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return;
  state.guarded = true;
  state.colours = ColoursOfTerminal();
  state.quick_output = OpenQuickOutput();
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    state.have_size = true;
    state.size_at_start = size;
  }
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &state.modes_at_start) == 0) {
    state.have_modes = true;
    state.program_modes = state.modes_at_start;
  }
  // The system discards SIGTSTP for a process group that is orphaned, where no member has
  // a parent in the same session outside the group, so no shell is there to continue it.
  // Who is in the group, and whose children they are, a handler cannot find out. But a
  // program that leads its own session, as one started with its terminal (`xterm -e
  // omenix`) or under setsid, is in the session's first group with its parent in another
  // session, and as it starts no processes it stays alone in that group: orphaned for as
  // long as it runs. Elsewhere Ctrl+Z is taken to stop the program; in a group orphaned
  // some other way (its shell killed) it gives everything back and applies it again.
  state.stop_discarded = getsid(0) == getpid();
  const sigset_t handled = HandledSignals();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&handled, signal) != 1) continue;
    // A signal ignored at start stays ignored, as whoever started us meant (nohup, or a
    // background job of a shell without job control). The C library's own signals, among
    // the real-time ones, refuse a handler and are left alone.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    Handle(signal);
  }
}

BOOL NoteColour(HANDLE output, std::string_view sequence) {
  const SignalsHeld held;
  state.colour.Set(sequence);
  return SendUnlessInBackground(output, sequence);
}

BOOL NoteTitle(HANDLE output, std::string_view sequence) {
  const SignalsHeld held;
  state.title.Set(sequence);
  return SendUnlessInBackground(output, sequence);
}

BOOL NoteWindowSize(HANDLE output, std::string_view request, std::string_view back) {
  const SignalsHeld held;
  state.size_request.Set(request);
  state.size_back.Set(back);
  return SendUnlessInBackground(output, request);
}

int TerminalColours() { return state.colours; }

bool SizeAtStart(int& rows, int& columns) {
  rows = state.size_at_start.ws_row;
  columns = state.size_at_start.ws_col;
  return state.have_size;
}

void RestoreTerminal() {
  const SignalsHeld held;
  GiveBack();
  if (state.quick_output >= 0) close(state.quick_output);
  // Put back once: a signal that comes now finds nothing more to do.
  state = TerminalState{};
  ForgetTypedAhead();
}

}  // namespace omenix::os::posix
