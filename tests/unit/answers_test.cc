/*
 * Checks how an answer is drawn: a clock reading becomes the seed, one step of multiplying by
 * 134775813 and adding 1 advances it, and the stepped seed, scaled by 29 / 2^32, picks the table
 * entry. The fake platform supplies the reading, so it must be set before DrawAnswer is called.
 * RandomSeed is shared state that the tests read back or, to reach chosen seeds, write directly.
 */
#include "oracle/answers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "fake_platform.h"

namespace omenix {
namespace {

class DrawTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

struct CounterCase {
  std::int64_t counter;
  std::uint32_t seed_after_step;
  std::uint32_t index;
};

TEST_F(DrawTest, EachCounterReadingGivesItsSeedAndAnswer) {
  const CounterCase cases[] = {
      {0, 1, 0},
      {1, 134775814, 0},
      {2, 269551627, 1},
      {0xFFFFFFFF, 4160191484u, 28},
      {0x12345678, 3411775577u, 23},
      // Only the low 32 bits of the counter count.
      {(std::int64_t{0x7ABC} << 32) | 2, 269551627, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    fake::Fake().now_us = c.counter;
    const std::u16string answer = DrawAnswer();
    // Counters 0 and 1 both give entry 0, so only the seed tells them apart.
    EXPECT_EQ(RandomSeed, c.seed_after_step);
    EXPECT_EQ(answer, AnswerTable[c.index]);
  }
}

TEST_F(DrawTest, TickCountSeedsTheDrawWhenTheCounterFails) {
  fake::Fake().counter_fails = true;
  fake::Fake().now_us = 2'000;  // the tick count reads 2 ms
  EXPECT_EQ(DrawAnswer(), u"It is decidedly so");
  EXPECT_EQ(RandomSeed, 269551627u);
}

TEST_F(DrawTest, IndexStaysBelowTheRangeAtTheSeedBoundaries) {
  // The seeds that step to the largest values scale to the top of the range, never past it.
  for (const std::uint32_t seed_after_step : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xF7000000u, 0u}) {
    // Solve back for the seed that steps to it: the multiplier is odd, so it is invertible.
    std::uint32_t inverse = 1;
    // Newton's iteration modulo 2^32: each pass doubles the correct low bits, and five passes from
    // one correct bit reach 32.
    for (int i = 0; i < 5; ++i) inverse *= 2 - 134775813u * inverse;
    // Undoes the step in reverse order; for 0 the subtraction wraps to 0xFFFFFFFF.
    RandomSeed = (seed_after_step - 1) * inverse;
    const std::uint32_t index = NextIndex(kAnswerCount);
    EXPECT_EQ(RandomSeed, seed_after_step);
    // The product needs 64 bits: 0xF7000000 gives 27, 0xFFFFFFFF gives 28.
    EXPECT_EQ(index, static_cast<std::uint32_t>((std::uint64_t{seed_after_step} * 29) >> 32));
    EXPECT_LT(index, kAnswerCount);
  }
}

TEST_F(DrawTest, ADrawDependsOnlyOnTheClockAtThatMoment) {
  fake::Fake().now_us = 12345;
  const std::u16string first = DrawAnswer();
  EXPECT_EQ(DrawAnswer(), first) << "same reading, same answer";

  std::set<std::u16string> seen;
  // Consecutive readings move the scaled seed by about 0.91 of an entry, so no entry is skipped.
  for (std::int64_t t = 0; t < 2000; ++t) {
    fake::Fake().now_us = t;
    seen.insert(DrawAnswer());
  }
  // Holds only while all texts differ, even if just by a full stop.
  EXPECT_EQ(seen.size(), kAnswerCount) << "every answer can come up";
}

TEST(AnswerTableTest, HoldsTheTwentyNineTextsInOrder) {
  const char16_t* const expected[kAnswerCount] = {
      u"It is certain", u"It is decidedly so", u"Without a doubt", u"Yes, definitely",
      u"You may rely on it", u"As I see it, Yes", u"Are you kidding me?",
      u"Absolutely NO WAY", u"Yes in due time", u"Outlook good", u"Ask again later.",
      u"Signs point to yes", u"Yes", u"My sources say no", u"Definitely Not",
      u"Signs points to yes", u"Very doubtful", u"Concentrate and ask again", u"Most likely",
      u"Reply hazy, try again", u"Id rather not say", u"You can count on it",
      u"You wanna bet?", u"Well I would say No", u"The answer is unclear",
      u"Ask again later", u"Better not tell you now", u"Cannot predict now",
      u"Outlook not so good"};
  for (std::uint32_t i = 0; i < kAnswerCount; ++i) {
    EXPECT_EQ(AnswerTable[i], expected[i]) << "entry " << i;
  }
}

}  // namespace
}  // namespace omenix
