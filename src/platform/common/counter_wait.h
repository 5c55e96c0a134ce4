// Waiting for a performance-counter deadline with nothing but Sleep and the counter: what
// Windows falls back on where it has no high-resolution timer. It is written against the
// seam's own functions, so the tests run it on the fake clock.
#pragma once

#include <cstdint>

namespace omenix::os {

/// Sleeps whole milliseconds while at least one is left before `deadline` (a reading of
/// QueryPerformanceCounter), then gives the processor away in Sleep(0) until the counter
/// gets there. Returns at once when the counter cannot be read.
void SleepUntilCounterBySleep(std::int64_t deadline);

/// Whole milliseconds in `counts` of a counter running at `frequency`, rounded down and
/// without overflow for any counts.
std::int64_t WholeMillisecondsIn(std::int64_t counts, std::int64_t frequency);

}  // namespace omenix::os
