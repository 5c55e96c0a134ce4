// The real program as a guest on a terminal: however it ends, the terminal has its own
// colours, line settings, title and size back; what is typed during the dots stays out
// of the dots row; and every row it colours reads on a light and on a dark theme.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "oracle/answers.h"
#include "pty_terminal.h"

namespace omenix {
namespace {

using namespace testing_terminal;

constexpr const char* kProgram = OMENIX_EXECUTABLE;
constexpr std::string_view kAskedFor = "Press Enter for my answer\n";
constexpr std::string_view kPrompt = "Enter to exit.\n";
constexpr std::string_view kQuestionEcho = "Will it rain?\n";

bool EchoIsOn(const PtyTerminal& terminal) { return (terminal.Modes().c_lflag & ECHO) != 0; }

/// The program's own settings are in force: bold text in the terminal's own colour and,
/// in a window of its own, its title over the one it found and its size. A window shared
/// with the shell keeps its title and size: nothing asks for them.
void ExpectProgramsOwn(const PtyTerminal& terminal, StartedBy started_by) {
  EXPECT_EQ(terminal.Current(), (Colours{-1, -1, true})) << "bold text";
  if (started_by == StartedBy::kTerminal) {
    EXPECT_EQ(terminal.Title(), "Omenix");
    EXPECT_EQ(terminal.TitleStackDepth(), 1u);
    EXPECT_EQ(terminal.Size().ws_row, 8);
    EXPECT_EQ(terminal.Size().ws_col, 50);
  } else {
    EXPECT_EQ(terminal.Title(), PtyTerminal::kStartTitle);
    EXPECT_EQ(terminal.TitleStackDepth(), 0u);
    EXPECT_EQ(terminal.Size().ws_row, PtyTerminal::kStartSize.ws_row);
    EXPECT_EQ(terminal.Size().ws_col, PtyTerminal::kStartSize.ws_col);
  }
}

/// Everything is as before the program: the terminal's own colours, its line settings
/// (echo among them), its title with nothing left on the stack, and its size.
void ExpectAllBack(const PtyTerminal& terminal) {
  EXPECT_EQ(terminal.Current(), Colours{}) << "the terminal's own colours";
  EXPECT_EQ(terminal.Modes().c_lflag, terminal.ModesAtStart().c_lflag) << "line settings";
  EXPECT_TRUE(EchoIsOn(terminal));
  EXPECT_EQ(terminal.Title(), PtyTerminal::kStartTitle);
  EXPECT_EQ(terminal.TitleStackDepth(), 0u);
  EXPECT_EQ(terminal.Size().ws_row, PtyTerminal::kStartSize.ws_row);
  EXPECT_EQ(terminal.Size().ws_col, PtyTerminal::kStartSize.ws_col);
}

// --- Every way out puts everything back ---------------------------------------------------

enum class WayOut {
  kNormalEnd,        ///< the exit line typed after the prompt
  kStopReport,       ///< a failed read of the question: the report, and its status
  kSignal,           ///< a signal during the dots
  kStopAndContinue,  ///< Ctrl+Z during the dots, then `fg`, then the exit line
};

struct WayOutCase {
  const char* name;
  WayOut way;
  int signal;
  const char* status;
  StartedBy started_by = StartedBy::kShell;
};

void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

const WayOutCase kWayOutCases[] = {
    {"NormalEnd", WayOut::kNormalEnd, 0, "exited with 0"},
    {"StopReport", WayOut::kStopReport, 0, "exited with 104"},  // ECONNRESET
    {"Sigint", WayOut::kSignal, SIGINT, "killed by signal 2"},
    {"Sigterm", WayOut::kSignal, SIGTERM, "killed by signal 15"},
    {"Sighup", WayOut::kSignal, SIGHUP, "killed by signal 1"},
    {"Sigquit", WayOut::kSignal, SIGQUIT, "killed by signal 3"},
    {"SigtstpThenSigcont", WayOut::kStopAndContinue, SIGTSTP, "exited with 0"},
    // In a window of its own, as `xterm -e omenix` starts it; closing the window hangs up.
    {"OwnWindowNormalEnd", WayOut::kNormalEnd, 0, "exited with 0", StartedBy::kTerminal},
    {"OwnWindowSighup", WayOut::kSignal, SIGHUP, "killed by signal 1", StartedBy::kTerminal},
};

class WayOutTest : public testing::TestWithParam<WayOutCase> {};

TEST_P(WayOutTest, LeavesTheTerminalAsItFoundIt) {
  const WayOutCase& c = GetParam();
  // SIGQUIT dumps core by default; no core files from a test.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  PtyTerminal terminal;
  // For the stop report, standard input is a socket whose read fails once the test's end
  // closes with bytes of the program's end still unread (ECONNRESET).
  int sockets[2] = {-1, -1};
  if (c.way == WayOut::kStopReport) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(write(sockets[0], "x", 1), 1);
  }
  ASSERT_GT(terminal.Start(kProgram, sockets[0], c.started_by), 0);
  if (sockets[0] >= 0) close(sockets[0]);
  ASSERT_TRUE(terminal.WaitFor(kAskedFor)) << terminal.Text();
  ASSERT_TRUE(terminal.WaitUntil([&] { return terminal.Current().bold; }));
  ExpectProgramsOwn(terminal, c.started_by);

