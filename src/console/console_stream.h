// The program's text channel: an output stream on standard output and an input stream on
// standard input, both opened on first use.
//
// Text is UTF-16 on this side and bytes in a code page on the handle's side. The stream
// operations never stop the program: a failed step stores its code in PendingIoError and
// the operation carries on. The caller runs CheckIo right after every operation, and a
// stored failure ends the process there with a one-line report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace omenix {

/// Size of each stream's buffer, and the most bytes one read asks for.
inline constexpr std::size_t kStreamBufferBytes = 128;
/// Inside input data this byte counts as end of input.
inline constexpr unsigned char kEndOfInputByte = 0x1A;
/// Stored when standard output cannot be used at all.
inline constexpr std::uint32_t kUnusableOutputError = 105;

/// The failure code of the last failed stream step on this thread; 0 while none failed.
extern thread_local std::uint32_t PendingIoError;

/// At process start: records the ANSI code page and leaves both streams closed.
void StartConsoleStreams();

/// Called by the control handler before anything else it does, from the handler's own
/// thread: a console read that delivers nothing meanwhile was cut short by the event,
/// and is no end of input.
void NoteControlEvent();

/// Converts the text to the output code page and buffers it; on a console or a terminal's
/// pipe it is written at once, elsewhere it leaves in full buffers and at program end.
void WriteText(std::u16string_view text);
/// Like WriteText, followed by a CR LF line break; the text and its break leave together.
void WriteLine(std::u16string_view text = {});
/// Replaces `destination` with the text of the next input line and consumes its line end.
void ReadLine(std::u16string& destination);
/// Discards input up to and including the next LF, or up to end of input.
void SkipLine();

/// Identifies one CheckIo call in the report of a stop: the same on every run and build.
std::uint32_t CheckSiteOf(const std::source_location& site);

/// Returns when no failure is stored; otherwise stops the process with a report.
void CheckIo(const std::source_location& site = std::source_location::current());

/// Writes out buffered output, gives a shared console back to the shell, writes the report
/// line "Runtime error NNN at SSSSSSSS" to standard output and exits with the low eight
/// bits of `code`.
[[noreturn]] void RuntimeErrorStop(std::uint32_t code, std::uint32_t site);

/// Normal end of the program: writes out buffered output, gives a shared console back to
/// the shell and exits with status 0. If that last write fails, the program stops as a
/// failed check does instead.
[[noreturn]] void EndProgram(const std::source_location& site = std::source_location::current());

/// The 29 bytes of the report line, without its line break.
std::string FormatRuntimeErrorReport(std::uint32_t code, std::uint32_t site);

}  // namespace omenix
