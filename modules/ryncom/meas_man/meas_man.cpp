// Measurement server: lists by address (0x0500 to 0x0505), the copier, the time-sync
// supervision and the dispatch of every command of the measurement form.
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/error_mgr/error_mgr.h"
#include "modules/raster/framework.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/meas_man/meas_impl.h"
#include "modules/ryncom/ryncom_log.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

#define MM_PATH_SYNC 482u
#define MM_TYPE_SYNC_ERROR 32u

namespace {

// head changes only with sem held. meas_man_copy also peeks at it without the lock to skip empty
// chains, which is why it is atomic.
struct chain_t {
  std::atomic<meas_man_list_t*> head{nullptr};
  SEM_ID sem = nullptr;
};

chain_t g_chain[MEAS_MAN_RASTERS];
std::atomic<magicNumberMem_t*> g_keys{nullptr};   // keys of address lists (and their path contexts)
std::atomic<magicNumberMem_t*> mm_magics{nullptr};  // list magics of by-name lists
// Entry i belongs to the key whose index in g_keys is i. The array is null until meas_man_ini has
// run, which resolveIn treats as an unknown key.
std::atomic<meas_man_list_t*>* g_keyArr = nullptr;
std::atomic<meas_man_list_t*>* measHdrMagicArr = nullptr;
uint32_t g_openKey;  // return-table key of meas_man_openreply

std::atomic<uint32_t> data_loss_cnt[MEAS_MAN_RASTERS];
std::atomic<uint32_t> measblock_stopped[MEAS_MAN_RASTERS];
std::atomic<uint32_t> data_loss_cnt_sum{0};
std::atomic<uint8_t> meas_man_copy_offline_data{0};
std::atomic<uint8_t> meas_man_offline_data_requested{0};
std::atomic<uint32_t> syncerror_set_delay_cnt{0};
std::atomic<uint32_t> virtChan_registered{0};
std::atomic<uint32_t> canIO_initialized{0};
std::atomic<bool> g_pattern{false};  // values from meas_man_pattern (a test setting)

// Supervision of meas_man_10ms (its task only).
struct supervision_t {
  uint32_t fullSyncDelay = 10;
  // Ticks for which a lost sync is still tolerated; reloaded with 500, about 5 s, on each tick in
  // full sync.
  uint32_t lossHold = 0;
  bool syncErrorSet = false;
  uint32_t ticks = 0;
  uint32_t stoppedLast = 0;
  uint32_t stoppedReported = 0;
};
supervision_t g_sup;

uint8_t g_floodLock, g_floodRefuse;

// On false the lock is not held: the caller must neither touch the chain nor call give. That is
// also the result before meas_man_ini has created the mutex.
bool take(chain_t& c, uint32_t r) {
  if (c.sem == nullptr) return false;
  if (semTake(c.sem, WAIT_FOREVER) != OK) {
    RYN_FLOOD(g_floodLock, MM_ERR, "meas_man: semTake() has failed on raster-idx %u", (unsigned)r);
    return false;
  }
  return true;
}
void give(chain_t& c) { semGive(c.sem); }

meas_man_list_t* resolveIn(magicNumberMem_t* tab, std::atomic<meas_man_list_t*>* arr, uint32_t magic) {
  if (tab == nullptr || arr == nullptr || magic == 0) return nullptr;
  int32_t i = magicNumber_magic2index(tab, magic);
  return i < 0 ? nullptr : arr[i].load(std::memory_order_acquire);
}

meas_man_list_t* keyResolve(uint32_t key) {
  meas_man_list_t* l = resolveIn(g_keys.load(std::memory_order_acquire), g_keyArr, key);
  return (l != nullptr && l->key == key) ? l : nullptr;
}

// Clears the entry of a magic and deletes it, held for the table's rounds or at once.
void forgetIn(magicNumberMem_t* tab, std::atomic<meas_man_list_t*>* arr, uint32_t magic, bool hold) {
  if (tab == nullptr || arr == nullptr || magic == 0) return;
  int32_t i = magicNumber_magic2index(tab, magic);
  if (i < 0) return;
  // Cleared while the magic still owns index i. Once the magic is deleted the index may go to a
  // new list, whose entry would then be wiped.
  arr[i].store(nullptr, std::memory_order_release);
  if (hold)
    magicNumber_deleteMagic(tab, magic);
  else
    magicNumber_deleteMagic_noTimeout(tab, magic);
}

void keyForget(uint32_t key, bool hold) { forgetIn(g_keys.load(std::memory_order_acquire), g_keyArr, key, hold); }

bool isAddressWord(int32_t w) { return w != 0 && w != -1 && w != -2 && w != -4 && w != -8; }
// A negative size word means big-endian, with its magnitude as the size; a positive one is a byte
// count copied with seramMeasCopy. The detour through int64_t keeps the negation of INT32_MIN from
// overflowing.
uint32_t elemSizeOf(int32_t sizeWord) { return sizeWord < 0 ? (uint32_t)(-(int64_t)sizeWord) : (uint32_t)sizeWord; }

// Walks request words as the copier will: groups of a size word, addresses and 0,
// then a final 0, all within n words. The value bytes, or -1 when the words do not end
// properly or a raw byte count exceeds maxRaw.
int64_t valueBytes(const int32_t* w, uint32_t n, uint32_t maxRaw) {
  // The words -4, a, b, 0, -2, c, 0, 0 give 4 + 4 + 2 = 10. Running out of words inside a group or
  // before the final 0 gives -1, so an accepted list has all its end marks.
  int64_t bytes = 0;
  uint32_t i = 0;
  while (i < n) {
    int32_t size = w[i++];
    if (size == 0) return bytes;
    uint32_t e = elemSizeOf(size);
    if (!(size == -1 || size == -2 || size == -4 || size == -8) && (size < 0 || e > maxRaw)) return -1;
    for (;;) {
      if (i >= n) return -1;
      if (w[i++] == 0) break;
      bytes += e;
    }
  }
  return -1;
}

// One element of the test pattern: byte i is byte i % 4 of v, reversed for big-endian.
void patternFill(uint8_t* d, uint32_t e, bool be, uint32_t v) {
  // For v 0x11223344 and e 4 the bytes are 44 33 22 11, or 11 22 33 44 when be is set.
  for (uint32_t i = 0; i < e; i++) d[be ? e - 1 - i : i] = (uint8_t)(v >> (8 * (i % 4)));
}

// Test pattern: the time stamp of copy n lies on the list's grid, one period after the
// previous copy, even when the raster ran late or in a burst. The grid starts at the
// time of the list's first copy (never before it, so no slot predates its start) and is
// laid again when the divisor changes. Lap rasters (no period) keep the raster's time.
uint32_t patternStamp(meas_man_list_t* l, uint32_t r, uint32_t n, uint32_t t) {
  int32_t rate = raster2rate(r);
  if (r > 10 || rate <= 0 || l->divisor == 0) return t;
  uint32_t period = (uint32_t)rate * 10u * l->divisor;  // 100 us ticks
  if (l->gridDivisor != l->divisor) {
    l->gridDivisor = l->divisor;
    l->gridBase = t;
    l->gridBaseN = n;
  }
  // With a rate of 10 and a divisor of 2 the period is 200 ticks. A grid laid at copy 3 with time
  // 1000 stamps copy 5 with 1400. Unsigned arithmetic lets the stamp and the copy counter wrap.
  return l->gridBase + (n - l->gridBaseN) * period;
}

void failReply(uint16_t dst, uint32_t reqHandle) {
  ci_msg_t m;
  mm::frame(&m, 0x0501, dst, 0, reqHandle, 4);
  mm::send(&m);
}

void refuse(const ci_msg_t* msg, const char* why) {
  RYN_FLOOD(g_floodRefuse, MM_ERR, "meas_man_create(): request refused, %s", why);
  failReply(ci_get16(&msg->srcPid), ci_get32(&msg->handleA));
}

void sendLatencies(const meas_man_list_t* l) {
  ci_msg_t m;
  uint16_t len = (uint16_t)(4 + 2 * l->count);
  mm::frame(&m, 0x0501, l->reqPid, l->key, l->reqHandle, len);
  ci_put32(m.data, l->pathMagic);
  uint16_t at = 4;
  for (uint16_t i = 0; i < l->words && at + 2 <= len; i++)
    if (isAddressWord(l->w[i])) {
      ci_put16(m.data + at, seramMeasGetLatency(&l->h[i]));
      at += 2;
    }
  mm::send(&m);
}

// Completion of the data path of an address list (a comint return function).
void meas_man_openreply(const ci_msg_t* msg) {
  // Second half of meas_man_create. The payload holds the list key at 0, the local fifo's magic at
  // 4, the path magic at 8 and the consumer PID at 12. Only an idle list without a fifo is
  // accepted, so a repeated answer can't link it twice.
  if (ci_get16(&msg->length) < 14) return;
  meas_man_list_t* l = keyResolve(ci_get32(msg->data));
  if (l == nullptr || l->check.load() != MM_CHECK_IDLE || l->fifo != nullptr) return;
  uint32_t src = ci_get32(msg->data + 4);
  dynkomm_fifo_t* f = nullptr;
  if (src == 0 || dynkomm_get_fifo(src, &f) != 1) {
    // The requester is told before the list is freed, as its PID and handle live there. It was
    // never given the key, which is therefore released without a hold.
    failReply(l->reqPid, l->reqHandle);
    keyForget(l->key, false);
    mm::destroy(l);
    return;
  }
  l->fifo = f;
  l->pathMagic = ci_get32(msg->data + 8);
  l->consumerPid = ci_get16(msg->data + 12);
  // The fifo, the consumer and the served mark are set before linking, because the copier may use
  // the list at once.
  l->check.store(MM_CHECK_SERVED);
  if (l->typeBits & MM_TYPE_OFFLINE) {
    if (meas_man_offline_data_requested.exchange(1) == 0) syslogx(MM_INFO, "meas_man_openreply: offline data requested");
    // Gives the time sync another 100 ticks of meas_man_10ms, about 1 s, before a missing sync is
    // raised as an error.
    syncerror_set_delay_cnt.store(100);
  }
  mm::link(l);
  sendLatencies(l);
}

// Only prepares the list: it validates the request, copies the words, sets up the handles and asks
// dynkomm for a path. The list stays idle and outside its chain until meas_man_openreply gets the
// path's answer for the same key.
void meas_man_create(const ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len < 12) return refuse(msg, "payload too short");
  const uint8_t* p = msg->data;
  uint16_t raster = ci_get16(p), divisor = ci_get16(p + 2), block = ci_get16(p + 4);
  uint32_t reqLen = ((uint32_t)ci_get16(p + 6) + 3u) & ~3u;
  uint16_t slots = ci_get16(p + 8), type = ci_get16(p + 10);
  if (reqLen == 0 || reqLen > (uint32_t)(len - 12)) return refuse(msg, "request length beyond the payload");
  if (raster >= MEAS_MAN_RASTERS) return refuse(msg, "raster index out of range");
  uint16_t slotSize = dynkomm_check_geometry(slots, block);
  if (slotSize == 0) return refuse(msg, "fifo slots or block size refused");
  uint16_t n = (uint16_t)(reqLen / 4);
  int32_t words[MM_MAX_WORDS];
  for (uint16_t i = 0; i < n; i++) words[i] = (int32_t)ci_get32(p + 12 + 4 * i);
  int64_t bytes = valueBytes(words, n, block);
  if (bytes < 0) return refuse(msg, "request words not ended by 0 or raw count beyond the block");
  // The slot starts with a 4-byte time stamp, so 10 value bytes need a block of at least 14.
  if (4 + bytes > block) return refuse(msg, "block size below the slot's contents");

