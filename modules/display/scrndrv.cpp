// Screen driver: the frame buffer, the layer switches and the kernel's display service,
// the boot logo, and screen dumps in memory and in files.
//
// A screen dump is a palette, a list of run lengths and one packed palette index per
// run (B bits each, B the bits of P - 1); runs paint the 800 x 480 pixels in reading
// order and may cross line ends. Every dump, from a file or from memory (the kernel's
// boot logo), is checked before anything is drawn from it: at least one colour, at most
// scrndrv.max_colors colours and scrndrv.max_runs runs, and enough index bytes for
// every run, so that drawing never reads past its arrays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <unordered_map>

#include "modules/display/display.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/board/board_gpu.h"
#include "platform/board/fpga_bus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

#define SCRN_LOG (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define SCRN_DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

namespace {

// The stride is counted in pixels, as the byte stride divided by 4. A line in memory may be longer
// than the visible width, so pixels are addressed as y * kStride + x.
constexpr uint32_t kWidth = BOARD_FB_WIDTH, kLines = BOARD_FB_LINES, kStride = BOARD_FB_STRIDE / 4;
constexpr uint32_t kPixels = kWidth * kLines;
static_assert(sizeof(wchar_t) == sizeof(uint32_t), "runs are filled with wmemset");

// Becomes true only once the logo is held in memory, so a failed start leaves it false and the
// next scrndrvDrawImg tries again.
bool scrndrvInitialized;
// Kept allocated after start, because dumps made from the logo point into it.
uint8_t* bootLogoAdr;
uint32_t bootLogoLen;

uint32_t* fb(void) { return board_frameBuffer(); }

// Gives the number of bits that v occupies, 0 for 0. Called with P - 1 it is the index width: 1
// colour needs 0 bits, 2 need 1, 5 need 3 and 256 need 8.
uint32_t bitsFor(uint32_t v) {
  uint32_t b = 0;
  while (v) {
    v >>= 1;
    b++;
  }
  return b;
}

// Rounds up to whole bytes: 7 runs of 3 bits are 21 bits, so 3 bytes. The product is 64 bits wide
// so that large run counts do not wrap.
uint64_t dataNeeded(uint64_t runs, uint32_t bits) { return (runs * bits + 7) / 8; }

uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The header checks every dump passes; false (with the reason logged) otherwise.
bool headerOk(const char* who, uint32_t P, uint32_t R, uint32_t D) {
  // Both limits are asked for on each call, so a reloaded setting applies to the next dump.
  long maxColors = rtosSettingRange("scrndrv", "scrndrv.max_colors", 384000, 1, 0x7FFFFFFF);
  long maxRuns = rtosSettingRange("scrndrv", "scrndrv.max_runs", 1048576, 0, 0x7FFFFFFF);
  // The zero test must stay first, as P - 1 would wrap otherwise. With 3 colours and 5 runs, 2-bit
  // indices take 10 bits, so D = 1 is refused and D = 2 or more is accepted.
  if (P == 0 || P > (uint64_t)maxColors || R > (uint64_t)maxRuns || D < dataNeeded(R, bitsFor(P - 1))) {
    syslogx(SCRN_LOG, "%s: screen dump refused: %u colours, %u runs, %u data bytes", who, (unsigned)P,
            (unsigned)R, (unsigned)D);
    return false;
  }
  return true;
}

// Frees only what the dump owns; arrays lying in someone else's buffer are just forgotten. The
// reset also clears the owned mark, so a second call frees nothing.
void releaseArrays(scrn_dump_t* d) {
  if (d->owned) {
    free(d->pal);
    free(d->run);
    free(d->data);
  }
  *d = scrn_dump_t{};
}

bool writeAll(FILE* f, const void* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }

}  // namespace

