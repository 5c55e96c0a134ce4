// Code pages on POSIX: a terminal, a file and a pipe all speak the locale's character set,
// and iconv converts between it and UTF-16.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace omenix::os {

namespace {

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;

// Windows code-page numbers whose iconv name is not simply "CP" and the number.
struct CodePageName {
  UINT code_page;
  const char* charset;
};
constexpr CodePageName kCodePageNames[] = {
    {65001, "UTF-8"},       {20127, "ANSI_X3.4-1968"}, {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},     {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},     {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},     {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {20866, "KOI8-R"},         {21866, "KOI8-U"},
    {51932, "EUC-JP"},      {51949, "EUC-KR"},         {54936, "GB18030"},
    {950, "BIG5"},
};

/// The iconv name of a code page. Code page 0 (CP_ACP) is the locale's own character set.
std::string CharsetOf(UINT code_page) {
  if (code_page == CP_ACP) return nl_langinfo(CODESET);
  for (const auto& entry : kCodePageNames) {
    if (entry.code_page == code_page) return entry.charset;
  }
  return "CP" + std::to_string(code_page);
}

/// The code page of the locale's character set, or CP_ACP when it has no Windows number.
UINT LocaleCodePage() {
  const char* charset = nl_langinfo(CODESET);
  for (const auto& entry : kCodePageNames) {
    if (strcasecmp(entry.charset, charset) == 0) return entry.code_page;
  }
  return CP_ACP;
}

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE"
                                                                          : "UTF-16BE";

/// One open conversion, kept for the next call in the same direction and code page.
struct Converter {
  UINT code_page = 0;
  iconv_t descriptor = reinterpret_cast<iconv_t>(-1);
};

iconv_t OpenConverter(Converter& slot, UINT code_page, bool to_wide) {
  const auto invalid = reinterpret_cast<iconv_t>(-1);
  if (slot.descriptor != invalid && slot.code_page == code_page) {
    iconv(slot.descriptor, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return slot.descriptor;
  }
  if (slot.descriptor != invalid) iconv_close(slot.descriptor);
  const std::string charset = CharsetOf(code_page);
  slot.descriptor = to_wide ? iconv_open(kUtf16, charset.c_str())
                            : iconv_open(charset.c_str(), kUtf16);
  slot.code_page = code_page;
  return slot.descriptor;
}

/// Runs a whole input through iconv into `out`, which holds `out_size` bytes, or with no
/// `out` only counts the bytes it would take. Input it cannot convert is replaced by
/// `replacement` and skipped by `unit` bytes (a whole surrogate pair for UTF-16 input).
/// Returns the byte count, or -1 when the conversion cannot be opened or `out` is too
/// small.
std::ptrdiff_t Convert(iconv_t descriptor, std::string_view in, std::string_view replacement,
                       std::size_t unit, char* out, std::size_t out_size) {
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return -1;
  // Counting converts into this and throws the bytes away. Each call that fills it costs
  // iconv more than the bytes it converts, so it is as large as the output is likely to
  // be, up to a megabyte.
  std::string scratch(out == nullptr ? std::min<std::size_t>(in.size() * 4 + 16, 1 << 20) : 0,
                      '\0');
  char* in_next = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  std::size_t total = 0;
  for (;;) {
    char* const out_start = out != nullptr ? out + total : scratch.data();
    char* out_next = out_start;
    std::size_t out_left = out != nullptr ? out_size - total : scratch.size();
    // Once the input is used up, one more call writes any closing shift sequence.
    const bool closing = in_left == 0;
    const std::size_t result =
        closing ? iconv(descriptor, nullptr, nullptr, &out_next, &out_left)
                : iconv(descriptor, &in_next, &in_left, &out_next, &out_left);
    total += static_cast<std::size_t>(out_next - out_start);
    if (result != static_cast<std::size_t>(-1)) {
      if (closing) break;
      continue;
    }
    if (errno == E2BIG) {
      if (out != nullptr) return -1;
      continue;
    }
    if (closing) break;
    // EILSEQ: not convertible here; EINVAL: cut off at the end of the input.
    if (out != nullptr) {
      if (out_size - total < replacement.size()) return -1;
      std::memcpy(out + total, replacement.data(), replacement.size());
    }
    total += replacement.size();
    std::size_t skip = std::min(unit, in_left);
    if (unit == 2 && in_left >= 4) {
      char16_t first;
      std::memcpy(&first, in_next, 2);
      if (first >= 0xD800 && first <= 0xDBFF) skip = 4;  // a pair the page lacks
    }
    in_next += skip;
    in_left -= skip;
  }
  return static_cast<std::ptrdiff_t>(total);
}

Converter to_bytes_converter;
Converter to_wide_converter;

}  // namespace

// A terminal has no code page of its own: it speaks the locale's character set, which is
// also what stands for the ANSI code page.
UINT GetConsoleCP() { return LocaleCodePage(); }
UINT GetConsoleOutputCP() { return LocaleCodePage(); }
UINT GetACP() { return LocaleCodePage(); }

int MultiByteToWideChar(UINT code_page, DWORD, const char* bytes, int byte_count,
                        char16_t* wide, int wide_size) {
  if (byte_count < 0 || wide_size < 0) return posix::Fail(ERROR_INVALID_PARAMETER);
  constexpr char16_t kReplacementCharacter = 0xFFFD;
  const std::ptrdiff_t size = Convert(
      OpenConverter(to_wide_converter, code_page, true),
      std::string_view(bytes, static_cast<std::size_t>(byte_count)),
      std::string_view(reinterpret_cast<const char*>(&kReplacementCharacter), 2), 1,
      reinterpret_cast<char*>(wide_size > 0 ? wide : nullptr),
      static_cast<std::size_t>(wide_size) * 2);
  if (size < 0) return posix::Fail(wide_size > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  return static_cast<int>(size / 2);
}

int WideCharToMultiByte(UINT code_page, DWORD, const char16_t* wide, int wide_count,
                        char* bytes, int byte_size, const char*, BOOL*) {
  if (wide_count < 0 || byte_size < 0) return posix::Fail(ERROR_INVALID_PARAMETER);
  // Characters the code page lacks become '?', as Windows does without a default char.
  const std::ptrdiff_t size = Convert(
      OpenConverter(to_bytes_converter, code_page, false),
      std::string_view(reinterpret_cast<const char*>(wide),
                       static_cast<std::size_t>(wide_count) * 2),
      "?", 2, byte_size > 0 ? bytes : nullptr, static_cast<std::size_t>(byte_size));
  if (size < 0) return posix::Fail(byte_size > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  return static_cast<int>(size);
}

}  // namespace omenix::os
