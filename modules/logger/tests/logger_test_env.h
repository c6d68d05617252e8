// Test support of the logging application's unit tests: a fresh device (empty NV
// medium and drives) per test, the process's own log records, files on the volumes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_nv.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/raster/tests/logtap.h"
#include "platform/rtos/rtos.h"

namespace loggertest {

// A new device with the NV store up and the counter and lap-stack RAM state of a new
// process; the log emptied.
inline void freshStart() {
  meas_nv_stop();  // nothing queued by an earlier test lands on the new medium
  nvtest::freshDevice();
  logtapInit();
  ASSERT_EQ(nvram_dbs_init(), 1);
  LapOutFra_resetForTest();
  sb_lapstack_resetForTest();
  cfg_meas_setPartition();
  logtapDrain();
}

// The same NV medium and drives, as after a restart of the process.
inline void restartProcess() {
  ASSERT_EQ(nvram_dbs_init(), 1);
  LapOutFra_resetForTest();
  sb_lapstack_resetForTest();
  logtapDrain();
}

// Creates an empty file at a volume path ("meas:/A0101000.001"), making its folder.
inline void touch(const std::string& volumePath) {
  std::string dir = volumePath.substr(0, volumePath.find(':') + 1);
  rtosMkdir(dir.c_str(), 0755);
  int fd = rtosOpen(volumePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << volumePath;
  rtosClose(fd);
}

inline std::string lastLine(const std::vector<LogRecord>& recs, const std::string& part) {
  std::string out;
  for (const LogRecord& r : recs)
    if (r.text.find(part) != std::string::npos) out = r.text;
  return out;
}

}  // namespace loggertest
