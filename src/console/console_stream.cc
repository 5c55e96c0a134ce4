#include "console/console_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.h"

namespace omenix {

thread_local std::uint32_t PendingIoError = 0;

namespace {

constexpr char kLineBreak[] = {'\r', '\n'};

// What taking the next input byte reports when there is no byte to give.
constexpr int kEndOfInput = -1;

struct OutputStream {
  bool open = false;
  os::HANDLE handle = nullptr;
  bool is_console = false;
  os::UINT code_page = 0;
  std::array<char, kStreamBufferBytes> buffer{};
  std::size_t used = 0;
};

struct InputStream {
  bool open = false;
  os::HANDLE handle = nullptr;
  os::UINT code_page = 0;
  std::array<unsigned char, kStreamBufferBytes> buffer{};
  std::size_t length = 0;
  std::size_t position = 0;
  // Set by a read that delivered nothing or failed: end of input sits at the read position
  // until SkipLine passes over it, so repeated requests do not ask the handle again.
  bool end_mark = false;
};

os::UINT ansi_code_page = 0;
OutputStream output;
InputStream input;

// --- Output ---------------------------------------------------------------------------

/// Hands every buffered byte to the handle in one call and empties the buffer. A failed
/// call loses those bytes; its code is kept for the caller's check.
void WriteOutBuffer() {
  if (output.used == 0) return;
  os::DWORD written = 0;
  if (!os::WriteFile(output.handle, output.buffer.data(),
                     static_cast<os::DWORD>(output.used), &written)) {
    PendingIoError = os::GetLastError();
  }
  output.used = 0;
}

bool OpenOutput() {
  if (output.open) return true;
  const os::HANDLE handle = os::GetStdHandle(os::STD_OUTPUT_HANDLE);
  const os::DWORD kind = os::GetFileType(handle);
  if (kind == os::FILE_TYPE_UNKNOWN) {
    os::CloseHandle(handle);  // its result tells nothing we could act on
    PendingIoError = kUnusableOutputError;
    return false;
  }
  output.handle = handle;
  output.is_console = kind == os::FILE_TYPE_CHAR;
  output.code_page = output.is_console ? os::GetConsoleOutputCP() : ansi_code_page;
  output.used = 0;
  output.open = true;
  return true;
}

/// Appends bytes, writing the buffer out each time it becomes exactly full.
void AppendBytes(const char* bytes, std::size_t count) {
  while (count > 0) {
    const std::size_t take = std::min(count, kStreamBufferBytes - output.used);
    std::memcpy(output.buffer.data() + output.used, bytes, take);
    output.used += take;
    bytes += take;
    count -= take;
    if (output.used == kStreamBufferBytes) WriteOutBuffer();
  }
}

void AppendText(std::u16string_view text) {
  if (text.empty()) return;
  const int wide_count = static_cast<int>(text.size());
  const int needed = os::WideCharToMultiByte(output.code_page, 0, text.data(), wide_count,
                                             nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return;
  std::string bytes(static_cast<std::size_t>(needed), '\0');
  const int converted = os::WideCharToMultiByte(output.code_page, 0, text.data(), wide_count,
                                                bytes.data(), needed, nullptr, nullptr);
  AppendBytes(bytes.data(), static_cast<std::size_t>(std::max(converted, 0)));
}

/// On a console every operation's bytes leave when it ends; into files and pipes they
/// wait for a full buffer or the end of the program.
void FlushStep() {
  if (output.is_console) WriteOutBuffer();
}

// --- Input ----------------------------------------------------------------------------

void OpenInput() {
  input.handle = os::GetStdHandle(os::STD_INPUT_HANDLE);
  const bool is_console = os::GetFileType(input.handle) == os::FILE_TYPE_CHAR;
  input.code_page = is_console ? os::GetConsoleCP() : ansi_code_page;
  input.length = input.position = 0;
  input.end_mark = false;
  input.open = true;
}

/// The next input byte without consuming it, or kEndOfInput.
int PeekByte() {
  if (!input.open) OpenInput();
  if (input.position == input.length) {
    if (input.end_mark) return kEndOfInput;
    os::DWORD delivered = 0;
    const bool read = os::ReadFile(input.handle, input.buffer.data(), kStreamBufferBytes,
                                   &delivered);
    if (!read || delivered == 0) {
      // A writer that has gone (ERROR_BROKEN_PIPE) is a plain end of input. Any other
      // failure is stored for the caller's check, and it too ends the operation as at end
      // of input: asking the handle again within the same line would swallow a line, or
      // wait for one at the keyboard, before the failure could be reported.
      if (!read) {
        const os::DWORD code = os::GetLastError();
        if (code != os::ERROR_BROKEN_PIPE) PendingIoError = code;
      }
      input.end_mark = true;
      return kEndOfInput;
    }
    input.length = std::min<std::size_t>(delivered, kStreamBufferBytes);
    input.position = 0;
  }
  const unsigned char byte = input.buffer[input.position];
  return byte == kEndOfInputByte ? kEndOfInput : byte;
}

void ConsumeByte() { ++input.position; }

/// Moves past an end of input: the 0x1A byte, or the mark of an empty or failed read.
void PassOverEnd() {
  if (input.position < input.length && input.buffer[input.position] == kEndOfInputByte) {
    ++input.position;
  } else {
    input.end_mark = false;
  }
}

}  // namespace

void StartConsoleStreams() {
  ansi_code_page = os::GetACP();
  output = OutputStream{};
  input = InputStream{};
  PendingIoError = 0;
}

void WriteText(std::u16string_view text) {
  if (!OpenOutput()) return;
  AppendText(text);
  FlushStep();
}

void WriteLine(std::u16string_view text) {
  if (!OpenOutput()) return;
  AppendText(text);
  AppendBytes(kLineBreak, sizeof kLineBreak);
  FlushStep();
}

void ReadLine(std::u16string& destination) {
  destination.clear();
  std::string bytes;
  for (int byte = PeekByte(); byte != kEndOfInput && byte != '\n'; byte = PeekByte()) {
    ConsumeByte();
    // A CR counts only as part of a line end; anywhere else it is dropped.
    if (byte == '\r') continue;
    bytes.push_back(static_cast<char>(byte));
  }
  if (!bytes.empty()) {
    const int byte_count = static_cast<int>(bytes.size());
    const int needed = os::MultiByteToWideChar(input.code_page, 0, bytes.data(), byte_count,
                                               nullptr, 0);
    if (needed > 0) {
      destination.resize(static_cast<std::size_t>(needed));
      const int decoded = os::MultiByteToWideChar(input.code_page, 0, bytes.data(),
                                                  byte_count, destination.data(), needed);
      destination.resize(static_cast<std::size_t>(std::max(decoded, 0)));
    }
  }
  SkipLine();
}

void SkipLine() {
  for (;;) {
    const int byte = PeekByte();
    if (byte == kEndOfInput) {
      PassOverEnd();
      return;
    }
    ConsumeByte();
    if (byte == '\n') return;
  }
}

// --- The stop -------------------------------------------------------------------------

std::uint32_t CheckSiteOf(const std::source_location& site) {
  // The file's base name (never its directory, which differs between checkouts) hashed
  // into the upper half, the line number in the lower: stable, and distinct per call.
  std::string_view file = site.file_name();
  if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : file) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return ((hash ^ (hash >> 16)) << 16) | (site.line() & 0xFFFFu);
}

void CheckIo(const std::source_location& site) {
  if (PendingIoError != 0) RuntimeErrorStop(PendingIoError, CheckSiteOf(site));
}

namespace {
/// The number a stop reports and exits with: the low eight bits of the failure code. A
/// code whose low eight bits are all zero would exit with 0 and pass for success; it
/// gives 255 instead.
std::uint32_t FailureNumberOf(std::uint32_t code) {
  const std::uint32_t number = code & 0xFFu;
  return number == 0 ? 255 : number;
}
}  // namespace

std::string FormatRuntimeErrorReport(std::uint32_t code, std::uint32_t site) {
  std::string line = "Runtime error     at 00000000";
  std::uint32_t number = FailureNumberOf(code);
  std::size_t column = 16;  // the last of the three number columns
  do {
    line[column--] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (std::size_t i = 0; i < 8; ++i) {
    line[28 - i] = "0123456789ABCDEF"[(site >> (4 * i)) & 0xFu];
  }
  return line;
}

void RuntimeErrorStop(std::uint32_t code, std::uint32_t site) {
  // Everything written before the failure goes first, so the report follows it.
  if (output.open) WriteOutBuffer();
  const std::string report = FormatRuntimeErrorReport(code, site);
  // The report is plain ASCII and goes straight to the handle, unconverted and unbuffered.
  // If these writes fail there is nobody left to tell; the exit status still carries the
  // failure number.
  const os::HANDLE handle = os::GetStdHandle(os::STD_OUTPUT_HANDLE);
  os::DWORD written = 0;
  os::WriteFile(handle, report.data(), static_cast<os::DWORD>(report.size()), &written);
  os::WriteFile(handle, kLineBreak, sizeof kLineBreak, &written);
  if (output.open) WriteOutBuffer();
  os::ExitProcess(FailureNumberOf(code));
}

void EndProgram(const std::source_location& site) {
  if (output.open) WriteOutBuffer();
  // Output that never reached its file or pipe is a failed run, not a successful one.
  CheckIo(site);
  os::ExitProcess(0);
}

}  // namespace omenix
