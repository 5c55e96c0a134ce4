// Code pages on POSIX: a terminal, a file and a pipe all speak the locale's character set,
// and iconv converts between it and UTF-16.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace omenix::os {

namespace {

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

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
  iconv_t descriptor = reinterpret_cast<iconv_t>(-1);  // not open yet
  int open_error = 0;  ///< errno of the iconv_open that failed, 0 while it is open
};

/// What iconv_open returns when it fails.
const auto kNoConversion = reinterpret_cast<iconv_t>(-1);

/// The open conversion for `code_page`, or kNoConversion with `slot.open_error` set.
iconv_t OpenConverter(Converter& slot, UINT code_page, bool to_wide) {
  if (slot.descriptor != kNoConversion && slot.code_page == code_page) {
    iconv(slot.descriptor, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return slot.descriptor;
  }
  if (slot.descriptor != kNoConversion) iconv_close(slot.descriptor);
  const std::string charset = CharsetOf(code_page);
  slot.descriptor = to_wide ? iconv_open(kUtf16, charset.c_str())
                            : iconv_open(charset.c_str(), kUtf16);
  slot.open_error = slot.descriptor == kNoConversion ? errno : 0;
  slot.code_page = code_page;
  return slot.descriptor;
}

/// Runs a whole input through iconv into `out`, which grows as needed. Input it cannot
/// convert is replaced by `replacement` and skipped by `unit` bytes, or by a whole
/// surrogate pair for UTF-16 input; a high surrogate without its low one is skipped alone,
/// so the unit after it is converted as what it is.
void Convert(iconv_t descriptor, std::string_view in, std::string_view replacement,
             std::size_t unit, std::size_t size_guess, std::string& out) {
  out.clear();
  // iconv says when it needs more room than the guess.
  out.resize(std::max<std::size_t>(size_guess, 64));
  char* in_next = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  std::size_t total = 0;
  for (;;) {
    char* const out_start = out.data() + total;
    char* out_next = out_start;
    std::size_t out_left = out.size() - total;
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
      out.resize(out.size() * 2);
      continue;
    }
    if (closing) break;
    // EILSEQ: not convertible here; EINVAL: cut off at the end of the input.
    if (out.size() - total < replacement.size()) out.resize(out.size() * 2);
    std::memcpy(out.data() + total, replacement.data(), replacement.size());
    total += replacement.size();
    std::size_t skip = std::min(unit, in_left);
    if (unit == 2 && in_left >= 4) {
      char16_t pair[2];
      std::memcpy(pair, in_next, 4);
      const bool high = pair[0] >= 0xD800 && pair[0] <= 0xDBFF;
      const bool low = pair[1] >= 0xDC00 && pair[1] <= 0xDFFF;
      if (high && low) skip = 4;  // a pair the page lacks
    }
    in_next += skip;
    in_left -= skip;
  }
  out.resize(total);
}

/// The result of the last conversion that was only asked for its size. The Windows
/// calls are made twice, once for the size and once to convert; iconv can only tell the
/// size by converting, so the first call keeps what it converted and a second call about
/// the same input copies it instead of converting all over again.
struct KeptConversion {
  bool to_wide = false;
  UINT code_page = 0;
  const char* input = nullptr;
  std::size_t input_size = 0;
  std::uint64_t input_hash = 0;
  std::string result;
};

KeptConversion kept;
Converter to_bytes_converter;
Converter to_wide_converter;

/// FNV-1a: tells a buffer whose bytes changed since the size was asked for.
std::uint64_t HashOf(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return hash;
}

