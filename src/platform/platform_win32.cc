// The seam on Windows: each function hands its arguments to the kernel32 or user32
// function of the same name, converting only where our types differ from the SDK's.
//
// Our header comes first: <windows.h> defines macros (TRUE, STD_OUTPUT_HANDLE,
// FILE_TYPE_CHAR, ...) that would otherwise rewrite its declarations. After the include
// none of our constant names may appear in this file.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace omenix::os {

// Nothing to prepare: Windows has no SIGPIPE, and the code pages come from the system.
void PrepareProcess() {}

HANDLE GetStdHandle(DWORD std_handle) { return ::GetStdHandle(std_handle); }

DWORD GetFileType(HANDLE file) { return ::GetFileType(file); }

UINT GetConsoleCP() { return ::GetConsoleCP(); }
UINT GetConsoleOutputCP() { return ::GetConsoleOutputCP(); }
UINT GetACP() { return ::GetACP(); }

// Windows' DWORD is an unsigned long, ours a uint32_t: same size, different type, so the
// counts pass through a local.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read) {
  ::DWORD read = 0;
  const BOOL result = ::ReadFile(file, buffer, bytes_to_read, &read, nullptr);
  *bytes_read = read;
  return result;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written) {
  ::DWORD written = 0;
  const BOOL result = ::WriteFile(file, buffer, bytes_to_write, &written, nullptr);
  *bytes_written = written;
  return result;
}

BOOL CloseHandle(HANDLE object) { return ::CloseHandle(object); }

DWORD GetLastError() { return ::GetLastError(); }

// char16_t and wchar_t are both UTF-16 code units on Windows.
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* bytes, int byte_count,
                        char16_t* wide, int wide_size) {
  return ::MultiByteToWideChar(code_page, flags, bytes, byte_count,
                               reinterpret_cast<wchar_t*>(wide), wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, const char16_t* wide, int wide_count,
                        char* bytes, int byte_size, const char* default_char,
                        BOOL* used_default_char) {
  return ::WideCharToMultiByte(code_page, flags, reinterpret_cast<const wchar_t*>(wide),
                               wide_count, bytes, byte_size, default_char,
                               used_default_char);
}

HWND GetConsoleWindow() { return ::GetConsoleWindow(); }

// Our HWND is an untyped pointer; the SDK's points to a struct of its own.
LONG GetWindowLongW(HWND window, int index) {
  return ::GetWindowLongW(static_cast<::HWND>(window), index);
}

LONG SetWindowLongW(HWND window, int index, LONG new_long) {
  return ::SetWindowLongW(static_cast<::HWND>(window), index, new_long);
}

BOOL SetConsoleWindowInfo(HANDLE console_output, BOOL absolute, const SMALL_RECT* window) {
  const ::SMALL_RECT rect{window->Left, window->Top, window->Right, window->Bottom};
  return ::SetConsoleWindowInfo(console_output, absolute, &rect);
}

BOOL SetConsoleScreenBufferSize(HANDLE console_output, COORD size) {
  return ::SetConsoleScreenBufferSize(console_output, ::COORD{size.X, size.Y});
}

BOOL SetConsoleTitleW(const char16_t* title) {
  return ::SetConsoleTitleW(reinterpret_cast<const wchar_t*>(title));
}

BOOL SetConsoleTextAttribute(HANDLE console_output, WORD attributes) {
  return ::SetConsoleTextAttribute(console_output, attributes);
}

void ExitProcess(UINT exit_code) { ::ExitProcess(exit_code); }

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

BOOL QueryPerformanceCounter(std::int64_t* count) {
  ::LARGE_INTEGER value{};
  const BOOL result = ::QueryPerformanceCounter(&value);
  *count = value.QuadPart;
  return result;
}

BOOL QueryPerformanceFrequency(std::int64_t* frequency) {
  ::LARGE_INTEGER value{};
  const BOOL result = ::QueryPerformanceFrequency(&value);
  *frequency = value.QuadPart;
  return result;
}

DWORD GetTickCount() { return ::GetTickCount(); }

}  // namespace omenix::os
