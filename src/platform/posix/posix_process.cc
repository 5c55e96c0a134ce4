// The start and the end of the process on POSIX.
#include <clocale>
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace omenix::os {

void PrepareProcess() {
  // The code pages stand for the locale's character set.
  std::setlocale(LC_CTYPE, "");
  // A reader that has gone away must show up as a failed write (EPIPE), not as a silent
  // death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything changes the terminal, so that what it was like can be put back.
  posix::GuardTerminal();
}

// A console window closes with the program; a terminal goes on serving the shell, so what
// the program changed there must not outlive it.
void ExitProcess(UINT exit_code) {
  posix::RestoreTerminal();
  std::exit(static_cast<int>(exit_code));
}

}  // namespace omenix::os
