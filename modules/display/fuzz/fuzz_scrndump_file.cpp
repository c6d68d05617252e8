// Fuzz target of the screen driver's dump file reader: the input is a dump file, read
// with scrndrvReadDump (header checks against the file's size, then its arrays) and,
// when accepted, drawn, written back with scrndrvWriteDump and read again, which must
// give the same arrays; then the same file through scrndrvLoadImg.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/display/display.h"
#include "platform/rtos/rtos.h"

namespace {

bool same(const scrn_dump_t& a, const scrn_dump_t& b) {
  return a.palCnt == b.palCnt && a.runCnt == b.runCnt && a.dataCnt == b.dataCnt &&
         memcmp(a.pal, b.pal, 4 * (size_t)a.palCnt) == 0 && memcmp(a.run, b.run, 2 * (size_t)a.runCnt) == 0 &&
         memcmp(a.data, b.data, a.dataCnt) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string in, out;
  if (in.empty()) {
    setenv("WOX_TICK_MODE", "manual", 1);
    scrndrvInit();
    in = std::string(rtosDeviceDir()) + "/input.dump";
    out = std::string(rtosDeviceDir()) + "/written.dump";
  }
  FILE* f = fopen(in.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  scrn_dump_t d{};
  if (scrndrvReadDump(in.c_str(), &d) == 0) {
    scrndrvDrawImg(&d);
    if (scrndrvWriteDump(out.c_str(), &d) != 0) abort();
    scrn_dump_t again{};
    if (scrndrvReadDump(out.c_str(), &again) != 0 || !same(d, again)) abort();
    scrndrvReleaseDump(&again);
  }
  scrndrvReleaseDump(&d);
  scrndrvLoadImg(in.c_str());
  return 0;
}
