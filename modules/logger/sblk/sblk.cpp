// Status block: the record that ends every file of the two file-writing kinds.
//
// When the file queue closes a file it asks for a status block (LAP after a lap
// trigger, PER otherwise). The task "r_sblk_task" then waits up to 0.5 s for the last
// values of the kind's status-block and lap-raster blocks and for the other nodes'
// version and lap-stack information, has the dynamic frames and the record queued into
// the file and the file closed. Whatever is missing at the time-out, the record is
// written with what arrived: a file never loses its identification and lap history.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/lap/lap.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/logger/sblk/sb_state.h"
#include "modules/logger/store/store.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

// Turns a request for a status block into a record in one of two buffers, one for kind 2 and one
// for the rest. sb_create and sb_create_write copy the request, set a pending bit and try at once
// to finish; sblk_step takes up open requests again on each wake-up of the task. createCheck ends
// by closing the file, createCheckWrite leaves it open. Block values arrive through
// sb_store_block_dyn, and sb_static_status tells the checks whether version texts or lap-stack
// values of other nodes are outstanding.
#define SB_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define SB_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define SB_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)
#define SB3_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define SB3_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define SB3_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// Capacity of one record. With a full lap history a record takes 2742 bytes: 116 of header, 8 for
// each of the four names, 1056 for the page and 1538 for the laps.
#define SB_AREA 4212
#define SB_HDR_END 116
#define SB_TIMEOUT 5000u  // 0.5 s in 100 us ticks
#define SB_PENDING_LAP 0x4000u
#define SB_PENDING_PER 0x8000u

