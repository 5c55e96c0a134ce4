// The pauses and the clock on POSIX: CLOCK_MONOTONIC, counted in nanoseconds.
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace omenix::os {

namespace {

std::int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void Sleep(DWORD milliseconds) {
  // As on Windows, a zero sleep only gives the rest of the time slice away.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // Against an absolute deadline, so a signal that interrupts the sleep cannot shorten it.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  // clock_nanosleep reports its failure as its result, not in errno.
  posix::RetryOnEintr([&] {
    const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (result == 0) return 0;
    errno = result;
    return -1;
  });
}

BOOL QueryPerformanceCounter(std::int64_t* count) {
  *count = MonotonicNanoseconds();
  return TRUE;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  *frequency = 1'000'000'000;
  return TRUE;
}

DWORD GetTickCount() { return static_cast<DWORD>(MonotonicNanoseconds() / 1'000'000); }

}  // namespace omenix::os
