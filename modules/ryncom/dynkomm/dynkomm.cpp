// Data fifos, the fifo handle table and the opening and closing of data paths.
#include "modules/ryncom/dynkomm/dynkomm.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "modules/rtp/appman.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom_log.h"
#include "modules/util/magic_number.h"
#include "platform/rtos/rtos.h"

// Moves data through ring-buffer fifos between one producer and one consumer, and maps 32-bit
// handles to those fifos so that other nodes can name them without pointers. A path within this
// node is one fifo; a path to another node has a source fifo here and a sink there, joined by an
// open frame and its answer. Handles come from the magic number table, whose index also selects
// the entry holding the fifo's state and pointer. dynkomm_ini must run first, since without the
// table no handle can be issued or resolved. Freeing through a handle and copying network data
// into a sink share one lock.
#define DK_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define DK_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)

namespace {

// A reserved entry has a valid handle but no fifo yet; dynkomm_fifo_create accepts only this
// state, so a second create on the same handle fails.
enum : uint32_t { ENTRY_NONE = 0, ENTRY_RESERVED = 1, ENTRY_ACTIVE = 2 };

// Both fields are atomic because dynkomm_get_fifo reads them without taking g_table; the order of
// the stores in dynkomm_fifo_set and clearEntry is what keeps such a read consistent.
struct fifo_entry_t {
  std::atomic<uint32_t> state;
  std::atomic<dynkomm_fifo_t*> fifo;
};

// Published last by dynkomm_ini, so whoever sees it non-null may also use fifoMagicArr.
std::atomic<magicNumberMem_t*> dk_magics{nullptr};
fifo_entry_t* fifoMagicArr = nullptr;
std::mutex g_table;  // entry changes that free a fifo, and every copy into a sink

std::atomic<uint32_t> dynkomm_error_ctr{0};
dynkomm_err_rec_t dynkomm_err_mem[DYNKOMM_ERR_RING];
std::mutex g_errLock;
uint8_t g_floodTidy;
uint32_t g_returnKey;  // key of dynkomm_open_serial_network_path_reply

// The counter is raised only after the slot is filled, and the lock keeps two writers out of the
// same slot. With count n the newest record is at index n - 1; once the ring is full the oldest is
// overwritten. A null msg leaves the frame bytes zero.
void dk_error(uint32_t code, const ci_msg_t* msg) {
  std::lock_guard<std::mutex> g(g_errLock);
  dynkomm_err_rec_t& r = dynkomm_err_mem[dynkomm_error_ctr.load() % DYNKOMM_ERR_RING];
  r.code = code;
  memset(r.frame, 0, sizeof r.frame);
  if (msg != nullptr) memcpy(r.frame, msg, sizeof r.frame);
  dynkomm_error_ctr.fetch_add(1);
}

// Gives -1 for handle 0 and for any call before dynkomm_ini, so callers need only test for a
// negative index.
int32_t indexOf(uint32_t handle) {
  magicNumberMem_t* m = dk_magics.load(std::memory_order_acquire);
  if (m == nullptr || handle == 0) return -1;
  return magicNumber_magic2index(m, handle);
}

// State goes first: a reader that still saw ENTRY_ACTIVE may then find a null pointer, which
// dynkomm_get_fifo checks for separately.
void clearEntry(int32_t i) {
  fifoMagicArr[i].state.store(ENTRY_NONE, std::memory_order_release);
  fifoMagicArr[i].fifo.store(nullptr, std::memory_order_release);
}

}  // namespace

// Clears only the header and len payload bytes, so payload bytes a caller does not set go out as
// 0, while anything beyond len stays uninitialised. len must not exceed CI_MAX_PAYLOAD.
void dynkomm_frame(ci_msg_t* m, uint16_t cmd, uint16_t dst, uint32_t handleA, uint32_t handleB, uint16_t len) {
  memset(m, 0, CI_HEADER_LEN + len);
  ci_put16(&m->srcPid, app_pid);
  ci_put16(&m->dstPid, dst);
  ci_put32(&m->handleA, handleA);
  ci_put32(&m->handleB, handleB);
  ci_put16(&m->cmd, cmd);
  ci_put16(&m->length, len);
}

