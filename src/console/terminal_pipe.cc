#include "console/terminal_pipe.h"

#include <algorithm>
#include <cstddef>

namespace omenix {

namespace {
/// The family's prefix: the rest of the name is the key of the installation that made
/// the pipe (16 hexadecimal digits), the pty's number and the direction.
constexpr std::u16string_view kPrefixes[] = {u"msys-", u"cygwin-"};
constexpr std::u16string_view kPty = u"-pty";
/// Towards the terminal or from it. Before Cygwin 3.2 a Windows program got pipes so named;
/// since, it gets them with `-nat` after the direction, and the family's own programs get
/// the plain names.
constexpr std::u16string_view kDirections[] = {u"-to-master", u"-from-master"};
}  // namespace

// The name is trusted because only these terminals make pipes so named: their prefix, then
// `-pty` and a direction towards or from the terminal. The family's other pipes (`a | b`
// between its own programs: `msys-<key>-<process>-pipe-nt-0x...`) lack the `-pty`, and
// an anonymous pipe or another program's has none of it. The match is as strict as the
// Rust standard library's (IsTerminal on Windows: the prefix starts the name's last part,
// `-pty` follows) and stricter than Git's (compat/winansi.c: both anywhere in the name);
// the direction is asked for too. The family writes these names in lower case, and they
// are matched as written.
bool IsTerminalPipeName(std::u16string_view name) {
  if (const std::size_t slash = name.find_last_of(u'\\'); slash != std::u16string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const auto prefix = std::find_if(std::begin(kPrefixes), std::end(kPrefixes),
                                   [&](std::u16string_view p) { return name.starts_with(p); });
  if (prefix == std::end(kPrefixes)) return false;
  name.remove_prefix(prefix->size());
  const std::size_t pty = name.find(kPty);
  if (pty == std::u16string_view::npos) return false;
  name.remove_prefix(pty + kPty.size());
  return std::any_of(std::begin(kDirections), std::end(kDirections),
                     [&](std::u16string_view d) { return name.find(d) != name.npos; });
}

bool IsTerminalPipe(os::HANDLE handle) {
  // A file may bear any name; only a pipe is asked for its own.
  if (os::GetFileType(handle) != os::FILE_TYPE_PIPE) return false;
  os::FILE_NAME_INFO info{};
  if (!os::GetFileInformationByHandleEx(handle, os::FileNameInfo, &info, sizeof info)) {
    return false;
  }
  const std::size_t units =
      std::min<std::size_t>(info.FileNameLength / sizeof(char16_t), os::MAX_PATH);
  return IsTerminalPipeName(std::u16string_view(info.FileName, units));
}

}  // namespace omenix
