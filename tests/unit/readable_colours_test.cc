// The answer and the exit prompt read at 3:1 or better wherever the Windows build shows
// them: in every colour scheme Windows Terminal ships, with the sequences the program
// writes to a console that a terminal hosts, and in a console window's default colours,
// with its attributes. The ratio is that of the Web Content Accessibility Guidelines,
// from the colours' relative luminance. First, the screen every test reads a terminal
// with (support/terminal_screen.h), on bytes of each kind it takes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_oracle.h"
#include "console/console_stream.h"
#include "console/console_window.h"
#include "console_colours.h"
#include "fake_platform.h"
#include "program_texts.h"
#include "terminal_screen.h"

namespace omenix {
namespace {

using fake::Fake;
using testing_terminal::Colours;
using testing_terminal::ContrastOf;
using testing_terminal::ContrastRatio;
using testing_terminal::Palette;
using testing_terminal::TerminalScreen;

// --- The screen --------------------------------------------------------------------------

TEST(TerminalScreenTest, FollowsTextCursorMovesErasingAndRenditions) {
  TerminalScreen screen(25, 80);
  screen.Feed("\x1b[2J\x1b[m\x1b[Hfirst\r\n\x1b[1;39;49msecond\x1b]0;A title\x07");
  screen.Feed("\x1b[5;3Hx\x1b[22;38;5;244;49my\x1b[?25l\x1b[1;1Hf\x1b[K\x1b]2;Other\x1b\\");
  EXPECT_EQ(screen.Row(0), "f");
  EXPECT_EQ(screen.Row(1), "second");
  EXPECT_EQ(screen.Row(4), "  xy");
  EXPECT_EQ(screen.ColoursAt(1, 0), (Colours{-1, -1, true}));
  EXPECT_EQ(screen.ColoursAt(4, 3), (Colours{244, -1, false}));
  EXPECT_EQ(screen.Current(), (Colours{244, -1, false}));
  EXPECT_EQ(screen.Titles(), (std::vector<std::string>{"A title", "Other"}));
  EXPECT_EQ(screen.Unknown(), std::vector<std::string>{"CSI ?25l"});
  screen.Feed("\x1b[93m\x1b[44mz\x1b[0m");
  EXPECT_EQ(screen.ColoursAt(0, 1), (Colours{11, 4, false}));
  EXPECT_EQ(screen.Current(), Colours{});
}

TEST(TerminalScreenTest, KeepsWhatScrolledOffAndReadsWrappedRowsAsOneLine) {
  TerminalScreen screen(3, 10);
  screen.Feed("one\r\ntwo\r\nthree\r\n0123456789abc\r\n$ ");
  EXPECT_EQ(screen.Text(), "one\ntwo\nthree\n0123456789abc\n$ ");
  EXPECT_EQ(screen.Row(0), "0123456789");
  EXPECT_EQ(screen.Row(1), "abc");
  // Erased, and overwritten after a carriage return: what the rows show now.
  screen.Feed("\x1b[2K\rx\b\by");
  EXPECT_EQ(screen.Row(2), "y");
  EXPECT_EQ(screen.ColoursOf("three"), Colours{});
  EXPECT_EQ(screen.ColoursOf("nowhere"), std::nullopt);
}

TEST(TerminalScreenTest, GrantsSizeRequestsKeepsATitleStackAndPassesOverApcStrings) {
  TerminalScreen screen(24, 80, "shell");
  screen.Feed("\x1b[22;0t\x1b]2;Omenix\a\x1b[8;8;50t\x1b_a mark\x1b\\caf\xc3\xa9");
  EXPECT_EQ(screen.Title(), "Omenix");
  EXPECT_EQ(screen.TitleStackDepth(), 1u);
  EXPECT_EQ(screen.Rows(), 8);
  EXPECT_EQ(screen.Columns(), 50);
  EXPECT_EQ(screen.Text(), "caf\xc3\xa9");
  screen.Feed("\x1b[23;0t\x1b[8;24;80t");
  EXPECT_EQ(screen.Title(), "shell");
  EXPECT_EQ(screen.TitleStackDepth(), 0u);
  EXPECT_EQ(screen.Columns(), 80);
  EXPECT_EQ(screen.Sequences(), (std::vector<std::string>{"CSI 22;0t", "OSC 2;Omenix",
                                                          "CSI 8;8;50t", "CSI 23;0t",
                                                          "CSI 8;24;80t"}));
  EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
}

// --- The program's colours ----------------------------------------------------------------

/// A scheme of Windows Terminal's, by name.
struct Scheme {
  const char* name;
  Palette palette;
};

// Windows Terminal's built-in schemes: the terminal's own foreground and background, and
// 16 colours in ANSI order (black, red, green, yellow, blue, purple, cyan, white, then the
// bright ones). Some share their 16 colours.
constexpr std::array<std::uint32_t, 16> kCampbellColours = {
    0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC,
    0x767676, 0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2};
constexpr std::array<std::uint32_t, 16> kSolarizedColours = {
    0x002B36, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5,
    0x073642, 0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3};
constexpr std::array<std::uint32_t, 16> kTangoColours = {
    0x000000, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF,
    0x555753, 0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC};

constexpr Scheme kSchemes[] = {
    {"Campbell", {0xCCCCCC, 0x0C0C0C, kCampbellColours}},
    {"Campbell Powershell", {0xCCCCCC, 0x012456, kCampbellColours}},
    {"Vintage",
     {0xC0C0C0, 0x000000,
      {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
       0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF}}},
    {"One Half Dark",
     {0xDCDFE4, 0x282C34,
      {0x282C34, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4,
       0x5A6374, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4}}},
    {"One Half Light",
     {0x383A42, 0xFAFAFA,
      {0x383A42, 0xE45649, 0x50A14F, 0xC18301, 0x0184BC, 0xA626A4, 0x0997B3, 0xFAFAFA,
       0x4F525D, 0xDF6C75, 0x98C379, 0xE4C07A, 0x61AFEF, 0xC577DD, 0x56B5C1, 0xFFFFFF}}},
    {"Solarized Dark", {0x839496, 0x002B36, kSolarizedColours}},
    {"Solarized Light", {0x657B83, 0xFDF6E3, kSolarizedColours}},
    {"Tango Dark", {0xD3D7CF, 0x000000, kTangoColours}},
    {"Tango Light", {0x555753, 0xFFFFFF, kTangoColours}},
};

/// The screen a terminal shows for `bytes`.
TerminalScreen ShowOnTerminal(const std::string& bytes) {
  TerminalScreen screen;
  screen.Feed(bytes);
  EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
  return screen;
}

/// A console window's default colours (since Windows 10), in ANSI order; text in the
/// attribute 0x07 is its own.
constexpr Palette kConsoleWindow = {0xCCCCCC, 0x0C0C0C, kCampbellColours};

/// The screen a console window shows: each write in the attribute last set, the first ones
/// in `start`. Each attribute is drawn as the palette colours it names.
TerminalScreen ShowInConsoleWindow(std::uint16_t start) {
  // The console orders its colour bits blue, green, red; ANSI numbers them red, green, blue.
  const auto ansi = [](int console) {
    constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return kAnsiOf[console & 7] + (console & 8);
  };
  const auto colours = [&](std::uint16_t attribute) {
    return "\x1b[38;5;" + std::to_string(ansi(attribute & 0xF)) + ";48;5;" +
           std::to_string(ansi((attribute >> 4) & 0xF)) + "m";
  };
  TerminalScreen screen;
  screen.Feed(colours(start));
  const std::string set = "SetConsoleTextAttribute(out,";
  const std::string write = "WriteFile(out,";
  for (const std::string& call : Fake().calls) {
    if (call.starts_with(set)) {
      screen.Feed(colours(static_cast<std::uint16_t>(std::stoi(call.substr(set.size())))));
    } else if (call.starts_with(write)) {
      screen.Feed(call.substr(write.size(), call.size() - write.size() - 1));
    }
  }
  return screen;
}

/// A complete run: the rows the program writes are the greeting (0 and 1), the dots and
/// the answer (2), an empty row and the exit prompt (4).
void RunTo(bool terminal) {
  fake::Reset();
  Fake().has_window = !terminal;
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().stdin_type = os::FILE_TYPE_CHAR;
  StartConsoleStreams();
  Fake().reads = {{"Will it rain?\r\n"}, {"\r\n"}};
  try {
    RunOracle();
  } catch (const fake::ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0u);
  }
}

/// The lowest contrast, under `palette`, of any character of the answer's row and the
/// exit prompt's.
double LowestContrast(const TerminalScreen& screen, const Palette& palette) {
  EXPECT_TRUE(screen.Row(2).starts_with(".... ")) << screen.Row(2);
  EXPECT_EQ(screen.Row(4), texts::kExitPrompt);
  double lowest = 21;
  for (const int row : {2, 4}) {
    const std::string text = screen.Row(row);
    for (int column = 0; column < static_cast<int>(text.size()); ++column) {
      if (text[static_cast<std::size_t>(column)] != ' ') {
        lowest = std::min(lowest, ContrastOf(screen.ColoursAt(row, column), palette));
      }
    }
  }
  return lowest;
}

TEST(ReadableColoursTest, TheContrastIsTheGuidelinesRatio) {
  EXPECT_NEAR(ContrastRatio(0xFFFFFF, 0x000000), 21.0, 0.01);
  EXPECT_NEAR(ContrastRatio(0x808080, 0xFFFFFF), 3.95, 0.01);
  EXPECT_NEAR(ContrastRatio(0xF2F2F2, 0xFDF6E3), 1.00, 0.05);  // bright white on Solarized Light
}

TEST(ReadableColoursTest, TheAnswerAndTheExitPromptReadInEveryTerminalScheme) {
  RunTo(/*terminal=*/true);
  const TerminalScreen screen = ShowOnTerminal(Fake().output);
  for (const Scheme& scheme : kSchemes) {
    const double lowest = LowestContrast(screen, scheme.palette);
    EXPECT_GE(lowest, 3.0) << scheme.name;
    std::printf("%-20s %.2f:1\n", scheme.name, lowest);
  }
}

TEST(ReadableColoursTest, TheAnswerAndTheExitPromptReadInAConsoleWindow) {
  RunTo(/*terminal=*/false);
  const double lowest = LowestContrast(ShowInConsoleWindow(0x07), kConsoleWindow);
  EXPECT_GE(lowest, 3.0);
  std::printf("%-20s %.2f:1\n", "console window", lowest);
}

// --- A console window's own background -----------------------------------------------------

/// The attributes of a complete run in a console window whose colours are `table` and
/// whose attribute is `start` when it begins: the answer's and the exit prompt's.
std::array<std::uint16_t, 2> AttributesInAConsoleWindow(const console_colours::Table& table,
                                                         std::uint16_t start) {
  fake::Reset();
  Fake().colour_table = console_colours::ColorRefsOf(table);
  Fake().console_attribute = start;
  Fake().stdout_type = os::FILE_TYPE_CHAR;
  Fake().stdin_type = os::FILE_TYPE_CHAR;
  StartConsoleStreams();
  Fake().reads = {{"Will it rain?\r\n"}, {"\r\n"}};
  EXPECT_EQ(fake::ExitStatusOf(RunOracle), 0u);
  const std::string set = "SetConsoleTextAttribute(out,";
  std::vector<std::uint16_t> attributes;
  for (const std::string& call : Fake().CallsNamed({"SetConsoleTextAttribute"})) {
    attributes.push_back(static_cast<std::uint16_t>(std::stoi(call.substr(set.size()))));
  }
  EXPECT_EQ(attributes.size(), 2u);
  attributes.resize(2);
  return {attributes[0], attributes[1]};
}

TEST(ReadableColoursTest, AConsoleWindowKeepsItsBackgroundAndTheTextReadsOnIt) {
  using namespace console_colours;
  constexpr const char* kNames[16] = {
      "black",     "blue",        "green",        "cyan",       "red",
      "magenta",   "yellow",      "grey",         "dark grey",  "bright blue",
      "bright green", "bright cyan", "bright red", "bright magenta", "bright yellow",
      "bright white"};
  // Exactly: the design's colours on black; white and grey on blue, where dark grey would
  // not read; black and dark grey on white.
  const struct {
    const char* name;
    const Table& table;
    std::uint16_t start;
    std::array<std::uint16_t, 2> attributes;
  } exact[] = {
      {"Campbell, black", kCampbell, 0x07, {kQuestionColour, kExitPromptColour}},
      {"legacy, black", kLegacy, 0x07, {kQuestionColour, kExitPromptColour}},
      {"Campbell, blue", kCampbell, 0x1F, {0x1F, 0x17}},
      {"Campbell, bright white", kCampbell, 0xF0, {0xF0, 0xF8}},
      {"legacy, bright white (color f0)", kLegacy, 0xF0, {0xF0, 0xF8}},
      {"PowerShell 5.1", kPowerShell, kPowerShellAttribute, {0x5F, 0x58}},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(AttributesInAConsoleWindow(c.table, c.start), c.attributes) << c.name;
  }

  // Every background of both tables: kept, and the text reads at 4.5:1, the exit prompt
  // at 3:1, wherever one of the greys does. The figures are those of doc/windows.md.
  const struct {
    const char* name;
    const Table& table;
  } tables[] = {{"Campbell", kCampbell}, {"legacy", kLegacy}, {"PowerShell", kPowerShell}};
  for (const auto& t : tables) {
    for (int background = 0; background < 16; ++background) {
      // PowerShell's own colours matter only on its own background.
      if (&t.table == &kPowerShell && background != (kPowerShellAttribute >> 4)) continue;
      const auto start = static_cast<std::uint16_t>(background << 4 | (background == 7 ? 0 : 7));
      const auto [answer, prompt] = AttributesInAConsoleWindow(t.table, start);
      const std::uint32_t behind = t.table[static_cast<std::size_t>(background)];
      double best_grey = 0;
      for (const int grey : {0, 7, 8, 15}) {
        best_grey = std::max(best_grey, ContrastRatio(t.table[static_cast<std::size_t>(grey)], behind));
      }
      const double answer_contrast = ContrastRatio(t.table[answer & 0xF], behind);
      const double prompt_contrast = ContrastRatio(t.table[prompt & 0xF], behind);
      SCOPED_TRACE(std::string(t.name) + ", " + kNames[background]);
      EXPECT_EQ(answer >> 4, background);
      EXPECT_EQ(prompt >> 4, background);
      EXPECT_GE(answer_contrast, std::min(4.5, best_grey));
      EXPECT_GE(prompt_contrast, std::min(3.0, best_grey));
      std::printf("| %s | %d %s | 0x%02X | %.2f:1 | 0x%02X | %.2f:1 |\n", t.name, background,
                  kNames[background], answer, answer_contrast, prompt, prompt_contrast);
    }
  }
}

}  // namespace
}  // namespace omenix