  if (c.way != WayOut::kStopReport) {
    terminal.Type("Will it rain?\r");
    ASSERT_TRUE(terminal.WaitFor(std::string(kQuestionEcho) + ".")) << terminal.Text();
    EXPECT_FALSE(EchoIsOn(terminal)) << "no echo during the dots";
  }
  switch (c.way) {
    case WayOut::kNormalEnd:
      ASSERT_TRUE(terminal.WaitFor(kPrompt));
      terminal.Type("bye\r");
      break;
    case WayOut::kStopReport:
      close(sockets[1]);
      ASSERT_TRUE(terminal.WaitFor("Runtime error 104 at ")) << terminal.Text();
      break;
    case WayOut::kSignal:
      kill(terminal.Pid(), c.signal);
      break;
    case WayOut::kStopAndContinue: {
      kill(terminal.Pid(), SIGTSTP);
      ASSERT_EQ(terminal.WaitForEnd(/*stopped=*/true), "stopped");
      {
        SCOPED_TRACE("while stopped");
        ExpectAllBack(terminal);
      }
      kill(terminal.Pid(), SIGCONT);
      // Back to the program's own, echo held back again while the dots go on.
      bool echo_held_again = false;
      for (int i = 0; i < 200 && terminal.Text().find(kPrompt) == std::string::npos; ++i) {
        terminal.Settle(5);
        if (terminal.Current().bold && !EchoIsOn(terminal)) {
          echo_held_again = true;
          break;
        }
      }
      EXPECT_TRUE(echo_held_again);
      {
        SCOPED_TRACE("continued");
        ExpectProgramsOwn(terminal, c.started_by);
      }
      ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Text();
      terminal.Type("bye\r");
      break;
    }
  }
  EXPECT_EQ(terminal.WaitForEnd(), c.status) << terminal.Text();
  ExpectAllBack(terminal);
  EXPECT_TRUE(terminal.Unknown().empty()) << terminal.Unknown().front();
}

INSTANTIATE_TEST_SUITE_P(Terminal, WayOutTest, testing::ValuesIn(kWayOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Typing during the dots ------------------------------------------------------------------

/// Whether `text` is one of the answers.
bool IsAnAnswer(std::string_view text) {
  return std::any_of(AnswerTable.begin(), AnswerTable.end(), [&](std::u16string_view answer) {
    return std::equal(answer.begin(), answer.end(), text.begin(), text.end());
  });
}

struct TypingCase {
  const char* name;
  const char* during_the_dots;
  const char* after_the_prompt;
};

void PrintTo(const TypingCase& c, std::ostream* out) { *out << c.name; }

class TypingTest : public testing::TestWithParam<TypingCase> {};

TEST_P(TypingTest, ShowsNothingInTheDotsRowAndTheLineStillEndsTheRun) {
  const TypingCase& c = GetParam();
  PtyTerminal terminal;
  ASSERT_GT(terminal.Start(kProgram), 0);
  ASSERT_TRUE(terminal.WaitFor(kAskedFor));
  terminal.Type("Will it rain?\r");
  ASSERT_TRUE(terminal.WaitFor(std::string(kQuestionEcho) + "."));
  terminal.Type(c.during_the_dots);
  ASSERT_TRUE(terminal.WaitFor(kPrompt)) << terminal.Text();
  if (*c.after_the_prompt != '\0') {
    // What was typed so far shows after the prompt, and the line goes on from there.
    ASSERT_TRUE(terminal.WaitFor(std::string(kPrompt) + c.during_the_dots)) << terminal.Text();
    terminal.Type(c.after_the_prompt);
  }
  EXPECT_EQ(terminal.WaitForEnd(), "exited with 0");

  // From the first dot to the prompt: the dots, the answer and the empty line, nothing else.
  const std::string& text = terminal.Text();
  const std::size_t first_dot = text.find(kQuestionEcho) + kQuestionEcho.size();
  const std::size_t prompt = text.find(kPrompt);
  ASSERT_NE(prompt, std::string::npos);
  const std::string dots_row = text.substr(first_dot, prompt - first_dot);
  ASSERT_TRUE(dots_row.starts_with(".... ") && dots_row.ends_with("\n\n")) << dots_row;
  EXPECT_TRUE(IsAnAnswer(std::string_view(dots_row).substr(5, dots_row.size() - 7)))
      << dots_row;
  // Once, after the prompt, as a console shows typed-ahead input when the next read starts.
  EXPECT_EQ(text.substr(prompt + kPrompt.size()), "xyzzy\n");
}

const TypingCase kTypingCases[] = {
    {"AWholeLine", "xyzzy\r", ""},
    {"PartOfALineFinishedAfterThePrompt", "xy", "zzy\r"},
    {"EditedWhileTyped", "xyzzz\x7fy\r", ""},  // the erase key takes the last z back
};

INSTANTIATE_TEST_SUITE_P(Terminal, TypingTest, testing::ValuesIn(kTypingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Light and dark themes -----------------------------------------------------------------

TEST(ThemeTest, EveryColouredRowReadsAtThreeToOneOnALightAndADarkTheme) {
  PtyTerminal terminal;
  ASSERT_GT(terminal.Start(kProgram), 0);
  ASSERT_TRUE(terminal.WaitFor(kAskedFor));
  terminal.Type("Will it rain?\r");
  ASSERT_TRUE(terminal.WaitFor(kPrompt));
  terminal.Type("bye\r");
  EXPECT_EQ(terminal.WaitForEnd(), "exited with 0");

  const std::string& text = terminal.Text();
  const std::size_t answer_row = text.find(kQuestionEcho) + kQuestionEcho.size();
  const struct {
    const char* row;
    std::string text;
  } rows[] = {
      {"question echo", "Will it rain?"},
      {"dots and answer", text.substr(answer_row, text.find('\n', answer_row) - answer_row)},
      {"exit prompt", "Enter to exit."},
      {"exit line echo", "bye"},
  };
  const struct {
    const char* name;
    Palette palette;
  } themes[] = {{"black on white", kLightTheme}, {"grey on black", kDarkTheme}};
  for (const auto& row : rows) {
    const std::optional<Colours> colours = terminal.ColoursOf(row.text);
    ASSERT_TRUE(colours.has_value()) << row.row << ": '" << row.text << "' not shown in one colour";
    for (const auto& theme : themes) {
      const double ratio = ContrastOf(*colours, theme.palette);
      std::cout << row.row << " on " << theme.name << ": " << ratio << ":1\n";
      EXPECT_GE(ratio, 3.0) << row.row << " on " << theme.name;
    }
  }
}

}  // namespace
}  // namespace omenix
