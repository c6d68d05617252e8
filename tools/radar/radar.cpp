// wox-radar: plays the rear radar on can1 of the simulated bus of WOX_NAMESPACE.
//
//   wox-radar [-u] [-m 1|2 | -f candump.log] [-p ms] [-t ms] [-s temp,yaw,speed] [-S seed] [-l] [-d ms]
//
// Locked at start (unless -u): a zero request on 0x301 is answered with a seed on 0x300
// (random, or -S), and a key on 0x301 is checked with the program's own seed-to-key
// unit under the setting radar.key_secret. Once unlocked it sends a burst every period
// (-p, default 50 ms): four race-car frames, the object-id frame and the status frame,
// the scene of the radar simulation (-m 2 the fixed scene, default; -m 1 the moving
// targets), encoded as the simulation encodes them, or (-f) the radar frames of a
// candump log (0x3D2..0x3D7 on can1; a burst ends with its 0x3D7 frame, the log is
// played in a loop and its status frames stand as logged). -t stops the data after that many
// ms (the radar locks again), -s sets the status bytes (temperature, yaw-rate valid,
// speed valid), -l prints every burst frame as a candump log line on standard output,
// -d ends the tool after that many ms. One line per event ("request", "seed", "key
// accepted", "key rejected", "unlocked", "data stopped") goes to standard error; seeds
// and keys are never printed.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "modules/warning/warning.h"
#include "platform/kernel/canbus.h"

namespace {

struct Peer {
  canbus_t* bus;
  uint64_t token;
  bool print;
  int temp = -40, yawValid = 1, speedValid = 1;
  bool statusGiven = false;  // -s: the status bytes replace those of a log's frames
  const void* scene = nullptr;  // the log's frames (-f), else the simulation's scene
};

struct LoggedFrame {
  uint32_t id;
  uint8_t len;
  uint8_t data[8];
};
constexpr size_t kMaxLoggedFrames = 1000000;

// The radar's frames of a candump log, in order; false (with a message) when the file
// cannot be read or holds no burst.
bool loadScene(const char* path, std::vector<LoggedFrame>* out) {
  FILE* in = fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "wox-radar: cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  char line[512];
  bool overlong = false;
  while (fgets(line, sizeof line, in) != nullptr && out->size() < kMaxLoggedFrames) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    bool skip = overlong;  // the rest of a line longer than the buffer
    overlong = !whole && !feof(in);
    if (skip || overlong) continue;
    canbus_frame_t f;
    if (!canbusParseFrame(line, &f) || f.node != 1 || f.ext || f.rtr || f.id < 0x3D2 || f.id > 0x3D7 || f.len > 8)
      continue;
    LoggedFrame l{f.id, f.len, {0}};
    memcpy(l.data, f.data, f.len);
    out->push_back(l);
  }
  fclose(in);
  while (!out->empty() && out->back().id != 0x3D7) out->pop_back();  // an unfinished last burst
  if (out->empty()) {
    fprintf(stderr, "wox-radar: %s holds no radar burst (frames 0x3D2..0x3D7 on can1 ending with 0x3D7)\n", path);
    return false;
  }
  return true;
}

void sendFrame(Peer& p, uint32_t id, const uint8_t* data, uint8_t len) {
  canbus_frame_t f;
  memset(&f, 0, sizeof f);
  f.node = 1;
  f.id = id;
  f.len = len;
  f.dlc = len;
  memcpy(f.data, data, len);
  f.sender = p.token;
  f.timeNs = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  canbusSend(p.bus, &f);
  if (p.print) {
    char line[256];
    canbusFormatLog(&f, line, sizeof line);
    printf("%s\n", line);
    fflush(stdout);
  }
}

void burstFrame(uint32_t id, const uint8_t* data, void* ctx) {
  Peer& p = *static_cast<Peer*>(ctx);
  uint8_t d[8];
  memcpy(d, data, 8);
  if (id == 0x3D2 && (p.statusGiven || p.scene == nullptr)) {
    d[0] = (uint8_t)(int8_t)p.temp;
    d[1] = (uint8_t)p.yawValid;
    d[2] = (uint8_t)p.speedValid;
  }
  sendFrame(p, id, d, 8);
}

// The next burst of the log (up to and including its 0x3D7 frame), from *pos on.
void sendLoggedBurst(Peer& p, const std::vector<LoggedFrame>& scene, size_t* pos) {
  for (size_t n = 0; n < scene.size(); n++) {
    if (*pos >= scene.size()) *pos = 0;
    const LoggedFrame& f = scene[(*pos)++];
    uint8_t d[8];
    memcpy(d, f.data, 8);
    if (f.id == 0x3D2 && p.statusGiven && f.len >= 3) {
      d[0] = (uint8_t)(int8_t)p.temp;
      d[1] = (uint8_t)p.yawValid;
      d[2] = (uint8_t)p.speedValid;
    }
    sendFrame(p, f.id, d, f.len);
    if (f.id == 0x3D7) return;
  }
}

