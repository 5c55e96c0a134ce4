// The console window on a terminal.
//
// A terminal has no window handle and no screen buffer of its own, but it understands
// control sequences for its size, title and colours. They go only to a real terminal, so
// files and pipes receive exactly the program's text.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "terminal/terminal_control.h"

namespace omenix::os {

namespace {

using terminal::kTitlePushSequence;
using terminal::SgrSequence;
using terminal::TerminalControl;
using terminal::TerminalControlFor;
using terminal::TitleSequence;
using terminal::WindowSizeSequence;

TerminalControl ControlOf(HANDLE output) {
  return TerminalControlFor(isatty(posix::FileDescriptorOf(output)) == 1,
                            std::getenv("TERM"), std::getenv("NO_COLOR"));
}

/// Runs `send`, which builds a sequence and sends it; running out of memory on the way
/// is a failure like any other, stored for GetLastError.
template <typename Send>
BOOL Sending(Send send) {
  try {
    return send();
  } catch (const std::bad_alloc&) {
    return posix::Fail(ENOMEM);
  }
}

}  // namespace

// No window to find: the window-style calls below receive this and do nothing.
HWND GetConsoleWindow() { return nullptr; }

LONG GetWindowLongW(HWND, int) {
  posix::Fail(ERROR_NOT_SUPPORTED);
  return 0;
}

LONG SetWindowLongW(HWND, int, LONG) {
  posix::Fail(ERROR_NOT_SUPPORTED);
  return 0;
}

BOOL SetWindowPos(HWND, HWND, int, int, int, int, UINT) {
  return posix::Fail(ERROR_NOT_SUPPORTED);
}

BOOL SetConsoleWindowInfo(HANDLE console_output, BOOL, const SMALL_RECT* window) {
  if (ControlOf(console_output) == TerminalControl::kNone) {
    return posix::Fail(ERROR_INVALID_HANDLE);
  }
  const int rows = window->Bottom - window->Top + 1;
  const int columns = window->Right - window->Left + 1;
  return Sending([&] {
    // The size at start is asked for again at the end whenever it differs, without first
    // looking whether the terminal changed: a terminal may grant the request later than
    // the program could see it. Without a size at start (a terminal that says 0 by 0)
    // nothing could be asked back, and nothing is asked for.
    int rows_at_start = 0;
    int columns_at_start = 0;
    if (!posix::SizeAtStart(rows_at_start, columns_at_start)) {
      return posix::Fail(ERROR_NOT_SUPPORTED);
    }
    const bool differs = rows_at_start != rows || columns_at_start != columns;
    const std::string back =
        differs ? WindowSizeSequence(rows_at_start, columns_at_start) : std::string();
    const std::string request = WindowSizeSequence(rows, columns);
    return posix::NoteWindowSize(console_output, request, back);
  });
}

// A terminal's scroll-back is not the program's to set.
BOOL SetConsoleScreenBufferSize(HANDLE, COORD) { return posix::Fail(ERROR_NOT_SUPPORTED); }

BOOL SetConsoleTitleW(const char16_t* title) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (ControlOf(output) == TerminalControl::kNone) return posix::Fail(ERROR_INVALID_HANDLE);
  int length = 0;
  while (title[length] != u'\0') ++length;
  return Sending([&] {
    // A title that cannot be converted is not sent at all, rather than sent empty.
    const int size = WideCharToMultiByte(CP_ACP, 0, title, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0 && length > 0) return FALSE;
    std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0 &&
        WideCharToMultiByte(CP_ACP, 0, title, length, bytes.data(), size, nullptr, nullptr) != size) {
      return FALSE;
    }
    // The terminal keeps the title it had on its title stack, for the end of the run.
    const std::string sequence = std::string(kTitlePushSequence) + TitleSequence(bytes);
    return posix::NoteTitle(output, sequence);
  });
}

BOOL SetConsoleTextAttribute(HANDLE console_output, WORD attributes) {
  const TerminalControl control = ControlOf(console_output);
  if (control == TerminalControl::kNone) return posix::Fail(ERROR_INVALID_HANDLE);
  if (control == TerminalControl::kNoColour) return TRUE;
  return Sending([&] {
    const std::string sequence = SgrSequence(attributes, posix::TerminalColours(),
                                             terminal::IsLinuxConsole(std::getenv("TERM")));
    return posix::NoteColour(console_output, sequence);
  });
}

}  // namespace omenix::os
