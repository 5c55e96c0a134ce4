// A pseudo-terminal relay, as a container's exec or a remote shell is one: starts PROGRAM
// as the session leader of a new pseudo-terminal and copies bytes both ways between that
// terminal and its own standard input and output, the user's terminal. Like a container's
// relay it never gives the new terminal a size, so the program finds 0 by 0.
// With --by-another, it works as a service manager's relay (`systemd-run --user --pty`):
// it gives the new terminal the user's terminal's size, and the program is started by
// another process, which leads a session of its own on no terminal and does not hold the
// terminal's master side, as the user's service manager does.
// Usage: pty_relay [--by-another] PROGRAM; ends with the program's status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/// Writes all `size` bytes of `bytes` to `fd`; false when it cannot.
bool WriteAll(int fd, const char* bytes, ssize_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, bytes, static_cast<size_t>(size));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= wrote;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool by_another = argc == 3 && std::strcmp(argv[1], "--by-another") == 0;
  if (argc != 2 && !by_another) {
    std::fputs("usage: pty_relay [--by-another] PROGRAM\n", stderr);
    return 2;
  }
  const char* program = argv[argc - 1];
  winsize user_size{};
  const bool sized = by_another && ioctl(STDOUT_FILENO, TIOCGWINSZ, &user_size) == 0;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, sized ? &user_size : nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    close(master);
    setsid();
    if (by_another) {
      // The stand-in for the service manager: on no terminal, it starts the program and
      // waits for it, passing on how it ended.
      const pid_t started = fork();
      if (started > 0) {
        int status = 0;
        while (waitpid(started, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      if (started < 0) _exit(127);
      setsid();
    }
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);

  // The user's keys go through as they are typed; the new terminal echoes and edits them.
  termios user_modes{};
  const bool raw = tcgetattr(STDIN_FILENO, &user_modes) == 0;
  if (raw) {
    termios modes = user_modes;
    cfmakeraw(&modes);
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
  }
  pollfd ends[] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
  char chunk[4096];
  for (;;) {
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ends[0].revents != 0) {
      const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
      if (got > 0) {
        WriteAll(master, chunk, got);
      } else {
        ends[0].fd = -1;  // the user's side has no more to give
      }
    }
    if (ends[1].revents != 0) {
      // Once the program and everything on its terminal have gone, reading gives EIO.
      const ssize_t got = read(master, chunk, sizeof chunk);
      if (got <= 0) break;
      if (!WriteAll(STDOUT_FILENO, chunk, got)) break;
    }
  }
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &user_modes);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
