// The answer and the exit prompt read at 3:1 or better wherever the Windows build shows
// them: in every colour scheme Windows Terminal ships, with the sequences the program
// writes to a console that a terminal hosts, and in a console window's default colours,
// with its attributes. The ratio is that of the Web Content Accessibility Guidelines,
// from the colours' relative luminance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_oracle.h"
#include "console/console_stream.h"
#include "fake_platform.h"

namespace omenix {
namespace {

using fake::Fake;
using Rgb = std::uint32_t;  // 0xRRGGBB

double Luminance(Rgb colour) {
  double sum = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int channel = 0; channel < 3; ++channel) {
    const double value = ((colour >> (16 - 8 * channel)) & 0xFF) / 255.0;
    const double linear =
        value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    sum += weights[channel] * linear;
  }
  return sum;
}

double Contrast(Rgb a, Rgb b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// A terminal's colours: its own foreground and background, and its 16 colours in ANSI
/// order (black, red, green, yellow, blue, purple, cyan, white, then the bright ones).
struct Scheme {
  const char* name;
  Rgb foreground;
  Rgb background;
  std::array<Rgb, 16> colours;
};

// As Windows Terminal defines its built-in schemes.
const Scheme kSchemes[] = {
    {"Campbell", 0xCCCCCC, 0x0C0C0C,
     {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC,
      0x767676, 0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2}},
    {"Campbell Powershell", 0xCCCCCC, 0x012456,
     {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC,
      0x767676, 0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2}},
    {"Vintage", 0xC0C0C0, 0x000000,
     {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
      0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF}},
    {"One Half Dark", 0xDCDFE4, 0x282C34,
     {0x282C34, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4,
      0x5A6374, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4}},
    {"One Half Light", 0x383A42, 0xFAFAFA,
     {0x383A42, 0xE45649, 0x50A14F, 0xC18301, 0x0184BC, 0xA626A4, 0x0997B3, 0xFAFAFA,
      0x4F525D, 0xDF6C75, 0x98C379, 0xE4C07A, 0x61AFEF, 0xC577DD, 0x56B5C1, 0xFFFFFF}},
    {"Solarized Dark", 0x839496, 0x002B36,
     {0x002B36, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5,
      0x073642, 0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3}},
    {"Solarized Light", 0x657B83, 0xFDF6E3,
     {0x002B36, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5,
      0x073642, 0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3}},
    {"Tango Dark", 0xD3D7CF, 0x000000,
     {0x000000, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF,
      0x555753, 0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC}},
    {"Tango Light", 0x555753, 0xFFFFFF,
     {0x000000, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF,
      0x555753, 0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC}},
};

/// A console window's default colours (since Windows 10), by attribute: blue, green, red
/// and intensity bits.
constexpr std::array<Rgb, 16> kConsoleColours = {
    0x0C0C0C, 0x0037DA, 0x13A10E, 0x3A96DD, 0xC50F1F, 0x881798, 0xC19C00, 0xCCCCCC,
    0x767676, 0x3B78FF, 0x16C60C, 0x61D6D6, 0xE74856, 0xB4009E, 0xF9F1A5, 0xF2F2F2};

/// An xterm 256-colour palette entry; the first 16 are the scheme's.
Rgb Xterm256(int index, const Scheme& scheme) {
  if (index < 16) return scheme.colours[static_cast<std::size_t>(index)];
  if (index >= 232) {
    const Rgb level = static_cast<Rgb>(8 + 10 * (index - 232));
    return level << 16 | level << 8 | level;
  }
  const int cube = index - 16;
  const auto level = [](int step) { return static_cast<Rgb>(step == 0 ? 0 : 55 + 40 * step); };
  return level(cube / 36) << 16 | level(cube / 6 % 6) << 8 | level(cube % 6);
}

/// One character on screen and the colours it is drawn in.
struct Cell {
  char character;
  Rgb foreground;
  Rgb background;
};
using Rows = std::vector<std::vector<Cell>>;

/// The rows of text that `bytes` show in `scheme`, reading their SGR sequences as the
/// terminal does: 39 and 49 are its own colours, 30-37 in bold and 90-97 its bright ones,
/// 38;5;N the 256-colour palette.
Rows ShowOnTerminal(const std::string& bytes, const Scheme& scheme) {
  Rows rows(1);
  bool bold = false;
  int foreground = -1;  // -1 the terminal's own, 0-15 a colour, 16 and up: 256 + N
  int background = -1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1b') {
      const std::size_t end = bytes.find('m', i);
      EXPECT_NE(end, std::string::npos) << "a sequence that is no SGR";
      std::vector<int> codes;
      std::string number;
      for (std::size_t j = i + 2; j <= end; ++j) {
        if (bytes[j] == ';' || bytes[j] == 'm') {
          codes.push_back(number.empty() ? 0 : std::stoi(number));
          number.clear();
        } else {
          number.push_back(bytes[j]);
        }
      }
      for (std::size_t k = 0; k < codes.size(); ++k) {
        const int code = codes[k];
        if (code == 0) {
          bold = false;
          foreground = background = -1;
        } else if (code == 1) {
          bold = true;
        } else if (code == 22) {
          bold = false;
        } else if (code == 39) {
          foreground = -1;
        } else if (code == 49) {
          background = -1;
        } else if (code >= 30 && code <= 37) {
          foreground = code - 30;
        } else if (code >= 90 && code <= 97) {
          foreground = code - 90 + 8;
        } else if (code >= 40 && code <= 47) {
          background = code - 40;
        } else if (code >= 100 && code <= 107) {
          background = code - 100 + 8;
        } else if (code == 38 && k + 2 < codes.size() && codes[k + 1] == 5) {
          foreground = 256 + codes[k + 2];
          k += 2;
        } else {
          ADD_FAILURE() << "an SGR code this test does not read: " << code;
        }
      }
      i = end;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
    } else if (bytes[i] != '\r') {
      Rgb ink = scheme.foreground;
      if (foreground >= 256) {
        ink = Xterm256(foreground - 256, scheme);
      } else if (foreground >= 0) {
        ink = scheme.colours[static_cast<std::size_t>(foreground < 8 && bold ? foreground + 8
                                                                             : foreground)];
      }
      const Rgb paper =
          background >= 0 ? scheme.colours[static_cast<std::size_t>(background)] : scheme.background;
      rows.back().push_back({bytes[i], ink, paper});
    }
  }
  return rows;
}

