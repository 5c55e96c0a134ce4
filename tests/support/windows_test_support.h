// What the Windows test programs share: how their stand-in for a shell leaves its console,
// scratch files, console handles, and omenix.exe started with the standard handles a case
// needs.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

/// The colour and the title a shell's console has after some use, where the tests stand in
/// for the shell: a run must leave both as it found them.
constexpr WORD kShellColour = 0x1E;  // yellow on blue
constexpr wchar_t kShellTitle[] = L"The shell's own title";

/// Writes `bytes` to the file `name` in the temporary folder, replacing what was there,
/// and returns its path.
inline std::wstring ScratchFile(const wchar_t* name, const std::string& bytes) {
  wchar_t directory[MAX_PATH];
  GetTempPathW(MAX_PATH, directory);
  const std::wstring path = std::wstring(directory) + name;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return path;
}

/// The whole of the file at `path`; empty where it cannot be read.
inline std::string ContentsOf(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string bytes;
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

/// A console handle opened by name, inheritable: CONOUT$ names the active screen buffer
/// at the moment it is opened, and keeps naming that buffer after another one is shown.
inline HANDLE OpenConsole(const wchar_t* name) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inheritable, OPEN_EXISTING, 0, nullptr);
}

/// A control handler that ignores Ctrl+C and the rest, for a "shell" that sends them to
/// everything in its console and has to live on.
inline BOOL WINAPI IgnoreControl(DWORD) { return TRUE; }

/// Plain ASCII text, as the console tests' own texts are, in a byte string.
inline std::string Narrow(const std::wstring& text) { return {text.begin(), text.end()}; }

/// Starts omenix.exe, from the current folder, with these standard handles and process
/// creation flags. On failure the test fails and the process handles are null.
inline PROCESS_INFORMATION StartOmenix(HANDLE input, HANDLE output, HANDLE error,
                                       DWORD creation_flags = 0) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  wchar_t command_line[] = L"omenix.exe";
  if (!CreateProcessW(L"omenix.exe", command_line, nullptr, nullptr, TRUE, creation_flags,
                      nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start omenix.exe: error " << GetLastError();
    return PROCESS_INFORMATION{};
  }
  return process;
}

/// Waits up to `wait_ms` for the process to end, and returns its exit status; 0xFFFFFFFF
/// for a process that never started.
inline DWORD ExitStatusOf(const PROCESS_INFORMATION& process, DWORD wait_ms) {
  if (process.hProcess == nullptr) return 0xFFFFFFFF;
  EXPECT_EQ(WaitForSingleObject(process.hProcess, wait_ms), WAIT_OBJECT_0);
  DWORD status = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}
