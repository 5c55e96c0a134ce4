// contrast COLOUR COLOUR: prints the contrast ratio of two colours written #RRGGBB, to two
// decimals ("4.54"), for the scripts that read colours from screenshots.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contrast.h"

namespace {

/// `text` as a colour: "#" and six hexadecimal digits.
bool ParseColour(const char* text, std::uint32_t& rgb) {
  if (text[0] != '#' || std::strlen(text) != 7) return false;
  for (int i = 1; i < 7; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  rgb = static_cast<std::uint32_t>(std::strtoul(text + 1, nullptr, 16));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (argc != 3 || !ParseColour(argv[1], a) || !ParseColour(argv[2], b)) {
    std::fputs("usage: contrast #RRGGBB #RRGGBB\n", stderr);
    return 2;
  }
  std::printf("%.2f\n", omenix::testing_terminal::ContrastRatio(a, b));
  return 0;
}
