// Fuzz target of the GPS receiver's serial line: the input is the byte stream the
// reader task takes from "/tyCo/1" (an exact-size copy read through a stream), split
// into sentences and parsed into a fresh receiver record, which the output task's step
// then publishes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstring>

#include "modules/apal/gps.h"
#include "platform/rtos/rtos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SEM_ID mutex = semMCreate(SEM_Q_PRIORITY);
  if (size == 0) return 0;
  gps_nmea_data_reset(&nmea_info);
  nmea_info.mutex = mutex;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  memcpy(bytes.get(), data, size);
  FILE* line = fmemopen(bytes.get(), size, "r");
  if (line == nullptr) return 0;
  gps_readLines(line);
  fclose(line);
  gps_output_step();
  return 0;
}