namespace {

// One record buffer with its request. req is a copy, since the record may be finished several
// wake-ups later. The Exp counts are the blocks to wait for, the Wr counts the frames stored so
// far; a set bit in a Req mask is a node whose block has not arrived. page outlives single records
// because the version slots stay in it.
struct tSB {
  uint8_t area[SB_AREA];
  uint32_t initialised;
  uint32_t wp;  // next free byte of the area
  uint32_t sbExp, sbWr, lrExp, lrWr;
  uint64_t lapReq, lapRecv, perReq, perRecv;
  MeasAppStore_SbRequest_s req;
  uint8_t page[SB_PAGE_LEN];
};

tSB sbBuf[2];
std::atomic<uint32_t> sb_dyn_status[2];
uint32_t gSB_Type[2];
uint32_t sb_start_time[2];
uint32_t sb_start_time_per[2];
std::atomic<int32_t> sblk_presc_count{0};
// Set while a request is being filled in; the checks of both buffers then give up with 2.
std::atomic<uint8_t> sb_create_entered{0};
// Completion checks of both buffers; taken without waiting.
std::timed_mutex sb_create_check_entered;
SEM_ID sb_lwsem = nullptr;
SEM_ID sb_task_init_lwsem = nullptr;
std::atomic<int> taskInitCalled{0};
// Guards every block slot against the frame writers reading it while it is written.
std::mutex slotMutex;

int bufOf(uint32_t kind) { return kind == 2 ? 1 : 0; }
uint32_t kindOf(int b) { return b == 1 ? 2 : 0; }

const char* typeName(int b) { return gSB_Type[b] == 0 ? "LAP" : "PER"; }

void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

uint64_t controllersOf(uint32_t kind) {
  // Bounds the index into words. The mask covers PIDs 1 to 64: PID 33 is bit 0 of word 1 and so
  // bit 32 here.
  if (kind >= 3) return 0;
  return (uint64_t)ALL_SBLK_CONTROLLERS.words[kind][0] | (uint64_t)ALL_SBLK_CONTROLLERS.words[kind][1] << 32;
}

uint16_t recordLen(const tSB& s) { return (uint16_t)((s.area[20] << 8) | s.area[21]); }

// Appends len bytes (cut to the room left); the offset counted from offset 20.
uint32_t addVar(tSB& s, const void* data, uint32_t len) {
  // One byte of the area stays free, so wp never passes 4211. Data that does not fit is cut, and
  // the length field at 20 counts only what was copied.
  uint32_t room = SB_AREA - 1 - s.wp;
  if (len > room) len = room;
  uint32_t off = s.wp - 20;
  if (len) memcpy(s.area + s.wp, data, len);
  s.wp += len;
  put16(s.area + 20, (uint16_t)(recordLen(s) + len));
  return off;
}

uint32_t addString(tSB& s, const char* text) {
  if (text == nullptr || text[0] == '\0') return s.wp - 20;
  return addVar(s, text, (uint32_t)strlen(text) + 1);
}

// Clears bytes 20 to 115 and refills the IDs and the project code. addVarData does not renew
// these, so they stay as of the last call here.
void initHdrData(tSB& s) {
  memset(s.area + 20, 0, 96);
  put16(s.area + 20, 96);
  s.wp = SB_HDR_END;
  uint16_t id1 = cfg_system.id1, id2 = cfg_system.id2;
  if (id1 == 0) {
    id1 = 0x0FDE;
    id2 = 0;
  }
  put16(s.area + 22, id1);
  put16(s.area + 24, id2);
  uint32_t pc = sb_get_project_code();
  put16(s.area + 32, (uint16_t)pc);
  put16(s.area + 34, (uint16_t)(pc >> 16));
}

// Fills bytes 0 to 11 and everything from 416 on, but leaves alone the version slots at 32 to 351,
// which the version exchange maintains. The page must therefore not be cleared here.
void buildPage01(tSB& s) {
  uint8_t* p = s.page;
  memcpy(p + 0, s.req.created, 6);
  memcpy(p + 6, s.req.requested, 6);
  snprintf((char*)p + 416, 32, "KAVRO %s", get_external_name() ? get_external_name() : "");
  // Clears the whole field first, so a shorter name leaves no rest of the previous one, and copies
  // at most 79 bytes to keep a terminator.
  auto text80 = [](uint8_t* dst, const char* src) {
    memset(dst, 0, 80);
    memcpy(dst, src, strnlen(src, 79));
  };
  text80(p + 448, s.req.fileName);
  text80(p + 528, s.req.projectFile);
  text80(p + 608, s.req.syslogFile);
  text80(p + 688, s.req.userInfo);
  snprintf((char*)p + 768, 256, "%s", seramSignalPage.ecu_annotation_info);
  const char* epk = seramGetEPKPtr();
  snprintf((char*)p + 1024, 32, "%s", epk ? epk : "");
}

void addVarData(int b) {
  tSB& s = sbBuf[b];
  // Rewinding the length and wp lets a buffer be built repeatedly: each record replaces the one
  // before instead of growing it.
  put16(s.area + 20, 96);
  s.wp = SB_HDR_END;
  if (gSB_Type[b] == 0)
    syslogx(SB_DEBUG, "sb_add_var_data(%s) Lap SB, sb_ok: 0x%llX, sb_req: 0x%llX, Blks written SB %d/%d, LR %d/%d",
            sb_get_meas_name(kindOf(b)), (unsigned long long)s.lapRecv, (unsigned long long)s.lapReq, (int)s.sbWr,
            (int)s.sbExp, (int)s.lrWr, (int)s.lrExp);
  addString(s, "PAGE_01");
  uint32_t off;
  {
    std::lock_guard<std::mutex> g(sb_exchMutex);  // the version slots change in the comint task
    buildPage01(s);
    off = addVar(s, s.page, SB_PAGE_LEN);
  }
  put16(s.area + 86, (uint16_t)off);
  put16(s.area + 88, 0);
  memset(s.area + 92, 0, 16);
  addString(s, "PAGE_03");
  addString(s, "LAP_STK");
  // Same limit as in addVar, so that sb_lapstack_get drops whole entries and its count stays true,
  // where addVar would cut in the middle of one.
  int room = (int)(SB_AREA - 1 - s.wp);
  uint8_t tmp[SB_AREA];
  int n = sb_lapstack_get(tmp, room);
  off = addVar(s, tmp, n > 0 ? (uint32_t)n : 0);
  put16(s.area + 68, (uint16_t)off);
  put16(s.area + 90, (uint16_t)off);
  addString(s, "LAP_END");
}

// Needs sb_exchMutex free, as sb_exch_reset takes it. That call empties the version table shared
// by both buffers, so a later run forgets the versions known so far.
void sbInit(int b) {
  tSB& s = sbBuf[b];
  memset(s.area, 0xFF, SB_AREA);
  memcpy(s.area, "StateData V", 12);
  put16(s.area + 16, 2);
  put16(s.area + 18, 0);
  put16(s.area + 20, 0);
  uint16_t ctrl = cfg_system.lapStackCtrlPID;
  if (ctrl != 0xFFFF && ctrl != app_pid && ctrl >= 1 && ctrl <= 64) ALL_LAPSTACK_CONTROLLERS.store(1ull << (ctrl - 1));
  s.wp = SB_HDR_END;
  s.initialised = 1;
  sb_exch_reset();
  s.lapRecv = s.perRecv = 0;
  s.lapReq = s.perReq = controllersOf(kindOf(b));
  initHdrData(s);
  sb_check_vers_info();
}

// Builds the record and queues it into the file (when there is one).
int createFileWrite(int b) {
  tSB& s = sbBuf[b];
  if (!s.initialised) {
    syslogx(SB_ERR, "sb_create_file_write(%s): ### sb_init() delayed ???", sb_get_meas_name(kindOf(b)));
    sbInit(b);
  }
  addVarData(b);
  if ((int32_t)s.req.vfIdx == -1) return 0;
  MeasStoreHandle h = static_cast<MeasStoreHandle>(s.req.store);
  if (h == nullptr) return 0;
  meas_app_PreTrigPutMetaDataVfCopy(h, (int)s.req.vfIdx, s.area, s.wp, 2);
  return 0;
}

int createFile(int b) {
  int r = createFileWrite(b);
  tSB& s = sbBuf[b];
  if ((int32_t)s.req.vfIdx != -1) {
    MeasStoreHandle h = static_cast<MeasStoreHandle>(s.req.store);
    if (h) meas_app_PreTrigCloseFile(h, (int)s.req.vfIdx);
    // Forgets the file, so that a later build of this buffer cannot write to it or close it again.
    s.req.vfIdx = (uint32_t)-1;
  }
  return r;
}

bool anyPending(void) { return ((sb_dyn_status[0].load() | sb_dyn_status[1].load()) & 0xC000u) != 0; }

// Leaves fast mode only when neither buffer waits. Starting the prescaler at 5 makes the periodic
// poll in sblk_step due soon instead of after a full round.
void idleAgain(void) {
  if (!anyPending()) {
    sblk_task_fast.store(0);
    sblk_presc_count.store(5);
  }
}

void resetMasks(int b, bool lap) {
  tSB& s = sbBuf[b];
  if (lap) {
    s.lapRecv = 0;
    s.lapReq = controllersOf(kindOf(b));
  } else {
    s.perReq = controllersOf(kindOf(b));
  }
}

// Tries to finish the pending record of buffer b. Returns 1 when nothing is pending, 0 once the
// record is built, and 2 when another call is needed: a check is already running, a request is
// being set up, or lap data is outstanding.
int createCheck(int b) {
  std::unique_lock<std::timed_mutex> g(sb_create_check_entered, std::try_to_lock);
  if (!g.owns_lock()) return 2;
  if (sb_create_entered.load()) return 2;
  sb_check_vers_info();
  tSB& s = sbBuf[b];
  uint32_t kind = kindOf(b);
  const char* name = sb_get_meas_name(kind);
  if (!(sb_dyn_status[b].load() & 0xC000u)) return 1;
  bool lap = gSB_Type[b] == 0;
  uint32_t d = time_getTimestamp() - sb_start_time[b];
  // The lap-stack value did not come: the lap enters the history with value 0, and clearing bit 1
  // keeps it from being added again. Control then runs on to the normal path; if blocks are still
  // missing there, the next check closes the file through the branch below.
  if (d >= SB_TIMEOUT && (sb_static_status.load() & 2u)) {
    sb_static_status.fetch_and(~2u);
    uint16_t lapNo;
    uint32_t lapTime;
    {
      std::lock_guard<std::mutex> l(sb_exchMutex);
      lapNo = tSB_static.lap;
      lapTime = tSB_static.lapTime;
    }
    sb_lapstack_add_entry(lapNo, lapTime, 0.0f);
  } else if (d >= SB_TIMEOUT) {
    // Written with what arrived: missing version texts leave their slots as they are.
    uint32_t st = sb_static_status.load();
    if (st & 3u) {
      uint64_t ok = lap ? s.lapRecv : s.perRecv, rq = lap ? s.lapReq : s.perReq;
      syslogx(SB_WARN,
              "sb_static_status: %s,  0x%X, sb_dyn_status: 0x%X, sb_ok: 0x%llX, sb_req: 0x%llX, Blks written SB %d/%d, "
              "LR %d/%d",
              name, (unsigned)st, (unsigned)sb_dyn_status[b].load(), (unsigned long long)ok, (unsigned long long)rq,
              (int)s.sbWr, (int)s.sbExp, (int)s.lrWr, (int)s.lrExp);
    }
    syslogx(SB_WARN, lap ? "sb_create_check(%s): data timeout, static part of statusblock generated(laptrig)!"
                         : "sb_create_check(%s): data timeout, static part of statusblock generated(per)!",
            name);
    createFile(b);
    resetMasks(b, lap);
    sb_dyn_status[b].fetch_and(~0xC000u);
    idleAgain();
    return 0;
  }
  if (lap) {
    // A lap record waits until the expected frames are stored and neither versions nor lap stack
    // are outstanding. The Wr counts add up over repeated checks.
    s.sbWr += (uint32_t)meas_app_store_frame_sb_dyn((int)s.req.vfIdx, kind, tSB_static.lapTs);
    s.lrWr += (uint32_t)meas_app_store_frame_lr_dyn((int)s.req.vfIdx, kind, tSB_static.lapTs);
    if (s.sbWr == s.sbExp && s.lrWr == s.lrExp) sb_dyn_status[b].fetch_and(~1u);
    else sb_dyn_status[b].fetch_or(1u);
    if ((sb_dyn_status[b].load() & 1u) || (sb_static_status.load() & 3u)) return 2;
  } else {
    // A periodic record takes what is there now and does not wait.
    s.sbWr += (uint32_t)meas_app_store_frame_sb_dyn((int)s.req.vfIdx, kind, 0);
    s.lrWr += (uint32_t)meas_app_store_frame_lr_dyn((int)s.req.vfIdx, kind, 0);
    sb_dyn_status[b].fetch_and(~1u);
  }
  sb_static_status.fetch_or(0x1000u);
  int r = createFile(b);
  resetMasks(b, lap);
  // Cleared only after the record is built, because until then the pending bit keeps sb_create
  // from overwriting req.
  sb_dyn_status[b].fetch_and(lap ? ~SB_PENDING_LAP : ~SB_PENDING_PER);
  syslogx(SB_DEBUG, "sb_create_check(%s):%d - done, status %X, %X type: '%s'", name, 0,
          (unsigned)sb_static_status.load(), (unsigned)sb_dyn_status[b].load(), typeName(b));
  idleAgain();
  return r;
}

// Counterpart of createCheck for files that stay open: it builds with createFileWrite, keeps vfIdx
// and times from sb_start_time_per.
int createCheckWrite(uint32_t kind) {
  int b = bufOf(kind);
  std::unique_lock<std::timed_mutex> g(sb_create_check_entered, std::try_to_lock);
  if (!g.owns_lock()) return 2;
  if (sb_create_entered.load()) return 2;
  sb_check_vers_info();
  if (!(sb_dyn_status[b].load() & SB_PENDING_PER)) return 1;
  tSB& s = sbBuf[b];
  bool lap = gSB_Type[b] == 0;
  uint32_t d = time_getTimestamp() - sb_start_time_per[b];
  if (d >= SB_TIMEOUT) {
    uint32_t st = sb_static_status.load();
    // At the time-out a record is built only if no version or lap-stack information is
    // outstanding; otherwise the request ends with log entries and no record.
    if (!(st & 3u)) {
      syslogx(SB_WARN,
              lap ? "sb_create_check_write(): data timeout, static part of statusblock generated(laptrig)!, start %d, "
                    "diff %d"
                  : "sb_create_check_write(): data timeout, static part of statusblock generated(per)!, start %d, diff %d",
              (int)sb_start_time_per[b], (int)d);
      createFileWrite(b);
      resetMasks(b, lap);
    } else {
      syslogx(SB_WARN, lap ? "sb_create_check_write(): timeout no statusblock generated(laptrig)!"
                           : "sb_create_check_write(): timeout no statusblock generated(per)!");
      uint64_t ok = lap ? s.lapRecv : s.perRecv, rq = lap ? s.lapReq : s.perReq;
      syslogx(SB_WARN,
              "sb_create_check_write(%s) sb_status: 0x%X, sb_ok: 0x%llX, sb_req: 0x%llX, Blks written SB %d/%d, LR %d/%d",
              sb_get_meas_name(kind), (unsigned)st, (unsigned long long)ok, (unsigned long long)rq, (int)s.sbWr,
              (int)s.sbExp, (int)s.lrWr, (int)s.lrExp);
    }
    sb_dyn_status[b].fetch_and(~SB_PENDING_PER);
    sblk_task_fast.store(0);
    sblk_presc_count.store(5);
    return 0;
  }
  uint32_t t = lap ? tSB_static.lapTs : 0;
  s.sbWr += (uint32_t)meas_app_store_frame_sb_dyn((int)s.req.vfIdx, kind, t);
  s.lrWr += (uint32_t)meas_app_store_frame_lr_dyn((int)s.req.vfIdx, kind, t);
  if (lap && (s.sbWr != s.sbExp || s.lrWr != s.lrExp || (sb_static_status.load() & 3u))) return 2;
  int r = createFileWrite(b);
  resetMasks(b, lap);
  sb_dyn_status[b].fetch_and(~SB_PENDING_PER);
  sblk_task_fast.store(0);
  return r;
}

void setupRequest(int b, const MeasAppStore_SbRequest_s* req, uint32_t type, uint32_t kind, bool lap) {
  tSB& s = sbBuf[b];
  memcpy(&s.req, req, sizeof s.req);
  s.sbExp = meas_app_get_sbblkcnt(kind);
  s.lrExp = lap ? meas_app_get_lrblkcnt(kind) : 0;
  s.sbWr = s.lrWr = 0;
  (void)type;
}

int sblkTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  sbInit(0);
  sbInit(1);
  syslogx(SB_DEBUG, "sblk_task: init:");
  sb_lwsem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (sb_lwsem == nullptr) syslogx(SB_ERR, "sblk_task: sblk semaphore creation failed!!!");
  // Given even when the semaphore above failed, because sblk_task_init waits for it without a time
  // limit.
  semGive(sb_task_init_lwsem);
  if (sb_lwsem == nullptr) return 0;
  for (;;) {
    semTake(sb_lwsem, WAIT_FOREVER);
    sblk_step();
  }
}

}  // namespace

