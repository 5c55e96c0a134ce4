#include "terminal/terminal_control.h"

#include <cstring>

namespace omenix::terminal {

namespace {
// The console orders its colour bits blue, green, red; ANSI numbers them red, green, blue.
constexpr int kAnsiColourOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint16_t kIntensity = 0x8;
}  // namespace

TerminalControl TerminalControlFor(bool is_terminal, const char* term, const char* no_color) {
  if (!is_terminal || (term != nullptr && std::strcmp(term, "dumb") == 0)) {
    return TerminalControl::kNone;
  }
  if (no_color != nullptr && no_color[0] != '\0') return TerminalControl::kNoColour;
  return TerminalControl::kFull;
}

bool IsLinuxConsole(const char* term) {
  if (term == nullptr || std::strncmp(term, "linux", 5) != 0) return false;
  // Its variants go on with a mark or a version, never with a letter: `linuxfoo` would be
  // another terminal's name.
  const char next = term[5];
  return next == '\0' || next == '-' || next == '+' || (next >= '0' && next <= '9');
}

std::string SgrSequence(std::uint16_t attribute, int terminal_colours, bool linux_console) {
  const int foreground = attribute & 0xF;
  const int background = (attribute >> 4) & 0xF;
  // A console's light grey or white on black is its ordinary text, plain or bright. A
  // terminal's ordinary text may be black on white, where a fixed white would vanish: so
  // these become the terminal's own foreground (39), plain or bold. Every sequence sets
  // the weight too (1 or 22), so nothing carries over from the colour before.
  std::string codes;
  if (background == 0 && (foreground & 0x7) == 0x7) {
    codes = (foreground & kIntensity) ? "1;39" : "22;39";
  } else if (foreground == kIntensity && linux_console) {
    // The Linux console has four greys: black, #555555, #AAAAAA and white. Its dark grey
    // reads at 2.8:1 on its black, and it draws the 256-colour greys as one of its 16
    // colours (kernels before 3.16 read them as underline and blink). Its own foreground,
    // light grey unless the user set another, is the darkest that reads.
    codes = "22;39";
  } else if (foreground == kIntensity && terminal_colours >= 256) {
    // Dark grey is the one colour the program writes text in. Every theme draws its 16
    // colours as it likes, and many draw bright black too dark to read on a dark
    // background; the 256-colour grey ramp is left alone, and its #808080 reads on black
    // and on white alike.
    codes = "22;38;5;244";
  } else {
    codes = "22;" + std::to_string(((foreground & kIntensity) ? 90 : 30) +
                                   kAnsiColourOf[foreground & 0x7]);
  }
  // A black console background becomes the terminal's own background (49): that is black
  // on most terminals, and on a light one the text does not sit in black boxes.
  const int background_code =
      background == 0 ? 49 : ((background & kIntensity) ? 100 : 40) + kAnsiColourOf[background & 0x7];
  return "\x1b[" + codes + ";" + std::to_string(background_code) + "m";
}

std::string WindowSizeSequence(int rows, int columns) {
  return "\x1b[8;" + std::to_string(rows) + ";" + std::to_string(columns) + "t";
}

std::string TitleSequence(std::string_view title) {
  return "\x1b]2;" + std::string(title) + "\a";
}

std::size_t EchoOf(char typed, char* shown) {
  const auto byte = static_cast<unsigned char>(typed);
  if ((byte < 0x20 && typed != '\t' && typed != '\n') || byte == 0x7F) {
    shown[0] = '^';
    shown[1] = static_cast<char>(byte ^ 0x40);  // 0x01 is ^A, 0x7F is ^?
    return 2;
  }
  shown[0] = typed;
  return 1;
}

std::string EchoOf(std::string_view typed) {
  std::string shown;
  char one[kMaxEchoBytes];
  for (const char c : typed) shown.append(one, EchoOf(c, one));
  return shown;
}

}  // namespace omenix::terminal
