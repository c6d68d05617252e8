// Socket registry: every socket of the device-network transport and of telemetry is
// created here, so that at process exit all of them are shut down and closed in one
// place, and so that receive tasks can tell the process ending from a network error.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "platform/rtos/rtos.h"

#define BCSOCKET_MAX 200

class bcSocket {
 public:
  bcSocket();
  ~bcSocket();
  int get_socket(int domain, int type, int protocol);
  int accept_socket(int listenFd, struct sockaddr* addr, socklen_t* len);
  // Unregisters, shuts both directions down (which wakes a task blocked on it) and
  // closes; -1 with errno 9 for a descriptor that is not registered.
  int close_socket(int fd);
  int count();
  // Process exit: shuts down and closes every registered socket.
  void shutdownAll();
  uint8_t isShutdown() const { return shutdown_.load(); }

 private:
  int fds_[BCSOCKET_MAX];
  int n_;
  SEM_ID mutex_;
  std::atomic<uint8_t> shutdown_{0};
};

int bcSocket_get(int domain, int type, int protocol);
int bcSocket_accept(int fd, struct sockaddr* addr, socklen_t* len);
int bcSocket_close(int fd);
uint8_t bcSocket_isShutdown(void);
int bcSocket_count(void);