void event(const char* what) {
  fprintf(stderr, "wox-radar: %s\n", what);
  fflush(stderr);
}

int usage(void) {
  fprintf(stderr,
          "usage: wox-radar [-u] [-m 1|2 | -f candump.log] [-p ms] [-t ms] [-s temp,yaw,speed] [-S seed] [-l] "
          "[-d ms]\n");
  return 2;
}

uint64_t nowMs(void) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  bool unlocked = false, fixedSeed = false;
  long mode = 2, period = 50, stopAfter = -1, duration = -1;
  uint32_t seed = 0;
  const char* scenePath = nullptr;
  Peer p{nullptr, 0, false};
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    if (strcmp(a, "-u") == 0) {
      unlocked = true;
    } else if (strcmp(a, "-l") == 0) {
      p.print = true;
    } else if (v && (strcmp(a, "-m") == 0 || strcmp(a, "-p") == 0 || strcmp(a, "-t") == 0 || strcmp(a, "-d") == 0)) {
      long n = strtol(v, &end, 0);
      if (*v == '\0' || *end != '\0' || n < 0 || n > 86400000) return usage();
      if (a[1] == 'm') mode = n;
      if (a[1] == 'p') period = n;
      if (a[1] == 't') stopAfter = n;
      if (a[1] == 'd') duration = n;
      i++;
    } else if (v && strcmp(a, "-f") == 0) {
      scenePath = v;
      i++;
    } else if (v && strcmp(a, "-S") == 0) {
      unsigned long n = strtoul(v, &end, 0);
      if (*v == '\0' || *end != '\0' || n > 0xFFFFFFFFul) return usage();
      seed = (uint32_t)n;
      fixedSeed = true;
      i++;
    } else if (v && strcmp(a, "-s") == 0) {
      if (sscanf(v, "%d,%d,%d", &p.temp, &p.yawValid, &p.speedValid) != 3 || p.temp < -128 || p.temp > 127 ||
          p.yawValid < 0 || p.yawValid > 255 || p.speedValid < 0 || p.speedValid > 255)
        return usage();
      p.statusGiven = true;
      i++;
    } else {
      return usage();
    }
  }
  if ((mode != 1 && mode != 2) || period < 1) return usage();
  std::vector<LoggedFrame> scene;
  size_t scenePos = 0;
  if (scenePath != nullptr) {
    if (!loadScene(scenePath, &scene)) return 1;
    p.scene = &scene;
  }
  p.bus = canbusAttach();
  if (p.bus == nullptr) {
    fprintf(stderr, "wox-radar: cannot attach the bus\n");
    return 1;
  }
  p.token = canbusNewToken();
  canbus_reader_t r;
  canbusReaderInit(&r, p.bus, p.token);
  uint8_t secret[64];
  size_t secretLen = Zorvane_keySecret(secret);
  std::mt19937 rng((unsigned)std::random_device{}());
  uint32_t pendingSeed = 0;
  bool seedOut = false;
  nuvik_simReset((uint8_t)mode);
  uint64_t start = nowMs(), unlockedAt = start, nextBurst = start;
  if (unlocked) event("unlocked");
  for (;;) {
    uint64_t now = nowMs();
    if (duration >= 0 && now - start >= (uint64_t)duration) break;
    if (unlocked && now >= nextBurst) {
      if (p.scene != nullptr)
        sendLoggedBurst(p, scene, &scenePos);
      else
        nuvik_simCycle((uint8_t)mode, burstFrame, &p);
      nextBurst = now + (uint64_t)period;
    }
    if (unlocked && stopAfter >= 0 && now - unlockedAt >= (uint64_t)stopAfter) {
      unlocked = false;
      event("data stopped");
    }
    canbus_frame_t f;
    if (canbusRecv(&r, &f, 2ull * 1000 * 1000) != 1) continue;
    if (f.node != 1 || f.id != 0x301 || f.len != 4 || f.ext || f.rtr) continue;
    uint32_t word = (uint32_t)f.data[0] << 24 | (uint32_t)f.data[1] << 16 | (uint32_t)f.data[2] << 8 | f.data[3];
    if (word == 0) {
      event("request");
      if (unlocked) continue;
      pendingSeed = fixedSeed ? seed : (uint32_t)rng();
      uint8_t d[4] = {(uint8_t)(pendingSeed >> 24), (uint8_t)(pendingSeed >> 16), (uint8_t)(pendingSeed >> 8),
                      (uint8_t)pendingSeed};
      sendFrame(p, 0x300, d, 4);
      seedOut = true;
      event("seed");
    } else if (!unlocked) {
      if (seedOut && word == Zorvane_keyOf(secret, secretLen, pendingSeed)) {
        event("key accepted");
        unlocked = true;
        seedOut = false;
        unlockedAt = nowMs();
        nextBurst = unlockedAt;
        event("unlocked");
      } else {
        event("key rejected");
      }
    }
  }
  canbusDetach(p.bus);
  return 0;
}