  meas_man_list_t* l = mm::alloc(n);
  if (l == nullptr) return failReply(ci_get16(&msg->srcPid), ci_get32(&msg->handleA));
  l->reqPid = ci_get16(&msg->srcPid);
  l->reqHandle = ci_get32(&msg->handleA);
  l->raster = raster;
  l->divisor = l->countdown = divisor;
  l->typeBits = type;
  l->reqLen = (uint16_t)reqLen;
  uint32_t e = 0;
  bool inGroup = false;
  for (uint16_t i = 0; i < n; i++) {
    int32_t w = words[i];
    l->w[i] = w;
    if (isAddressWord(w)) l->count++;
    if (!inGroup) {
      if (w == 0) break;  // final 0: the rest of the words is never walked
      e = elemSizeOf(w);
      inGroup = true;
    } else if (w == 0) {
      inGroup = false;
    } else if ((uint32_t)w >= 512) {
      // Addresses below 512 get no setup and keep the cleared handle from alloc.
      seramMeasSetupMeas((meas_addr_t)w, raster, &l->h[i], e);
    }
  }
  magicNumberMem_t* t = g_keys.load(std::memory_order_acquire);
  uint32_t key = t != nullptr ? magicNumber_getNewMagic(t) : 0;
  int32_t ki = key != 0 ? magicNumber_magic2index(t, key) : -1;
  if (ki < 0) {
    syslogx(MM_ERR, "meas_man_create(): could not get a list key");
    mm::destroy(l);
    return failReply(ci_get16(&msg->srcPid), ci_get32(&msg->handleA));
  }
  l->key = key;
  // Must precede dynkomm_openpath, whose answer finds the list through this entry.
  g_keyArr[ki].store(l, std::memory_order_release);
  dynkomm_openpath(app_pid, l->reqPid, slotSize, raster, slots, type & MM_TYPE_LOSSLESS, g_openKey, key);
}

