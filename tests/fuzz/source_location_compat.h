// Forced into every file of the fuzz targets. clang 14 cannot compile the C++ library's
// std::source_location (it lacks the builtin that libstdc++ 12 builds it on), so there the
// header defines nothing; this stand-in, on the location builtins clang 14 does have, lets
// the stream code build unchanged. Only what the program uses of it is here.
#pragma once

#include <source_location>

#ifndef __cpp_lib_source_location
namespace std {

struct source_location {
  /// The location of the call that uses this default argument. Not consteval: clang 14
  /// refuses a consteval call in a default argument.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location location;
    location.file_ = file;
    location.function_ = function;
    location.line_ = line;
    location.column_ = column;
    return location;
  }

  /// The source file's name.
  constexpr const char* file_name() const noexcept { return file_; }
  /// The enclosing function's name.
  constexpr const char* function_name() const noexcept { return function_; }
  /// The line, counted from 1.
  constexpr unsigned line() const noexcept { return line_; }
  /// The column, counted from 1.
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
