// The control sequences for terminals, as plain strings: the colours of the console's
// attributes, the echo of typed input, and what a terminal may be sent at all.
#include "terminal/terminal_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <vector>

#include "terminal_screen.h"

namespace omenix::terminal {
namespace {

TEST(TerminalControlTest, ConsoleAttributesMapToTheSixteenAnsiColours) {
  const struct {
    std::uint16_t attribute;
    int terminal_colours;
    const char* sequence;
  } cases[] = {
      {0x00, 8, "\x1b[22;30;49m"},      // black on the terminal's background
      {0x07, 8, "\x1b[22;39;49m"},      // the console's usual grey: the terminal's own colours
      {0x0F, 256, "\x1b[1;39;49m"},     // bright white: the terminal's own foreground, bold
      {0x08, 8, "\x1b[22;90;49m"},      // dark grey: intensity alone
      {0x08, 16, "\x1b[22;90;49m"},
      {0x08, 256, "\x1b[22;38;5;244;49m"},  // the grey no theme changes, where there is one
      {0x08, 16777216, "\x1b[22;38;5;244;49m"},
      {0x01, 256, "\x1b[22;34;49m"},    // blue is bit 0 on the console, colour 4 in ANSI
      {0x04, 8, "\x1b[22;31;49m"},      // and red the other way round
      {0x1F, 8, "\x1b[22;97;44m"},      // bright white on blue stays white: blue is no theme's
      {0x17, 8, "\x1b[22;37;44m"},
      {0x4E, 8, "\x1b[22;93;41m"},      // yellow on red
      {0xF0, 8, "\x1b[22;30;107m"},     // black on bright white
      {0x80, 256, "\x1b[22;30;100m"},   // dark grey as a background stays bright black
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SgrSequence(c.attribute, c.terminal_colours), c.sequence)
        << std::hex << c.attribute << std::dec << " with " << c.terminal_colours << " colours";
  }
}

TEST(TerminalControlTest, TheLinuxConsoleShowsTheDarkGreyInItsOwnColourWhichReads) {
  // The names of the console's terminfo entries, and names that are not the console's.
  for (const char* term : {"linux", "linux-16color", "linux-m", "linux-c-nc", "linux+decid",
                           "linux2.6", "linux3.0"}) {
    EXPECT_TRUE(IsLinuxConsole(term)) << term;
  }
  for (const char* term : {"xterm", "linuxterm", "lin", "Linux", "", "tmux-256color"}) {
    EXPECT_FALSE(IsLinuxConsole(term)) << term;
  }
  EXPECT_FALSE(IsLinuxConsole(nullptr));

  // The console's 16 colours, and its own light grey on black: its greys are black,
  // #555555, #AAAAAA and white. The dark grey reads there however many colours the entry
  // names; the other colours are as elsewhere.
  const testing_terminal::Palette console = {
      0xAAAAAA, 0x000000,
      {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
       0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF}};
  for (const int colours : {8, 16, 256}) {
    const std::string grey = SgrSequence(0x08, colours, /*linux_console=*/true);
    testing_terminal::TerminalScreen screen;
    screen.Feed(grey + "Enter to exit.");
    EXPECT_EQ(screen.Unknown(), std::vector<std::string>{});
    EXPECT_GE(ContrastOf(screen.ColoursAt(0, 0), console), 3.0) << grey << " with " << colours;
  }
  EXPECT_EQ(SgrSequence(0x08, 8, true), "\x1b[22;39;49m");
  EXPECT_EQ(SgrSequence(0x0F, 8, true), "\x1b[1;39;49m");
  EXPECT_EQ(SgrSequence(0x80, 8, true), "\x1b[22;30;100m");
}

TEST(TerminalControlTest, TypedInputIsEchoedWithControlCharactersSpelledOut) {
  EXPECT_EQ(EchoOf("bye\n"), "bye\n");
  EXPECT_EQ(EchoOf("a\tb"), "a\tb");
  EXPECT_EQ(EchoOf("\x1b[A\x01\x7f\r"), "^[[A^A^?^M");
  EXPECT_EQ(EchoOf("Caf\xC3\xA9"), "Caf\xC3\xA9");  // other bytes as they are
}

TEST(TerminalControlTest, OnlyATerminalGetsControlAndOnlyWithoutNoColorGetsColour) {
  EXPECT_EQ(TerminalControlFor(false, "xterm", nullptr), TerminalControl::kNone);
  EXPECT_EQ(TerminalControlFor(true, "dumb", nullptr), TerminalControl::kNone);
  EXPECT_EQ(TerminalControlFor(true, "dumb", "1"), TerminalControl::kNone);
  EXPECT_EQ(TerminalControlFor(true, "xterm", "1"), TerminalControl::kNoColour);
  EXPECT_EQ(TerminalControlFor(true, "xterm", ""), TerminalControl::kFull);
  EXPECT_EQ(TerminalControlFor(true, nullptr, nullptr), TerminalControl::kFull);
  EXPECT_EQ(WindowSizeSequence(8, 50), "\x1b[8;8;50t");
  EXPECT_EQ(TitleSequence("Omenix"), "\x1b]2;Omenix\a");
}

}  // namespace
}  // namespace omenix::terminal