// The key is copied first since stop frees the list. A stopped list gets no answer from here; an
// unknown key, or a list still waiting for its path, is answered with CI_DYNKOMM_TIDY.
void meas_man_break(const ci_msg_t* msg) {
  uint32_t hb = ci_get32(&msg->handleB);
  if (hb == 0) return;
  meas_man_list_t* l = keyResolve(hb);
  if (l != nullptr && l->check.load() == MM_CHECK_SERVED) {
    uint32_t key = l->key;
    if (mm::stop(l, false)) {
      keyForget(key, true);
      return;
    }
  }
  ci_msg_t m;
  mm::frame(&m, CI_DYNKOMM_TIDY, ci_get16(&msg->srcPid), 0, ci_get32(&msg->handleA), 0);
  mm::send(&m);
}

// Unlike the by-name form this resets the countdown too: a divisor of 0 pauses the list at once,
// where speed2 lets a running countdown end with one more copy.
void meas_man_speed(const ci_msg_t* msg) {
  if (ci_get16(&msg->length) < 2) return;
  meas_man_list_t* l = keyResolve(ci_get32(&msg->handleB));
  if (l != nullptr && l->check.load() == MM_CHECK_SERVED) mm::speedOf(l, ci_get16(msg->data), true);
}

// The first list of pid in chain r; null when none is left.
meas_man_list_t* firstOf(uint32_t r, uint16_t pid) {
  chain_t& c = g_chain[r];
  if (!take(c, r)) return nullptr;
  meas_man_list_t* found = nullptr;
  for (meas_man_list_t* l = c.head.load(); l != nullptr; l = l->next)
    if (l->reqPid == pid) {
      found = l;
      break;
    }
  give(c);
  return found;
}

