// The Windows fallback for waiting to a counter deadline, on the fake clock: whole
// milliseconds to Sleep, the rest waited out, never early.
#include "platform/common/counter_wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace omenix::os {
namespace {

using fake::Fake;

TEST(CounterWaitTest, SleepsWholeMillisecondsThenWaitsOutTheRestNeverEarly) {
  struct {
    const char* name;
    std::int64_t sleep_late_us;  // how late the fake's Sleep wakes up
    std::int64_t wait_us;        // from now to the deadline
    std::int64_t most_late_us;   // how far past the deadline the wait may end
    const char* first_sleep;
  } const cases[] = {
      {"an exact timer", 0, 100'400, 1, "Sleep(100)"},
      {"a timer that wakes a 15.6 ms tick late", 15'600, 100'400, 15'600, "Sleep(100)"},
      {"less than a millisecond to go", 0, 700, 1, "Sleep(0)"},
      {"a deadline already passed", 0, -5'000, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Fake().now_us = 1'000'000;
    Fake().sleep_late_us = c.sleep_late_us;
    const std::int64_t deadline = Fake().now_us + c.wait_us;
    SleepUntilCounterBySleep(deadline);
    EXPECT_GE(Fake().now_us, deadline);
    EXPECT_LE(Fake().now_us, std::max(deadline, std::int64_t{1'000'000}) + c.most_late_us);
    const auto sleeps = Fake().CallsNamed({"Sleep"});
    if (c.first_sleep == nullptr) {
      EXPECT_TRUE(sleeps.empty());
      continue;
    }
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), c.first_sleep);
    // After the first, only the fraction of a millisecond is left: no whole one more.
    for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], "Sleep(0)");
  }
}

TEST(CounterWaitTest, ACounterThatCannotBeReadEndsTheWaitInsteadOfSpinning) {
  fake::Reset();
  Fake().counter_fails = true;
  SleepUntilCounterBySleep(500'000);
  EXPECT_TRUE(Fake().CallsNamed({"Sleep"}).empty());
}

TEST(CounterWaitTest, WholeMillisecondsNeverOverflow) {
  EXPECT_EQ(WholeMillisecondsIn(1'999'999, 1'000'000'000), 1);
  EXPECT_EQ(WholeMillisecondsIn(10'000'000, 10'000'000), 1000);
  // A day and a half of a 10 GHz counter, and the largest wait of all.
  EXPECT_EQ(WholeMillisecondsIn(std::int64_t{1'296'000'000'000'000}, 10'000'000'000), 129'600'000);
  EXPECT_EQ(WholeMillisecondsIn(INT64_MAX, 1'000'000'000), INT64_MAX / 1'000'000);
}

}  // namespace
}  // namespace omenix::os
