// wox-screen: the simulated panel's shown frame ("/display0" of the namespace in
// WOX_NAMESPACE) as a PNG file, or its state.
//
//   wox-screen png [-o file] [--frame N] [--timeout ms]
//       writes the shown frame as an RGBA PNG (alpha kept), default file screen.png;
//       with --frame it waits until a frame after frame N is shown
//   wox-screen info [--timeout ms]
//       prints "frames <count>", "layers <l0> <l1> <l2> <l3> <l4>" and
//       "flushed <monotonic seconds>"
//
// Both wait up to the time-out (default 5000 ms) for the program's shown frame.
// Exit status 0, 1 on a usage error, 2 when no frame came in time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/display_frame.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/png_ref.h"

static int usage() {
  fprintf(stderr,
          "usage: wox-screen png [-o file] [--frame N] [--timeout ms]\n"
          "       wox-screen info [--timeout ms]\n"
          "  png   writes the shown frame as an RGBA PNG (default screen.png); --frame N waits\n"
          "        for a frame after frame N\n"
          "  info  prints the frame count, the five layer registers and the flush time\n"
          "example: WOX_NAMESPACE=mine wox-screen png -o now.png --frame 10 --timeout 2000\n");
  return 1;
}

static bool number(const char* s, long long* out) {
  char* end = nullptr;
  long long v = strtoll(s, &end, 0);
  if (end == s || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1], out = "screen.png";
  long long frame = -1, timeoutMs = 5000;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc && cmd == "png") {
      out = argv[++i];
    } else if (a == "--frame" && i + 1 < argc && cmd == "png") {
      if (!number(argv[++i], &frame)) return usage();
    } else if (a == "--timeout" && i + 1 < argc) {
      if (!number(argv[++i], &timeoutMs)) return usage();
    } else {
      return usage();
    }
  }
  if (cmd != "png" && cmd != "info") return usage();

  uint64_t deadline = rtosMonotonicNs() + (uint64_t)timeoutMs * 1000000ull;
  void* shm = nullptr;
  dispframe_header_t h;
  std::vector<uint32_t> px(cmd == "png" ? DISPFRAME_PIXELS : 0);
  for (;;) {
    if (shm == nullptr) shm = shmOpen(DISPFRAME_NAME, DISPFRAME_SIZE, false);
    if (shm != nullptr && dispframe_copy(shm, &h, px.empty() ? nullptr : px.data()) &&
        (frame < 0 || h.count > (uint64_t)frame))
      break;
    if (rtosMonotonicNs() >= deadline) {
      fprintf(stderr, "wox-screen: no shown frame%s within %lld ms\n", frame >= 0 ? " after that frame" : "",
              timeoutMs);
      return 2;
    }
    rtosSleepNs(10 * 1000000ull);
  }
  if (cmd == "info") {
    printf("frames %llu\n", (unsigned long long)h.count);
    printf("layers %u %u %u %u %u\n", h.layers[0], h.layers[1], h.layers[2], h.layers[3], h.layers[4]);
    printf("flushed %.6f\n", (double)h.flushNs / 1e9);
    return 0;
  }
  if (!woxPngWrite(out, (int)DISPFRAME_WIDTH, (int)DISPFRAME_HEIGHT, px.data())) {
    fprintf(stderr, "wox-screen: cannot write %s\n", out.c_str());
    return 2;
  }
  printf("frame %llu written to %s\n", (unsigned long long)h.count, out.c_str());
  return 0;
}
