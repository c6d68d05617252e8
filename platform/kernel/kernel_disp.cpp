// Kernel display service: 4225 flush and 4226 wait for it (interface word
// KERNEL_IFW_DISP, function 1 and 2), 4227 boot-logo copy and 4228 its size.
//
// A flush copies the 800 visible pixels of each of the 480 lines of the frame buffer
// (4096 bytes per line, so 224 words of every line are never shown) into the shown
// frame "/display0" (display_frame.h), with the frame count, the five layer registers
// and the flush time. The copy is complete when 4225 returns, so 4226 answers 0 at
// once. The boot logo comes from the setting display.boot_logo (a screen-dump file,
// relative to the device folder), or a two-colour logo made here; a file that is
// missing or larger than 4 MiB makes both logo calls fail with a kernel log line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/board/board_gpu.h"
#include "platform/kernel/display_frame.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr size_t kLogoMax = 4u << 20;

std::mutex g_lock;
uint8_t* g_shown;  // mapping of "/display0"
uint64_t g_count;
bool g_atexit;

void unlinkShown() {
  if (g_shown) shmUnlink(DISPFRAME_NAME);
}

uint8_t* shown() {
  if (g_shown) return g_shown;
  g_shown = static_cast<uint8_t*>(shmOpen(DISPFRAME_NAME, DISPFRAME_SIZE, true));
  if (g_shown == nullptr) return nullptr;
  dispframe_header_t* h = reinterpret_cast<dispframe_header_t*>(g_shown);
  __atomic_store_n(&h->seq, 1u, __ATOMIC_RELEASE);
  h->magic = DISPFRAME_MAGIC;
  h->version = DISPFRAME_VERSION;
  h->width = DISPFRAME_WIDTH;
  h->height = DISPFRAME_HEIGHT;
  h->stride = DISPFRAME_STRIDE;
  h->format = DISPFRAME_FORMAT_BGRA;
  h->writerPid = (uint32_t)getpid();
  h->count = g_count;
  __atomic_store_n(&h->seq, 2u, __ATOMIC_RELEASE);
  if (!g_atexit) {
    atexit(unlinkShown);
    g_atexit = true;
  }
  return g_shown;
}

long flush(const kword_t a[8]) {
  if (a[2] != 1) return kernelFail(EINVAL);
  const uint32_t* fb = board_frameBuffer();
  std::lock_guard<std::mutex> l(g_lock);
  uint8_t* s = shown();
  if (s == nullptr) return kernelFail(EIO);
  dispframe_header_t* h = reinterpret_cast<dispframe_header_t*>(s);
  uint32_t seq = __atomic_load_n(&h->seq, __ATOMIC_RELAXED);
  __atomic_store_n(&h->seq, seq + 1, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_release);
  uint8_t* px = s + DISPFRAME_HEADER;
  for (uint32_t y = 0; y < BOARD_FB_LINES; y++)
    memcpy(px + (size_t)y * DISPFRAME_STRIDE, fb + (size_t)y * (BOARD_FB_STRIDE / 4), DISPFRAME_STRIDE);
  h->count = ++g_count;
  h->flushNs = rtosMonotonicNs();
  for (int n = 0; n < BOARD_DISP_LAYERS; n++) h->layers[n] = board_displayLayer(n);
  __atomic_store_n(&h->seq, seq + 2, __ATOMIC_RELEASE);
  return 0;
}

long waitFlush(const kword_t a[8]) {
  if (a[2] != 2) return kernelFail(EINVAL);
  return 0;  // the flush is complete when 4225 returns
}

