#include "platform/common/whole_characters.h"

namespace omenix::os {

std::size_t WholeUtf8Bytes(std::string_view bytes) {
  // Back over the continuation bytes (10xxxxxx) at the end, three at most, to the byte
  // that starts the last character, and see whether all of that character is there.
  std::size_t start = bytes.size();
  for (int backed = 0; backed < 4 && start > 0; ++backed) {
    const auto byte = static_cast<unsigned char>(bytes[--start]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return start + length > bytes.size() ? start : bytes.size();
  }
  // Continuation bytes that no start byte owns decode alike wherever they are cut.
  return bytes.size();
}

std::size_t WholeDoubleByteBytes(std::string_view bytes, const LeadByteTable& lead_bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t width = lead_bytes[static_cast<unsigned char>(bytes[at])] ? 2 : 1;
    if (at + width > bytes.size()) break;
    at += width;
  }
  return at;
}

}  // namespace omenix::os
