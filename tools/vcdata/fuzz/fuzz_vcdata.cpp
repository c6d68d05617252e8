// Fuzz target of wox-vcdata: the tool's own source is compiled in (its main renamed),
// and the first byte picks what the rest is:
//   even  a description text, applied to the built-in data set as the tool applies a
//         file; an accepted one is sealed and printed, and the print is applied again
//   odd   the bytes of a stored data set's vehicle-function chain (over the built-in
//         data set's), printed as -d prints a stored data set
// The tool's error lines go to stderr (not shown while fuzzing).
#define main vcdata_main
#include "tools/vcdata/vcdata.cpp"
#undef main

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* d = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  Image img;
  if ((data[0] & 1) == 0) {
    std::string text(d, n);  // exactly the description's bytes, as the tool reads a file
    if (!apply(text, "fuzz.xml", img)) return 0;
    img.seal();
    std::string printed = describe(img);
    Image again;
    apply(printed, "printed.xml", again);
  } else {
    size_t m = n < AWM_CHAIN_BYTES ? n : AWM_CHAIN_BYTES;
    memcpy(img.chain(), d, m);
    describe(img);
  }
  return 0;
}
