// What the POSIX stand-ins share among themselves; only they and their tests include it.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace omenix::os::posix {

/// Stores `code` for GetLastError and returns FALSE, as a failing Windows call does.
BOOL Fail(DWORD code);

/// Sleeps until CLOCK_MONOTONIC reads `deadline` nanoseconds, with nanosleep alone: for
/// systems without clock_nanosleep.
void SleepUntilByNanosleep(std::int64_t deadline);

/// Puts back what the program changed on a terminal; run on the way out.
void RestoreTerminal();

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