// The payload holds context at 0, sink handle at 4, ref at 8 and PID at 12. That is 14 bytes of
// fields, the minimum dynkomm_open_serial_network_path_reply accepts; the last 2 of the 16 stay 0.
// A sink of 0 reports failure.
uint16_t dynkomm_send_answer(uint16_t dst, uint32_t handleA, uint32_t handleB, uint32_t context, uint32_t sink,
                             uint32_t ref, uint16_t pid) {
  ci_msg_t m;
  dynkomm_frame(&m, CI_RETURN_FUNC, dst, handleA, handleB, 16);
  ci_put32(m.data, context);
  ci_put32(m.data + 4, sink);
  ci_put32(m.data + 8, ref);
  ci_put16(m.data + 12, pid);
  return comint_put_cmd(&m, 1);
}

// ---- slot operations

uint8_t* dynkomm_write(dynkomm_fifo_t* f) {
  if (f == nullptr || f->check.load(std::memory_order_relaxed) != DYNKOMM_VALID) return nullptr;
  uint32_t w = f->writeCnt.load(std::memory_order_relaxed);
  // The counters run freely and are masked only for addressing, so the unsigned difference stays
  // right across a wrap. With 4 slots, writeCnt 6 and readCnt 2 the difference is 4 and the fifo
  // is full. Without the lossless mode there is no such test and the oldest slot is overwritten.
  if ((f->mode & DYNKOMM_MODE_LOSSLESS) && w - f->readCnt.load(std::memory_order_acquire) >= f->slotCount)
    return nullptr;
  return f->slots() + (size_t)(w & f->indexMask) * f->slotSize;
}

// The release order makes the slot's contents visible to a consumer that sees the new count, so
// the slot must be completely filled before this call.
void dynkomm_writedone(dynkomm_fifo_t* f) { f->writeCnt.fetch_add(1, std::memory_order_release); }

// Returns the oldest unread slot in lossless mode, otherwise the newest one. With 8 slots and
// writeCnt 13, the newest is number 12 in slot 12 & 7 = 4. Nothing is consumed until
// dynkomm_readdone.
uint8_t* dynkomm_read(dynkomm_fifo_t* f) {
  if (f == nullptr || f->check.load(std::memory_order_relaxed) != DYNKOMM_VALID) return nullptr;
  uint32_t w = f->writeCnt.load(std::memory_order_acquire);
  uint32_t r = f->readCnt.load(std::memory_order_relaxed);
  if (r == w) return nullptr;
  // Remembered for dynkomm_readdone, which must judge the slot by the count at the time of reading
  // and not by a later one.
  f->seenWrite = w;
  uint32_t at = (f->mode & DYNKOMM_MODE_LOSSLESS) ? r : w - 1;
  return f->slots() + (size_t)(at & f->indexMask) * f->slotSize;
}

// Ends the read begun by dynkomm_read. False means that the data may have been overwritten during
// the read and must be discarded; lossless mode cannot have this, as the producer waits for
// readCnt.
bool dynkomm_readdone(dynkomm_fifo_t* f) {
  if (f->mode & DYNKOMM_MODE_LOSSLESS) {
    f->readCnt.fetch_add(1, std::memory_order_release);
    return true;
  }
  uint32_t now = f->writeCnt.load(std::memory_order_acquire);
  // Setting readCnt to seenWrite also skips the older slots that were never read. With 4 slots and
  // seenWrite 10 the slot read was 9 & 3 = 1; at writeCnt 13 the producer may be filling slot 1
  // again, so a difference of 3 already gives false.
  f->readCnt.store(f->seenWrite, std::memory_order_release);
  // The producer reaches the slot just read after slotCount further writes; from
  // slotCount - 1 on it may already be writing it.
  return now - f->seenWrite < (uint32_t)(f->slotCount - 1);
}

// ---- fifo memory

uint16_t dynkomm_check_geometry(uint32_t slotCount, uint32_t slotSize) {
  // The upper bound 32768 is the largest power of two that fits the 16-bit slot count.
  long maxSlots = rtosSettingRange("ryncom", "ryncom.max_fifo_slots", 512, 1, 32768);
  // A power of two is needed because slots are addressed with a mask: for 8 slots, 8 & 7 is 0 and
  // passes, for 6 slots, 6 & 5 is 4 and is refused.
  if (slotCount == 0 || (slotCount & (slotCount - 1)) != 0 || slotCount > (uint32_t)maxSlots) return 0;
  // Rounds up to a multiple of 4, so 10 becomes 12. dynkomm_alloc refuses unrounded sizes, so
  // callers must go on with the returned value; 0 means refused.
  uint32_t rounded = (slotSize + 3u) & ~3u;
  if (rounded < DYNKOMM_SLOT_MIN || rounded > DYNKOMM_SLOT_MAX) return 0;
  return (uint16_t)rounded;
}

