#include "console/console_window.h"

#include <array>
#include <mutex>

#include "platform/platform.h"

namespace omenix {

namespace {
/// The window rectangle is in absolute buffer coordinates. Any non-zero BOOL is true; this
/// one has all bits set.
constexpr os::BOOL kAbsoluteCoordinates = -1;

/// A console title is shorter than 64 KB, its ending zero included.
constexpr os::DWORD kTitleCapacity = 32768;

/// What the program took over in a console shared with a shell, to give back at the end.
struct SharedConsole {
  /// Something is to be given back.
  bool taken = false;
  /// The shell's screen buffer, standard output when the program started.
  os::HANDLE shell_output = nullptr;
  /// The shell's colour, for the case where the run has no screen buffer of its own.
  os::WORD shell_attribute = 0;
  /// The run's own screen buffer; null where the console gave none.
  os::HANDLE run_output = nullptr;
  os::LONG shell_style = 0;
  /// Static, so that saving the title costs no allocation that could fail.
  std::array<char16_t, kTitleCapacity> shell_title{};
};

SharedConsole shared;

/// Held by whoever changes the console or gives it back. A control handler runs on a
/// thread of its own: once it has given the console back, it keeps holding this until
/// the process has ended, so the main thread cannot change the shell's console after it.
std::mutex console_lock;

/// The console is the program's own when no other process, such as the shell that
/// started it, is attached to it. Without a console at all (0) nothing here acts, and the
/// program goes on as in a console of its own.
bool ConsoleIsShared() {
  std::array<os::DWORD, 2> processes{};
  return os::GetConsoleProcessList(processes.data(), static_cast<os::DWORD>(processes.size())) >
         1;
}

// The handles are fetched anew for every call, and no result is looked at: a console that
// refuses a size, or output that is no console at all, simply keeps what it had.
void ShapeWindow() {
  // A fixed small window: it cannot be minimised or maximised, only closed.
  os::LONG style = os::GetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE);
  style &= ~os::WS_MINIMIZEBOX;
  style &= ~os::WS_MAXIMIZEBOX;
  os::SetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE, style);

  // The window first: a buffer may not shrink below the window that shows it.
  const os::SMALL_RECT window{0, 0, kWindowColumns - 1, kWindowRows - 1};
  os::SetConsoleWindowInfo(os::GetStdHandle(os::STD_OUTPUT_HANDLE), kAbsoluteCoordinates,
                           &window);
  os::SetConsoleScreenBufferSize(os::GetStdHandle(os::STD_OUTPUT_HANDLE),
                                 os::COORD{kWindowColumns, kWindowRows});
  os::SetConsoleTitleW(u"Omenix");
}

/// Gives back whatever `shared` holds, once. The caller holds console_lock.
void GiveBackHeld() {
  if (!shared.taken) return;
  shared.taken = false;
  if (shared.run_output != nullptr) {
    // The shell's buffer was never touched: showing it again brings back its text, its
    // size, its window and its colour as they were.
    os::SetConsoleActiveScreenBuffer(shared.shell_output);
    os::SetStdHandle(os::STD_OUTPUT_HANDLE, shared.shell_output);
    os::SetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE, shared.shell_style);
    os::SetConsoleTitleW(shared.shell_title.data());
  } else {
    os::SetConsoleTextAttribute(shared.shell_output, shared.shell_attribute);
  }
}

/// Ctrl+C, Ctrl+Break, the window closing, logoff or shutdown: the console goes back to
/// the shell first, then the process ends as the system's own handler would end it.
os::BOOL OnConsoleControl(os::DWORD) {
  const std::lock_guard lock(console_lock);
  GiveBackHeld();
  os::ExitProcess(os::STATUS_CONTROL_C_EXIT);
}

/// In a console shared with a shell, with standard output on that console: takes a
/// screen buffer of the program's own for the run. Returns whether the run may shape its
/// window; without a buffer of its own the window stays the shell's.
bool TakeOwnScreenBuffer() {
  const os::HANDLE shell_output = os::GetStdHandle(os::STD_OUTPUT_HANDLE);
  os::CONSOLE_SCREEN_BUFFER_INFO info{};
  // Output into a file or a pipe: no buffer is made and nothing is switched. The colour
  // calls go to the file and fail, as they always have.
  if (!os::GetConsoleScreenBufferInfo(shell_output, &info)) return false;
  shared.taken = true;
  shared.shell_output = shell_output;
  shared.shell_attribute = info.wAttributes;
  shared.run_output = nullptr;
  os::SetConsoleCtrlHandler(OnConsoleControl, os::TRUE);

  const os::HANDLE run_output =
      os::CreateConsoleScreenBuffer(os::GENERIC_READ | os::GENERIC_WRITE,
                                    os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                    os::CONSOLE_TEXTMODE_BUFFER);
  if (run_output == os::INVALID_HANDLE_VALUE) return false;
  // The greeting comes in the shell's colour, as it would in the shell's own buffer.
  os::SetConsoleTextAttribute(run_output, info.wAttributes);
  shared.shell_style = os::GetWindowLongW(os::GetConsoleWindow(), os::GWL_STYLE);
  if (os::GetConsoleTitleW(shared.shell_title.data(), kTitleCapacity) == 0) {
    shared.shell_title[0] = u'\0';  // no title, or none to be had: an empty one
  }
  // A buffer that cannot be shown would hide the whole run: then the run goes on in the
  // shell's buffer, with its window left alone.
  if (!os::SetConsoleActiveScreenBuffer(run_output)) {
    os::CloseHandle(run_output);
    return false;
  }
  shared.run_output = run_output;
  os::SetStdHandle(os::STD_OUTPUT_HANDLE, run_output);
  return true;
}

}  // namespace

void PrepareConsoleWindow() {
  if (!ConsoleIsShared()) {
    ShapeWindow();
    return;
  }
  const std::lock_guard lock(console_lock);
  if (TakeOwnScreenBuffer()) ShapeWindow();
}

void SetTextAttribute(std::uint16_t attribute) {
  const std::lock_guard lock(console_lock);
  os::SetConsoleTextAttribute(os::GetStdHandle(os::STD_OUTPUT_HANDLE), attribute);
}

void GiveConsoleBack() {
  const std::lock_guard lock(console_lock);
  GiveBackHeld();
}

}  // namespace omenix
