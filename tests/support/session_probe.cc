// For the scripts: exits 0 where a process of this build that leads a session on a new
// pseudo-terminal learns from tcgetsid that the session is its own, as the program must
// to tell a window of its own; 1 where it cannot (qemu-user passes TIOCGSID on but gives
// no answer back); 2 where no pseudo-terminal could be had.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

int main() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
  const char* name = ptsname(master);
  if (name == nullptr) return 2;
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int slave = open(name, O_RDWR);  // its controlling terminal now
    _exit(slave >= 0 && tcgetsid(slave) == getpid() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}
