// Standard output that is a terminal although it is a pipe.
//
// The terminals of Cygwin and of the systems built on it (MSYS2, and Git Bash's mintty with
// it) run a Windows program without a console of theirs unless their pseudo-console
// support is on: its standard input and output are named pipes, which the terminal reads
// and writes at the far end, `\\.\pipe\msys-<key>-pty<N>-to-master` for output and
// `-from-master` for input (`cygwin-` in place of `msys-` on Cygwin). Such a pipe is
// written to as a terminal is: each operation's bytes leave when it ends, and colours go
// in the terminal's control sequences. No console call is made there: whatever console
// the program may have behind the pipe is hidden, and the window is the user's shell's.
//
// Every other pipe keeps the stream's full-buffer pieces: a program reads it, and takes
// the bytes as they come, so writing each operation at once would only cost it more
// reads; and it gets exactly the bytes a file gets, with no control sequence.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace omenix {

/// Whether `name`, a pipe's name as GetFileInformationByHandleEx gives it (`\msys-...`) or
/// as a path (`\Device\NamedPipe\msys-...`), is one of these terminals' pipes.
bool IsTerminalPipeName(std::u16string_view name);

/// Whether `handle` is a pipe named as these terminals name theirs.
bool IsTerminalPipe(os::HANDLE handle);

}  // namespace omenix