const char* sb_get_meas_name(uint32_t kind) {
  if (kind == 0) return "'A'";
  if (kind == 2) return "'B'";
  return "";
}

// PCODE 0x1234 gives 0xEDCB1234. The inner cast drops the high bits that integer promotion sets in
// the complement.
uint32_t sb_get_project_code(void) {
  uint16_t pc = seramDataPage.PCODE;
  return (uint32_t)pc | (uint32_t)(uint16_t)~pc << 16;
}

uint8_t* sb_static_page(int i) { return sbBuf[i == 1 ? 1 : 0].page; }

void sblk_step(void) {
  meas_app_saveblock_lap();
  createCheck(0);
  createCheck(1);
  if (!sblk_task_fast.load()) {
    // In slow mode the poll comes round on every sixth wake-up: the step that polls leaves the
    // count at 1, and five more bring it to 6.
    if (sblk_presc_count.load() > 5) {
      if (!sb_SwOff.load() && meas_app_get_meas_state_sb()) {
        sbBuf[0].perReq = controllersOf(0);
        sbBuf[1].perReq = controllersOf(2);
        laptrigger_meas_req();
      }
      sblk_presc_count.store(0);
    }
  } else {
    sblk_presc_count.store(0);
  }
  sblk_presc_count.fetch_add(1);
}

