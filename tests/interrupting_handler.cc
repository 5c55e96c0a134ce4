// Preloaded into the real program by the end-to-end tests (LD_PRELOAD): a SIGURG handler
// installed without SA_RESTART before main runs. A signal ignored by default never
// interrupts a system call; with this handler each SIGURG sent during a pause or a read
// makes the call fail with EINTR, as a signal that some other handler catches would.
#include <csignal>

namespace {

void Caught(int) {}

[[gnu::constructor]] void InstallInterruptingHandler() {
  struct sigaction action {};
  action.sa_handler = Caught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  sigaction(SIGURG, &action, nullptr);
}

}  // namespace
