// The colour tables of Windows consoles, as their attributes number the colours: black,
// blue, green, cyan, red, magenta, yellow, white, then the bright ones. Each colour is
// written 0xRRGGBB; the console itself keeps them as COLORREF, 0x00BBGGRR (ColorRefsOf).
#pragma once

#include <array>
#include <cstdint>

namespace omenix::console_colours {

using Table = std::array<std::uint32_t, 16>;

/// A console window's default colours since Windows 10 (Campbell).
constexpr Table kCampbell = {0x0C0C0C, 0x0037DA, 0x13A10E, 0x3A96DD, 0xC50F1F, 0x881798,
                             0xC19C00, 0xCCCCCC, 0x767676, 0x3B78FF, 0x16C60C, 0x61D6D6,
                             0xE74856, 0xB4009E, 0xF9F1A5, 0xF2F2F2};
/// The console's colours before Windows 10.
constexpr Table kLegacy = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080,
                           0x808000, 0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF,
                           0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
/// Windows PowerShell 5.1's Start-menu shortcut: the legacy colours with magenta made its
/// dark blue and yellow its near-white, and the attribute 0x56 (yellow on magenta).
constexpr Table kPowerShell = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x012456,
                               0xEEEDF0, 0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF,
                               0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
constexpr std::uint16_t kPowerShellAttribute = 0x56;

/// A colour as the console keeps it.
constexpr std::uint32_t ColorRefOf(std::uint32_t rgb) {
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

constexpr Table ColorRefsOf(const Table& table) {
  Table refs{};
  for (std::size_t i = 0; i < table.size(); ++i) refs[i] = ColorRefOf(table[i]);
  return refs;
}

}  // namespace omenix::console_colours
