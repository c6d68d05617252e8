// Serial lines "/tyCo/<n>" of the simulated board on pseudo-terminals.
//
// The first open of line n makes two pseudo-terminal pairs joined by a relay thread,
// the way a cable joins the device's UART to whatever sits at the other end:
//
//   program --- terminal A | controlling A <-relay-> controlling B | terminal B --- far end
//
// The program gets terminal A. Terminal B is the far end of the line: the symbolic link
// "<device folder>/tyCo<n>" points at it, so another process can open it, read what the
// program sends and write what it should receive (NMEA sentences, for example). The board
// keeps one descriptor of terminal B itself, board_serialPeer(n), for tests in the same
// process. Both terminals are raw: no echo, no line editing. Like a UART with nobody
// listening, the relay drops bytes the far end does not take instead of holding up the
// program's writes. The board also keeps terminal A open, so the line stays usable while
// the program has it closed.
#include "platform/board/board_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/board/board_internal.h"
#include "platform/rtos/rtos.h"

namespace {

struct Line {
  int near = -1;      // controlling side of the program's terminal
  int nearTerm = -1;  // the board's own descriptor of the program's terminal
  int far = -1;       // controlling side of the far end's terminal
  int farTerm = -1;   // the board's descriptor of the far end (board_serialPeer)
  char nearPath[128] = {};
};

std::mutex g_lock;
Line g_lines[BOARD_SERIAL_LINES];

void makeRaw(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
}

// One pseudo-terminal pair: the non-blocking controlling side, and the terminal side
// opened raw (blocking); its path goes to `path`.
bool openPair(int* ctl, int* term, char* path, size_t size) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m < 0) return false;
  int t = -1;
  if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, path, size) == 0)
    t = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t < 0) {
    close(m);
    return false;
  }
  makeRaw(t);
  *ctl = m;
  *term = t;
  return true;
}

// Copies what one side has to the other; what the other side cannot take now is lost.
void pass(int from, int to) {
  char buf[4096];
  ssize_t n = read(from, buf, sizeof buf);
  if (n > 0) {
    ssize_t w = write(to, buf, (size_t)n);
    (void)w;
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    usleep(10000);  // a side without a terminal open: do not spin
  }
}

void relay(int near, int far) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  for (;;) {
    pollfd p[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno != EINTR) usleep(10000);
      continue;
    }
    if (p[0].revents) pass(near, far);
    if (p[1].revents) pass(far, near);
  }
}

bool makeLine(int line, Line& l) {
  char farPath[128];
  Line n;
  if (!openPair(&n.near, &n.nearTerm, n.nearPath, sizeof n.nearPath)) return false;
  if (!openPair(&n.far, &n.farTerm, farPath, sizeof farPath)) {
    close(n.near);
    close(n.nearTerm);
    return false;
  }
  char link[1024];
  snprintf(link, sizeof link, "%s/tyCo%d", rtosDeviceDir(), line);
  unlink(link);
  if (symlink(farPath, link) != 0) { /* tests in this process use board_serialPeer */ }
  std::thread(relay, n.near, n.far).detach();
  l = n;
  return true;
}

int openLine(int line, int flags) {
  if (line < 0 || line >= BOARD_SERIAL_LINES) {
    errno = ENODEV;
    return -1;
  }
  char path[128];
  {
    std::lock_guard<std::mutex> g(g_lock);
    Line& l = g_lines[line];
    if (l.near < 0 && !makeLine(line, l)) return -1;
    snprintf(path, sizeof path, "%s", l.nearPath);
  }
  int fd = open(path, (flags & ~O_CREAT) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  makeRaw(fd);
  return fd;
}

}  // namespace

void board_serialInit(void) { rtosSetSerialOpener(openLine); }

int board_serialPeer(int line) {
  if (line < 0 || line >= BOARD_SERIAL_LINES) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  return g_lines[line].farTerm;
}