void meas_man_kill_my_measurements(const ci_msg_t* msg) {
  uint16_t pid = ci_get16(&msg->srcPid);
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS; r++) {
    // The search restarts at the head each time because stop frees the list found. Magic and key
    // are read out before that for the same reason; by-name lists have the first, address lists
    // the second. If stop fails the loop must end, as the same list would be found again.
    while (meas_man_list_t* l = firstOf(r, pid)) {
      uint32_t listMagic = l->listMagic, key = l->key;
      if (listMagic != 0) mm::byNameForget(listMagic, true);
      if (!mm::stop(l, false)) break;
      if (key != 0) keyForget(key, true);
    }
  }
}

void meas_man_get_measurement_state(ci_msg_t* msg) {
  if (!mm::stateAnswerAllowed()) return;
  bool found = mm::anyOfPid(ci_get32(&msg->handleB));
  ci_msg_t m;
  mm::frame(&m, found ? CI_RETURN_TRUE : CI_RETURN_FALSE, ci_get16(&msg->srcPid), 0, ci_get32(&msg->handleA), 0);
  mm::send(&m);
}

}  // namespace

// ---- shared helpers

namespace mm {

meas_man_list_t* alloc(uint16_t n) {
  // One block holds the record, then n handles, then n words. calloc leaves the words 0, which
  // matters to meas_man_create: it doesn't write the words behind the final 0.
  size_t bytes = sizeof(meas_man_list_t) + (size_t)n * sizeof(int32_t) + (size_t)n * sizeof(seram_meas_handle_t) + 8;
  void* mem = calloc(1, bytes);
  if (mem == nullptr) return nullptr;
  meas_man_list_t* l = new (mem) meas_man_list_t{};
  l->check.store(MM_CHECK_IDLE);
  l->words = n;
  uintptr_t at = reinterpret_cast<uintptr_t>(l + 1);
  l->h = reinterpret_cast<seram_meas_handle_t*>(at);
  l->w = reinterpret_cast<int32_t*>(at + (size_t)n * sizeof(seram_meas_handle_t));
  for (uint16_t i = 0; i < n; i++) seramMeasClearHandle(&l->h[i]);
  return l;
}

// The list must already be out of its chain, and its key or magic is the caller's to forget. The
// record was built by placement new in calloc memory, hence the explicit destructor call followed
// by free.
void destroy(meas_man_list_t* l) {
  if (l == nullptr) return;
  l->check.store(MM_CHECK_IDLE);
  for (uint16_t i = 0; i < l->words; i++) seramMeasFreeMeas(&l->h[i]);
  l->~meas_man_list_t();
  free(l);
}

void link(meas_man_list_t* l) {
  chain_t& c = g_chain[l->raster];
  if (!take(c, l->raster)) return;
  l->next = c.head.load(std::memory_order_relaxed);
  c.head.store(l, std::memory_order_release);
  give(c);
}

bool unlink(meas_man_list_t* l) {
  if (l == nullptr || l->raster >= MEAS_MAN_RASTERS) return false;
  chain_t& c = g_chain[l->raster];
  // Waiting for the mutex also waits out a running pass of meas_man_copy, which holds it
  // throughout, so an unlinked list can be freed afterwards.
  if (!take(c, l->raster)) return false;
  bool found = false;
  meas_man_list_t* prev = nullptr;
  for (meas_man_list_t* p = c.head.load(); p != nullptr; prev = p, p = p->next) {
    if (p != l) continue;
    if (prev == nullptr)
      c.head.store(p->next, std::memory_order_release);
    else
      prev->next = p->next;
    found = true;
    break;
  }
  if (found) l->check.store(MM_CHECK_IDLE);
  give(c);
  return found;
}

int stop(meas_man_list_t* l, bool keepPath) {
  // On 0 nothing was freed. On 1 the pointer is dead, so callers must copy what they need from the
  // list beforehand. The path is closed before destroy because that call reads the list's fifo and
  // PID.
  if (l == nullptr || l->check.load() != MM_CHECK_SERVED || !unlink(l)) return 0;
  if (!keepPath) dynkomm_closepath(app_pid, l->fifo, l->reqPid);
  destroy(l);
  return 1;
}

// The chain's lock is needed since the copier changes countdown during its pass.
void speedOf(meas_man_list_t* l, uint16_t divisor, bool countdownToo) {
  chain_t& c = g_chain[l->raster];
  if (!take(c, l->raster)) return;
  l->divisor = divisor;
  if (countdownToo) l->countdown = divisor;
  give(c);
}

bool anyOfPid(uint32_t pid) {
  bool found = false;
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS && !found; r++) {
    chain_t& c = g_chain[r];
    if (!take(c, r)) continue;
    for (meas_man_list_t* l = c.head.load(); l != nullptr && !found; l = l->next) found = l->reqPid == pid;
    give(c);
  }
  return found;
}