dynkomm_fifo_t* dynkomm_alloc(uint16_t slotCount, uint16_t slotSize, uint16_t mode, uint16_t raster) {
  // Callers check requested geometries against the setting; sources take their count
  // from the raster table.
  if (slotCount == 0 || (slotCount & (slotCount - 1)) != 0 || slotCount > 32768 || (slotSize & 3) != 0 ||
      slotSize < DYNKOMM_SLOT_MIN || slotSize > DYNKOMM_SLOT_MAX)
    return nullptr;
  // With a single slot the test in dynkomm_readdone would compare with 0 and no read could ever
  // succeed.
  if (!(mode & DYNKOMM_MODE_LOSSLESS) && slotCount < 2) slotCount = 2;
  // Header and slots are one block, so a single free in dynkomm_release returns both.
  void* mem = calloc(1, sizeof(dynkomm_fifo_t) + (size_t)slotCount * slotSize);
  if (mem == nullptr) return nullptr;
  dynkomm_fifo_t* f = new (mem) dynkomm_fifo_t{};
  f->slotCount = slotCount;
  f->indexMask = (uint16_t)(slotCount - 1);
  f->slotSize = slotSize;
  f->mode = mode;
  f->raster = raster;
  // Set last, because dynkomm_write and dynkomm_read hand out slots only while this value stands.
  f->check.store(DYNKOMM_VALID, std::memory_order_release);
  return f;
}

namespace {
// Sinks other nodes opened here: per producer PID below 64, the rest together, and all.
std::mutex g_sinkLock;
uint32_t g_sinksOf[ROUTING_PIDS + 1];
uint32_t g_sinksAll;
// Callers must hold g_sinkLock, as the reference is used after the return.
uint32_t& sinksOf(uint16_t pid) { return g_sinksOf[pid < ROUTING_PIDS ? pid : ROUTING_PIDS]; }
}  // namespace

// Returns 0 when there is room, otherwise the count that has reached its limit; totalLimit tells
// the overall limit from the per-peer one. Both limits are at least 1, so a refusal is never 0.
// Nothing is reserved here: the sink counts only from dynkomm_peer_sink_count on.
uint32_t dynkomm_peer_sink_room(uint16_t producerPid, bool* totalLimit) {
  long perPeer = rtosSettingRange("ryncom", "ryncom.max_peer_sinks", 32, 1, 65535);
  long all = rtosSettingRange("ryncom", "ryncom.max_sinks", 128, 1, 65535);
  std::lock_guard<std::mutex> g(g_sinkLock);
  if (totalLimit != nullptr) *totalLimit = false;
  if (sinksOf(producerPid) >= (uint32_t)perPeer) return sinksOf(producerPid);
  if (g_sinksAll >= (uint32_t)all) {
    if (totalLimit != nullptr) *totalLimit = true;
    return g_sinksAll;
  }
  return 0;
}

void dynkomm_peer_sink_count(dynkomm_fifo_t* f) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  if (f == nullptr || f->peerSink) return;
  // Marks the fifo as counted, so a repeated call does not count it twice and dynkomm_release
  // knows to take it off again. producerPid must not change in between, or the wrong peer's count
  // would drop.
  f->peerSink = 1;
  sinksOf(f->producerPid)++;
  g_sinksAll++;
}

// 0xFFFF asks for the total over all peers.
uint32_t dynkomm_peer_sinks(uint16_t producerPid) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  return producerPid == 0xFFFF ? g_sinksAll : sinksOf(producerPid);
}

int dynkomm_release(dynkomm_fifo_t* f) {
  if (f == nullptr) return 0;
  uint16_t expect = DYNKOMM_VALID;
  // Only a fifo still marked valid goes on to be uncounted and freed; null or any other mark gives
  // 0.
  if (!f->check.compare_exchange_strong(expect, DYNKOMM_DEAD)) return 0;
  if (f->peerSink) {
    std::lock_guard<std::mutex> g(g_sinkLock);
    sinksOf(f->producerPid)--;
    g_sinksAll--;
  }
  free(f);
  return 1;
}