int sblk_task_init(const char* name, int priority, size_t stackSize, int arg) {
  if (taskInitCalled.exchange(1)) return 0;
  sb_task_init_lwsem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (sb_task_init_lwsem == nullptr) return 0;
  TASK_ID t = taskSpawn(name, priority, VX_FP_TASK, stackSize, sblkTask, (_Vx_usr_arg_t)arg);
  if (t == TASK_ID_NULL) return 0;
  semTake(sb_task_init_lwsem, WAIT_FOREVER);
  semDelete(sb_task_init_lwsem);
  sb_task_init_lwsem = nullptr;
  return 1;
}

void sblk_testReset(void) {
  for (int b = 0; b < 2; b++) {
    sb_dyn_status[b].store(0);
    gSB_Type[b] = 0;
    sb_start_time[b] = sb_start_time_per[b] = 0;
  }
  sb_static_status.store(0);
  sb_SwOff.store(0);
  sblk_task_fast.store(0);
  sblk_presc_count.store(0);
  ALL_LAPSTACK_CONTROLLERS.store(0);
  {
    std::lock_guard<std::mutex> g(sb_exchMutex);
    tSB_static = SbStatic_t{};
    for (tSB& s : sbBuf) memset(s.page, 0, sizeof s.page);
  }
  // Outside the block above, since sbInit locks sb_exchMutex itself.
  sbInit(0);
  sbInit(1);
}

