// Whose window a terminal is, and the console's screen buffers, on POSIX.
//
// A console window closes with its last process; a terminal window closes with the
// process that leads its session. A program that leads its terminal's session was started
// with the terminal (`xterm -e omenix`, a menu entry that opens a terminal): the window
// is its own. Started from a shell, it shares the terminal with that shell; so it does
// when it leads a session of its own that the terminal does not belong to (`setsid`). A terminal
// offers no second screen buffer that keeps the answer on screen after the run, so in a
// shared terminal the window stays the shell's, and only the colours change.
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace omenix::os {

// Two processes, the program and the leader of the terminal's session (the shell), when
// the terminal on standard output is shared; the program alone when it leads that session
// itself. A terminal that is not the program's controlling terminal has a session the
// program cannot see, and counts as shared. Output that is no terminal has no window to
// share: the program's own session decides, as it changes nothing there anyway.
DWORD GetConsoleProcessList(DWORD* process_list, DWORD process_count) {
  const pid_t self = getpid();
  const pid_t leader = isatty(STDOUT_FILENO) == 1 ? tcgetsid(STDOUT_FILENO) : getsid(0);
  const DWORD count = leader == self ? 1 : 2;
  if (count > process_count) return count;
  process_list[0] = static_cast<DWORD>(self);
  if (count == 2) process_list[1] = static_cast<DWORD>(leader < 0 ? 0 : leader);
  return count;
}

// A terminal cannot be asked for the colours in force, nor for its title. The colours are
// reset on the way out by the terminal layer itself (posix_terminal_state.cc), and the
// title goes back on its title stack.
BOOL GetConsoleScreenBufferInfo(HANDLE, CONSOLE_SCREEN_BUFFER_INFO*) {
  return posix::Fail(ERROR_NOT_SUPPORTED);
}

DWORD GetConsoleTitleW(char16_t* title, DWORD size) {
  if (size > 0) title[0] = u'\0';
  posix::Fail(ERROR_NOT_SUPPORTED);
  return 0;
}

HANDLE CreateConsoleScreenBuffer(DWORD, DWORD, DWORD) {
  posix::Fail(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

BOOL SetConsoleActiveScreenBuffer(HANDLE) { return posix::Fail(ERROR_NOT_SUPPORTED); }

BOOL SetStdHandle(DWORD, HANDLE) { return posix::Fail(ERROR_NOT_SUPPORTED); }

// The window calls find no window (GetConsoleWindow gives none on a terminal).
int GetClassNameW(HWND, char16_t* class_name, int size) {
  if (size > 0) class_name[0] = u'\0';
  posix::Fail(ERROR_INVALID_HANDLE);
  return 0;
}

BOOL IsWindowVisible(HWND) { return FALSE; }

// A terminal's modes are its line settings, which the terminal layer keeps itself
// (posix_terminal_state.cc); and the stand-ins of the colour, title and size calls already
// speak the terminal's control sequences, so there is no mode to turn them on.
BOOL GetConsoleMode(HANDLE, DWORD* mode) {
  *mode = 0;
  return posix::Fail(ERROR_NOT_SUPPORTED);
}

BOOL SetConsoleMode(HANDLE, DWORD) { return posix::Fail(ERROR_NOT_SUPPORTED); }

// Nothing to register: the terminal layer's own signal handlers put the terminal back on
// Ctrl+C, a closed terminal and the other terminating signals (posix_terminal_state.cc).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return TRUE; }

}  // namespace omenix::os
