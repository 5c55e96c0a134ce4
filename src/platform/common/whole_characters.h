// Where a run of bytes may be cut without parting a character, by the two rules Windows
// code pages follow: UTF-8's, and the double-byte pages' (932, 936, 949, 950), whose lead
// bytes begin two-byte characters. Plain functions of the bytes, so the tests run them on
// every build; the Windows seam feeds them what IsDBCSLeadByteEx says.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace omenix::os {

/// For each byte value, whether it begins a two-byte character.
using LeadByteTable = std::array<bool, 256>;

/// How many of `bytes`, from the first, make whole UTF-8 characters: all of them, or up to
/// the start of a last character that needs more bytes than are there.
std::size_t WholeUtf8Bytes(std::string_view bytes);

/// How many of `bytes`, from the first, make whole characters of a double-byte code page
/// with the given lead bytes. Only a walk from the first byte can tell: a lead byte's
/// value may also stand second in a character.
std::size_t WholeDoubleByteBytes(std::string_view bytes, const LeadByteTable& lead_bytes);

}  // namespace omenix::os