// Works as a pair with the slow trigger: the mode flag lets only one of the two wake the task.
// Before the task has made its semaphore, both do nothing.
void sblk_task_trigger_fast(void) {
  if (sblk_task_fast.load() && sb_lwsem) semGive(sb_lwsem);
}

void sblk_task_trigger_slow(void) {
  if (!sblk_task_fast.load() && sb_lwsem) semGive(sb_lwsem);
}

int sblk_task_laptrigger(uint32_t lap, uint32_t second, uint32_t lapTs, uint32_t lapTime) {
  (void)second;
  uint16_t ctrl = cfg_system.lapStackCtrlPID;
  {
    // The lap data and the emptied answer mask come before the status bit and the wake-up, so a
    // check that this trigger wakes finds the new lap's values and no answers counted for the
    // previous lap.
    std::lock_guard<std::mutex> g(sb_exchMutex);
    tSB_static.lap = (uint16_t)lap;
    tSB_static.lapTime = lapTime;
    tSB_static.lapTs = lapTs;
    tSB_static.lapStackAnswered = 0;
  }
  if (ctrl != 0xFFFF && ctrl != app_pid) sb_static_status.fetch_or(2u);
  sblk_task_fast.store(1);
  if (sb_lwsem) semGive(sb_lwsem);
  return 1;
}

