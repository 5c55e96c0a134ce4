// A pseudo-terminal relay, as a container's exec or a remote shell is one: starts PROGRAM
// as the session leader of a new pseudo-terminal and copies bytes both ways between that
// terminal and its own standard input and output, the user's terminal. Like a container's
// relay it never gives the new terminal a size, so the program finds 0 by 0.
// Usage: pty_relay PROGRAM; ends with the program's status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
  if (argc != 2) {
    std::fputs("usage: pty_relay PROGRAM\n", stderr);
    return 2;
  }
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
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
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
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
