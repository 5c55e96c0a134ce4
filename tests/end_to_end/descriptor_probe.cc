// Started by the end-to-end tests without standard input and output, as the cases that
// close them start the program: exits with a bit set for each of descriptors 0, 1 and 2
// that it finds open. A program should find closed what it was started without; an
// emulator that the kernel starts for a program of another architecture (qemu-user) opens
// the program's file first, on the lowest free descriptor.
#include <fcntl.h>

int main() {
  int open_ones = 0;
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open_ones |= 1 << fd;
  }
  return open_ones;
}