// Prepares for shutdown: sb_SwOff ends the periodic poll and the adding of laps from received
// lap-stack messages, while pending records can still be finished in fast mode.
void sblk_power_down(void) {
  sblk_task_fast.store(1);
  sb_SwOff.store(1);
  sb_lapstack_power_down();
}

// Returns 3 when the request was not taken, for null or a busy buffer, else the result of
// createCheck, where 2 leaves the rest to later checks.
int sb_create(const MeasAppStore_SbRequest_s* req, uint32_t type, uint32_t kind) {
  int b = bufOf(kind);
  if (req == nullptr) return 3;
  if (sb_dyn_status[b].load() & 0xC000u) {
    // A waiting lap record is pushed on here, yet the new request is refused even if that finishes
    // it.
    if (sb_dyn_status[b].load() & SB_PENDING_LAP) createCheck(b);
    else
      syslogx(SB_WARN, "sb_create(): busy / not finished yet, no LAP SB for '%s', status %X", req->fileName,
              (unsigned)sb_static_status.load());
    return 3;
  }
  sb_create_entered.store(1);
  gSB_Type[b] = type;
  sb_start_time[b] = time_getTimestamp();
  bool lap = type == 0;
  setupRequest(b, req, type, kind, lap);
  if (lap) syslogx(SB_DEBUG, "sb_create(%s): LT-TS %u", sb_get_meas_name(kind), (unsigned)tSB_static.lapTs);
  else syslogx(SB_DEBUG, "sb_create(%s): Curr-TS %u", sb_get_meas_name(kind), (unsigned)sb_start_time[b]);
  // The request is complete before the pending bit appears, and the entered flag falls before
  // createCheck, which would otherwise return 2 at once.
  sb_dyn_status[b].store(lap ? SB_PENDING_LAP : SB_PENDING_PER);
  sb_create_entered.store(0);
  return createCheck(b);
}

