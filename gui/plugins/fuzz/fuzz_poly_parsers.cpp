// libFuzzer target: the point-list and dash-pattern parsers of the poly and path
// extensions, which read texts that may come from variables set from outside. The
// input is the point list, a NUL, and the dash pattern (no NUL: the whole input is
// the list and "4,2" the pattern). The polyline is cut into dashes as the extension
// does it; the parsers must stay inside both texts and end in bounded time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/plugins/plugins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  // Each text in its own exact-size allocation, so that a read past its NUL shows.
  const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
  size_t plen = nul ? (size_t)(nul - data) : size;
  std::string points((const char*)data, plen);
  std::string dash = nul ? std::string((const char*)nul + 1, size - plen - 1) : std::string("4,2");
  dash = dash.c_str();  // up to a second NUL
  char* p = (char*)malloc(points.size() + 1);
  char* d = (char*)malloc(dash.size() + 1);
  if (!p || !d) abort();
  memcpy(p, points.c_str(), points.size() + 1);
  memcpy(d, dash.c_str(), dash.size() + 1);
  int separators = 0;
  for (const char* t = p; *t; ++t) separators += *t == ':' || *t == ',';
  int dashes = 0;
  int kept = poly_parse_check(p, d, &dashes);
  if (kept < 0 || kept > separators) abort();
  if (dashes > (1 << 17)) abort();
  free(p);
  free(d);
  return 0;
}