bool stateAnswerAllowed(void) { return virtChan_registered.load() != 0 && canIO_initialized.load() != 0; }

meas_man_list_t* byNameResolve(uint32_t magic) {
  meas_man_list_t* l = resolveIn(mm_magics.load(std::memory_order_acquire), measHdrMagicArr, magic);
  return (l != nullptr && l->listMagic == magic) ? l : nullptr;
}

uint32_t byNameNewMagic(meas_man_list_t* l) {
  magicNumberMem_t* t = mm_magics.load(std::memory_order_acquire);
  uint32_t m = t != nullptr ? magicNumber_getNewMagic(t) : 0;
  int32_t i = m != 0 ? magicNumber_magic2index(t, m) : -1;
  if (i < 0) return 0;
  // listMagic is set before the entry is published, since byNameResolve compares the two.
  l->listMagic = m;
  measHdrMagicArr[i].store(l, std::memory_order_release);
  return m;
}

void byNameForget(uint32_t magic, bool hold) {
  forgetIn(mm_magics.load(std::memory_order_acquire), measHdrMagicArr, magic, hold);
}

void frame(ci_msg_t* m, uint16_t cmd, uint16_t dst, uint32_t handleA, uint32_t handleB, uint16_t len) {
  dynkomm_frame(m, cmd, dst, handleA, handleB, len);
}

