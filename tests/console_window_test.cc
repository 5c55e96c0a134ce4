#include "console/console_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_oracle.h"
#include "console/console_stream.h"
#include "fake_platform.h"

namespace omenix {
namespace {

using fake::Fake;
using Strings = std::vector<std::string>;

class ConsoleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }

  static Strings WindowCalls() {
    return Fake().CallsNamed({"GetConsoleWindow", "GetWindowLongW", "SetWindowLongW",
                              "GetStdHandle", "SetConsoleWindowInfo",
                              "SetConsoleScreenBufferSize", "SetConsoleTitleW"});
  }
};

TEST_F(ConsoleWindowTest, ShapesTheWindowInOrderWithFreshHandles) {
  PrepareConsoleWindow();
  EXPECT_EQ(WindowCalls(),
            (Strings{"GetConsoleWindow()", "GetWindowLongW(window,-16)", "GetConsoleWindow()",
                     "SetWindowLongW(window,-16,0x14CC0000)", "GetStdHandle(out)",
                     "SetConsoleWindowInfo(out,-1,0,0,49,7)", "GetStdHandle(out)",
                     "SetConsoleScreenBufferSize(out,50,8)", "SetConsoleTitleW(Omenix)"}));
}

TEST_F(ConsoleWindowTest, ClearsOnlyTheMinimiseAndMaximiseBoxes) {
  const struct {
    os::LONG before, after;
  } cases[] = {
      {0x14CF0000, 0x14CC0000},  // both boxes set
      {0x14CC0000, 0x14CC0000},  // neither: written back unchanged
      {static_cast<os::LONG>(0xFFFFFFFF), static_cast<os::LONG>(0xFFFCFFFF)},
      {0x00020000, 0},
  };
  for (const auto& c : cases) {
    fake::Reset();
    Fake().window_style = c.before;
    PrepareConsoleWindow();
    EXPECT_EQ(Fake().window_style, c.after);
  }
}

TEST_F(ConsoleWindowTest, SetTextAttributePassesTheAttributeThrough) {
  for (const std::uint16_t attribute : {kQuestionColour, kExitPromptColour, std::uint16_t{0x4E}}) {
    fake::Reset();
    SetTextAttribute(attribute);
    EXPECT_EQ(Fake().CallsNamed({"GetStdHandle", "SetConsoleTextAttribute"}),
              (Strings{"GetStdHandle(out)",
                       "SetConsoleTextAttribute(out," + std::to_string(attribute) + ")"}));
  }
}

TEST_F(ConsoleWindowTest, ARunColoursItsRowsAndIgnoresConsoleFailures) {
  // The same run twice: once on a console that accepts everything, once on one that
  // refuses every window and colour call. The text written must not differ.
  std::string outputs[2];
  for (const bool refuse : {false, true}) {
    fake::Reset();
    Fake().console_calls_fail = refuse;
    Fake().stdout_type = os::FILE_TYPE_CHAR;
    StartConsoleStreams();
    Fake().calls.clear();
    Fake().reads = {{"q\r\n"}, {"\r\n"}};
    try {
      RunOracle();
    } catch (const fake::ProcessExit& exit) {
      EXPECT_EQ(exit.status, 0u);
    }
    outputs[refuse] = Fake().output;
    // The colour changes sit between the right writes: before the question is read, and
    // after the answer's empty line, before the exit prompt.
    const Strings steps = Fake().CallsNamed({"SetConsoleTextAttribute", "ReadFile", "WriteFile"});
    EXPECT_EQ(steps[0], "WriteFile(out,Welcome,\r\n)");
    EXPECT_EQ(steps[2], "SetConsoleTextAttribute(out,15)");
    EXPECT_EQ(steps[3], "ReadFile(in,128)");
    EXPECT_EQ(steps[steps.size() - 4], "WriteFile(out,\r\n)");
    EXPECT_EQ(steps[steps.size() - 3], "SetConsoleTextAttribute(out,8)");
    EXPECT_EQ(steps[steps.size() - 2], "WriteFile(out,Enter to exit.\r\n)");
    EXPECT_EQ(Fake().calls.front(), "GetConsoleWindow()");  // shaped before anything else
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace omenix