/// The rows a console window shows: each write in the attribute last set, the first
/// ones in `start`.
Rows ShowInConsoleWindow(std::uint16_t start) {
  Rows rows(1);
  std::uint16_t attribute = start;
  const std::string set = "SetConsoleTextAttribute(out,";
  const std::string write = "WriteFile(out,";
  for (const std::string& call : Fake().calls) {
    if (call.starts_with(set)) {
      attribute = static_cast<std::uint16_t>(std::stoi(call.substr(set.size())));
    } else if (call.starts_with(write)) {
      for (const char c : call.substr(write.size(), call.size() - write.size() - 1)) {
        if (c == '\n') {
          rows.emplace_back();
        } else if (c != '\r') {
          rows.back().push_back(
              {c, kConsoleColours[attribute & 0xF], kConsoleColours[(attribute >> 4) & 0xF]});
        }
      }
    }
  }
  return rows;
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

std::string TextOf(const std::vector<Cell>& row) {
  std::string text;
  for (const Cell& cell : row) text.push_back(cell.character);
  return text;
}

/// The lowest contrast of any character of the answer's row and the exit prompt's.
double LowestContrast(const Rows& rows) {
  EXPECT_GE(rows.size(), 5u);
  if (rows.size() >= 5) {
    EXPECT_TRUE(TextOf(rows[2]).starts_with(".... ")) << TextOf(rows[2]);
    EXPECT_EQ(TextOf(rows[4]), "Enter to exit.");
  }
  double lowest = 21;
  for (const std::size_t row : {2u, 4u}) {
    if (row >= rows.size()) break;
    for (const Cell& cell : rows[row]) {
      if (cell.character != ' ') {
        lowest = std::min(lowest, Contrast(cell.foreground, cell.background));
      }
    }
  }
  return lowest;
}

TEST(ReadableColoursTest, TheContrastIsTheGuidelinesRatio) {
  EXPECT_NEAR(Contrast(0xFFFFFF, 0x000000), 21.0, 0.01);
  EXPECT_NEAR(Contrast(0x808080, 0xFFFFFF), 3.95, 0.01);
  EXPECT_NEAR(Contrast(0xF2F2F2, 0xFDF6E3), 1.00, 0.05);  // bright white on Solarized Light
}

TEST(ReadableColoursTest, TheAnswerAndTheExitPromptReadInEveryTerminalScheme) {
  RunTo(/*terminal=*/true);
  const std::string output = Fake().output;
  for (const Scheme& scheme : kSchemes) {
    const double lowest = LowestContrast(ShowOnTerminal(output, scheme));
    EXPECT_GE(lowest, 3.0) << scheme.name;
    std::printf("%-20s %.2f:1\n", scheme.name, lowest);
  }
}

TEST(ReadableColoursTest, TheAnswerAndTheExitPromptReadInAConsoleWindow) {
  RunTo(/*terminal=*/false);
  const double lowest = LowestContrast(ShowInConsoleWindow(0x07));
  EXPECT_GE(lowest, 3.0);
  std::printf("%-20s %.2f:1\n", "console window", lowest);
}

}  // namespace
}  // namespace omenix