// Slot count of a source fifo for its raster: 512 at raster 0, halved per step down to 8 at raster
// 6. Every result is a power of two, as dynkomm_alloc demands.
uint16_t dynkomm_getslotnum_SerNet(uint16_t raster) {
  switch (raster) {
    case 0: return 512;
    case 1: return 256;
    case 2: return 128;
    case 3: return 64;
    case 4: return 32;
    case 5: return 16;
    case 6: return 8;
    case 7:
    case 8: return 4;
    case 10:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: return 512;
    default: return 2;
  }
}

// ---- handle table

int dynkomm_ini(void) {
  // A repeated call keeps the existing table and the handles in it.
  if (dk_magics.load() != nullptr) return 1;
  magicNumberMem_t* m = magicNumber_createMem(MAGIC_NUMBER_SLOTS, MAGIC_NUMBER_HOLD_ROUNDS);
  fifo_entry_t* arr = m != nullptr ? new (std::nothrow) fifo_entry_t[MAGIC_NUMBER_SLOTS]() : nullptr;
  if (arr == nullptr) {
    syslogx(DK_ERR, "dynkomm_ini(): failed to initialize magic number table");
    return 0;
  }
  fifoMagicArr = arr;
  g_returnKey = comint_register_return(dynkomm_open_serial_network_path_reply);
  // The release store comes after the array and the return key are set, pairing with the acquire
  // load in indexOf.
  dk_magics.store(m, std::memory_order_release);
  return 1;
}

uint32_t dynkomm_get_magic(void) {
  magicNumberMem_t* m = dk_magics.load(std::memory_order_acquire);
  if (m == nullptr) {
    syslogx(DK_ERR, "dynkomm_get_magic() no magic number table!!");
    return 0;
  }
  uint32_t h = magicNumber_getNewMagic(m);
  if (h == 0)
    syslogx(DK_ERR, "dynkomm_get_magic() out of magics del %u used %u cnt %u", m->held, m->inUse, m->counter);
  return h;
}

void dynkomm_free_magic(uint32_t handle) {
  if (magicNumberMem_t* m = dk_magics.load(std::memory_order_acquire)) magicNumber_deleteMagic(m, handle);
}

void dynkomm_free_magic_direct(uint32_t handle) {
  if (magicNumberMem_t* m = dk_magics.load(std::memory_order_acquire)) magicNumber_deleteMagic_noTimeout(m, handle);
}

bool dynkomm_fifo_set(uint32_t handle, dynkomm_fifo_t* f) {
  int32_t i = indexOf(handle);
  if (i < 0) {
    syslogx(DK_ERR, "dynkomm_fifo_set(): invalid get magic number for fifo 0x%08x", handle);
    return false;
  }
  // Pointer before state: a reader that sees ENTRY_ACTIVE then also sees the fifo. The fifo
  // becomes reachable to others at this point.
  fifoMagicArr[i].fifo.store(f, std::memory_order_release);
  fifoMagicArr[i].state.store(ENTRY_ACTIVE, std::memory_order_release);
  return true;
}

// Reserves the entry of an existing handle for dynkomm_fifo_create. The old pointer is overwritten
// without a release, so the handle must not own a fifo.
bool dynkomm_fifo_prepare(uint32_t handle) {
  int32_t i = indexOf(handle);
  if (i < 0) {
    syslogx(DK_ERR, "dynkomm_fifo_prepare(): invalid get magic nummer for fifo 0x%08x", handle);
    return false;
  }
  fifoMagicArr[i].fifo.store(nullptr, std::memory_order_release);
  fifoMagicArr[i].state.store(ENTRY_RESERVED, std::memory_order_release);
  return true;
}

