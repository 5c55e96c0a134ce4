// The contrast of two colours, as the Web Content Accessibility Guidelines define it: the
// ratio of their relative luminances, each plus 0.05, from 1 (the same) to 21 (black and
// white). The one place the tests compute it; the scripts that read colours from
// screenshots call contrast.cc, built from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace omenix::testing_terminal {

/// Relative luminance of an sRGB colour written 0xRRGGBB.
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

/// The contrast ratio of two colours, from 1 to 21, whichever is the lighter.
inline double ContrastRatio(std::uint32_t a, std::uint32_t b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace omenix::testing_terminal