// The default logo: a screen dump of two colours, a dark screen with a bar across.
std::vector<uint8_t> defaultLogo() {
  auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
  };
  std::vector<uint32_t> runs;
  const uint32_t before = 200 * 800, bar = 80 * 800, after = 200 * 800;
  std::vector<int> idx;
  for (uint32_t part : {before, bar, after}) {
    int colour = part == bar ? 1 : 0;
    for (uint32_t left = part; left > 0;) {
      uint32_t n = left > 65535 ? 65535 : left;
      runs.push_back(n);
      idx.push_back(colour);
      left -= n;
    }
  }
  std::vector<uint8_t> v;
  uint32_t r = (uint32_t)runs.size(), d = (r + 7) / 8;
  put32(v, 2);
  put32(v, r);
  put32(v, d);
  put32(v, 0xFF101018u);
  put32(v, 0xFFE0A000u);
  for (uint32_t n : runs) {
    v.push_back((uint8_t)n);
    v.push_back((uint8_t)(n >> 8));
  }
  std::vector<uint8_t> bits(d, 0);
  for (uint32_t k = 0; k < r; k++)
    if (idx[k]) bits[k / 8] |= (uint8_t)(1u << (k % 8));
  v.insert(v.end(), bits.begin(), bits.end());
  return v;
}

// The logo as the settings give it; false (with a kernel log line) when the file is
// missing, unreadable or too large.
bool loadLogo(std::vector<uint8_t>* out) {
  const char* rel = rtosSetting("display.boot_logo", "");
  if (rel == nullptr || rel[0] == '\0') {
    *out = defaultLogo();
    return true;
  }
  if (strstr(rel, "..") != nullptr || rel[0] == '/') {
    kernelLog("boot logo %s: path outside the device folder", rel);
    return false;
  }
  std::string path = std::string(rtosDeviceDir()) + "/" + rel;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    kernelLog("boot logo %s: %s", rel, strerror(errno));
    return false;
  }
  std::vector<uint8_t> v(kLogoMax + 1);
  size_t n = fread(v.data(), 1, v.size(), f);
  fclose(f);
  if (n > kLogoMax) {
    kernelLog("boot logo %s: larger than %zu bytes", rel, kLogoMax);
    return false;
  }
  v.resize(n);
  *out = std::move(v);
  return true;
}

// a0 pointer to a signed 32-bit size.
long logoSize(const kword_t a[8]) {
  int32_t* size = reinterpret_cast<int32_t*>(a[0]);
  if (size == nullptr) return kernelFail(EINVAL);
  std::vector<uint8_t> logo;
  if (!loadLogo(&logo)) return kernelFail(ENOENT);
  *size = (int32_t)logo.size();
  return 0;
}

// a0 buffer, a1 its size.
long logoCopy(const kword_t a[8]) {
  uint8_t* buf = reinterpret_cast<uint8_t*>(a[0]);
  std::vector<uint8_t> logo;
  if (!loadLogo(&logo)) return kernelFail(ENOENT);
  if (buf == nullptr || a[1] < 0 || (size_t)a[1] < logo.size()) return kernelFail(EINVAL);
  memcpy(buf, logo.data(), logo.size());
  return (long)logo.size();
}

void reset() {
  std::lock_guard<std::mutex> l(g_lock);
  g_count = 0;
  if (g_shown) {
    dispframe_header_t* h = reinterpret_cast<dispframe_header_t*>(g_shown);
    uint32_t seq = __atomic_load_n(&h->seq, __ATOMIC_RELAXED);
    __atomic_store_n(&h->seq, seq + 1, __ATOMIC_RELEASE);
    h->count = 0;
    __atomic_store_n(&h->seq, seq + 2, __ATOMIC_RELEASE);
  }
}

}  // namespace

void kgroup_disp_register(void) {
  kernelRegisterIfw(4225, KERNEL_IFW_DISP, flush);
  kernelRegisterIfw(4226, KERNEL_IFW_DISP, waitFlush);
  kernelRegister(4227, logoCopy);
  kernelRegister(4228, logoSize);
  kernelOnReset(reset);
  // The panel shows the (black) shown frame from the start, before the first flush.
  std::lock_guard<std::mutex> l(g_lock);
  shown();
}

bool kernelDisplayShown(uint32_t* pixels, uint64_t* count, uint32_t layers[5]) {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_shown == nullptr) return false;
  const dispframe_header_t* h = reinterpret_cast<const dispframe_header_t*>(g_shown);
  if (pixels) memcpy(pixels, g_shown + DISPFRAME_HEADER, DISPFRAME_PIXELS * 4);
  if (count) *count = h->count;
  if (layers) memcpy(layers, h->layers, sizeof(h->layers));
  return true;
}