// Returns 0 for an unknown handle, 2 for a valid handle without an active fifo and 1 with the fifo
// in *f. The lookup takes no lock, so the caller must make sure that no dynkomm_drop_handle frees
// the fifo while it is used; dynkomm_put_data does so by holding g_table.
int dynkomm_get_fifo(uint32_t handle, dynkomm_fifo_t** f) {
  if (f != nullptr) *f = nullptr;
  int32_t i = indexOf(handle);
  if (i < 0) return 0;
  if (fifoMagicArr[i].state.load(std::memory_order_acquire) != ENTRY_ACTIVE) return 2;
  dynkomm_fifo_t* p = fifoMagicArr[i].fifo.load(std::memory_order_acquire);
  if (p == nullptr) return 2;
  if (f != nullptr) *f = p;
  return 1;
}

uint32_t dynkomm_fifo_reserve(uint16_t otherPid) {
  uint32_t h = dynkomm_get_magic();
  if (h == 0) {
    syslogx(DK_ERR, "dynkomm_fifo_reserve(): could not get magic nummer for fifo");
    return 0;
  }
  int32_t i = indexOf(h);
  clearEntry(i);
  // When both ends are on this node the entry stays empty, because dynkomm_fifo_create_local
  // reserves it itself.
  if (otherPid != app_pid) fifoMagicArr[i].state.store(ENTRY_RESERVED, std::memory_order_release);
  return h;
}

uint32_t dynkomm_fifo_activate(uint32_t handle, uint16_t producerPid, uint16_t raster, uint16_t slotCount,
                               uint16_t slotSize, uint16_t mode) {
  // The producer is on this node, so no network sink is needed; dynkomm_fifo_link creates the one
  // local fifo under this handle.
  if (producerPid == app_pid) return handle;
  uint16_t size = dynkomm_check_geometry(slotCount, slotSize);
  if (size == 0 || sernet_man_fifo_create_sink(handle, producerPid, app_pid, raster, slotCount, size, mode) == 0) {
    syslogx(DK_ERR, "dynkomm_fifo_activate(): fifo (0x%08X) pid 0x0x%02X could not been activated", handle,
            producerPid);
    return 0;
  }
  return handle;
}

dynkomm_fifo_t* dynkomm_fifo_create(uint32_t handle, uint16_t producerPid, uint32_t dstHandle, uint16_t consumerPid,
                                    uint16_t raster, uint16_t slotCount, uint16_t slotSize, uint16_t mode) {
  int32_t i = indexOf(handle);
  if (i < 0) {
    syslogx(DK_ERR, "dynkomm_fifo_init(): magic not valid");
    return nullptr;
  }
  uint32_t st = fifoMagicArr[i].state.load(std::memory_order_acquire);
  if (st != ENTRY_RESERVED) {
    syslogx(DK_ERR, "dynkomm_fifo_init(): fifo state not expected %d, 0x%08x", (int)st, handle);
    return nullptr;
  }
  dynkomm_fifo_t* f = dynkomm_alloc(slotCount, slotSize, mode, raster);
  if (f == nullptr) {
    syslogx(DK_ERR, "dynkomm_fifo_init(): no memory for fifo");
    return nullptr;
  }
  // The identity fields are filled before dynkomm_fifo_set makes the fifo visible through its
  // handle.
  f->handle = handle;
  f->dstHandle.store(dstHandle);
  f->producerPid = producerPid;
  f->consumerPid.store(consumerPid);
  dynkomm_fifo_set(handle, f);
  return f;
}

// Source and sink are the same fifo, so dstHandle is its own handle and both PIDs are app_pid. On
// a failure after the reservation the handle is given back too, and the caller must not use it
// again.
dynkomm_fifo_t* dynkomm_fifo_create_local(uint32_t handle, uint16_t raster, uint16_t slotCount, uint16_t slotSize,
                                          uint16_t mode) {
  if (!dynkomm_fifo_prepare(handle)) {
    syslogx(DK_ERR, "dynkomm_fifo_create_local(): illegal magic creating local fifo 0x%08x", handle);
    return nullptr;
  }
  uint16_t size = dynkomm_check_geometry(slotCount, slotSize);
  dynkomm_fifo_t* f =
      size != 0 ? dynkomm_fifo_create(handle, app_pid, handle, app_pid, raster, slotCount, size, mode) : nullptr;
  if (f == nullptr) {
    syslogx(DK_ERR, "dynkomm_fifo_create_local(): not able to create local fifo 0x%08x", handle);
    dynkomm_drop_handle(handle, true);
  }
  return f;
}

