// A file of the test's own in the temporary folder, for the Windows test programs.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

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