void send(ci_msg_t* m) { comint_put_cmd(m, 1); }

}  // namespace mm

// ---- interface

int meas_man_ini(void) {
  // Can be run again: existing locks, return key and tables are kept, while settings and offline
  // state start anew. A missing lock ends it with 0, whereas missing tables are logged and 1 is
  // returned; create requests then fail for want of a key.
  meas_man_copy_offline_data.store(0);
  meas_man_offline_data_requested.store(0);
  syncerror_set_delay_cnt.store(0);
  g_pattern.store(rtosSettingRange("ryncom", "meas_man.pattern_source", 0, 0, 1) == 1);
  if (g_pattern.load()) syslogx(MM_INFO, "meas_man: serving the test pattern instead of measured values");
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS; r++) {
    if (g_chain[r].sem == nullptr) g_chain[r].sem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_chain[r].sem == nullptr) {
      syslogx(MM_ERR, "meas_man_ini(): failed to create the lock of raster-idx %u", (unsigned)r);
      return 0;
    }
  }
  if (g_openKey == 0) g_openKey = comint_register_return(meas_man_openreply);
  if (g_keys.load() == nullptr) {
    magicNumberMem_t* k = magicNumber_createMem(MAGIC_NUMBER_SLOTS, MAGIC_NUMBER_HOLD_ROUNDS);
    g_keyArr = k != nullptr ? new (std::nothrow) std::atomic<meas_man_list_t*>[MAGIC_NUMBER_SLOTS]() : nullptr;
    // The array must exist before the table becomes visible; without an array the table stays
    // unpublished and keys count as unknown.
    if (g_keyArr != nullptr) g_keys.store(k, std::memory_order_release);
  }
  if (mm_magics.load() == nullptr) {
    magicNumberMem_t* m = magicNumber_createMem(MAGIC_NUMBER_SLOTS, MAGIC_NUMBER_HOLD_ROUNDS);
    measHdrMagicArr = m != nullptr ? new (std::nothrow) std::atomic<meas_man_list_t*>[MAGIC_NUMBER_SLOTS]() : nullptr;
    if (measHdrMagicArr != nullptr) mm_magics.store(m, std::memory_order_release);
  }
  if (mm_magics.load() == nullptr || g_keys.load() == nullptr)
    syslogx(MM_ERR, "meas_man_ini(): failed to initialize magic number table");
  return 1;
}

void meas_man_serve_cmd(ci_msg_t* msg) {
  switch (ci_get16(&msg->cmd)) {
    case 0x0500: meas_man_create(msg); break;
    case 0x0502: meas_man_break(msg); break;
    case 0x0503: meas_man_speed(msg); break;
    case 0x0504: meas_man_kill_my_measurements(msg); break;
    case 0x0505: meas_man_get_measurement_state(msg); break;
    case 0x0510: mm::create2_cmd(msg); break;
    case 0x0511: mm::meas2_create_reply(msg); break;
    case 0x0512: mm::break2(msg); break;
    case 0x0513: mm::break2_reply(msg); break;
    case 0x0514: mm::speed2(msg); break;
    case 0x0515: mm::speed2_reply(msg); break;
    case 0x0516: mm::state2(msg); break;
    case 0x0517: mm::state2_reply(msg); break;
    default: gw_meas_serve_cmd(msg); break;  // 0x0501, 0x0506, 0x0518: the client's
  }
}

