// libFuzzer target: the measurement-file reader over arbitrary file bytes, with the
// counter check of an 8.3 name, a high-speed layout and every record and item taken.
// Every problem must come back as a verdict; nothing may crash, leak or read outside
// the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/logger/measread/measread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  MeasReadOptions_t opt;
  opt.name = size % 2 ? "A0102012.301" : nullptr;
  opt.readOnly = size % 3 == 0;
  opt.layouts.push_back({3, 1, 1, 2});
  opt.layouts.push_back({5, 0, 1, 1});
  uint64_t sum = 0;
  opt.onItem = [&sum](const MeasReadItem_t& it) { sum += it.offset + it.length; };
  opt.onRecord = [&sum](const MeasReadRecord_t& r) {
    for (uint32_t i = 0; i < r.size; i++) sum += r.data[i];
  };
  MeasReadResult_t res;
  int v = measread_parse(data, size, opt, &res);
  if (v < MEASREAD_INVALID || v > MEASREAD_CLOSED) __builtin_trap();
  if (v != MEASREAD_COMPLETE && v != MEASREAD_CLOSED && res.errOffset > size) __builtin_trap();
  std::string text = measread_verdictText(res);
  if (!res.status.empty()) {
    MeasReadStatus_t st;
    std::string why;
    uint32_t at = 0;
    if (!measread_parseStatus(res.status.data(), res.status.size(), &st, &why, &at)) __builtin_trap();
  }
  return sum == 0xFFFFFFFFFFFFFFFFull && text.empty();
}