// With different PIDs the source gets a handle of its own on this node, while sinkHandle names the
// fifo on the consumer's side. With equal PIDs sinkHandle itself receives the fifo.
dynkomm_fifo_t* dynkomm_fifo_link(uint32_t sinkHandle, uint16_t producerPid, uint16_t consumerPid, uint16_t raster,
                                  uint16_t slotCount, uint16_t slotSize, uint16_t mode) {
  if (producerPid == consumerPid) return dynkomm_fifo_create_local(sinkHandle, raster, slotCount, slotSize, mode);
  uint32_t h = dynkomm_fifo_reserve(consumerPid);
  if (h == 0) {
    syslogx(DK_ERR, "dynkomm_fifo_link(): no free magic on source for 0x%08X pid 0x%02X", sinkHandle, consumerPid);
    return nullptr;
  }
  dynkomm_fifo_t* f = sernet_man_fifo_create_source(sinkHandle, h, producerPid, consumerPid, raster, slotSize, mode);
  if (f == nullptr) dynkomm_drop_handle(h, false);
  return f;
}

// Returns the sink's handle on the consumer's node, so that the caller can have it closed there. 0
// means that no remote sink is known: the path was local, the handle was unknown or it had no fifo
// yet.
uint32_t dynkomm_fifo_unlink(uint16_t producerPid, uint16_t consumerPid, uint32_t handle) {
  dynkomm_fifo_t* f = nullptr;
  if (dynkomm_get_fifo(handle, &f) == 0) {
    syslogx(DK_ERR, "dynkomm_fifo_unlink(): fifo magic not found on source side for 0x%08X pid 0x%02X", handle,
            consumerPid);
    return 0;
  }
  if (producerPid == consumerPid || f == nullptr) {
    dynkomm_drop_handle(handle, true);
    return 0;
  }
  // Read before the fifo is freed. The source is also taken out of sending first, since
  // dynkomm_drop_handle releases its memory.
  uint32_t dst = f->dstHandle.load();
  if (sernet_man_fifo_delete_source(f) == 0)
    syslogx(DK_ERR, "dynkomm_fifo_unlink: fifo could not deschedule 0x%08X pid 0x%02X", handle, consumerPid);
  if (dynkomm_drop_handle(handle, true) == 0)
    syslogx(DK_ERR, "dynkomm_fifo_unlink: fifo could delete 0x%08X pid 0x%02X", handle, consumerPid);
  return dst;
}

int dynkomm_fifo_free(uint32_t handle) { return dynkomm_drop_handle(handle, true); }

// Clears the entry, gives back the handle and frees the fifo, all under g_table, so no
// dynkomm_put_data is still copying into it. The result is 1 only when a fifo was freed: a handle
// that was merely reserved is given back as well, but yields 0.
int dynkomm_drop_handle(uint32_t handle, bool hold) {
  std::lock_guard<std::mutex> g(g_table);
  int32_t i = indexOf(handle);
  if (i < 0) return 0;
  dynkomm_fifo_t* f = fifoMagicArr[i].fifo.load(std::memory_order_acquire);
  clearEntry(i);
  if (hold)
    dynkomm_free_magic(handle);
  else
    dynkomm_free_magic_direct(handle);
  return dynkomm_release(f);
}

dynkomm_put_t dynkomm_put_data(uint32_t handle, const uint8_t* data, uint16_t len, dynkomm_sink_info_t* sink) {
  std::lock_guard<std::mutex> g(g_table);
  dynkomm_fifo_t* f = nullptr;
  // Only sinks fed by another node take data from the network: this node's sources and
  // local fifos have a producer of their own.
  if (dynkomm_get_fifo(handle, &f) != 1 || f->producerPid == app_pid) return DYNKOMM_PUT_NO_SINK;
  // Filled before the length and space tests, so the caller has the sink's data for those failures
  // too.
  if (sink != nullptr) *sink = dynkomm_sink_info_t{f->producerPid, f->mode, f->slotCount, f->slotSize, f->raster};
  if (len > f->slotSize) return DYNKOMM_PUT_TOO_LONG;
  uint8_t* slot = dynkomm_write(f);
  // Reached when a lossless sink has no free slot; the new data is dropped and the unread slots
  // stay as they are.
  if (slot == nullptr) return DYNKOMM_PUT_FULL;
  // A payload shorter than the slot leaves the remaining bytes from its earlier use, as only len
  // bytes are copied.
  memcpy(slot, data, len);
  dynkomm_writedone(f);
  return DYNKOMM_PUT_OK;
}

