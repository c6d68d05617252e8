// Socket registry (one instance, built before main and shut down at process exit).
#include "modules/ryncom/bcsocket.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "modules/ryncom/ryncom_log.h"

// The entries 0 to n_-1 of fds_ are the registered descriptors in no particular order; fds_ and n_
// are guarded by mutex_.
bcSocket::bcSocket() : n_(0) {
  mutex_ = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (mutex_ == SEM_ID_NULL) syslogx(BC2_ERR, "bcSocket(): semMCreate failed - errno %s", rtosErrnoText(errno));
}

bcSocket::~bcSocket() { shutdownAll(); }

void bcSocket::shutdownAll() {
  // The exchange lets only the first caller through, so the destructor does nothing after an
  // explicit call. The flag is also set before any socket is shut down, so a task woken by that
  // already sees isShutdown().
  if (shutdown_.exchange(1) != 0) return;
  // If the mutex cannot be had, the sockets are closed all the same and only the release is left
  // out.
  bool locked = semTake(mutex_, WAIT_FOREVER) == OK;
  if (!locked) syslogx(147, "bcSocket shutdown - could not get mutex (%s)", rtosErrnoText(errno));
  if (n_ > 0) {
    syslogx(143, "bcSocket shutdown - closing %u pending sockets", (unsigned)n_);
    for (int i = n_ - 1; i >= 0; i--) {
      shutdown(fds_[i], SHUT_RDWR);
      close(fds_[i]);
    }
    n_ = 0;
  }
  if (locked) semGive(mutex_);
}

int bcSocket::get_socket(int domain, int type, int protocol) {
  if (semTake(mutex_, WAIT_FOREVER) != OK) {
    syslogx(147, "bcSocket::get_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
    return -1;
  }
  if (n_ >= BCSOCKET_MAX) {
    semGive(mutex_);
    syslogx(147, "bcSocket::get_socket(): maximum socket reached, no socket given");
    return -1;
  }
  // Created under the mutex, so that the check for room and the new entry form one step.
  int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) fds_[n_++] = fd;
  semGive(mutex_);
  return fd;
}

int bcSocket::accept_socket(int listenFd, struct sockaddr* addr, socklen_t* len) {
  // Done before taking the mutex: accept can block for long, and holding the mutex would stall
  // every other open and close.
  int fd = accept4(listenFd, addr, len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (semTake(mutex_, WAIT_FOREVER) != OK) {
    syslogx(147, "bcSocket::accept_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
    close(fd);
    return -1;
  }
  if (n_ >= BCSOCKET_MAX) {
    syslogx(147, "bcSocket::accept_socket(): maximum socket reached, no socket added to the array");
    semGive(mutex_);
    // The connection already exists but is not registered, so it must be closed here. errno is set
    // afterwards because close may change it.
    close(fd);
    errno = 35;
    return -1;
  }
  fds_[n_++] = fd;
  semGive(mutex_);
  return fd;
}

int bcSocket::close_socket(int fd) {
  // The table is read under the mutex only: other tasks open and close sockets meanwhile.
  if (semTake(mutex_, WAIT_FOREVER) != OK) {
    syslogx(147, "bcSocket::close_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
    return -1;
  }
  for (int i = 0; i < n_; i++) {
    if (fds_[i] == fd) {
      // The last entry fills the gap: closing 4 in {4, 7, 9} leaves {9, 7}. The entry goes before
      // the descriptor is closed, since the system may give the same number to a new socket right
      // after the close.
      fds_[i] = fds_[n_ - 1];
      n_--;
      semGive(mutex_);
      syslogx(143, "bcSocket::close_socket(%u)", (unsigned)fd);
      shutdown(fd, SHUT_RDWR);
      return close(fd);
    }
  }
  semGive(mutex_);
  syslogx(143, "bcSocket::close_socket(%u): invalid file descriptor", (unsigned)fd);
  errno = 9;
  return -1;
}

int bcSocket::count() {
  semTake(mutex_, WAIT_FOREVER);
  int n = n_;
  semGive(mutex_);
  return n;
}

namespace {
// Built at first use, after the platform's own statics, so it is destroyed (at process
// exit) before them.
bcSocket& bcSock() {
  static bcSocket inst;
  return inst;
}
}  // namespace

int bcSocket_get(int domain, int type, int protocol) { return bcSock().get_socket(domain, type, protocol); }
int bcSocket_accept(int fd, struct sockaddr* addr, socklen_t* len) { return bcSock().accept_socket(fd, addr, len); }
int bcSocket_close(int fd) { return bcSock().close_socket(fd); }
uint8_t bcSocket_isShutdown(void) { return bcSock().isShutdown(); }
int bcSocket_count(void) { return bcSock().count(); }
