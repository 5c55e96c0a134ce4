// The environment that preloads a stand-in library into the program, for the tests that
// move a signal or a stop to a chosen instant.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

/// The variables, as name and value, that preload `library` (a full path) into the
/// program they are given to.
inline std::vector<std::pair<std::string, std::string>> PreloadVariables(
    const std::string& library) {
  // LD_PRELOAD splits its list at spaces, so a library in a checkout whose path holds one
  // is named alone, in a directory named by LD_LIBRARY_PATH, which splits at colons only.
  const std::size_t slash = library.rfind('/');
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  // A sanitizer runtime wants to be loaded first; the stand-in does not mind going second.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  return {
      {"LD_LIBRARY_PATH",
       library.substr(0, slash) + (library_path != nullptr ? ":" + std::string(library_path) : "")},
      {"LD_PRELOAD", library.substr(slash + 1)},
      {"ASAN_OPTIONS", (asan_options != nullptr ? std::string(asan_options) + ":" : "") +
                           "verify_asan_link_order=0"},
  };
}