int sb_create_write(const MeasAppStore_SbRequest_s* req, uint32_t type, uint32_t kind) {
  int b = bufOf(kind);
  if (req == nullptr) return -1;
  if (sb_dyn_status[b].load() & 0xC000u) {
    // A periodic record still open is continued with its old request; the new one is not copied.
    if (sb_dyn_status[b].load() & SB_PENDING_PER) return createCheckWrite(kind);
    syslogx(SB_WARN, "sb_create_write(): busy / not finished yet, no PER SB for '%s', status %X ret %d", req->fileName,
            (unsigned)sb_static_status.load(), -1);
    return -1;
  }
  sb_dyn_status[b].store(SB_PENDING_PER);
  sb_create_entered.store(1);
  gSB_Type[b] = type;
  sb_start_time_per[b] = time_getTimestamp();
  bool lap = type == 0;
  setupRequest(b, req, type, kind, lap);
  if (lap) syslogx(SB_DEBUG, "sb_create_write(%s): sb_create: LT-TS %u", sb_get_meas_name(kind),
                   (unsigned)tSB_static.lapTs);
  initHdrData(sbBuf[b]);
  sb_create_entered.store(0);
  return createCheckWrite(kind);
}

int sb_pending(uint32_t kind) { return (sb_dyn_status[bufOf(kind)].load() & 0xC000u) != 0; }

// Returns the full record length even when room cut the copy, so a result above room shows a
// partial copy.
int sb_record(uint32_t kind, uint8_t* out, uint32_t room) {
  const tSB& s = sbBuf[bufOf(kind)];
  uint32_t n = s.wp < room ? s.wp : room;
  memcpy(out, s.area, n);
  return (int)s.wp;
}

