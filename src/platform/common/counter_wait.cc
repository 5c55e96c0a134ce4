#include "platform/common/counter_wait.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

namespace omenix::os {

std::int64_t WholeMillisecondsIn(std::int64_t counts, std::int64_t frequency) {
  // Split so that no product can exceed the range, however long the wait or fast the
  // counter.
  const std::int64_t seconds = counts / frequency;
  const std::int64_t rest = counts % frequency;
  const std::int64_t rest_ms = rest < INT64_MAX / 1000 ? rest * 1000 / frequency
                                                       : rest / (frequency / 1000);
  return seconds * 1000 + rest_ms;
}

void SleepUntilCounterBySleep(std::int64_t deadline) {
  std::int64_t frequency = 0;
  if (!QueryPerformanceFrequency(&frequency) || frequency <= 0) return;
  for (;;) {
    std::int64_t now = 0;
    if (!QueryPerformanceCounter(&now) || now >= deadline) return;
    // Sleep may wake up to one timer tick late, but never early: the whole milliseconds
    // go to it, and the fraction left is waited out against the counter, giving the
    // processor away meanwhile, so the wait never ends short of the deadline.
    const std::int64_t whole_ms = WholeMillisecondsIn(deadline - now, frequency);
    Sleep(static_cast<DWORD>(std::min<std::int64_t>(whole_ms, 0xFFFFFFFE)));
  }
}

}  // namespace omenix::os