// Asks for the logo's size, copies the logo into its own buffer and then draws it. Every failure
// is logged and leaves the driver uninitialised, so a later call starts over; after a success
// further calls return at once.
void scrndrvInit(void) {
  if (scrndrvInitialized) return;
  int32_t size = 0;
  if (kernelSyscall((kword_t)&size, 0, 0, 0, 0, 0, 0, 0, 4228) != 0) {
    syslogx(SCRN_LOG, "scrndrvInit(): syscall getBootLogoSize returns error");
    return;
  }
  if (size <= 0) {
    syslogx(SCRN_LOG, "scrndrvInit(): error getting boot logo size");
    return;
  }
  uint8_t* buf = (uint8_t*)malloc((size_t)size);
  if (buf == nullptr) {
    syslogx(SCRN_LOG, "scrndrvInit(): no memory for boot logo");
    return;
  }
  if (kernelSyscall((kword_t)buf, (kword_t)size, 0, 0, 0, 0, 0, 0, 4227) < 0) {
    syslogx(SCRN_LOG, "scrndrvInit(): couldnt get boot logo, syscall returns error");
    free(buf);
    return;
  }
  bootLogoAdr = buf;
  bootLogoLen = (uint32_t)size;
  // Must be set before scrndrvLoadObj: drawing calls scrndrvInit again, which would otherwise
  // fetch the logo and draw without end.
  scrndrvInitialized = true;
  scrndrvLoadObj();
}

void scrndrvLoadObj(void) {
  // Layer 0 goes on before the logo's flush: the display service takes the layer
  // switches with the frame it shows, so the logo's frame is shown with layer 0 on.
  scrndrvLayerEnable(0);
  scrn_dump_t d{};
  // The dump points into the logo buffer and owns nothing, so it needs no release here.
  int r = scrndrvInitDumpWithBootLogo(&d);
  if (r < 0)
    syslogx(SCRN_LOG, "Scrndrv: Failed to load screen dump BootLogo");
  else if (r == 0)
    syslogx(SCRN_LOG, "Scrndrv: Failed to convert screen dump BootLogo");
  else
    scrndrvDrawImg(&d);
}

// Reports 0 for both values until the start has succeeded; either pointer may be null. The address
// is the driver's own buffer and must not be freed by the caller.
void scrndrvGetBootLogo(uintptr_t* address, uint32_t* length) {
  if (address) *address = scrndrvInitialized ? (uintptr_t)bootLogoAdr : 0;
  if (length) *length = scrndrvInitialized ? bootLogoLen : 0;
}

// Asks the display service to show the frame buffer. A result other than 0 is logged and handed
// back to the caller.
int scrndrvFlush(void) {
  long r = kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_DISP, 1, 0, 0, 0, 0, 0, 4225);
  if (r != 0) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "scrndrvFlush(): could not set flush display");
  return (int)r;
}

// Differs from scrndrvFlush in the operation and the call number: this one waits for the flush to
// end.
int scrndrvWaitFlush(void) {
  long r = kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_DISP, 2, 0, 0, 0, 0, 0, 4226);
  if (r != 0) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "scrndrvWaitFlush(): could not wait for flushing display");
  return (int)r;
}

// Only writes the layer's register; there is no flush here. Layers outside 0 to BOARD_DISP_LAYERS
// - 1 are logged and ignored, which keeps the write within the layer registers.
void scrndrvLayerEnable(int layer) {
  if (layer < 0 || layer >= BOARD_DISP_LAYERS) {
    SYSLOGX_FLOOD(SCRN_LOG, "scrndrvLayerEnable(): unexpected layer %i", layer);
    return;
  }
  fpga_wr32(BOARD_DISP_LAYER(layer), 3);
}

void scrndrvLayerDisable(int layer) {
  if (layer < 0 || layer >= BOARD_DISP_LAYERS) {
    SYSLOGX_FLOOD(SCRN_LOG, "scrndrvLayerDisable(): unexpected layer %i", layer);
    return;
  }
  fpga_wr32(BOARD_DISP_LAYER(layer), 0);
}

// Paints the visible pixels only, leaves the rest of each memory line alone and flushes. Alpha is
// stored as given, whereas scrndrvDrawImg forces it to 0xFF.
void scrndrvSetColor(uint32_t color) {
  uint32_t* p = fb();
  for (uint32_t y = 0; y < kLines; y++)
    for (uint32_t x = 0; x < kWidth; x++) p[y * kStride + x] = color;
  scrndrvFlush();
}

// Collects bitCount bits starting at bitPos, the lowest bit first and across byte borders. For the
// bytes B4 01, position 6 and 3 bits, it reads 0, 1, 1 and returns 6. There is no length check:
// the caller must have made sure that data reaches that far.
uint32_t scrndrvGetColorIdx(uint32_t bitPos, uint32_t bitCount, const uint8_t* data) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bitCount && i < 32; i++) {
    uint64_t bit = (uint64_t)bitPos + i;
    v |= (uint32_t)((data[bit / 8] >> (bit % 8)) & 1u) << i;
  }
  return v;
}

