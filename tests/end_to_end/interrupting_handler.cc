// Preloaded into the real program by the end-to-end tests (LD_PRELOAD): a SIGURG handler
// installed without SA_RESTART before main runs. A signal ignored by default never
// interrupts a system call; with this handler each SIGURG sent during a pause or a read
// makes the call fail with EINTR, as a signal that some other handler catches would.
//
// ld.so only warns about a preload it cannot load, and the run then goes on with SIGURG
// ignored, testing nothing. So the handler leaves a mark in the file that
// OMENIX_HANDLER_MARK names: "installed" once it is in place, then a dot for each signal
// it caught.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

int mark = -1;

void Caught(int) {
  const int saved = errno;  // the interrupted call's caller reads errno
  if (mark >= 0) (void)!write(mark, ".", 1);
  errno = saved;
}

[[gnu::constructor]] void InstallInterruptingHandler() {
  if (const char* path = std::getenv("OMENIX_HANDLER_MARK")) {
    mark = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  struct sigaction action {};
  action.sa_handler = Caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  if (sigaction(SIGURG, &action, nullptr) == 0 && mark >= 0) {
    (void)!write(mark, "installed\n", 10);
  }
}

}  // namespace
