#include "app/run_oracle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/console_stream.h"
#include "fake_platform.h"
#include "oracle/answers.h"
#include "out_of_memory.h"
#include "program_texts.h"

namespace omenix {
namespace {

using fake::Fake;
using Strings = std::vector<std::string>;
using texts::kClosing;
using texts::kGreeting;

/// How the fake records a write of `bytes` to standard output.
std::string Written(const std::string& bytes) { return "WriteFile(out," + bytes + ")"; }

class RunOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    StartConsoleStreams();
  }

  /// Runs the oracle to its end and returns the exit status.
  static std::optional<unsigned> Run() { return fake::ExitStatusOf(RunOracle); }

  /// What the draw gives when the clock reads `microseconds`; the fake's counter counts
  /// microseconds.
  static std::string AnswerAt(std::int64_t microseconds) {
    const auto t = static_cast<std::uint32_t>(microseconds);
    const std::uint32_t seed = t * 134775813u + 1;
    const auto index = static_cast<std::size_t>((std::uint64_t{seed} * 29) >> 32);
    return {AnswerTable[index].begin(), AnswerTable[index].end()};
  }

  static Strings ConsoleSteps() {
    return Fake().CallsNamed(
        {"WriteFile", "ReadFile", "Sleep", "SleepUntilCounter", "ExitProcess"});
  }
};

TEST_F(RunOracleTest, ARedirectedRunWritesItsWholeOutputOnceAtTheEnd) {
  Fake().reads = {{"Will it rain?\r\n"}, {"\r\n"}};
  EXPECT_EQ(Run(), 0u);
  // The answer is drawn after the last pause, 1300 ms after the question was read.
  const std::string expected = kGreeting + ".... " + AnswerAt(1'300'000) + kClosing;
  EXPECT_EQ(Fake().writes, Strings{expected});
}

