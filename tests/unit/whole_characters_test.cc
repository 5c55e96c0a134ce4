// Where the Windows seam cuts a long run of bytes: never inside a UTF-8 character, and in a
// double-byte code page only between characters, found by walking from the first byte.
#include "platform/common/whole_characters.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace omenix::os {
namespace {

TEST(WholeCharactersTest, Utf8KeepsTheLastCharacterWholeOrLeavesItForLater) {
  const struct {
    std::string_view bytes;
    std::size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},                  // é complete
      {"a\xC3", 1},                      // é begun
      {"a\xE2\x82\xAC", 4},              // € complete
      {"a\xE2\x82", 1},                  // € without its last byte
      {"\xF0\x9F\x94\xAE", 4},           // 🔮 complete
      {"a\xF0\x9F\x94", 1},              // 🔮 without its last byte
      {"a\x82\x82", 3},                  // continuation bytes no character owns
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F", 5},  // é and € whole, 🔮 begun
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(WholeUtf8Bytes(c.bytes), c.whole);
  }
}

TEST(WholeCharactersTest, DoubleBytePagesAreWalkedFromTheFirstByte) {
  // Shift-JIS (932): lead bytes 0x81-0x9F and 0xE0-0xFC. Its second bytes take values of
  // lead bytes too (0x82 0x82 is one character), so only the walk tells them apart.
  LeadByteTable shift_jis{};
  for (unsigned value = 0x81; value <= 0xFC; ++value) {
    shift_jis[value] = value <= 0x9F || value >= 0xE0;
  }
  const struct {
    std::string_view bytes;
    std::size_t whole;
  } cases[] = {
      {"", 0},
      {"\x82\xA0\x82\xA0", 4},      // two whole characters
      {"a\x82\xA0\x82\xA0\x82", 5},  // at an odd offset, the last one begun
      {"\x82\x82\x82", 2},          // a character 0x82 0x82, then a lead byte alone
      {"\x82\x82\x82\x82", 4},
      {"\xB1\xB2\xB3", 3},          // half-width katakana: one byte each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(WholeDoubleByteBytes(c.bytes, shift_jis), c.whole);
  }
  // A single-byte page has no lead bytes: every byte is a whole character.
  EXPECT_EQ(WholeDoubleByteBytes("\x82\xA0\x82", LeadByteTable{}), 3u);
}

}  // namespace
}  // namespace omenix::os
