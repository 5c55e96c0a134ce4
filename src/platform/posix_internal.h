// What the POSIX stand-ins share among themselves; only they and their tests include it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace omenix::os::posix {

/// Stores `code` for GetLastError and returns FALSE, as a failing Windows call does.
BOOL Fail(DWORD code);

/// At start, when standard output is a terminal: notes its line settings and size, and
/// has the terminating and stopping signals put the terminal back before they act.
void GuardTerminal();

/// Sleeps until CLOCK_MONOTONIC reads `deadline` nanoseconds, with nanosleep alone: for
/// systems without clock_nanosleep.
void SleepUntilByNanosleep(std::int64_t deadline);

/// Puts back what the program changed on a terminal; run on the way out.
void RestoreTerminal();

/// Notes the colour sequence about to be sent, to reset at the end and send after a stop.
void NoteColour(std::string_view sequence);

/// Notes the title sequence about to be sent, which pushes the old title first.
void NoteTitle(std::string_view sequence);

/// Notes the window size about to be asked for; the size at start is asked for at the end.
void NoteWindowSize(int rows, int columns);

/// Before a read of `fd`: once the echo has been held back, turns it on again and shows
/// what was typed meanwhile. Returns the number of bytes it took into `buffer` (part of a
/// line the terminal's line editor was holding), or 0 when the read should go on as usual.
std::size_t TakeTypedAhead(int fd, void* buffer, std::size_t size);

/// After a read of `fd` delivered `size` bytes: holds the echo back once the first line
/// has been read, and shows typed-ahead input as it is read.
void NoteInputRead(int fd, const void* buffer, std::size_t size);

/// Handles are file descriptors.
inline int FileDescriptorOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

/// Calls `call` again for as long as it fails with EINTR: a signal that arrives meanwhile
/// is no failure of ours. `call` reports failure as -1 with errno set.
template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace omenix::os::posix
