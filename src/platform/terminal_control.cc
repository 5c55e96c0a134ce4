#include "platform/terminal_control.h"

#include <cstring>

namespace omenix::os {

namespace {
// The console orders its colour bits blue, green, red; ANSI numbers them red, green, blue.
constexpr int kAnsiColourOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr WORD kIntensity = 0x8;
}  // namespace

TerminalControl TerminalControlFor(bool is_terminal, const char* term, const char* no_color) {
  if (!is_terminal || (term != nullptr && std::strcmp(term, "dumb") == 0)) {
    return TerminalControl::kNone;
  }
  if (no_color != nullptr && no_color[0] != '\0') return TerminalControl::kNoColour;
  return TerminalControl::kFull;
}

std::string SgrSequence(WORD attribute) {
  const WORD foreground = attribute & 0xF;
  const WORD background = (attribute >> 4) & 0xF;
  const int foreground_code =
      ((foreground & kIntensity) ? 90 : 30) + kAnsiColourOf[foreground & 0x7];
  // A black console background becomes the terminal's own background (49): that is black
  // on most terminals, and on a light one the text does not sit in black boxes.
  const int background_code =
      background == 0 ? 49 : ((background & kIntensity) ? 100 : 40) + kAnsiColourOf[background & 0x7];
  return "\x1b[" + std::to_string(foreground_code) + ";" + std::to_string(background_code) +
         "m";
}

std::string WindowSizeSequence(int rows, int columns) {
  return "\x1b[8;" + std::to_string(rows) + ";" + std::to_string(columns) + "t";
}

std::string TitleSequence(std::string_view title) {
  return "\x1b]2;" + std::string(title) + "\a";
}

}  // namespace omenix::os
