// Test support of the camera tests: a private network namespace, the fake camera as a
// child process, and reads of the program's signals over XCP.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/util/checksum.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/kernel/calpage.h"
#include "platform/testsupport/wox_proc.h"

namespace camtest {

// Moves the test process into a network namespace of its own with lo up (127.0.0.0/8
// on lo, so the camera can take 127.0.0.2 and the limited broadcast stays inside).
// Gives an empty text on success, else why it could not.
inline std::string enterNetNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  if (system("ip link set lo up") != 0) return "ip link set lo up failed";
  // Tools that look the address up among the interfaces' addresses need it named.
  if (system("ip addr add 127.0.0.2/8 dev lo") != 0) return "ip addr add 127.0.0.2/8 dev lo failed";
  return "";
}

// One command the camera printed.
struct Cmd {
  unsigned code = 0, addr = 0, value = 0, id = 0;
  std::string from;
};

// The fake camera wox-gvcam as a child process: knobs go to its standard input, what
// it prints goes to a file that the test reads.
class GvCam {
 public:
  explicit GvCam(const std::vector<std::string>& args, const std::string& outPath) : out_(outPath) {
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      close(in[1]);
      std::vector<std::string> full = {woxBuildPath("tools/gvcam/wox-gvcam")};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~GvCam() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  GvCam(const GvCam&) = delete;
  GvCam& operator=(const GvCam&) = delete;

  void knob(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) < 0) perror("knob");
    waitOut("ok " + line, 2000);
  }
  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool waitOut(const std::string& text, int ms) const {
    return woxWaitUntil([&] { return output().find(text) != std::string::npos; }, ms);
  }
  // Commands received, in order.
  std::vector<Cmd> commands() const {
    std::vector<Cmd> v;
    std::istringstream s(output());
    std::string line;
    while (std::getline(s, line)) {
      Cmd c;
      char from[64] = "";
      if (sscanf(line.c_str(), "cmd 0x%x addr 0x%x value 0x%x id %u from %63s", &c.code, &c.addr, &c.value, &c.id,
                 from) == 5) {
        c.from = from;
        v.push_back(c);
      }
    }
    return v;
  }
  bool started() const { return pid_ > 0 && waitOut("wox-gvcam ", 3000); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::string out_;
};

constexpr uint32_t kPid = 0x26;
inline uint32_t sigAddr(size_t offset) { return (kPid << 24) | (0x40000u + (uint32_t)offset); }
inline uint32_t refAddr(size_t offset) { return (kPid << 24) | (uint32_t)offset; }
#define CAM_SIG(field) camtest::sigAddr(offsetof(seram_signalPage_t, field))
#define CAM_REF(field) camtest::refAddr(offsetof(seram_dataPage_t, field))

// Little-endian value of n bytes read over XCP; -1 when the read failed.
inline long long readSignal(xcptest::Master& m, uint32_t addr, uint8_t n) {
  xcptest::Bytes b = m.shortUpload(n, addr);
  if (b.size() != (size_t)n + 1 || b[0] != 0xFF) return -1;
  long long v = 0;
  for (int i = n; i >= 1; i--) v = (v << 8) | b[(size_t)i];
  return v;
}
inline std::string readText(xcptest::Master& m, uint32_t addr, uint8_t n) {
  xcptest::Bytes b = m.shortUpload(n, addr);
  if (b.size() != (size_t)n + 1 || b[0] != 0xFF) return "?";
  return std::string((const char*)b.data() + 1, strnlen((const char*)b.data() + 1, n));
}

// Rewrites the device's stored calibration data set with one reference-page field
// changed (bytes at its data-page offset) and a CRC that fits.
inline bool provisionWith(const std::string& dev, size_t offset, const void* bytes, size_t n) {
  std::vector<uint8_t> image(SERAM_IMAGE_SIZE);
  seramBuildDefaultImage(image.data());
  memcpy(image.data() + offset, bytes, n);
  uint16_t crc = crc16_ibm_accu(image.data(), SERAM_PAYLOAD_SIZE, 0);
  image[SERAM_PAYLOAD_SIZE] = (uint8_t)crc;
  image[SERAM_PAYLOAD_SIZE + 1] = (uint8_t)(crc >> 8);
  return calPageWriteFile((dev + "/calpage.bin").c_str(), image.data(), image.size()) == 0;
}

// The program on a device whose camera link is 127.0.0.1/8, with its own XCP port.
struct Device : xcptest::XcpDevice {
  explicit Device(const std::string& netmask = "255.0.0.0") : XcpDevice(kPid) {
    proc.setEnv("WOX_CAMERA_LINK_ADDRESS", "127.0.0.1");
    proc.setEnv("WOX_CAMERA_LINK_NETMASK", netmask);
  }
};

// Waits until the session state signal reads `want`.
inline bool waitState(xcptest::Master& m, long long want, int ms) {
  return woxWaitUntil([&] { return readSignal(m, CAM_SIG(GEV_sessionState), 4) == want; }, ms);
}

}  // namespace camtest