// One raster pass under the chain's lock. A list copies when its countdown stands at 1: with
// divisor 3 it goes 3, 2, 1 and copies on the third pass. 0 means load the divisor and wait, so a
// divisor of 0 keeps a list silent.
void meas_man_copy(uint32_t r, uint32_t t) {
  if (r >= MEAS_MAN_RASTERS) return;
  chain_t& c = g_chain[r];
  if (c.head.load(std::memory_order_acquire) == nullptr) return;
  // Read before the lock is taken, so waiting for it doesn't shift the time.
  uint32_t now = time_getTimestamp();
  if (!take(c, r)) return;
  meas_man_list_t* l = c.head.load(std::memory_order_relaxed);
  if (l != nullptr && t == 0 && !(l->typeBits & MM_TYPE_KEEP_TS0)) t = now;
  bool offline = meas_man_copy_offline_data.load(std::memory_order_relaxed) != 0;
  const bool pattern = g_pattern.load(std::memory_order_relaxed);
  uint32_t stopped = 0;
  for (; l != nullptr; l = l->next) {
    if (l->stopped) stopped++;
    if (l->countdown == 0) {
      l->countdown = l->divisor;
      continue;
    }
    if (l->countdown != 1) {
      l->countdown--;
      continue;
    }
    if (l->typeBits & MM_TYPE_OFFLINE) {
      // The countdown stays at 1 here, so a waiting list copies on the first pass after offline
      // data is enabled.
      if (!offline || l->stopped) continue;
      // Signed difference: the time stamp wraps every 4.97 days.
      if (l->copied && (int32_t)(now - l->lastCopy) < 0) {
        // The clock ran backwards since the last copy. The list is marked and its requester told
        // once, by list magic or key; later passes count it and leave at the check above.
        l->stopped = 1;
        stopped++;
        ci_msg_t m;
        mm::frame(&m, l->byName ? 0x0518 : 0x0506, l->reqPid, r, l->byName ? l->listMagic : l->key, 0);
        mm::send(&m);
        continue;
      }
      l->lastCopy = now;
      l->copied = 1;
    }
    // Counted even when the fifo yields no slot, so the pattern shows a loss as a gap instead of
    // shifting the later values.
    const uint32_t n = l->copies++;
    uint8_t* s = dynkomm_write(l->fifo);
    if (s == nullptr) {
      data_loss_cnt[r].fetch_add(1, std::memory_order_relaxed);
      l->countdown = l->divisor;
      continue;
    }
    ci_put32(s, pattern ? patternStamp(l, r, n, t) : t);
    uint8_t* d = s + 4;
    uint16_t i = 0;
    while (i < l->words) {
      int32_t size = l->w[i++];
      if (size == 0) break;
      uint32_t e = elemSizeOf(size);
      bool be = size < 0;
      // Handle i belongs to word i. d moves on by the element size, so the values lie packed
      // behind the time stamp in the order of the request words.
      for (; i < l->words && l->w[i] != 0; i++) {
        if (pattern)
          patternFill(d, e, be, meas_man_pattern((uint32_t)l->w[i], n));
        else if (be)
          seramMeasCopy_bigEndian(d, e, &l->h[i]);
        else
          seramMeasCopy(d, e, &l->h[i]);
        d += e;
      }
      i++;  // the group's 0
    }
    dynkomm_writedone(l->fifo);
    l->countdown = l->divisor;
  }
  measblock_stopped[r].store(stopped, std::memory_order_relaxed);
  give(c);
}