TEST_F(RunOracleTest, OnAConsoleEveryStepShowsAtItsMoment) {
  Fake().stdout_type = Fake().stdin_type = os::FILE_TYPE_CHAR;
  Fake().reads = {{"Will it rain?\r\n"}, {"\r\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(ConsoleSteps(),
            (Strings{Written(texts::kWelcome + "\r\n"), Written(texts::kAsk + "\r\n"),
                     "ReadFile(in,128)", "WriteFile(out,.)", "SleepUntilCounter(100000)",
                     "WriteFile(out,.)", "SleepUntilCounter(400000)", "WriteFile(out,.)",
                     "SleepUntilCounter(800000)", "WriteFile(out,. )",
                     "SleepUntilCounter(1300000)", Written(AnswerAt(1'300'000)),
                     "WriteFile(out,\r\n)", "WriteFile(out,\r\n)",
                     Written(texts::kExitPrompt + "\r\n"), "ReadFile(in,128)",
                     "ExitProcess(0)"}));
}

TEST_F(RunOracleTest, OnATerminalsPipeEveryStepShowsAtItsMomentInTheTerminalsColours) {
  Fake().stdout_name = fake::kTerminalPipeName;
  Fake().reads = {{"Will it rain?\n"}, {"\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(ConsoleSteps(),
            (Strings{Written(texts::kWelcome + "\r\n"), Written(texts::kAsk + "\r\n"),
                     "WriteFile(out,\x1b[1;39;49m)", "ReadFile(in,128)", "WriteFile(out,.)",
                     "SleepUntilCounter(100000)", "WriteFile(out,.)", "SleepUntilCounter(400000)",
                     "WriteFile(out,.)", "SleepUntilCounter(800000)", "WriteFile(out,. )",
                     "SleepUntilCounter(1300000)", Written(AnswerAt(1'300'000)),
                     "WriteFile(out,\r\n)", "WriteFile(out,\r\n)",
                     "WriteFile(out,\x1b[22;38;5;244;49m)", Written(texts::kExitPrompt + "\r\n"),
                     "ReadFile(in,128)", "WriteFile(out,\x1b[0m)", "ExitProcess(0)"}));
}

TEST_F(RunOracleTest, AnEmptyQuestionLeavesOutTheFirstDotAndItsMoment) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  for (const char* empty_line : {"\r\n", "\n"}) {
    SCOPED_TRACE(empty_line);
    fake::Reset();
    Fake().stdout_type = os::FILE_TYPE_CHAR;
    StartConsoleStreams();
    Fake().reads = {{empty_line}, {"\r\n"}};
    EXPECT_EQ(Run(), 0u);
    const Strings steps = ConsoleSteps();
    EXPECT_EQ(Strings(steps.begin() + 2, steps.begin() + 10),
              (Strings{"ReadFile(in,128)", "SleepUntilCounter(100000)", "WriteFile(out,.)",
                       "SleepUntilCounter(400000)", "WriteFile(out,.)",
                       "SleepUntilCounter(800000)", "WriteFile(out,. )",
                       "SleepUntilCounter(1300000)"}));
  }
}

TEST_F(RunOracleTest, ASingleSpaceIsAQuestion) {
  Fake().reads = {{" \r\n\r\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_NE(Fake().output.find("\r\n.... "), std::string::npos);
}

TEST_F(RunOracleTest, PausesRunToDeadlinesSoSlowWritesDoNotAddUp) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().write_cost_us = 7'000;
  Fake().reads = {{"q\r\n"}, {"\r\n"}};
  EXPECT_EQ(Run(), 0u);
  // The question is read after the two greeting lines, 14 ms in; every deadline counts
  // from there, however long the dots took to write.
  EXPECT_EQ(Fake().CallsNamed({"SleepUntilCounter"}),
            (Strings{"SleepUntilCounter(114000)", "SleepUntilCounter(414000)",
                     "SleepUntilCounter(814000)", "SleepUntilCounter(1314000)"}));
}

TEST_F(RunOracleTest, APauseWhoseMomentHasLongPassedDoesNotWait) {
  // Each write takes 200 days, as when the program is stopped (Ctrl+Z) during the dots
  // and resumed much later: every deadline has passed when its pause begins, so no pause
  // adds a moment of its own, and the draw reads the clock as the last write left it.
  constexpr std::int64_t kTwoHundredDaysUs = std::int64_t{200} * 24 * 3600 * 1'000'000;
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().write_cost_us = kTwoHundredDaysUs;
  Fake().reads = {{"q\r\n"}, {"\r\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().writes.size(), 10u);
  EXPECT_EQ(Fake().now_us, 10 * kTwoHundredDaysUs);
  EXPECT_NE(Fake().output.find(". " + AnswerAt(6 * kTwoHundredDaysUs) + "\r\n"),
            std::string::npos);
}

TEST_F(RunOracleTest, WithoutAClockEachPauseSleepsItsOwnLength) {
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().counter_fails = true;
  Fake().reads = {{"q\r\n"}, {"\r\n"}};
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().CallsNamed({"Sleep", "SleepUntilCounter"}),
            (Strings{"Sleep(100)", "Sleep(300)", "Sleep(400)", "Sleep(500)"}));
}

TEST_F(RunOracleTest, RunningOutOfMemoryForTheQuestionStopsWithTheGreetingAndTheReport) {
  // A question of a megabyte where no block of 64 KiB can be had.
  Fake().reads = {{std::string(1 << 20, 'q') + "\r\n"}, {"\r\n"}};
  std::optional<unsigned> status;
  {
    const FailingAllocations failing(64 << 10);
    status = Run();
  }
  EXPECT_EQ(status, 8u);  // ERROR_NOT_ENOUGH_MEMORY
  ASSERT_EQ(Fake().writes.size(), 3u);
  EXPECT_EQ(Fake().writes[0], kGreeting);
  EXPECT_EQ(Fake().writes[1].substr(0, 21), "Runtime error   8 at ");
  EXPECT_TRUE(Fake().CallsNamed({"Sleep", "SleepUntilCounter"}).empty());
}

TEST_F(RunOracleTest, AFailedConversionStopsTheRunInsteadOfDroppingText) {
  Fake().reads = {{"q\r\n"}, {"\r\n"}};
  Fake().conversion_error = 1113;  // ERROR_NO_UNICODE_TRANSLATION
  EXPECT_EQ(Run(), 1113u & 0xFF);
  EXPECT_EQ(Fake().writes.size(), 3u);  // the greeting's line break, the report, its break
  EXPECT_EQ(Fake().writes[1].substr(0, 21), "Runtime error  89 at ");
}

TEST_F(RunOracleTest, InputTypedAheadOrCutByEndOfInputNeedsNoFurtherRead) {
  struct {
    const char* input;
    const char* dots;
  } const cases[] = {
      {"q\r\nexit line typed during the dots\r\n", ".... "},
      {"ab\x1A" "cd\r\n", ".... "},  // the rest of the line is taken as the exit line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    fake::Reset();
    StartConsoleStreams();
    Fake().reads = {{c.input}, {"never read\n"}};
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Fake().CallsNamed({"ReadFile"}).size(), 1u);
    EXPECT_EQ(Fake().output.substr(kGreeting.size(), 5), c.dots);
  }
}

TEST_F(RunOracleTest, InputAlreadyAtItsEndGivesThreeDotsAndAnOrdinaryEnd) {
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(Fake().output.substr(kGreeting.size(), 4), "... ");
}

}  // namespace
}  // namespace omenix
