// Fuzz target of the track-file parser: the input is a "cfg:rtracks.xml" text. Every
// result must be a count within what the array holds, and the array is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/lap/lap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  tracks_s* t = nullptr;
  int32_t n = xml_load_tracks(text, &t);
  if (n < 0 || (n > 0 && t == nullptr)) abort();
  volatile float sum = 0;
  for (int32_t i = 0; i < n; i++) sum = sum + t[i].tracklen;  // every counted entry is readable
  delete[] t;
  free(text);
  return 0;
}