void meas_man_10ms(void) {
  uint32_t d = syncerror_set_delay_cnt.load();
  if (d > 0) syncerror_set_delay_cnt.store(d - 1);
  supervision_t& s = g_sup;
  // In full sync ten ticks pass before the eleventh enables offline copies. After a loss they stay
  // enabled for the 500 ticks of lossHold; then they stop, and the error is set once if offline
  // data was requested and its delay is over.
  if ((time_getSyncState() & 0xFF) != 3) {
    if (s.lossHold > 0) {
      s.lossHold--;
    } else {
      s.fullSyncDelay = 10;
      meas_man_copy_offline_data.store(0);
      if (syncerror_set_delay_cnt.load() == 0 && !s.syncErrorSet && meas_man_offline_data_requested.load() != 0) {
        error_mgr_set(MM_PATH_SYNC, MM_TYPE_SYNC_ERROR, 1);
        syslogx(MM_INFO, "meas_man_10ms: set ERROR_MGR_ERR_TYPE_SYNC_ERROR");
        s.syncErrorSet = true;
      }
    }
  } else {
    if (s.syncErrorSet) {
      error_mgr_clear(MM_PATH_SYNC);
      syslogx(MM_INFO, "meas_man_10ms: clr ERROR_MGR_ERR_TYPE_SYNC_ERROR");
      s.syncErrorSet = false;
    }
    if (s.fullSyncDelay > 0) {
      if (s.fullSyncDelay == 10) syslogx(MM_INFO, "meas_man_10ms: reached TIMESERVER_STATE_FULL_SYNC");
      s.fullSyncDelay--;
    } else {
      meas_man_copy_offline_data.store(1);
    }
    s.lossHold = 500;
  }
  if (++s.ticks % 100 != 0) return;
  uint32_t loss = 0, stopped = 0;
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS; r++) {
    loss += data_loss_cnt[r].load(std::memory_order_relaxed);
    stopped += measblock_stopped[r].load(std::memory_order_relaxed);
  }
  if (loss != data_loss_cnt_sum.load()) syslogx(MM_ERR, "meas_man_10ms(): data loss update: loss count :%d", (int)loss);
  data_loss_cnt_sum.store(loss);
  // Reported only when two sums a second apart agree and differ from the last report: 0, 2, 2 is
  // logged at the second 2.
  if (stopped != s.stoppedReported && stopped == s.stoppedLast) {
    syslogx(MM_ERR, "meas_man_10ms(): stopped measbocks found:%d", (int)stopped);
    s.stoppedReported = stopped;
  }
  s.stoppedLast = stopped;
  // One collection round a second, so held keys come free after 240 s.
  if (magicNumberMem_t* k = g_keys.load(std::memory_order_acquire)) magicNumber_garbageCollection(k);
  if (magicNumberMem_t* m = mm_magics.load(std::memory_order_acquire)) magicNumber_garbageCollection(m);
}

void meas_man_virtChan_registered(void) { virtChan_registered.fetch_add(1); }
void meas_man_CanIO_initialized(void) { canIO_initialized.fetch_add(1); }
uint8_t meas_man_copy_offline_data_enabled(void) { return meas_man_copy_offline_data.load(); }
uint32_t meas_man_get_data_loss_cnt(void) { return data_loss_cnt_sum.load(); }
uint32_t meas_man_virtChanCalls(void) { return virtChan_registered.load(); }
uint32_t meas_man_canIOCalls(void) { return canIO_initialized.load(); }
uint32_t meas_man_dataLoss(uint32_t r) { return r < MEAS_MAN_RASTERS ? data_loss_cnt[r].load() : 0; }

// 0 also stands for a bad raster or a lock that couldn't be taken.
uint32_t meas_man_listCount(uint32_t r) {
  if (r >= MEAS_MAN_RASTERS || !take(g_chain[r], r)) return 0;
  uint32_t n = 0;
  for (meas_man_list_t* l = g_chain[r].head.load(); l != nullptr; l = l->next) n++;
  give(g_chain[r]);
  return n;
}

void meas_man_testResetSupervision(void) {
  // g_sup has no lock, so meas_man_10ms must not run meanwhile. The sum and the raster counts are
  // cleared together, or the next total would be logged as a change.
  g_sup = supervision_t{};
  meas_man_copy_offline_data.store(0);
  meas_man_offline_data_requested.store(0);
  syncerror_set_delay_cnt.store(0);
  data_loss_cnt_sum.store(0);
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS; r++) {
    data_loss_cnt[r].store(0);
    measblock_stopped[r].store(0);
  }
}
