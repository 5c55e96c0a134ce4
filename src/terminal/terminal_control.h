// The control sequences the program speaks to a terminal: what the POSIX stand-ins send for
// the console's window and colour calls, and what the Windows build writes to a console
// that a terminal hosts. Built here as plain strings, with no system call, so both systems
// share them and they can be checked without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace omenix::terminal {

/// How much a terminal may be sent.
enum class TerminalControl {
  kNone,      ///< not a terminal, or TERM=dumb: no control sequences at all
  kNoColour,  ///< NO_COLOR is set: window size and title, but no colours
  kFull,
};

/// The control allowed on an output that `is_terminal` or not, given the TERM and NO_COLOR
/// variables (null when unset).
TerminalControl TerminalControlFor(bool is_terminal, const char* term, const char* no_color);

/// Whether `term` (the TERM variable, null when unset) names the Linux console: `linux`, or
/// one of the variants of its terminfo entry, such as `linux-16color`, `linux-m`,
/// `linux+decid` or `linux2.6`.
bool IsLinuxConsole(const char* term);

/// Select Graphic Rendition for a console character attribute: foreground in bits 0-3 and
/// background in bits 4-7, each blue, green, red and intensity. The console's own pair,
/// light grey on black, stands for the terminal's own colours, whatever they are.
/// `terminal_colours` is how many colours the terminal has (8, 16, 256, ...);
/// `linux_console` says that the Linux console draws them.
std::string SgrSequence(std::uint16_t attribute, int terminal_colours,
                        bool linux_console = false);

/// The xterm request to resize the text area to `rows` by `columns`.
std::string WindowSizeSequence(int rows, int columns);

/// Sets the window title; `title` is already in the terminal's character set.
std::string TitleSequence(std::string_view title);

/// The most bytes the echo of one typed byte takes.
inline constexpr std::size_t kMaxEchoBytes = 2;

/// One typed byte as a terminal echoes it, written to `shown`; returns how many bytes
/// that took. Control characters other than tab and line feed are spelled as a caret and
/// a letter, so none of them can act on the terminal.
std::size_t EchoOf(char typed, char* shown);

/// Typed input as a terminal echoes it, byte by byte as above.
std::string EchoOf(std::string_view typed);

/// Back to the terminal's own colours.
inline constexpr std::string_view kResetSequence = "\x1b[0m";

/// Saves the window title on the terminal's title stack, and takes it back from there.
inline constexpr std::string_view kTitlePushSequence = "\x1b[22;0t";
inline constexpr std::string_view kTitlePopSequence = "\x1b[23;0t";

}  // namespace omenix::terminal
