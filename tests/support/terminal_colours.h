// Colours as a terminal shows them, for tests on every system: the colours in force and how
// SGR sequences change them, colour schemes, and the contrast of text drawn in them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace omenix::testing_terminal {

/// Colours as a terminal holds them: -1 is the terminal's own, 0-15 the palette, 16-255
/// the 256-colour cube and grey ramp.
struct Colours {
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool operator==(const Colours&) const = default;
};

inline void PrintTo(const Colours& colours, std::ostream* out) {
  *out << "foreground " << colours.foreground << ", background " << colours.background
       << (colours.bold ? ", bold" : "");
}

/// A colour scheme: the terminal's own foreground and background and its 16 colours.
struct Palette {
  std::uint32_t foreground;
  std::uint32_t background;
  std::array<std::uint32_t, 16> colours;
};

/// xterm's standard 16 colours.
inline constexpr std::array<std::uint32_t, 16> kXtermColours = {
    0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
    0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};
/// Black text on white, and the X11 colour "grey" (#bebebe) on black.
inline constexpr Palette kLightTheme{0x000000, 0xffffff, kXtermColours};
inline constexpr Palette kDarkTheme{0xbebebe, 0x000000, kXtermColours};

/// Relative luminance of an sRGB colour, as WCAG defines it.
inline double Luminance(std::uint32_t rgb) {
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int channel = 0; channel < 3; ++channel) {
    const double value = ((rgb >> (16 - 8 * channel)) & 0xff) / 255.0;
    const double linear =
        value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    sum += weights[channel] * linear;
  }
  return sum;
}

/// The WCAG contrast ratio of two colours, from 1 to 21.
inline double ContrastRatio(std::uint32_t a, std::uint32_t b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// Colour `index` of a 256-colour terminal: the palette's 16, then the 6x6x6 cube and the
/// grey ramp, which themes leave as they are.
inline std::uint32_t ColourOf(int index, const Palette& palette) {
  if (index < 16) return palette.colours[static_cast<std::size_t>(index)];
  if (index >= 232) {
    const std::uint32_t grey = 8 + 10 * static_cast<std::uint32_t>(index - 232);
    return grey << 16 | grey << 8 | grey;
  }
  const int cube = index - 16;
  const auto level = [](int step) -> std::uint32_t { return step == 0 ? 0 : 55 + 40 * step; };
  return level(cube / 36) << 16 | level(cube / 6 % 6) << 8 | level(cube % 6);
}

/// The contrast of text drawn in `colours` under `palette`. As xterm does by default,
/// bold brightens colours 0-7 and leaves the terminal's own foreground as it is.
inline double ContrastOf(const Colours& colours, const Palette& palette) {
  int index = colours.foreground;
  if (colours.bold && index >= 0 && index < 8) index += 8;
  const std::uint32_t text = index < 0 ? palette.foreground : ColourOf(index, palette);
  const std::uint32_t ground =
      colours.background < 0 ? palette.background : ColourOf(colours.background, palette);
  return ContrastRatio(text, ground);
}

/// Applies the numbers of one SGR sequence to `current`; the numbers it does not know go
/// to `unknown`.
inline void ApplySgr(const std::vector<int>& numbers, Colours& current,
                     std::vector<std::string>& unknown) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const int n = numbers[i];
    if ((n == 38 || n == 48) && i + 2 < numbers.size() && numbers[i + 1] == 5) {
      // One of 256 colours: 38 or 48, 5, and its number.
      (n == 38 ? current.foreground : current.background) = numbers[i + 2];
      i += 2;
      continue;
    }
    if (n == 0) current = Colours{};
    else if (n == 1) current.bold = true;
    else if (n == 22) current.bold = false;
    else if (n >= 30 && n <= 37) current.foreground = n - 30;
    else if (n == 39) current.foreground = -1;
    else if (n >= 40 && n <= 47) current.background = n - 40;
    else if (n == 49) current.background = -1;
    else if (n >= 90 && n <= 97) current.foreground = n - 90 + 8;
    else if (n >= 100 && n <= 107) current.background = n - 100 + 8;
    else unknown.push_back("SGR " + std::to_string(n));
  }
}

}  // namespace omenix::testing_terminal
