// Processes that tests and the benchmark start: the environment to give them, and the
// wait for their end, with a deadline, in words a failure message can show.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace omenix::child_process {

using Clock = std::chrono::steady_clock;

/// The calling process's environment with `assignments` ("NAME=value") set and the
/// variables named in `removed` left out, ready for execve or posix_spawn.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& assignments,
                       const std::vector<std::string>& removed = {})
      : variables_(assignments) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable(*entry);
      const std::string_view name = variable.substr(0, variable.find('='));
      const auto named = [&](std::string_view other) {
        return other.substr(0, other.find('=')) == name;
      };
      if (std::none_of(assignments.begin(), assignments.end(), named) &&
          std::none_of(removed.begin(), removed.end(), named)) {
        variables_.emplace_back(variable);
      }
    }
    for (std::string& variable : variables_) pointers_.push_back(variable.data());
    pointers_.push_back(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  char** Get() { return pointers_.data(); }

 private:
  std::vector<std::string> variables_;
  std::vector<char*> pointers_;
};

/// A wait status in words: "exited with N", "killed by signal N" or "stopped".
inline std::string Described(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

/// VmHWM of a running process, in KiB, or -1 once it has none (it has ended).
inline long HighWaterMarkKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

/// Asks `collect` for a wait status until it gives one (returning true) or `deadline`
/// passes, running `meanwhile` between the asks: it waits a little, or takes in output.
/// Returns the status, or nothing at the deadline.
template <typename Collect, typename Meanwhile>
std::optional<int> WaitForEnd(Clock::time_point deadline, Collect collect, Meanwhile meanwhile) {
  for (;;) {
    int status = 0;
    if (collect(status)) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    meanwhile();
  }
}

/// What a process used, as far as WaitForEnd saw it.
struct Usage {
  /// Processor time, user and system, from the kernel's own count at its end.
  std::chrono::microseconds processor_time{};
  /// The highest VmHWM read while it ran, in KiB. ru_maxrss will not do: exec carries over
  /// the high-water mark of the memory the process that started it had.
  long peak_memory_kib = -1;
};

/// How the child `pid` ended, in words (Described); "still running" when it had not
/// ended by the deadline, and it is then killed. With `usage`, also what it used.
inline std::string WaitForEnd(pid_t pid, Clock::time_point deadline, Usage* usage = nullptr) {
  if (pid < 0) return "never started";
  rusage resources{};
  std::string failure;
  const std::optional<int> status = WaitForEnd(
      deadline,
      [&](int& status) {
        // A high-water mark only grows, so the last reading before the end is the peak.
        if (usage != nullptr) {
          usage->peak_memory_kib = std::max(usage->peak_memory_kib, HighWaterMarkKib(pid));
        }
        const pid_t ended = wait4(pid, &status, WNOHANG, &resources);
        if (ended < 0 && errno != EINTR) failure = std::string("wait4: ") + std::strerror(errno);
        return ended == pid || !failure.empty();
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  if (!failure.empty()) return failure;
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "still running";
  }
  if (usage != nullptr) {
    usage->processor_time =
        std::chrono::seconds(resources.ru_utime.tv_sec + resources.ru_stime.tv_sec) +
        std::chrono::microseconds(resources.ru_utime.tv_usec + resources.ru_stime.tv_usec);
  }
  return Described(*status);
}

}  // namespace omenix::child_process
