// Serial lines "/tyCo/<n>" of the simulated board on pseudo-terminals.
//
// The first open of line n makes a pseudo-terminal pair: the program gets the
// terminal side, and the controlling side stays with the board, reachable for tests
// through board_serialPeer(n) and, for other processes, through the symbolic link
// "<device folder>/tyCo<n>" to the terminal side's path (a test process can open it and
// write NMEA sentences). The terminal is raw: no echo, no line editing.
#include "platform/board/board_serial.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/board/board_internal.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_lock;
int g_master[BOARD_SERIAL_LINES] = {-1, -1, -1, -1};

int openLine(int line, int flags) {
  if (line < 0 || line >= BOARD_SERIAL_LINES) {
    errno = ENODEV;
    return -1;
  }
  std::lock_guard<std::mutex> l(g_lock);
  if (g_master[line] < 0) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -1;
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
      close(m);
      return -1;
    }
    g_master[line] = m;
    char path[128];
    if (ptsname_r(m, path, sizeof path) == 0) {
      char link[1024];
      snprintf(link, sizeof link, "%s/tyCo%d", rtosDeviceDir(), line);
      unlink(link);
      if (symlink(path, link) != 0) { /* tests in this process use board_serialPeer */ }
    }
  }
  char path[128];
  if (ptsname_r(g_master[line], path, sizeof path) != 0) return -1;
  int fd = open(path, (flags & ~O_CREAT) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

void board_serialInit(void) { rtosSetSerialOpener(openLine); }

int board_serialPeer(int line) {
  if (line < 0 || line >= BOARD_SERIAL_LINES) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  return g_master[line];
}