/// Converts `in` in the given direction, or takes the kept result of the same
/// conversion. Returns the converted bytes, or nullptr with the failure code stored.
const std::string* ConvertOrTakeKept(bool to_wide, UINT code_page, std::string_view in,
                                     std::string_view replacement, std::size_t unit) {
  const std::uint64_t hash = HashOf(in);
  if (kept.input != nullptr && kept.to_wide == to_wide && kept.code_page == code_page &&
      kept.input == in.data() && kept.input_size == in.size() && kept.input_hash == hash) {
    return &kept.result;
  }
  kept.input = nullptr;
  try {
    Converter& slot = to_wide ? to_wide_converter : to_bytes_converter;
    const iconv_t descriptor = OpenConverter(slot, code_page, to_wide);
    if (descriptor == kNoConversion) {
      posix::Fail(slot.open_error != 0 ? static_cast<DWORD>(slot.open_error)
                                       : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Text is mostly ASCII: one UTF-16 unit for each byte, and back.
    const std::size_t size_guess = to_wide ? in.size() * 2 : in.size() / 2;
    Convert(descriptor, in, replacement, unit, size_guess, kept.result);
  } catch (const std::bad_alloc&) {
    kept.result = std::string();
    posix::Fail(NotEnoughMemoryError());
    return nullptr;
  }
  kept = {to_wide, code_page, in.data(), in.size(), hash, std::move(kept.result)};
  return &kept.result;
}

/// The Windows contract on a converted result: with no room given, its size; otherwise
/// the result copied when it fits. The kept result is let go once it has been copied.
int Deliver(const std::string& result, std::size_t unit_size, char* out, int out_units) {
  const std::size_t units = result.size() / unit_size;
  if (units > static_cast<std::size_t>(MaxConversionCount())) {
    return posix::Fail(ERROR_INVALID_PARAMETER);
  }
  if (out_units == 0) return static_cast<int>(units);
  if (units > static_cast<std::size_t>(out_units)) return posix::Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, result.data(), result.size());
  kept.input = nullptr;
  kept.result = std::string();
  return static_cast<int>(units);
}

}  // namespace

// A terminal has no code page of its own: it speaks the locale's character set, which is
// also what stands for the ANSI code page.
UINT GetConsoleCP() { return LocaleCodePage(); }
UINT GetConsoleOutputCP() { return LocaleCodePage(); }
UINT GetACP() { return LocaleCodePage(); }

int MaxConversionCount() { return INT_MAX; }

int MultiByteToWideChar(UINT code_page, DWORD, const char* bytes, int byte_count,
                        char16_t* wide, int wide_size) {
  if (byte_count < 0 || wide_size < 0) return posix::Fail(ERROR_INVALID_PARAMETER);
  constexpr char16_t kReplacementCharacter = 0xFFFD;
  const std::string* result = ConvertOrTakeKept(
      true, code_page, std::string_view(bytes, static_cast<std::size_t>(byte_count)),
      std::string_view(reinterpret_cast<const char*>(&kReplacementCharacter), 2), 1);
  if (result == nullptr) return FALSE;
  return Deliver(*result, 2, reinterpret_cast<char*>(wide), wide_size);
}

// iconv itself says where the bytes end inside a character: it converts up to there and
// stops with EINVAL. What it cannot read (EILSEQ) is skipped a byte at a time, as the
// conversion does, and counts as whole.
int WholeCharacterBytes(UINT code_page, const char* bytes, int byte_count) {
  if (byte_count <= 0) return 0;
  const iconv_t descriptor = OpenConverter(to_wide_converter, code_page, true);
  // A code page iconv does not know: the conversion itself reports that.
  if (descriptor == kNoConversion) return byte_count;
  char* in_next = const_cast<char*>(bytes);
  std::size_t in_left = static_cast<std::size_t>(byte_count);
  char scratch[4096];  // what the characters become is of no interest here
  while (in_left > 0) {
    char* out_next = scratch;
    std::size_t out_left = sizeof scratch;
    if (iconv(descriptor, &in_next, &in_left, &out_next, &out_left) !=
        static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno == E2BIG) continue;
    if (errno == EINVAL) return byte_count - static_cast<int>(in_left);
    ++in_next;
    --in_left;
  }
  return byte_count;
}

int WideCharToMultiByte(UINT code_page, DWORD, const char16_t* wide, int wide_count,
                        char* bytes, int byte_size, const char*, BOOL*) {
  if (wide_count < 0 || byte_size < 0) return posix::Fail(ERROR_INVALID_PARAMETER);
  // Characters the code page lacks become '?', as Windows does without a default char.
  const std::string* result = ConvertOrTakeKept(
      false, code_page,
      std::string_view(reinterpret_cast<const char*>(wide),
                       static_cast<std::size_t>(wide_count) * 2),
      "?", 2);
  if (result == nullptr) return FALSE;
  return Deliver(*result, 1, bytes, byte_size);
}

}  // namespace omenix::os