// Makes a dump that points into the given buffer without copying, so the buffer must outlive the
// dump. Returns 1 when accepted; on 0 the dump is left as it was. Bytes after the last array are
// allowed.
int scrndrvInitDumpByMem(scrn_dump_t* dump, const uint8_t* begin, const uint8_t* end) {
  if (dump == nullptr || begin == nullptr || end == nullptr || end < begin || end - begin < 12) return 0;
  uint64_t size = (uint64_t)(end - begin);
  uint32_t P = rd32(begin), R = rd32(begin + 4), D = rd32(begin + 8);
  // Summed in 64 bits, since 0x40000000 colours alone take 4 GiB, which 32 bits would turn into 0.
  uint64_t need = 12 + 4 * (uint64_t)P + 2 * (uint64_t)R + D;
  if (need > size) return 0;
  if (!headerOk("scrndrvInitDumpByMem()", P, R, D)) return 0;
  *dump = scrn_dump_t{};
  dump->palCnt = P;
  dump->runCnt = R;
  dump->dataCnt = D;
  // The buffer may start at any address, so these arrays may be unaligned; scrndrvDrawImg
  // therefore reads them through memcpy.
  dump->pal = (uint32_t*)(begin + 12);
  dump->run = (uint16_t*)(begin + 12 + 4 * (uint64_t)P);
  dump->data = (uint8_t*)(begin + 12 + 4 * (uint64_t)P + 2 * (uint64_t)R);
  dump->owned = 0;
  return 1;
}

// Returns -1 when no logo is held, which scrndrvLoadObj tells apart from the 0 of a logo that
// fails the checks.
int scrndrvInitDumpWithBootLogo(scrn_dump_t* dump) {
  if (bootLogoAdr == nullptr || bootLogoLen == 0) return -1;
  return scrndrvInitDumpByMem(dump, bootLogoAdr, bootLogoAdr + bootLogoLen);
}

// Expands the runs into the frame buffer and flushes. The driver is started first if needed, even
// when the dump then proves null or unacceptable; in those cases nothing is painted or flushed.
void scrndrvDrawImg(const scrn_dump_t* dump) {
  scrndrvInit();
  if (dump == nullptr) return;
  uint32_t P = dump->palCnt, R = dump->runCnt, D = dump->dataCnt;
  // Checked again here because a caller can fill the structure by hand, without the two functions
  // that build a dump.
  if ((R > 0 && (dump->run == nullptr || dump->pal == nullptr)) || (D > 0 && dump->data == nullptr) ||
      !headerOk("scrndrvDrawImg()", P, R, D))
    return;
  uint32_t B = bitsFor(P - 1);
  uint32_t* p = fb();
  // These live outside the line loop, so a run's remainder continues on the next line. From pixel
  // 700, a run of 1000 paints 100 pixels, then 800, then 100.
  uint32_t k = 0, left = 0, color = 0;
  const uint8_t* runBytes = (const uint8_t*)dump->run;
  const uint8_t* palBytes = (const uint8_t*)dump->pal;
  for (uint32_t y = 0; y < kLines; y++) {
    uint32_t x = 0;
    while (x < kWidth) {
      // A loop and not a single test, because a zero-length run paints nothing yet still uses up
      // one packed index.
      while (left == 0) {
        // When the runs end early, the remaining pixels keep their content.
        if (k >= R) goto done;
        uint16_t len;
        memcpy(&len, runBytes + 2 * (size_t)k, 2);
        uint32_t idx = B ? scrndrvGetColorIdx(k * B, B, dump->data) : 0;
        k++;
        // An index can exceed the palette although its width is right: 5 colours use 3 bits, which
        // can also hold 5 to 7. Painting stops there.
        if (idx >= P) goto done;
        color = rd32(palBytes + 4 * (size_t)idx) | 0xFF000000u;
        left = len;
      }
      uint32_t n = kWidth - x < left ? kWidth - x : left;
      // The C library's wide-character fill stores 32-bit words with vector stores,
      // which a plain loop over a run of unknown length does not get at -O2.
      wmemset(reinterpret_cast<wchar_t*>(p + y * kStride + x), static_cast<wchar_t>(color), n);
      x += n;
      left -= n;
    }
  }
// Reached by the early exits as well as after the last line, so a partly painted picture is
// flushed too.
done:
  syslogx(SCRN_DBG, "Loading screen dump: %u pal, %u run, %u data, %u bits", (unsigned)P, (unsigned)R,
          (unsigned)D, (unsigned)B);
  scrndrvFlush();
}

