// Preloaded into the real program by the job-control tests (LD_PRELOAD): a Ctrl+Z at an
// instant no user can aim for, just before a change reaches the terminal. The program
// stops itself there with SIGTSTP, once, as the terminal's Ctrl+Z would; if the program
// holds its signals off at that moment, the stop waits until it lets them in again.
// OMENIX_STOP_BEFORE says where:
//   "echo-off"    the tcsetattr that turns the echo off;
//   "write:TEXT"  the write whose bytes hold TEXT.
//
// ld.so only warns about a preload it cannot load, and the run then goes on without the
// stop, testing nothing. So the file that OMENIX_STOP_MARK names gets "stopped\n" when the
// stop was sent.
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);
using SetAttributesCall = int (*)(int, int, const termios*);

bool fired = false;

/// Where the stop is to come, as OMENIX_STOP_BEFORE says; empty when it is not set.
std::string_view Wanted() {
  const char* wanted = std::getenv("OMENIX_STOP_BEFORE");
  return wanted != nullptr ? wanted : "";
}

void StopHere() {
  fired = true;  // first, as the program's stop handler writes and sets attributes itself
  if (const char* path = std::getenv("OMENIX_STOP_MARK")) {
    const int mark = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (mark >= 0) {
      const auto real_write = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
      (void)!real_write(mark, "stopped\n", 8);
      close(mark);
    }
  }
  raise(SIGTSTP);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  static const auto real_write = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  if (!fired && Wanted().starts_with("write:")) {
    const std::string_view text = Wanted().substr(6);
    if (std::string_view(static_cast<const char*>(bytes), size).find(text) !=
        std::string_view::npos) {
      StopHere();
    }
  }
  return real_write(fd, bytes, size);
}

extern "C" int tcsetattr(int fd, int when, const termios* modes) {
  static const auto real_set =
      reinterpret_cast<SetAttributesCall>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (!fired && Wanted() == "echo-off" && (modes->c_lflag & ECHO) == 0) StopHere();
  return real_set(fd, when, modes);
}
