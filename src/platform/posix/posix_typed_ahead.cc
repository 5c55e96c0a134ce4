// The echo of what is typed while the program thinks: held back during the dots, so the
// dots row shows nothing typed meanwhile, and shown after the exit prompt, where the line
// can be finished.
//
// The echo is held back from the moment the question line has been read until the next
// read, which comes after the exit prompt. The line editing stays on, so a line typed
// during the dots waits in the input and is still taken as the exit line. The line
// settings go through the terminal layer (posix_terminal_state.cc), which puts them back
// on every way out and applies them again after a stop.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/posix/posix_internal.h"
#include "terminal/terminal_control.h"

namespace omenix::os::posix {

namespace {

using terminal::EchoOf;
using terminal::kMaxEchoBytes;

/// Where the echo of the program's terminal stands in the run.
enum class EchoPhase {
  kQuestion,  ///< on, as found, until the question line has been read
  kHeld,      ///< off while the dots and the answer are written
  kShowing,   ///< on again; what was typed meanwhile is shown as it is read
  kDone,      ///< on, as found, for the rest of the run
};

struct EchoState {
  EchoPhase phase = EchoPhase::kQuestion;
  /// Bytes that were typed, and so echoed by the terminal, before the echo was held
  /// back: they are not shown a second time.
  std::size_t echoed_ahead = 0;
};

EchoState echo;

/// The line settings the terminal had at start.
termios ModesAtStart() {
  termios modes{};
  LineSettingsAtStart(modes);
  return modes;
}

/// Whether `fd` is the terminal whose echo the program holds back during the dots: one
/// that echoes and edits lines, as a terminal does unless someone has set it otherwise.
bool EchoManaged(int fd) {
  constexpr tcflag_t kNeeded = ECHO | ICANON;
  termios modes{};
  return fd == STDIN_FILENO && LineSettingsAtStart(modes) && (modes.c_lflag & kNeeded) == kNeeded;
}

/// Shows typed input the terminal did not echo when it was typed, leaving out what it
/// did echo. Needs no memory beyond a small fixed buffer.
void ShowTyped(const void* bytes, std::size_t size) {
  const char* typed = static_cast<const char*>(bytes);
  const std::size_t echoed = std::min(echo.echoed_ahead, size);
  echo.echoed_ahead -= echoed;
  std::array<char, 256> shown;
  std::size_t used = 0;
  for (std::size_t i = echoed; i < size; ++i) {
    if (used + kMaxEchoBytes > shown.size()) {
      SendToTerminal(shown.data(), used);
      used = 0;
    }
    used += EchoOf(typed[i], shown.data() + used);
  }
  SendToTerminal(shown.data(), used);
}

bool InputWaiting(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return RetryOnEintr([&] { return poll(&entry, 1, 0); }) > 0;
}

/// The bytes typed ahead and waiting at the terminal at `fd`, whose line settings are
/// `modes`: whole lines, or the part of a line the terminal's line editor holds.
///
/// While lines are edited, the terminal counts only whole lines. Where whole lines wait,
/// that is the count: the first of them is the exit line, and whatever follows it is for
/// whoever reads next, which the program never reads, so never shows. Line editing must
/// stay on then. Linux forgets where lines end when it goes off or on again, and makes
/// one line of all that waits: the exit line would be read together with the lines typed
/// for the shell.
///
/// Where no whole line waits, line editing goes off for a moment to count the part of a
/// line. Linux then hands it over as if Enter had ended it, so it can no longer be
/// edited; it is read as it stands, and the rest of the line after it.
std::size_t TypedAhead(int fd, const termios& modes) {
  int count = 0;
  if (InputWaiting(fd)) {
    return ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
  }
  termios counting = modes;
  counting.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  counting.c_cc[VMIN] = 0;
  counting.c_cc[VTIME] = 0;
  UseLineSettings(counting);
  const bool counted = ioctl(fd, FIONREAD, &count) == 0 && count > 0;
  UseLineSettings(modes);
  return counted ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

std::size_t TakeTypedAhead(int fd, void* buffer, std::size_t size) {
  if (!EchoManaged(fd)) return 0;
  if (echo.phase == EchoPhase::kShowing) {
    if (!InputWaiting(fd)) echo.phase = EchoPhase::kDone;
    return 0;
  }
  if (echo.phase != EchoPhase::kHeld) return 0;

  // A whole line typed ahead is ready to read: the read itself shows it.
  if (InputWaiting(fd)) {
    UseLineSettings(ModesAtStart());
    echo.phase = EchoPhase::kShowing;
    return 0;
  }
  // Part of a line, if anything, waits in the terminal's line editor until Enter. Line
  // editing off for a moment hands it over as it is, already edited; the rest of the line
  // is then typed, and echoed, as usual. The echo stays off until then, so nothing typed
  // in between is shown twice. Byte by byte, up to the end of a line: a line typed after
  // it stays in the terminal, for whoever reads next.
  termios taking = ModesAtStart();
  taking.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  taking.c_cc[VMIN] = 0;
  taking.c_cc[VTIME] = 0;
  UseLineSettings(taking);
  char* const bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size && (got == 0 || bytes[got - 1] != '\n') &&
         RetryOnEintr([&] { return read(fd, bytes + got, 1); }) == 1) {
    ++got;
  }
  UseLineSettings(ModesAtStart());
  if (got == 0) {
    echo.phase = EchoPhase::kDone;
    return 0;
  }
  ShowTyped(buffer, got);
  // A line that filled the buffer may have more typed behind it, to be shown as it is
  // read; what is typed from now on the terminal echoes itself.
  echo.phase = got == size && bytes[got - 1] != '\n' ? EchoPhase::kShowing : EchoPhase::kDone;
  return got;
}

void NoteInputRead(int fd, const void* buffer, std::size_t size) {
  if (!EchoManaged(fd)) return;
  const bool line_ended = size == 0 || static_cast<const char*>(buffer)[size - 1] == '\n';
  if (echo.phase == EchoPhase::kQuestion && line_ended) {
    termios quiet = ModesAtStart();
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    UseLineSettings(quiet);
    // Whatever waits now was typed with the echo on, and the terminal has shown it
    // already: whole lines, and part of one.
    echo.echoed_ahead = TypedAhead(fd, quiet);
    echo.phase = EchoPhase::kHeld;
  } else if (echo.phase == EchoPhase::kShowing) {
    ShowTyped(buffer, size);
    if (line_ended) echo.phase = EchoPhase::kDone;
  }
}

void ForgetTypedAhead() { echo = EchoState{}; }

}  // namespace omenix::os::posix