// Captures the visible screen as runs, builds the palette and the packed indices, and writes the
// file. Returns 0, or -1 when memory or writing fails. Alpha is kept as found in the frame buffer.
int scrndrvDumpImg(const char* path) {
  // Sized for the worst case, where each pixel is a run of its own.
  uint32_t* colors = new (std::nothrow) uint32_t[kPixels];
  uint16_t* lengths = new (std::nothrow) uint16_t[kPixels];
  if (colors == nullptr || lengths == nullptr) {
    delete[] colors;
    delete[] lengths;
    return -1;
  }
  const uint32_t* p = fb();
  uint32_t R = 0, cur = p[0], len = 0;
  for (uint32_t y = 0; y < kLines; y++)
    for (uint32_t x = 0; x < kWidth; x++) {
      uint32_t v = p[y * kStride + x];
      // A run length has 16 bits, so a longer stretch is split into runs of the same colour. A
      // screen of one colour, 384000 pixels, gives five runs of 65535 and one of 56325.
      if (v == cur && len < 65535) {
        len++;
        continue;
      }
      colors[R] = cur;
      lengths[R++] = (uint16_t)len;
      cur = v;
      len = 1;
    }
  // The loop stores a run only when the next one begins, so the last is stored here. R is thus at
  // least 1, and so is the palette size.
  colors[R] = cur;
  lengths[R++] = (uint16_t)len;

  // Palette in the order of first appearance; the map only finds a colour's index.
  std::unordered_map<uint32_t, uint32_t> index;
  // At worst each run has a colour of its own, so R entries are enough.
  uint32_t* pal = new (std::nothrow) uint32_t[R];
  uint32_t* idx = new (std::nothrow) uint32_t[R];
  int result = -1;
  if (pal != nullptr && idx != nullptr) {
    uint32_t P = 0;
    for (uint32_t k = 0; k < R; k++) {
      auto it = index.find(colors[k]);
      if (it == index.end()) {
        it = index.emplace(colors[k], P).first;
        pal[P++] = colors[k];
      }
      idx[k] = it->second;
    }
    uint32_t B = bitsFor(P - 1);
    uint32_t D = (uint32_t)dataNeeded(R, B);
    // Zeroed because the loop below only sets bits. One colour needs no index bytes, and asking
    // for at least 1 keeps a null result meaning failure.
    uint8_t* data = (uint8_t*)calloc(D ? D : 1, 1);
    if (data != nullptr) {
      for (uint32_t k = 0; k < R; k++)
        for (uint32_t i = 0; i < B; i++)
          if ((idx[k] >> i) & 1u) {
            // The same bit order as scrndrvGetColorIdx reads: bit i of run k sits at position k *
            // B + i.
            uint64_t bit = (uint64_t)k * B + i;
            data[bit / 8] |= (uint8_t)(1u << (bit % 8));
          }
      syslogx(SCRN_DBG, "Dumping screen: %u pal, %u run, %u data, %u bits", (unsigned)P, (unsigned)R,
              (unsigned)D, (unsigned)B);
      // Marked as not owned, since this function frees the arrays itself.
      scrn_dump_t d{P, R, D, pal, lengths, data, 0};
      result = scrndrvWriteDump(path, &d);
      free(data);
    }
  }
  delete[] pal;
  delete[] idx;
  delete[] colors;
  delete[] lengths;
  return result;
}

