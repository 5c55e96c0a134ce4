// What the program changes on a terminal, kept so it can be put back on every way out and
// applied again after a stop.
//
// A console window belongs to the program and closes with it; a terminal goes on serving
// the shell. So before changing anything the program notes the terminal's line settings
// and size, and it puts them back, together with the terminal's own colours and the title
// it had, however it ends: at the end of a run, after a stop report, or by a terminating
// signal. Ctrl+Z puts them back while the program is stopped, and `fg` applies the
// program's own again.
//
// Signal handlers may make only async-signal-safe calls, so every byte they send is
// prepared here beforehand, in fixed buffers that change only while those signals are
// held off.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/terminal_control.h"

namespace omenix::os::posix {

namespace {

/// The signals that end or stop the program and so must put the terminal back first.
constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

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

/// Where the echo of the program's terminal stands in the run.
enum class EchoPhase {
  kQuestion,  ///< on, as found, until the question line has been read
  kHeld,      ///< off while the dots and the answer are written
  kShowing,   ///< on again; what was typed meanwhile is shown as it is read
  kDone,      ///< on, as found, for the rest of the run
};

struct TerminalState {
  /// Standard output is a terminal, and the guarded signals put it back.
  bool guarded = false;

  /// Standard input is a terminal whose line settings were read at start.
  bool have_modes = false;
  termios modes_at_start{};
  /// The settings at start without echo: input stays line by line and stays in the input.
  termios quiet_modes{};
  /// The echo is off, and has to be switched off again after a stop.
  bool echo_held = false;
  /// The program has changed the line settings, so they are put back at the end.
  bool modes_changed = false;

  bool have_size = false;
  winsize size_at_start{};

  Prepared colour;         ///< the colour now in force; set means reset at the end
  Prepared title;          ///< pushes the title and sets the program's; set means pop
  Prepared size_request;   ///< the program's size request
  Prepared size_back;      ///< asks for the size at start again, when it differs

  EchoPhase echo = EchoPhase::kQuestion;
};

TerminalState state;

sigset_t GuardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kGuardedSignals) sigaddset(&set, signal);
  return set;
}

/// Holds the guarded signals off while it lives, so a handler never sees the prepared
/// bytes half changed.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t guarded = GuardedSignals();
    sigprocmask(SIG_BLOCK, &guarded, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

/// Writes all of `bytes` to standard output with async-signal-safe calls only. A failure
/// leaves the rest unsent: on the way out there is no one left to tell.
void Send(const char* bytes, std::size_t size) {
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

void Send(const Prepared& sequence) { Send(sequence.bytes.data(), sequence.size); }
void Send(std::string_view sequence) { Send(sequence.data(), sequence.size()); }

void SetModes(const termios& modes) {
  RetryOnEintr([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &modes); });
}

/// Gives the terminal back what it had at start. Async-signal-safe.
void PutBack() {
  if (state.colour.size > 0) Send(kResetSequence);
  if (state.size_back.size > 0) Send(state.size_back);
  if (state.title.size > 0) Send(kTitlePopSequence);
  if (state.modes_changed) SetModes(state.modes_at_start);
}

/// Applies the program's own colour, title, size and echo again. Async-signal-safe.
void ApplyAgain() {
  Send(state.colour);
  Send(state.title);
  Send(state.size_request);
  if (state.echo_held) SetModes(state.quiet_modes);
}

void OnGuardedSignal(int signal);

void Guard(int signal) {
  struct sigaction action {};
  action.sa_handler = OnGuardedSignal;
  action.sa_mask = GuardedSignals();  // one handler at a time
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Puts the terminal back, then lets the signal do what it does by default: a terminating
// one ends the process, so the shell sees the status it would have seen without us (128
// and the signal's number); SIGTSTP stops it, and once the process is continued with
// SIGCONT, the raise returns and the program's own settings are applied again.
void OnGuardedSignal(int signal) {
  const int saved_errno = errno;
  PutBack();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal);
  // Continued after a stop (or never stopped: a process group without a shell to come
  // back to ignores SIGTSTP).
  sigprocmask(SIG_BLOCK, &just_this, nullptr);
  Guard(signal);
  ApplyAgain();
  errno = saved_errno;
}

/// Whether `fd` is the terminal whose echo the program holds back during the dots: one
/// that echoes and edits lines, as a terminal does unless someone has set it otherwise.
bool EchoManaged(int fd) {
  constexpr tcflag_t kNeeded = ECHO | ICANON;
  return fd == STDIN_FILENO && state.have_modes &&
         (state.modes_at_start.c_lflag & kNeeded) == kNeeded;
}

void SetEchoHeld(bool held) {
  {
    const SignalsHeld signals_held;
    state.echo_held = held;
    state.modes_changed = true;
  }
  SetModes(held ? state.quiet_modes : state.modes_at_start);
}

/// Shows typed input the terminal did not echo when it was typed.
void ShowTyped(const void* bytes, std::size_t size) {
  Send(EchoOf(std::string_view(static_cast<const char*>(bytes), size)));
}

bool InputWaiting(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return RetryOnEintr([&] { return poll(&entry, 1, 0); }) > 0;
}

}  // namespace

void GuardTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return;
  state.guarded = true;
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    state.have_size = true;
    state.size_at_start = size;
  }
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &state.modes_at_start) == 0) {
    state.have_modes = true;
    state.quiet_modes = state.modes_at_start;
    state.quiet_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  }
  for (const int signal : kGuardedSignals) {
    // A signal ignored at start stays ignored, as whoever started us meant (nohup, or a
    // background job of a shell without job control).
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    Guard(signal);
  }
}

void NoteColour(std::string_view sequence) {
  const SignalsHeld held;
  state.colour.Set(sequence);
}

void NoteTitle(std::string_view sequence) {
  const SignalsHeld held;
  state.title.Set(sequence);
}

void NoteWindowSize(int rows, int columns) {
  const SignalsHeld held;
  state.size_request.Set(WindowSizeSequence(rows, columns));
  // Asked for again at the end whenever it differs from the program's size, without
  // first looking whether the terminal changed: a terminal may grant the request later
  // than the program could see it.
  const bool differs = state.have_size && (state.size_at_start.ws_row != rows ||
                                           state.size_at_start.ws_col != columns);
  state.size_back.Set(differs ? WindowSizeSequence(state.size_at_start.ws_row,
                                                   state.size_at_start.ws_col)
                              : std::string());
}

void RestoreTerminal() {
  const SignalsHeld held;
  PutBack();
  // Put back once: a signal that comes now finds nothing more to do.
  state = TerminalState{};
}

// The echo is held back from the moment the question line has been read until the next
// read, which comes after the exit prompt: so the dots row shows nothing typed meanwhile.
// The line editing stays on, so a line typed during the dots waits in the input and is
// still taken as the exit line.

std::size_t TakeTypedAhead(int fd, void* buffer, std::size_t size) {
  if (!EchoManaged(fd)) return 0;
  if (state.echo == EchoPhase::kShowing) {
    if (!InputWaiting(fd)) state.echo = EchoPhase::kDone;
    return 0;
  }
  if (state.echo != EchoPhase::kHeld) return 0;

  SetEchoHeld(false);
  // A whole line typed ahead is ready to read: the read itself shows it.
  if (InputWaiting(fd)) {
    state.echo = EchoPhase::kShowing;
    return 0;
  }
  // Part of a line, if anything, waits in the terminal's line editor until Enter. Line
  // editing off for a moment hands it over as it is, already edited; the rest of the line
  // is then typed, and echoed, as usual.
  termios taking = state.modes_at_start;
  taking.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  taking.c_cc[VMIN] = 0;
  taking.c_cc[VTIME] = 0;
  SetModes(taking);
  const ssize_t got = RetryOnEintr([&] { return read(fd, buffer, size); });
  SetModes(state.modes_at_start);
  if (got <= 0) {
    state.echo = EchoPhase::kDone;
    return 0;
  }
  ShowTyped(buffer, static_cast<std::size_t>(got));
  // A full buffer may have left more behind; the next read shows that.
  state.echo = static_cast<std::size_t>(got) == size ? EchoPhase::kShowing : EchoPhase::kDone;
  return static_cast<std::size_t>(got);
}

void NoteInputRead(int fd, const void* buffer, std::size_t size) {
  if (!EchoManaged(fd)) return;
  const bool line_ended = size == 0 || static_cast<const char*>(buffer)[size - 1] == '\n';
  if (state.echo == EchoPhase::kQuestion && line_ended) {
    SetEchoHeld(true);
    state.echo = EchoPhase::kHeld;
  } else if (state.echo == EchoPhase::kShowing) {
    ShowTyped(buffer, size);
    if (line_ended) state.echo = EchoPhase::kDone;
  }
}

}  // namespace omenix::os::posix
