// The numbers /proc/<pid>/syscall shows for a process of this build that waits in read(2)
// or write(2), from which tests learn that a process waits for input or for room.
//
// They are the kernel's numbers, which need not be this build's SYS_read and SYS_write:
// a program for another architecture under qemu-user makes its calls through the emulator,
// so /proc shows the host's (on an amd64 host a read shows 0, armhf's SYS_read is 3). They
// are learned once, from a thread of the test's own process blocked in each call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace omenix::call_numbers {

/// What /proc/<pid>/task/<tid>/syscall shows: the call's number (-1 while the thread
/// runs) and its first three arguments, as /proc spells them ("0x0").
struct Shown {
  long number = -1;
  std::array<std::string, 3> arguments;
};

inline bool Same(const Shown& one, const Shown& other) {
  return one.number == other.number && one.arguments == other.arguments;
}

inline Shown ShownFor(pid_t pid, pid_t tid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/syscall");
  Shown shown;
  if (!(call >> shown.number >> shown.arguments[0] >> shown.arguments[1] >>
        shown.arguments[2])) {
    return Shown();
  }
  return shown;
}

/// What is shown for a thread of this process blocked in `call` (which blocks until
/// `release` runs); a number of -1 where it cannot be read within a few seconds.
template <typename Call, typename Release>
Shown ShownWhileBlocked(Call call, Release release) {
  std::atomic<pid_t> tid{0};
  std::thread caller([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    call();
  });
  while (tid == 0) std::this_thread::yield();
  // The same number three times over, 5 ms apart: the thread waits in its call, not in a
  // step on its way there.
  Shown shown;
  int same = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (same < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Shown now = ShownFor(getpid(), tid);
    same = (now.number >= 0 && Same(now, shown)) ? same + 1 : 0;
    shown = now;
  }
  release();
  caller.join();
  if (same < 3) shown = Shown();
  return shown;
}

/// What a read of an empty pipe shows.
inline long Read() {
  static const long number = [] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1L;
    char byte = 0;
    const long shown = ShownWhileBlocked([&] { (void)!read(ends[0], &byte, 1); },
                                         [&] { (void)!write(ends[1], "x", 1); }).number;
    close(ends[0]);
    close(ends[1]);
    return shown;
  }();
  return number;
}

/// What a write into a full pipe shows.
inline long Write() {
  static const long number = [] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1L;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (write(ends[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    const long shown = ShownWhileBlocked(
        [&] { (void)!write(ends[1], chunk.data(), chunk.size()); },
        [&] {
          char drain[65536];
          fcntl(ends[0], F_SETFL, O_NONBLOCK);
          while (read(ends[0], drain, sizeof drain) > 0) {
          }
        }).number;
    close(ends[0]);
    close(ends[1]);
    return shown;
  }();
  return number;
}

/// What a wait for a descriptor with no time limit shows, for each way of asking: poll
/// with -1 and ppoll with no timeout. Its number and its third argument, the limit.
inline const std::vector<Shown>& PollsWithoutLimit() {
  static const std::vector<Shown> shown = [] {
    std::vector<Shown> ways;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return ways;
    pollfd entry{ends[0], POLLIN, 0};
    const auto release = [&] { (void)!write(ends[1], "x", 1); };
    const auto drain = [&] {
      char byte;
      (void)!read(ends[0], &byte, 1);
    };
    ways.push_back(ShownWhileBlocked([&] { poll(&entry, 1, -1); }, release));
    drain();
    ways.push_back(ShownWhileBlocked([&] { ppoll(&entry, 1, nullptr, nullptr); }, release));
    drain();
    close(ends[0]);
    close(ends[1]);
    return ways;
  }();
  return shown;
}

}  // namespace omenix::call_numbers
