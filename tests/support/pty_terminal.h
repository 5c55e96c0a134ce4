// A terminal for tests, on a pseudo-terminal: the program runs on its slave side, and the
// test reads the master side as a terminal would. It grants size requests, keeps a title
// stack, follows the colours in force and notes which colours each character was drawn
// in, and it tells the contrast of those colours under a given palette.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "terminal_colours.h"

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace omenix::testing_terminal {

using Clock = std::chrono::steady_clock;

/// How the program comes to the terminal.
enum class StartedBy {
  kShell,     ///< as a job of the shell that leads the terminal's session: a shared window
  kTerminal,  ///< as the terminal's own program, leading its session (`xterm -e`)
  kSetsid,    ///< from the shell, leading a session of its own the terminal is not in
};

/// Gives up the calling process's controlling terminal, if it has one. A terminal emulator
/// started from the desktop runs on no terminal; a test that stands for one may have been
/// started from a developer's shell, whose terminal it would otherwise still be on.
inline void LeaveControllingTerminal() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;  // none to give up
  ioctl(tty, TIOCNOTTY);
  close(tty);
}

class PtyTerminal {
 public:
  static constexpr winsize kStartSize{24, 80, 0, 0};
  static constexpr const char* kStartTitle = "shell";

  PtyTerminal() {
    winsize size = kStartSize;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
    master_ = master;
    slave_ = slave;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave_, &modes_at_start_);
  }
  ~PtyTerminal() {
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    if (shell_ > 0) {
      waitpid(shell_, nullptr, 0);
    } else if (pid_ > 0 && !ended_) {
      waitpid(pid_, nullptr, 0);
    }
    if (reports_ >= 0) close(reports_);
    close(master_);
    close(slave_);
  }
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  /// Starts `program` with the terminal as standard output and, unless `input` is given,
  /// as standard input, with TERM set to `term` and NO_COLOR unset. Started by a shell,
  /// it runs as a foreground job, in a process group of its own, of a stand-in shell that
  /// leads the terminal's session; started by the terminal, it leads a session of its
  /// own, with the terminal as its controlling terminal, and its parent (the test) is on
  /// no terminal, as a terminal started from the desktop is; started with setsid, it leads
  /// a session of its own without one.
  pid_t Start(const char* program, int input = -1, StartedBy started_by = StartedBy::kShell,
              const char* term = "xterm") {
    child_process::Environment environment({std::string("TERM=") + term}, {"NO_COLOR", "PS1"});
    if (started_by == StartedBy::kShell) {
      StartAsJob(program, input, environment.Get());
      return pid_;
    }
    if (started_by == StartedBy::kTerminal) LeaveControllingTerminal();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    short session_flags = POSIX_SPAWN_SETSID;
    const char* slave_name = ptsname(master_);
    if (started_by == StartedBy::kTerminal && slave_name != nullptr) {
      // The first terminal a session leader opens becomes its controlling terminal.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, slave_name, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, input < 0 ? STDOUT_FILENO : input,
                                       STDIN_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, input < 0 ? slave_ : input, STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, slave_, STDOUT_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kDefaultSignals) sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | session_flags);
    char* arguments[] = {const_cast<char*>(program), nullptr};
    const int error = posix_spawn(&pid_, program, &actions, &attributes, arguments,
                                  environment.Get());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(error);
      pid_ = -1;
    }
    return pid_;
  }

  /// Starts an interactive bash that leads a session of its own, with this terminal as
  /// its controlling terminal, as a terminal emulator starts the user's shell: it runs
  /// the jobs typed at it, and Ctrl+Z, `fg`, `bg` and `kill %1` work as they do for a
  /// user. Its prompt is "$ ".
  pid_t StartShell() {
    child_process::Environment environment({"TERM=xterm", "PS1=$ "}, {"NO_COLOR"});
    const char* arguments[] = {"bash", "--norc", "--noprofile", "-i", nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, STDIN_FILENO);
      dup2(slave_, STDOUT_FILENO);
      dup2(slave_, STDERR_FILENO);
      DefaultSignals();
      execve("/bin/bash", const_cast<char**>(arguments), environment.Get());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot start bash: " << std::strerror(errno);
    return pid_;
  }

  /// The process the shell started last and still has, as its job; -1 when there is none.
  pid_t ShellsJob() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
    pid_t job = -1;
    for (pid_t child = 0; children >> child;) job = child;
    return job;
  }

  /// Types `keys` at the keyboard.
  void Type(std::string_view keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  /// Takes in what the program wrote until the text shown contains `text`, or until ten
  /// seconds have passed. Returns whether it came.
  bool WaitFor(std::string_view text) {
    return WaitUntil([&] { return text_.find(text) != std::string::npos; });
  }

  /// Takes in output until `done` holds, or until ten seconds have passed. Returns
  /// whether it came to hold.
  bool WaitUntil(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      Pump(100);
    }
    return true;
  }

  /// Takes in output until the program has stopped (with `stopped`) or ended, and until
  /// nothing more comes. Returns how: "exited with N", "killed by signal N", "stopped".
  std::string WaitForEnd(bool stopped = false) {
    const std::optional<int> status = child_process::WaitForEnd(
        Clock::now() + std::chrono::seconds(20),
        [&](int& status) { return Collect(stopped, status); }, [&] { Pump(20); });
    if (!status) return "still running";
    ended_ = !WIFSTOPPED(*status);
    while (Pump(100)) {
    }
    return child_process::Described(*status);
  }

  /// Takes in output for `milliseconds`.
  void Settle(int milliseconds) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < until) Pump(10);
  }

  /// The text shown so far, control sequences and carriage returns left out.
  const std::string& Text() const { return text_; }
  const Colours& Current() const { return current_; }
  const std::string& Title() const { return title_; }
  std::size_t TitleStackDepth() const { return title_stack_.size(); }
  /// Control sequences this terminal does not know, for failure messages.
  const std::vector<std::string>& Unknown() const { return unknown_; }
  /// Every control sequence received, in order, spelled "CSI 1;39;49m" or "OSC 2;title".
  const std::vector<std::string>& Sequences() const { return sequences_; }
  winsize Size() const {
    winsize size{};
    ioctl(master_, TIOCGWINSZ, &size);
    return size;
  }
  termios Modes() const {
    termios modes{};
    tcgetattr(slave_, &modes);
    return modes;
  }
  const termios& ModesAtStart() const { return modes_at_start_; }
  /// Whether the terminal holds back what programs write to it, as after Ctrl+S.
  bool OutputPaused() const {
    pollfd entry{slave_, POLLOUT, 0};
    return poll(&entry, 1, 0) == 0;
  }
  pid_t Pid() const { return pid_; }

  /// The colours `text` was drawn in, at its first place in the text shown; nothing when
  /// it is not there or when its visible characters were drawn in different colours.
  std::optional<Colours> ColoursOf(std::string_view text) const {
    const std::size_t at = text_.find(text);
    if (at == std::string::npos) return std::nullopt;
    std::optional<Colours> found;
    for (std::size_t i = at; i < at + text.size(); ++i) {
      if (text_[i] == ' ' || text_[i] == '\n') continue;
      if (found && !(*found == colour_of_[i])) return std::nullopt;
      found = colour_of_[i];
    }
    return found;
  }

 private:
  /// The signals a test process may handle or ignore, and a program it starts must find
  /// at their defaults.
  /// More descriptors than a test holds at once.
  static constexpr int kMostDescriptors = 1024;

  static constexpr int kDefaultSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                            SIGTSTP, SIGPIPE, SIGTTOU, SIGTTIN};

  /// In a child about to start a program: every signal in kDefaultSignals at its default,
  /// and none blocked.
  static void DefaultSignals() {
    for (const int signal : kDefaultSignals) std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }

  /// Starts a stand-in shell that leads the terminal's session, with the terminal as its
  /// controlling terminal, and runs `program` as its foreground job, in a process group
  /// of its own, as an interactive shell does. The program is the shell's child, not the
  /// test's, so the shell tells the test how it stopped or ended, through a pipe.
  void StartAsJob(const char* program, int input, char* const* environment) {
    int reports[2] = {-1, -1};
    if (pipe2(reports, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    char* arguments[] = {const_cast<char*>(program), nullptr};
    shell_ = fork();
    if (shell_ == 0) {
      // The shell holds its terminal and nothing of the test's: a descriptor of the test's
      // left open here would keep, say, the far end of the program's input alive.
      for (int fd = STDERR_FILENO + 1; fd < kMostDescriptors; ++fd) {
        if (fd != slave_ && fd != reports[1] && fd != input) close(fd);
      }
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      // A shell hands the terminal to its job from outside the foreground.
      std::signal(SIGTTOU, SIG_IGN);
      const pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(slave_, getpid());
        DefaultSignals();
        dup2(input < 0 ? slave_ : input, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        execve(program, arguments, environment);
        _exit(127);
      }
      if (input >= 0) close(input);
      // Both sides set the group and the foreground, as shells do, whichever runs first.
      setpgid(job, job);
      tcsetpgrp(slave_, job);
      if (write(reports[1], &job, sizeof job) != sizeof job) _exit(1);
      for (;;) {
        int status = 0;
        const pid_t got = waitpid(job, &status, WUNTRACED);
        if (got < 0 && errno == EINTR) continue;
        if (got != job) _exit(1);
        if (write(reports[1], &status, sizeof status) != sizeof status) _exit(1);
        if (!WIFSTOPPED(status)) _exit(0);
      }
    }
    close(reports[1]);
    pid_ = -1;
    if (shell_ < 0 || read(reports[0], &pid_, sizeof pid_) != sizeof pid_) {
      ADD_FAILURE() << "cannot start the stand-in shell for " << program;
      close(reports[0]);
      pid_ = -1;
      return;
    }
    reports_ = reports[0];
  }

  /// How the program changed, without waiting: true with its status when it has ended,
  /// or stopped and `stopped` is asked for.
  bool Collect(bool stopped, int& status) {
    if (reports_ < 0) return waitpid(pid_, &status, WNOHANG | (stopped ? WUNTRACED : 0)) == pid_;
    for (;;) {
      pollfd entry{reports_, POLLIN, 0};
      if (poll(&entry, 1, 0) <= 0 || read(reports_, &status, sizeof status) != sizeof status) {
        return false;
      }
      if (!WIFSTOPPED(status) || stopped) return true;
    }
  }

  /// Reads what is there, waiting up to `milliseconds`. Returns whether anything came.
  bool Pump(int milliseconds) {
    pollfd entry{master_, POLLIN, 0};
    if (poll(&entry, 1, milliseconds) <= 0) return false;
    char chunk[1024];
    const ssize_t got = read(master_, chunk, sizeof chunk);
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) Take(chunk[i]);
    return true;
  }

  void Take(char c) {
    switch (state_) {
      case State::kText:
        if (c == '\x1b') {
          state_ = State::kEscape;
        } else if (c != '\r' && c != '\a') {
          text_ += c;
          colour_of_.push_back(current_);
        }
        return;
      case State::kEscape:
        sequence_.clear();
        state_ = c == '[' ? State::kCsi : c == ']' ? State::kOsc : State::kText;
        return;
      case State::kCsi:
        if (c >= 0x40 && c <= 0x7e) {
          Csi(sequence_, c);
          state_ = State::kText;
        } else {
          sequence_ += c;
        }
        return;
      case State::kOsc:
        if (c == '\a' || c == '\x1b') {  // BEL, or the ESC of ESC backslash
          Osc(sequence_);
          state_ = c == '\a' ? State::kText : State::kOscEnd;
        } else {
          sequence_ += c;
        }
        return;
      case State::kOscEnd:
        state_ = State::kText;
        return;
    }
  }

  static std::vector<int> Numbers(const std::string& parameters) {
    std::vector<int> numbers;
    std::size_t from = 0;
    for (;;) {
      const std::size_t end = parameters.find(';', from);
      numbers.push_back(std::atoi(parameters.substr(from, end - from).c_str()));
      if (end == std::string::npos) return numbers;
      from = end + 1;
    }
  }

  void Csi(const std::string& parameters, char final) {
    sequences_.push_back("CSI " + parameters + final);
    if (!parameters.empty() && (parameters[0] == '?' || parameters[0] == '>')) {
      // Private modes are not followed here; a shell's line editor sends some.
      unknown_.push_back("CSI " + parameters + final);
      return;
    }
    const std::vector<int> numbers = Numbers(parameters);
    if (final == 'm') {
      ApplySgr(numbers, current_, unknown_);
    } else if (final == 't' && numbers.size() == 3 && numbers[0] == 8) {
      // Granted at once, as a terminal that allows window operations does.
      winsize size{static_cast<unsigned short>(numbers[1]),
                   static_cast<unsigned short>(numbers[2]), 0, 0};
      ioctl(master_, TIOCSWINSZ, &size);
    } else if (final == 't' && numbers[0] == 22) {
      title_stack_.push_back(title_);
    } else if (final == 't' && numbers[0] == 23) {
      if (!title_stack_.empty()) {
        title_ = title_stack_.back();
        title_stack_.pop_back();
      }
    } else {
      unknown_.push_back("CSI " + parameters + final);
    }
  }

  void Osc(const std::string& body) {
    sequences_.push_back("OSC " + body);
    if (body.starts_with("2;") || body.starts_with("0;")) {
      title_ = body.substr(2);
    } else {
      unknown_.push_back("OSC " + body);
    }
  }

  enum class State { kText, kEscape, kCsi, kOsc, kOscEnd };

  int master_ = -1;
  int slave_ = -1;
  termios modes_at_start_{};
  pid_t pid_ = -1;
  bool ended_ = false;
  /// The stand-in shell whose job the program is, and the pipe it reports through.
  pid_t shell_ = -1;
  int reports_ = -1;

  State state_ = State::kText;
  std::string sequence_;
  std::string text_;
  std::vector<Colours> colour_of_;
  Colours current_;
  std::string title_ = kStartTitle;
  std::vector<std::string> title_stack_;
  std::vector<std::string> unknown_;
  std::vector<std::string> sequences_;
};

}  // namespace omenix::testing_terminal
