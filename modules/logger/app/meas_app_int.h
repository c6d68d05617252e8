// Shared state of the logging application's sources (not an interface of the module).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "modules/logger/meas_app.h"

namespace measapp {

// One entry of the external node list: a requested block and its node.
struct PidEntry {
  PidEntry* prev;
  PidEntry* next;
  MeasBlock_t* blk;
  uint16_t pid;
  uint8_t spare;
};

extern std::mutex reqMx;  // the setters' check-and-set and the step's consume
extern std::atomic<uint8_t> startreq, stopreq, faststopreq, blkstopreq, reinitreq, destroyreq, running, hstinitreq,
    remoteread, powerdown, remotestopActive;
extern std::atomic<uint8_t> globcond[3];  // kinds 0 and 2
extern std::recursive_mutex listMx;       // the raster lists
extern std::recursive_mutex kindMx[3];    // a kind's blocks against the 10 ms check
extern std::mutex condMx[3];              // a kind's condition list and buffers
extern MeasBlock_t* condList[3];
extern PidEntry* pidList;
extern std::mutex pidMx;  // the external node list

bool enabled(void);
bool hasMask(const uint32_t m[2]);
const char* typeName(const MeasBlock_t* b);
float pretriggerTime(const MeasState_t& m);

}  // namespace measapp
