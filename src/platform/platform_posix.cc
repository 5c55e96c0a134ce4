// Stand-ins for the Windows functions on POSIX systems.
//
// Handles are file descriptors, failure codes are errno values, code pages are the
// locale's character set converted with iconv, and the clock is CLOCK_MONOTONIC.
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/terminal_control.h"

namespace omenix::os {

namespace {

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;

thread_local DWORD last_error = 0;

BOOL Fail(DWORD code) {
  last_error = code;
  return FALSE;
}

int FileDescriptorOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

/// Waits until the descriptor is ready, for a descriptor left non-blocking by whoever
/// started us: the Windows calls block, so these do too.
void AwaitReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// --- Code pages -----------------------------------------------------------------------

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

void PrepareProcess() {
  std::setlocale(LC_CTYPE, "");
  // A reader that has gone away must show up as a failed write (EPIPE), not as a silent
  // death by signal.
  std::signal(SIGPIPE, SIG_IGN);
}

HANDLE GetStdHandle(DWORD std_handle) {
  const std::intptr_t fd = std_handle == STD_INPUT_HANDLE    ? STDIN_FILENO
                           : std_handle == STD_OUTPUT_HANDLE ? STDOUT_FILENO
                                                             : -1;
  return reinterpret_cast<HANDLE>(fd);
}

DWORD GetFileType(HANDLE file) {
  struct stat status;
  if (fstat(FileDescriptorOf(file), &status) != 0) {
    last_error = static_cast<DWORD>(errno);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISCHR(status.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

// A terminal has no code page of its own: it speaks the locale's character set, which is
// also what stands for the ANSI code page.
UINT GetConsoleCP() { return LocaleCodePage(); }
UINT GetConsoleOutputCP() { return LocaleCodePage(); }
UINT GetACP() { return LocaleCodePage(); }

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read) {
  *bytes_read = 0;
  const int fd = FileDescriptorOf(file);
  for (;;) {
    const ssize_t got = read(fd, buffer, bytes_to_read);
    if (got >= 0) {
      *bytes_read = static_cast<DWORD>(got);
      return TRUE;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      AwaitReady(fd, POLLIN);
      continue;
    }
    return Fail(static_cast<DWORD>(errno));
  }
}

// The Windows call writes everything it reports as written; write() may stop short, so
// this loops until every byte is out or a real error comes.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written) {
  *bytes_written = 0;
  const int fd = FileDescriptorOf(file);
  const char* next = static_cast<const char*>(buffer);
  std::size_t left = bytes_to_write;
  while (left > 0) {
    const ssize_t put = write(fd, next, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AwaitReady(fd, POLLOUT);
        continue;
      }
      return Fail(static_cast<DWORD>(errno));
    }
    next += put;
    left -= static_cast<std::size_t>(put);
    *bytes_written += static_cast<DWORD>(put);
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  // Not retried on EINTR: on Linux the descriptor is gone whatever close() reports.
  if (close(FileDescriptorOf(object)) != 0) return Fail(static_cast<DWORD>(errno));
  return TRUE;
}

DWORD GetLastError() { return last_error; }

int MultiByteToWideChar(UINT code_page, DWORD, const char* bytes, int byte_count,
                        char16_t* wide, int wide_size) {
  if (byte_count < 0 || wide_size < 0) return Fail(ERROR_INVALID_PARAMETER);
  constexpr char16_t kReplacementCharacter = 0xFFFD;
  const std::ptrdiff_t size = Convert(
      OpenConverter(to_wide_converter, code_page, true),
      std::string_view(bytes, static_cast<std::size_t>(byte_count)),
      std::string_view(reinterpret_cast<const char*>(&kReplacementCharacter), 2), 1,
      reinterpret_cast<char*>(wide_size > 0 ? wide : nullptr),
      static_cast<std::size_t>(wide_size) * 2);
  if (size < 0) return Fail(wide_size > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  return static_cast<int>(size / 2);
}

int WideCharToMultiByte(UINT code_page, DWORD, const char16_t* wide, int wide_count,
                        char* bytes, int byte_size, const char*, BOOL*) {
  if (wide_count < 0 || byte_size < 0) return Fail(ERROR_INVALID_PARAMETER);
  // Characters the code page lacks become '?', as Windows does without a default char.
  const std::ptrdiff_t size = Convert(
      OpenConverter(to_bytes_converter, code_page, false),
      std::string_view(reinterpret_cast<const char*>(wide),
                       static_cast<std::size_t>(wide_count) * 2),
      "?", 2, byte_size > 0 ? bytes : nullptr, static_cast<std::size_t>(byte_size));
  if (size < 0) return Fail(byte_size > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  return static_cast<int>(size);
}

// --- The console window on a terminal --------------------------------------------------
//
// A terminal has no window handle and no screen buffer of its own, but it understands
// control sequences for its size, title and colours. They go only to a real terminal, so
// files and pipes receive exactly the program's text.

namespace {

constexpr DWORD ERROR_NOT_SUPPORTED = 50;

/// Set once a colour has been sent; the terminal gets its own colours back at exit.
bool colour_changed = false;

TerminalControl ControlOf(HANDLE output) {
  return TerminalControlFor(isatty(FileDescriptorOf(output)) == 1, std::getenv("TERM"),
                            std::getenv("NO_COLOR"));
}

BOOL SendSequence(HANDLE output, std::string_view sequence) {
  DWORD written = 0;
  return WriteFile(output, sequence.data(), static_cast<DWORD>(sequence.size()), &written);
}

}  // namespace

// No window to find: the window-style calls below receive this and do nothing.
HWND GetConsoleWindow() { return nullptr; }

LONG GetWindowLongW(HWND, int) {
  last_error = ERROR_NOT_SUPPORTED;
  return 0;
}

LONG SetWindowLongW(HWND, int, LONG) {
  last_error = ERROR_NOT_SUPPORTED;
  return 0;
}

BOOL SetConsoleWindowInfo(HANDLE console_output, BOOL, const SMALL_RECT* window) {
  if (ControlOf(console_output) == TerminalControl::kNone) return Fail(ERROR_INVALID_HANDLE);
  return SendSequence(console_output, WindowSizeSequence(window->Bottom - window->Top + 1,
                                                         window->Right - window->Left + 1));
}

// A terminal's scroll-back is not the program's to set.
BOOL SetConsoleScreenBufferSize(HANDLE, COORD) { return Fail(ERROR_NOT_SUPPORTED); }

BOOL SetConsoleTitleW(const char16_t* title) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (ControlOf(output) == TerminalControl::kNone) return Fail(ERROR_INVALID_HANDLE);
  int length = 0;
  while (title[length] != u'\0') ++length;
  const int size = WideCharToMultiByte(CP_ACP, 0, title, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_ACP, 0, title, length, bytes.data(), size, nullptr, nullptr);
  return SendSequence(output, TitleSequence(bytes));
}

BOOL SetConsoleTextAttribute(HANDLE console_output, WORD attributes) {
  const TerminalControl control = ControlOf(console_output);
  if (control == TerminalControl::kNone) return Fail(ERROR_INVALID_HANDLE);
  if (control == TerminalControl::kNoColour) return TRUE;
  colour_changed = true;
  return SendSequence(console_output, SgrSequence(attributes));
}

// A console window closes with the program; a terminal goes on serving the shell, so the
// colour the program left must not outlive it.
void ExitProcess(UINT exit_code) {
  if (colour_changed) SendSequence(GetStdHandle(STD_OUTPUT_HANDLE), kResetSequence);
  std::exit(static_cast<int>(exit_code));
}

void Sleep(DWORD milliseconds) {
  // As on Windows, a zero sleep only gives the rest of the time slice away.
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // Against an absolute deadline, so a signal that interrupts the sleep cannot shorten it.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

namespace {
std::int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}
}  // namespace

BOOL QueryPerformanceCounter(std::int64_t* count) {
  *count = MonotonicNanoseconds();
  return TRUE;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  *frequency = 1'000'000'000;
  return TRUE;
}

DWORD GetTickCount() { return static_cast<DWORD>(MonotonicNanoseconds() / 1'000'000); }

}  // namespace omenix::os
