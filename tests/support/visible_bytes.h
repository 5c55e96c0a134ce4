// Bytes as a failure message can show them.
#pragma once

#include <string>
#include <string_view>

namespace omenix {

/// `bytes` with CR, LF and ESC spelled \r, \n and \e, and every other byte outside
/// printable ASCII as \xHH.
inline std::string Visible(std::string_view bytes) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const unsigned char c : bytes) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == 0x1B) {
      shown += "\\e";
    } else if (c < 0x20 || c >= 0x7F) {
      shown += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace omenix
