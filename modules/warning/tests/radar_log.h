// The shipped radar log tools/radar/approach.log for end-to-end tests: its first bursts,
// and a direct decode of log lines by the radar interface in a child process with a
// name scope and device folder of its own (so that its kernel never touches the bus of
// the device under test).
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "modules/warning/warning.h"
#include "platform/kernel/canbus.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace warningtest {

inline std::string sourceRoot() {
  std::string f = __FILE__;  // <root>/modules/warning/tests/radar_log.h
  for (int i = 0; i < 4; i++) f = f.substr(0, f.rfind('/'));
  return f;
}

// The log's lines up to and including its n-th object-id frame.
inline std::vector<std::string> firstBursts(int n) {
  std::ifstream in(sourceRoot() + "/tools/radar/approach.log");
  std::vector<std::string> out;
  std::string line;
  while (n > 0 && std::getline(in, line)) {
    out.push_back(line);
    if (line.find(" can1 3D7#") != std::string::npos) n--;
  }
  return out;
}

// Hands the radar frames of the lines to the receive callbacks; afterBurst runs after
// every object-id frame. False when a line is not a frame.
inline bool decodeLines(const std::vector<std::string>& lines, const std::function<void()>& afterBurst = {}) {
  Zorvane_ini();
  for (const std::string& l : lines) {
    canbus_frame_t f;
    if (!canbusParseFrame(l.c_str(), &f)) return false;
    if (f.id == 0x3D2) {
      Zorvane_RX_Status(0, f.id, 0, f.len, f.data);
    } else if (f.id >= 0x3D3 && f.id <= 0x3D6) {
      Zorvane_RX_RaceCar(f.id - 0x3D3, f.id, 0, f.len, f.data);
    } else if (f.id == 0x3D7) {
      Zorvane_RX_OIDs(0, f.id, 0, f.len, f.data);
      if (afterBurst) afterBurst();
    }
  }
  return true;
}

// Runs work in a child process on the platform of its own (manual tick) and gives what
// it wrote to its file descriptor; false when the child failed.
inline bool runApart(const std::function<bool(int fd)>& work, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char dir[] = "/tmp/wox-radar-decode-XXXXXX";
    if (!mkdtemp(dir)) _exit(1);
    setenv("WOX_DEVICE_DIR", dir, 1);
    woxJoinNamespace("radardecode");
    setenv("WOX_TICK_MODE", "manual", 1);
    rtosSettingsReload();
    bool ok = work(fds[1]);
    close(fds[1]);
    if (system(("rm -rf " + std::string(dir)).c_str()) != 0) _exit(1);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  out->clear();
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool writeAll(int fd, const void* data, size_t n) { return write(fd, data, n) == (ssize_t)n; }

}  // namespace warningtest