// Puts a block's record into its slot. The big-endian time stamp in front decides: 0 is periodic
// data, anything else lap data. The node masks, which count raster 12 only, are updated before the
// data may be rejected, so a node counts as heard even when its values are dropped.
void sb_store_block_dyn(MeasBlock_t* blk, const uint8_t* rec) {
  if (blk == nullptr || rec == nullptr) return;
  uint32_t kind = blk->kind;
  int b = bufOf(kind);
  tSB& s = sbBuf[b];
  const BlkInfo_t* bi = blk->blkinfo;
  uint16_t pid = bi ? bi->pid : blk->pid;
  uint64_t m = pid >= 1 && pid <= 64 ? 1ull << (pid - 1) : 0;
  bool r12 = bi && bi->raster == 12;
  unsigned ch = bi ? bi->chanCount : 0;
  uint32_t ts = (uint32_t)rec[0] << 24 | (uint32_t)rec[1] << 16 | (uint32_t)rec[2] << 8 | rec[3];
  bool lapData;
  std::lock_guard<std::mutex> g(slotMutex);
  uint8_t* slot = blk->sbBuf;
  if (ts == 0) {
    if (r12) {
      s.perRecv |= m;
      s.perReq &= ~m;
    }
    lapData = false;
  } else if (seramDataPage.OUTINGCTR_MODE != 0) {
    if (r12) {
      s.perRecv |= m;
      s.perReq &= ~m;
    }
    syslogx(SB3_DEBUG, "sb_store_block_dyn(): Got laptriggered data in testbenchmode: %s PID: 0x%X, BLK #%d, Ch #%d",
            sb_get_meas_name(kind), (unsigned)pid, (int)blk->blkNo, (int)ch);
    return;
  } else {
    if (r12) {
      s.lapRecv |= m;
      s.lapReq &= ~m;
    }
    lapData = true;
  }
  // Lap data locks the slot through bit 0 of sbFlags: periodic values cannot replace it while the
  // bit is set, but newer lap data can.
  if (!lapData && (blk->sbFlags & 1u)) {
    syslogx(SB3_DEBUG, "sb_store_block_dyn(): prevent overwrite of locked data: %s PID: 0x%X, BLK #%d, Ch #%d, TS %d",
            sb_get_meas_name(kind), (unsigned)pid, (int)blk->blkNo, (int)ch, (int)ts);
    return;
  }
  if (slot == nullptr) return;
  blk->sbFlags = (blk->sbFlags & ~1u) | (lapData ? 1u : 0u);
  slot[0] = (uint8_t)(bi ? bi->blockId : 0);
  slot[1] = 1;
  memcpy(slot + 4, rec, blk->recordSize);
  if (!lapData) {
    uint32_t now = time_getTimestamp();
    // Periodic records arrive with time stamp 0, so the current time replaces it in the slot.
    slot[4] = (uint8_t)(now >> 24);
    slot[5] = (uint8_t)(now >> 16);
    slot[6] = (uint8_t)(now >> 8);
    slot[7] = (uint8_t)now;
  }
}

// Not recursive, and sb_store_block_dyn waits while it is held: keep it short and unlock in the
// same thread.
void sb_slot_lock(void) { slotMutex.lock(); }
void sb_slot_unlock(void) { slotMutex.unlock(); }

void fde_system_sd_data_changed(void) {
  if (seramDataPage.OUTINGCTR_MODE != 1) return;
  LapOutFraState_t st{};
  LapOutFra_getState(&st);
  uint16_t outing = (uint16_t)(st.outing + 1);
  LapOutFra_setLapOutCnt(st.lap, outing, time_getTimestamp());
  syslogx(SB3_INFO, "Testbenchmode: CF-Data changed, incrementing outingctr to %d", (int)outing);
}

uint8_t* sb_per_buffer_request(uint32_t len) {
  // Only the low 16 bits of len count: 40 gives 172 bytes. Zeroing leaves byte 1 at 0 until
  // sb_store_block_dyn sets it to 1.
  uint32_t n = (len & 0xFFFFu) + 132u;
  uint8_t* p = static_cast<uint8_t*>(calloc(1, n));
  if (p == nullptr) syslogx(SB3_ERR, "sb_per_buffer_request malloc %u failed %u", (unsigned)len, (unsigned)(len + 4));
  return p;
}

void sb_per_buffer_release(uint8_t* buf) { free(buf); }

// Shared exchange state.
SbStatic_t tSB_static;
// Released here before any sb_lapstack_* call, so the two mutexes are not nested.
std::mutex sb_exchMutex;
std::atomic<uint32_t> sb_static_status{0};
std::atomic<uint64_t> ALL_LAPSTACK_CONTROLLERS{0};
std::atomic<uint32_t> sblk_task_fast{0};
std::atomic<uint8_t> sb_SwOff{0};
sblk_controllers_t ALL_SBLK_CONTROLLERS;