// ---- paths

void dynkomm_openpath(uint16_t producerPid, uint16_t consumerPid, uint16_t slotSize, uint16_t raster,
                      uint16_t slotCount, uint16_t mode, uint32_t returnKey, uint32_t context) {
  // Both ends are here, so one fifo serves both and its handle is sent as sink and as ref. The
  // opener gets its answer through the queue just as for a remote path, with 0 as the handle on
  // failure.
  if (producerPid == consumerPid && producerPid == app_pid) {
    uint32_t h = 0;
    uint16_t size = dynkomm_check_geometry(slotCount, slotSize);
    dynkomm_fifo_t* f = size != 0 ? dynkomm_alloc(slotCount, size, mode, raster) : nullptr;
    if (f != nullptr) {
      h = dynkomm_get_magic();
      if (h == 0 || !dynkomm_fifo_set(h, f)) {
        dynkomm_release(f);
        h = 0;
      } else {
        f->handle = h;
        f->dstHandle.store(h);
        f->producerPid = app_pid;
        f->consumerPid.store(app_pid);
      }
    }
    dynkomm_send_answer(app_pid, 0, returnKey, context, h, h, app_pid);
    return;
  }
  if (producerPid == consumerPid) {
    // A path inside another node cannot be opened from here; it is recorded and the opener gets no
    // answer.
    dk_error(DYNKOMM_ERR_LOCAL_FOREIGN, nullptr);
    return;
  }
  dynkomm_open_serial_network_path(producerPid, slotSize, raster, slotCount, mode, returnKey, context, consumerPid,
                                   routing_get_next(consumerPid).type);
}

// First half of opening a path to another node: creates the source here and asks the consumer for
// a sink. A result of 1 means only that the request was accepted; the outcome arrives in
// dynkomm_open_serial_network_path_reply. The producer argument is ignored, since the source
// always belongs to this node.
int dynkomm_open_serial_network_path(uint16_t, uint16_t slotSize, uint16_t raster, uint16_t slotCount, uint16_t mode,
                                     uint32_t returnKey, uint32_t context, uint16_t consumerPid, uint32_t routeType) {
  // Over these two routes the source depth follows the raster; on others it asks for 1 slot, which
  // dynkomm_alloc raises to 2 unless the mode is lossless. The requested slotCount goes to the
  // consumer for its sink.
  uint16_t srcSlots = (routeType == ROUTE_ETH || routeType == ROUTE_LOCSOCK) ? dynkomm_getslotnum_SerNet(raster) : 1;
  uint16_t size = dynkomm_check_geometry(slotCount, slotSize);
  dynkomm_fifo_t* f = size != 0 ? dynkomm_alloc(srcSlots, size, mode, raster) : nullptr;
  uint32_t h = f != nullptr ? dynkomm_get_magic() : 0;
  if (h == 0 || !dynkomm_fifo_set(h, f)) {
    dynkomm_release(f);
    dynkomm_send_answer(app_pid, 0, returnKey, context, 0, 0, app_pid);
    return 0;
  }
  f->handle = h;
  f->producerPid = app_pid;
  // Until the answer arrives dstHandle holds the opener's return key; the reply handler resolves
  // it and then stores the sink handle in its place.
  f->dstHandle.store(returnKey);
  ci_msg_t m;
  // The answer is expected to bring h back in handleA, and g_returnKey leads it to the reply
  // handler. The fields fill 16 of the 20 payload bytes; the rest is sent as 0.
  dynkomm_frame(&m, CI_SERNET_OPEN, consumerPid, h, g_returnKey, 20);
  ci_put16(m.data, app_pid);
  ci_put16(m.data + 2, consumerPid);
  ci_put16(m.data + 4, raster);
  ci_put16(m.data + 6, size);
  ci_put32(m.data + 8, context);
  ci_put16(m.data + 12, slotCount);
  ci_put16(m.data + 14, mode);
  if (comint_put_cmd(&m, 1) == 0) {
    // No hold is asked for here, because the frame that would have told another node of this
    // handle was not sent.
    if (dynkomm_drop_handle(h, false) == 0)
      syslogx(DK_ERR, "dynkomm_open_serial_network_path() freeing f %X after comint failed", h);
    // The opener learns of the failure as of any other, instead of waiting for ever.
    dynkomm_send_answer(app_pid, 0, returnKey, context, 0, 0, app_pid);
    return 0;
  }
  return 1;
}

