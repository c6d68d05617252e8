// Pretrigger and fragmenter: the stage in front of a back end. Without a buffer time
// every action goes straight on; with one, actions wait in an own list that keeps only
// the last buffer time of measured data until a trigger releases it, while control
// actions and meta blocks are never dropped. The fragmenter counts the bytes of the
// current file for the size and time limits of a file fragment.
//
// Time stamps are integer 100 us ticks compared by their signed difference, so the
// window is exact at any value and across the 32-bit wrap.
#include <cstdlib>
#include <new>

#include "modules/logger/format/measformat.h"
#include "modules/logger/store/store.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"

namespace measure {
namespace store {

// Puts the producers of measured data in front of a back end, with the choice of holding their
// actions back. Producers call the put, open, close and flush methods, which wrap the request in
// an action; putAction() then routes it by state_ to the own list or to the back end. The task
// moves the state from buffering through flush to flushed on a trigger, and back to buffering on
// request 2. The lock of list_ covers both the routing and the release, and is taken before the
// back end's. The fragmenter's pass-through flag has to follow each change of state.
#define PT_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define PT_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define PT_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// ---------------------------------------------------------------- Fragmenter

Fragmenter::Fragmenter() {
  uint8_t mib = seramDataPage.FILEFRAGMENTATION_SIZE;
  // Zero means no limit. The largest setting, 255 MiB, is 267386880 bytes and fits 32 bits.
  sizeLimit_ = mib ? (uint32_t)mib * 1048576u : 0xFFFFFFFFu;
}

void Fragmenter::init(int vfIdx, uint32_t startTs, uint32_t headerBytes) {
  // File indexes only grow; a repeated or older one must not reset the counters of the current
  // file.
  if (vfIdx <= vfIdx_.load()) return;
  vfIdx_.store(vfIdx);
  header_.store(headerBytes);
  written_.store(0);
  held_.store(0);
  uint16_t secs = seramDataPage.FILEFRAGMENTATION_TIME;
  if (secs) {
    // 60 s become 600000 ticks. The largest setting, 65535 s, stays below half the 32-bit range,
    // which the signed comparison in checkFragment() needs.
    timeLimit_.store((startTs ? startTs : storeNow()) + (uint32_t)secs * 10000u);
    timeLimitOn_.store(1);
  } else {
    timeLimit_.store(0xFFFFFFFFu);
    timeLimitOn_.store(0);
  }
  active_.store(1);
}

// Bytes that go straight to the back end count as written, those put in the own list as held.
// Bytes for other files than the current one are ignored.
void Fragmenter::write(int vfIdx, uint32_t n) {
  if (!active_.load() || vfIdx != vfIdx_.load()) return;
  if (pass_.load()) written_.fetch_add(n);
  else held_.fetch_add(n);
}

// Moves n bytes from held to written when a waiting action goes on. The loop repeats if another
// task changed held_ meanwhile, and stops at 0 instead of wrapping.
void Fragmenter::forward(int vfIdx, uint32_t n) {
  if (!active_.load() || vfIdx != vfIdx_.load()) return;
  written_.fetch_add(n);
  uint32_t h = held_.load();
  while (!held_.compare_exchange_weak(h, h > n ? h - n : 0)) {
  }
}

void Fragmenter::setPassThrough(bool on) {
  pass_.store(on ? 1 : 0);
  // The exchange takes the held count and clears it in one step, so a concurrent write() is not
  // lost between the two.
  if (on) written_.fetch_add(held_.exchange(0));
}

// Returns 1 when the size limit is reached, 2 when the time is up and 0 otherwise. The time limit
// needs more bytes than the header has, so a file without further data is not split again and
// again.
int Fragmenter::checkFragment() {
  if (!active_.load()) return 0;
  if (written_.load() >= sizeLimit_) return 1;
  if (!timeLimitOn_.load() || tsDiff(storeNow(), timeLimit_.load()) < 0) return 0;
  return written_.load() > header_.load() ? 2 : 0;
}

// ---------------------------------------------------------------- Pretrigger

Pretrigger::Pretrigger(int measIdx, float seconds, Backend* b) : measIdx_(measIdx), backend_(b) {
  // 1.5 s give 15000 ticks of 100 us.
  bufTicks_ = seconds > 0 ? (uint32_t)(seconds * 10000.0f) : 0;
  frag_.setPassThrough(true);
  // State and fragmenter are set before the task starts, so its first pass already sees them.
  if (seconds > 0) {
    state_.store(STATE_BUFFERING);
    frag_.setPassThrough(false);
  }
  syslogx(PT_INFO, "Pretrigger::Pretrigger(%d): buffer time %.1f", measIdx + 1, (double)seconds);
  char name[32];
  snprintf(name, sizeof name, "r_MeasPretrig%d", measIdx);
  if (!taskStart(name, 142, 65536, 0x1000000, 0)) {
    syslogx(PT_ERR, "Pretrigger::Pretrigger(): could not spawn task errno %s", rtosErrnoText(errno));
    // Without the task nobody would release the own list, so actions go straight to the back end.
    state_.store(STATE_NONE);
    frag_.setPassThrough(true);
  }
}

// Deletes a back end whose writers did not stop in time once they have.
static int reaperTask(_Vx_usr_arg_t b, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                      _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  Backend* be = reinterpret_cast<Backend*>(b);
  while (be->reapWriters() != 0) taskDelay(sysClkRateGet() / 10);
  // Only at a count of zero, as a running writer still uses the back end. The task owns it by now.
  delete be;
  return 0;
}

// The order matters: the own task ends first, so that nothing is forwarded any more, then the back
// end's task, then its writers. If these need longer than 3 s, the reaper task takes over the back
// end; if that cannot be started, the back end is left allocated rather than deleted under running
// writers.
Pretrigger::~Pretrigger() {
  request_.store(0);
  state_.store(STATE_STOPPING);
  frag_.setPassThrough(false);
  taskStop(WAIT_FOREVER);
  lastRequest_ = 0;
  if (backend_) {
    backend_->taskStop(WAIT_FOREVER);
    if (backend_->stopWriters(3 * sysClkRateGet()) == 0) {
      delete backend_;
    } else if (taskSpawn("r_MeasReaper", 160, 0, 10000, (FUNCPTR)reaperTask, (_Vx_usr_arg_t)backend_) ==
               TASK_ID_NULL) {
      syslogx(PT_ERR, "Pretrigger::~Pretrigger(): back end %d kept, its writers still run", measIdx_);
    }
    backend_ = nullptr;
  }
  list_.clear();
}

void Pretrigger::trigTrigger() {
  request_.store(1);
  if (state_.load() == STATE_BUFFERING) {
    uint32_t now = storeNow();
    trigTs_.store(now);
    // Fixed at the trigger, so a delay until the task acts does not shorten the lead: a trigger at
    // 50000 with 15000 ticks keeps data from 35000 on.
    startTs_.store(now - bufTicks_);
  } else {
    syslogx(PT_DEBUG,
            "Pretrigger::trigTrigger(): trigger came without being armed, not updating trigger timestamp (%d)",
            state_.load());
  }
}

// Takes ownership in every case: an action that the chosen list refuses is deleted here.
void Pretrigger::putAction(Action* a) {
  if (!a) {
    syslogx(PT_ERR, "Pretrigger::putAction() - received NULL ptr! Out of memory?");
    return;
  }
  // Under the own list's lock: the state cannot change between the choice and the add.
  ScopeLock g(&list_, "Pretrigger::putAction");
  int s = state_.load();
  List<Action>* dst = (s == STATE_FLUSHED || s == STATE_NONE) ? static_cast<List<Action>*>(backend_) : &list_;
  if (!dst->add(a, a->size())) delete a;
}

void Pretrigger::openFile(MeasAppStore_FileInfo_s* rec) {
  if (!rec) {
    syslogx(PT_ERR, "Pretrigger::openFile() NULL fileInfoPtr is invalid");
    return;
  }
  try {
    VirtualFile* vf = virtualFiles.create(measIdx_, rec);
    if (!vf) throw "VFile.create() returned NULL";
    // The fragmenter must know the new index before the file's first bytes are counted, or write()
    // would ignore them.
    frag_.init(rec->vfIdx, rec->startTs, rec->byteCount);
    ActionOpen* a = new (std::nothrow) ActionOpen(measIdx_, vf, rec->vfIdx);
    putAction(a);
  } catch (const char* what) {
    syslogx(PT_ERR, "Pretrigger::openFile() failed (%s)(%.40s)", what, rec->fileName);
  }
}

// The data block passes to the action, so the caller must not use or free it afterwards.
void Pretrigger::putFrame(int vfIdx, uint8_t* data, int len, uint32_t firstTs, uint32_t ts) {
  if (len < 0) len = 0;
  putCounted(new (std::nothrow) ActionData(firstTs, ts, vfIdx, data, (uint32_t)len), vfIdx, data);
}

void Pretrigger::putCounted(ActionData* a, int vfIdx, uint8_t* data) {
  if (!a) {
    MeasFrameData_free(data);  // the action would have owned it
    putAction(nullptr);
    return;
  }
  // Counted first, because putAction() may delete the action.
  frag_.write(vfIdx, a->dataSize());
  putAction(a);
}

// Finds the file by time stamp. Without a match the block is freed here, since the caller has
// given it away.
void Pretrigger::putMetaData(uint8_t* data, int len, uint32_t ts, uint8_t type) {
  int vf = virtualFiles.find(measIdx_, ts);
  if (vf < 0) {
    SYSLOGX_FLOOD(PT_ERR, "Pretrigger::putMetaData() no VFile timestamp match available (%u)", ts);
    free(data);
    return;
  }
  putMetaDataVf(vf, data, len < 0 ? 0 : (uint32_t)len, type);
}

void Pretrigger::putMetaDataVf(int vfIdx, uint8_t* data, uint32_t len, uint8_t type) {
  putCounted(new (std::nothrow) ActionMetaData(vfIdx, type, data, len), vfIdx, data);
}

void Pretrigger::closeFile(int vfIdx) { putAction(new (std::nothrow) ActionClose(measIdx_, vfIdx)); }

void Pretrigger::flushFile(int vfIdx) {
  Action* a = new (std::nothrow) ActionFlushFile(vfIdx);
  if (!a) syslogx(PT_ERR, "Pretrigger::flushFile(): failed to create action %d", vfIdx);
  else putAction(a);
}

void Pretrigger::flushDir() {
  Action* a = new (std::nothrow) ActionFlushDir();
  if (!a) syslogx(PT_ERR, "Pretrigger::flushDir(): failed to create action");
  else putAction(a);
}

void Pretrigger::flushBackend() {
  Action* a = new (std::nothrow) ActionFlushAll();
  if (!a) syslogx(PT_ERR, "Pretrigger::flushBackend(): failed to create action");
  else putAction(a);
}

void Pretrigger::copyFile(const CopyFile_t& c) {
  Action* a = new (std::nothrow) ActionFileCopy(c);
  if (!a) {
    syslogx(PT_ERR, "Pretrigger::copyFile(): failed to create action");
    // The name would have gone to the action; without one it is freed here if the request owns it.
    if (c.ownName) free(c.name);
  } else {
    putAction(a);
  }
}

// Unlike passThrough(), this is also true in STATE_FLUSH, when the trigger has been accepted but
// the list not yet released.
bool Pretrigger::measRunning() const {
  int s = state_.load();
  return s == STATE_FLUSH || s == STATE_FLUSHED || s == STATE_NONE;
}

bool Pretrigger::passThrough() const {
  int s = state_.load();
  return s == STATE_FLUSHED || s == STATE_NONE;
}

// The state and the fragmenter's flag change together, else bytes would be booked as held while
// going straight on.
void Pretrigger::setState(preTrig_state_e s) {
  state_.store(s);
  frag_.setPassThrough(s == STATE_FLUSHED || s == STATE_NONE);
}

void Pretrigger::getMeasValues(uint8_t* state, uint32_t* bytes, uint32_t* maxBytes, uint32_t* count,
                               uint32_t* maxCount) {
  if (state) *state = (uint8_t)state_.load();
  if (bytes) *bytes = list_.bytes();
  if (maxBytes) *maxBytes = list_.maxBytes();
  if (count) *count = list_.count();
  if (maxCount) *maxCount = list_.maxCount();
}

// Empties the list from its head up to the first timed action at or after t. With t = 35000, a
// frame of 34000 is dropped, an untimed control action behind it is forwarded, and a frame of
// 35000 ends the loop. What stands behind that frame waits too, which keeps the order.
void Pretrigger::flushUntil(uint32_t t) {
  ScopeLock g(&list_, "Pretrigger::flushUntil");
  for (;;) {
    Node<Action>* h = list_.head();
    if (!h) break;
    Action* a = h->item;
    // The signed difference survives the wrap: a stamp of 0xFFFFFF00 against t = 0x100 gives -512
    // and counts as older.
    if (a->timed() && tsDiff(a->timestamp(), t) >= 0) break;
    Node<Action>* n = list_.del();
    if (a->forward()) {
      // Detached first, so deleting the node leaves the action alone.
      n->item = nullptr;
      if (backend_->add(a, a->size())) frag_.forward(a->vfIdx(), a->dataSize());
      else delete a;
    }
    delete n;
  }
}

// Empties the whole list whatever the time stamps: actions marked for forwarding still reach the
// back end, the others are discarded.
void Pretrigger::measStop() {
  ScopeLock g(&list_, "Pretrigger::measStop");
  uint32_t cleaned = 0, forwarded = 0;
  while (Node<Action>* n = list_.del()) {
    Action* a = n->item;
    if (a->forward()) {
      n->item = nullptr;
      if (backend_->add(a, a->size())) frag_.forward(a->vfIdx(), a->dataSize());
      else delete a;
      forwarded++;
    } else {
      cleaned++;
    }
    delete n;
  }
  frag_.clearBuffer();
  if (cleaned || forwarded)
    syslogx(PT_INFO, "Pretrigger::measStop(%d): cleaned %u, forwarded %u nodes", measIdx_, cleaned, forwarded);
}

bool Pretrigger::taskMain() {
  if (state_.load() == STATE_STOPPING) return false;
  uint32_t limit = storeNow() - bufTicks_;
  uint32_t req = request_.load();
  // A request acts once, when its value changes; lastRequest_ remembers the one handled.
  if (req != lastRequest_) {
    lastRequest_ = req;
    int s = state_.load();
    if (s == STATE_BUFFERING && req == 1) {
      state_.store(STATE_FLUSH);
      frag_.setPassThrough(false);
    } else if (s == STATE_FLUSH) {
      SYSLOGX_FLOOD(PT_ERR, "Pretrigger::taskMain(): STATE_FLUSH should not happen here!");
    } else if (s == STATE_FLUSHED && req == 2) {
      MeasAppStore_requestFlushIdx((uint8_t)(1u << measIdx_));
      // Queued while the state is still STATE_FLUSHED, so it goes directly to the back end. After
      // the change it would wait in the own list.
      flushBackend();
      state_.store(STATE_BUFFERING);
      frag_.setPassThrough(false);
    }
  }
  switch (state_.load()) {
    case STATE_BUFFERING:
      flushUntil(limit);
      break;
    case STATE_FLUSH: {
      // Everything that goes on from here keeps the own list's lock first, then the
      // back end's: no action queued meanwhile overtakes the released ones.
      ScopeLock g(&list_, "Pretrigger::release");
      // flushUntil() takes the same lock again, so that lock has to be recursive.
      flushUntil(startTs_.load());
      syslogx(PT_DEBUG, "Pretrigger::taskMain(): forwarding %u entries to backend", list_.count());
      backend_->appendAndClearSrc(list_);
      // Changed under the lock, so the next putAction() goes to the back end behind the released
      // actions.
      state_.store(STATE_FLUSHED);
      frag_.setPassThrough(true);
      break;
    }
    case STATE_FLUSHED:
      if (list_.count() != 0) {
        backend_->appendAndClearSrc(list_);
        SYSLOGX_FLOOD(PT_ERR, "Pretrigger::taskMain(): STATE_FLUSHED: should not see a count here!");
      }
      break;
    default:
      break;
  }
  taskDelay(1);
  return true;
}

}  // namespace store
}  // namespace measure