// Loads a dump into arrays that the dump then owns; release them with scrndrvReleaseDump. The
// structure must be initialised beforehand, because arrays it already owns are freed on the way.
// Returns 0 or -1.
int scrndrvReadDump(const char* path, scrn_dump_t* dump) {
  if (dump == nullptr || path == nullptr) return -1;
  char host[1024];
  if (rtosResolvePath(path, host, sizeof host) != 0) {
    syslogx(SCRN_LOG, "scrndrvReadDump(): cant open file, %s", path);
    return -1;
  }
  int fd = open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    syslogx(SCRN_LOG, "scrndrvReadDump(): cant open file, %s", path);
    return -1;
  }
  struct stat st;
  // Once fdopen succeeds, fclose also closes the descriptor; if it fails, the descriptor must be
  // closed by hand.
  FILE* f = fstat(fd, &st) == 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    // Saved before logging, which may change errno.
    int e = errno;
    syslogx(SCRN_LOG, "scrndrvReadDump(): failed to open %s, errno=%d: '%s'", path, e, strerror(e));
    close(fd);
    return -1;
  }
  int result = -1;
  uint8_t head[12];
  if (fread(head, 1, 12, f) == 12) {
    uint32_t P = rd32(head), R = rd32(head + 4), D = rd32(head + 8);
    // The arrays must be in the file: nothing is allocated for what a header only claims.
    uint64_t need = 12 + 4 * (uint64_t)P + 2 * (uint64_t)R + D;
    if (need <= (uint64_t)st.st_size && headerOk("scrndrvReadDump()", P, R, D)) {
      // Up to here a refused file leaves the caller's dump untouched; from here on a failure
      // leaves it empty.
      releaseArrays(dump);
      dump->pal = (uint32_t*)malloc(4 * (size_t)P);
      dump->run = (uint16_t*)malloc(R ? 2 * (size_t)R : 1);
      dump->data = (uint8_t*)malloc(D ? D : 1);
      // Set before the reads, so that releaseArrays frees whatever was allocated if one of them
      // falls short.
      dump->owned = 1;
      if (dump->pal && dump->run && dump->data && fread(dump->pal, 4, P, f) == P &&
          fread(dump->run, 2, R, f) == R && fread(dump->data, 1, D, f) == D) {
        // The counts follow only when all arrays are complete, so they never describe data that
        // was not read.
        dump->palCnt = P;
        dump->runCnt = R;
        dump->dataCnt = D;
        result = 0;
      } else {
        releaseArrays(dump);
      }
    }
  }
  fclose(f);
  return result;
}

// Writes header, palette, runs and index bytes, then puts the finished file in place. On failure
// it returns -1, removes the temporary file and leaves an existing target as it was.
int scrndrvWriteDump(const char* path, const scrn_dump_t* dump) {
  if (path == nullptr || dump == nullptr) return -1;
  char host[1024];
  if (rtosResolvePath(path, host, sizeof host) != 0 || strlen(host) + 8 >= sizeof host) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): file write open err, %s", path);
    return -1;
  }
  // Written beside the target and renamed over it: a reader never sees half a dump,
  // and nothing of an older, longer file survives.
  std::string tmp = std::string(host) + ".tmp";
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): file write open err, %s", path);
    return -1;
  }
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    syslogx(SCRN_LOG, "scrndrvWriteDump(): failed to open %s, errno=%d: '%s'", path, e, strerror(e));
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  int result = 0;
  uint32_t head[3] = {dump->palCnt, dump->runCnt, dump->dataCnt};
  // A null array is accepted when its count is 0.
  bool arraysOk = (dump->palCnt == 0 || dump->pal) && (dump->runCnt == 0 || dump->run) &&
                  (dump->dataCnt == 0 || dump->data);
  if (!arraysOk || !writeAll(f, head, 12) || !writeAll(f, dump->pal, 4 * (size_t)dump->palCnt) ||
      !writeAll(f, dump->run, 2 * (size_t)dump->runCnt) || !writeAll(f, dump->data, dump->dataCnt)) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): fwrite failed");
    result = -1;
  }
  // Must come before fsync, which only covers what the stream has already handed to the system.
  if (fflush(f) != 0) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): fflush failed");
    result = -1;
  }
  // The data is forced out before the rename, so the new name does not go to a file still waiting
  // to be stored.
  if (fsync(fd) != 0) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): FIOFLUSH failed");
    result = -1;
  }
  // Runs after earlier errors too, since it also releases the descriptor.
  if (fclose(f) != 0) result = -1;
  if (result == 0 && rename(tmp.c_str(), host) != 0) {
    syslogx(SCRN_LOG, "scrndrvWriteDump(): file write open err, %s", path);
    result = -1;
  }
  if (result != 0) unlink(tmp.c_str());
  return result;
}

// Reads, draws and frees a dump file. The arrays can go straight after drawing, as the pixels are
// then in the frame buffer. The result tells only whether the file could be read.
int scrndrvLoadImg(const char* path) {
  scrn_dump_t d{};
  if (scrndrvReadDump(path, &d) != 0) {
    syslogx(SCRN_LOG, "scrndrvLoadImg(): Failed to read dump file");
    return -1;
  }
  scrndrvDrawImg(&d);
  releaseArrays(&d);
  return 0;
}

void scrndrvReleaseDump(scrn_dump_t* dump) {
  if (dump) releaseArrays(dump);
}