void dynkomm_open_serial_network_path_reply(const ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 14) return;  // too short to carry the answer's fields
  uint32_t h = ci_get32(&msg->handleA);
  dynkomm_fifo_t* f = nullptr;
  if (dynkomm_get_fifo(h, &f) != 1) return;
  // Must be resolved before dstHandle is overwritten or the fifo dropped, as the key is kept
  // nowhere else.
  comint_return_fn opener = comint_resolve_return(f->dstHandle.load());
  ci_msg_t m = *msg;
  uint32_t sink = ci_get32(msg->data + 4);
  // The consumer could not provide a sink: the source is dropped and the opener is told with zeros
  // for sink and ref.
  if (sink == 0) {
    if (dynkomm_drop_handle(h, true) == 0)
      syslogx(DK_ERR, "dynkomm_open_serial_network_path_reply() fifo f %X already freed?", h);
    ci_put32(m.data + 4, 0);
    ci_put32(m.data + 8, 0);
    if (opener != nullptr) opener(&m);
    return;
  }
  f->dstHandle.store(sink);
  // The opener works with the source on this node, so its copy of the answer carries the local
  // handle in place of the remote sink's.
  ci_put32(m.data + 4, f->handle);
  f->consumerPid.store(ci_get16(&msg->srcPid));
  // The opener is called before sending starts, so it learns its handle first.
  if (opener != nullptr) opener(&m);
  SerNet_man_start_sending(f);
}

int dynkomm_closepath(uint16_t producerPid, dynkomm_fifo_t* f, uint16_t consumerPid) {
  if (f == nullptr) return 0;
  if (producerPid == consumerPid) {
    if (dynkomm_drop_handle(f->handle, true) == 0)
      syslogx(DK_ERR, "dynkomm_closepath() fifo f %X already freed?", f->handle);
    return 1;
  }
  return dynkomm_close_SerNet_path(f, consumerPid);
}

// The close goes to the node that answered the open, taken from the fifo; the consumerPid argument
// only travels in the payload.
int dynkomm_close_SerNet_path(dynkomm_fifo_t* f, uint16_t consumerPid) {
  ci_msg_t m;
  uint16_t holder = f->consumerPid.load();
  dynkomm_frame(&m, CI_SERNET_CLOSE, holder, 0, 0, 8);
  // The whole frame and the handle are taken from the fifo before it is dropped. Sending must stop
  // before the drop frees the memory. The result tells only whether the close frame was accepted;
  // the local source is gone either way.
  ci_put32(m.data, f->dstHandle.load());
  ci_put16(m.data + 4, holder);
  ci_put16(m.data + 6, consumerPid);
  uint32_t h = f->handle;
  if (SerNet_man_stop_sending(f) == 0)
    syslogx(DK_ERR, "dynkomm_close_SerNet_path(): tried to stop not listed fifo 0x%08X, pid 0x%02X", h, holder);
  dynkomm_drop_handle(h, true);
  return comint_put_cmd(&m, 1);
}

void dynkomm_tidy_up(ci_msg_t* msg) {
  RYN_FLOOD(g_floodTidy, DK_WARN,
            "dynkomm_tidy_up(): mem leak:  fifo will remain 0x%08x", ci_get32(&msg->handleB));
}

// Passes over the magic number table so that it can clean up handles given back with a hold; does
// nothing before dynkomm_ini.
void dynkomm_1s(void) {
  if (magicNumberMem_t* m = dk_magics.load(std::memory_order_acquire)) magicNumber_garbageCollection(m);
}

uint32_t dynkomm_error_count(void) { return dynkomm_error_ctr.load(); }
// Returns a copy made under the lock, so a record being written is not seen half filled.
dynkomm_err_rec_t dynkomm_error_record(uint32_t index) {
  std::lock_guard<std::mutex> g(g_errLock);
  return dynkomm_err_mem[index % DYNKOMM_ERR_RING];
}
