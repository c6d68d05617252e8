// The simulated CAN bus on a shared-memory ring (see canbus.h).
#include "platform/kernel/canbus.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtos/rtos.h"

namespace {

// Passes frames between processes through a ring in shared memory and converts them to and from
// log text. canbusSend checks a copy of the frame, claims a position from the shared head, fills
// the slot and wakes sleepers; it never waits for readers, so old slots are simply overwritten.
// canbusRecv follows with a private position, set by canbusReaderInit, and uses the slot's
// sequence number to tell whether a frame is ready, unfinished or already replaced.
// canbusCheckFrame is the common gate: both canbusSend and canbusParseText rely on it for ranges,
// padding and the length code.
struct Slot {
  std::atomic<uint64_t> seq;  // 2 * (position + 1) when complete, one less while written
  canbus_frame_t f;
};

}  // namespace

// Position p lives in slot p % CANBUS_RING. Attached processes share this layout byte for byte, so
// they must be built with the same one; the counters and the reserved bytes fill 64 bytes ahead of
// the ring.
struct canbus_t {
  std::atomic<uint64_t> head;     // positions claimed so far
  std::atomic<uint32_t> wake;     // futex word: bumped after every publication
  std::atomic<uint32_t> waiters;  // readers sleeping on wake
  uint8_t reserved[48];
  Slot ring[CANBUS_RING];
};

// An atomic that falls back on a lock would keep that lock in each process's own memory, where it
// could not exclude the other processes.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring needs lock-free 64-bit atomics");

namespace {

// Indexed by DLC. canbusLenToDlc takes the first entry that is large enough, so the values must
// stay in ascending order.
const unsigned kFdLen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
// How long a reader waits for a claimed slot whose writer does not finish.
const uint64_t kStuckNs = 20 * 1000 * 1000;

uint64_t realNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Sleeps only if the word still equals val, for at most ns nanoseconds. The private flag is left
// out because the word is shared between processes. The result is ignored: the caller checks the
// ring again whatever ended the wait.
void futexWait(std::atomic<uint32_t>* w, uint32_t val, uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ns / 1000000000ull);
  ts.tv_nsec = (long)(ns % 1000000000ull);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAIT, val, &ts, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* w) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

canbus_t* canbusAttach(void) {
  return static_cast<canbus_t*>(shmOpen(CANBUS_SHM_NAME, sizeof(canbus_t), true));
}

void canbusDetach(canbus_t* bus) {
  if (bus != nullptr) shmClose(bus, sizeof(canbus_t));
}

// The process id fills the upper half and a counter the lower: the first token of process 5 is
// 0x0000000500000001. Counting starts at 1, and 0 stays free to mean that no sender is skipped.
uint64_t canbusNewToken(void) {
  static std::atomic<uint32_t> counter{0};
  return ((uint64_t)(uint32_t)getpid() << 32) | (uint64_t)(++counter);
}

unsigned canbusDlcToLen(unsigned dlc) { return dlc < 16 ? kFdLen[dlc] : 0; }

int canbusLenToDlc(unsigned len) {
  for (int i = 0; i < 16; i++)
    if (kFdLen[i] >= len) return i;
  return -1;
}

// Refusals come before the first change, so a rejected frame is left as it was. An accepted one
// may be rewritten: an FD frame of 10 bytes gets DLC 9, zeros in bytes 10 and 11, and length 12.
bool canbusCheckFrame(canbus_frame_t* f) {
  if (f->node >= CANBUS_NODES) return false;
  if (f->id > (f->ext ? 0x1FFFFFFFu : 0x7FFu)) return false;
  if (f->rtr > 1 || f->flags > 15) return false;
  if (f->rtr) {
    if (f->fd || f->len > 8) return false;  // CAN FD has no remote frames
    memset(f->data, 0, sizeof f->data);
    f->dlc = f->len;
    f->flags = 0;
    return true;
  }
  if (f->fd) {
    int dlc = canbusLenToDlc(f->len);
    if (dlc < 0) return false;
    // A length between two FD lengths is padded with zero bytes to the next one.
    memset(f->data + f->len, 0, kFdLen[dlc] - f->len);
    f->len = (uint8_t)kFdLen[dlc];
    f->dlc = (uint8_t)dlc;
  } else {
    if (f->len > 8) return false;
    f->dlc = f->len;
    f->flags = 0;
  }
  return true;
}

bool canbusSend(canbus_t* bus, const canbus_frame_t* in) {
  // Normalising a copy leaves the caller's frame without the padding and the time stamp.
  canbus_frame_t f = *in;
  if (bus == nullptr || !canbusCheckFrame(&f)) {
    errno = EINVAL;
    return false;
  }
  if (f.timeNs == 0) f.timeNs = realNs();
  uint64_t pos = bus->head.fetch_add(1, std::memory_order_acq_rel);
  Slot& s = bus->ring[pos % CANBUS_RING];
  // Position 0 marks its slot 1 while writing and 2 when done; position 4096 reuses that slot with
  // 8193 and 8194. The number therefore tells the lap as well as the state. The fence below keeps
  // the odd mark ahead of the data, so a reader that copied new bytes finds the number changed.
  s.seq.store(2 * (pos + 1) - 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  memcpy(&s.f, &f, sizeof f);
  s.seq.store(2 * (pos + 1), std::memory_order_release);
  // The bump must follow the publication: a reader still holding the old value then fails the
  // futex comparison and looks again instead of sleeping. The waiter count saves the system call
  // when nobody sleeps.
  bus->wake.fetch_add(1, std::memory_order_acq_rel);
  if (bus->waiters.load(std::memory_order_acquire) != 0) futexWakeAll(&bus->wake);
  return true;
}

uint64_t canbusHead(canbus_t* bus) { return bus->head.load(std::memory_order_acquire); }

void canbusReaderInit(canbus_reader_t* r, canbus_t* bus, uint64_t skipSender) {
  r->bus = bus;
  r->next = bus != nullptr ? canbusHead(bus) : 0;
  r->skipSender = skipSender;
  r->lost = 0;
}

// Loops until a frame can be returned or the time is up; a timeout of 0 still takes a frame that
// is ready. Skipped and torn frames are copied into out too, so its content means nothing when the
// result is 0.
int canbusRecv(canbus_reader_t* r, canbus_frame_t* out, uint64_t timeoutNs) {
  canbus_t* bus = r->bus;
  if (bus == nullptr) return 0;
  uint64_t end = rtosMonotonicNs() + timeoutNs;
  uint64_t stuckSince = 0;
  for (;;) {
    // Sampled before the head, so that a frame published after this line changes the word and the
    // wait below returns at once.
    uint32_t w = bus->wake.load(std::memory_order_acquire);
    uint64_t head = canbusHead(bus);
    // With next at 100 and head at 5000, 804 frames are counted as lost and reading resumes at
    // 904, the oldest position still in the ring.
    if (head > r->next + CANBUS_RING) {  // lapped: move to the oldest frame still there
      r->lost += head - CANBUS_RING - r->next;
      r->next = head - CANBUS_RING;
    }
    if (r->next < head) {
      Slot& s = bus->ring[r->next % CANBUS_RING];
      uint64_t want = 2 * (r->next + 1);
      uint64_t seq = s.seq.load(std::memory_order_acquire);
      if (seq == want) {
        memcpy(out, &s.f, sizeof *out);
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged number proves that no writer touched the slot during the copy. The fence
        // above keeps this second look from moving ahead of the copy.
        if (s.seq.load(std::memory_order_relaxed) == want) {
          r->next++;
          stuckSince = 0;
          if (r->skipSender != 0 && out->sender == r->skipSender) continue;
          return 1;
        }
        continue;  // overwritten while copying: the lap check moves us on
      }
      if (seq > want) {  // a later lap already holds the slot
        r->lost++;
        r->next++;
        continue;
      }
      // Claimed but not yet published: wait a little, then give the slot up.
      uint64_t now = rtosMonotonicNs();
      if (stuckSince == 0) stuckSince = now;
      if (now - stuckSince > kStuckNs) {
        r->lost++;
        r->next++;
        stuckSince = 0;
        continue;
      }
      if (now >= end) return 0;
      sched_yield();
      continue;
    }
    uint64_t now = rtosMonotonicNs();
    if (now >= end) return 0;
    // Announced before the head is checked again, so that a sender finishing after that check can
    // see there is someone to wake.
    bus->waiters.fetch_add(1, std::memory_order_acq_rel);
    if (canbusHead(bus) == head) futexWait(&bus->wake, w, end - now);
    bus->waiters.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Builds the line in a local buffer, where even 64 data bytes take only 128 characters, then
// copies what fits. Unlike snprintf it returns the length after cutting. A size of 0 writes
// nothing, not even the terminator.
size_t canbusFormatLog(const canbus_frame_t* f, char* out, size_t size) {
  if (size == 0) return 0;
  char buf[256];
  int n = snprintf(buf, sizeof buf, "(%llu.%06llu) can%u ", (unsigned long long)(f->timeNs / 1000000000ull),
                   (unsigned long long)((f->timeNs / 1000ull) % 1000000ull), (unsigned)f->node);
  n += f->ext ? snprintf(buf + n, sizeof buf - n, "%08X", (unsigned)f->id)
              : snprintf(buf + n, sizeof buf - n, "%03X", (unsigned)f->id);
  if (f->rtr) {
    n += f->len ? snprintf(buf + n, sizeof buf - n, "#R%u", (unsigned)(f->len & 0xF))
                : snprintf(buf + n, sizeof buf - n, "#R");
    buf[n] = '\0';
    size_t copy = (size_t)n < size - 1 ? (size_t)n : size - 1;
    memcpy(out, buf, copy);
    out[copy] = '\0';
    return copy;
  }
  if (f->fd) {
    n += snprintf(buf + n, sizeof buf - n, "##%X", (unsigned)(f->flags & 0xF));
  } else {
    buf[n++] = '#';
  }
  // The frame is not validated here, so the length is limited to keep the loop inside data.
  unsigned len = f->len > CANBUS_MAX_DATA ? CANBUS_MAX_DATA : f->len;
  for (unsigned i = 0; i < len; i++) n += snprintf(buf + n, sizeof buf - n, "%02X", f->data[i]);
  buf[n] = '\0';
  size_t copy = (size_t)n < size - 1 ? (size_t)n : size - 1;
  memcpy(out, buf, copy);
  out[copy] = '\0';
  return copy;
}

bool canbusParseFrame(const char* text, canbus_frame_t* f) {
  return canbusParseText(text, f) == CANBUS_TEXT_FRAME;
}

canbus_text_t canbusParseText(const char* text, canbus_frame_t* f) {
  const canbus_text_t BAD = CANBUS_TEXT_BAD;
  memset(f, 0, sizeof *f);
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '(') {
    char* endp = nullptr;
    unsigned long long sec = strtoull(p + 1, &endp, 10);
    // Seconds beyond year 2500 would overflow the nanosecond count.
    if (endp == p + 1 || *endp != '.' || sec > 16725225600ull) return BAD;
    const char* u = endp + 1;
    unsigned long long usec = 0;
    int digits = 0;
    // The fraction is scaled to six digits: ".5" becomes 500000 and ".123456789" becomes 123456. A
    // tenth digit is left unread and fails the test for the closing bracket.
    while (isdigit((unsigned char)*u) && digits < 9) {
      usec = usec * 10 + (unsigned)(*u - '0');
      u++;
      digits++;
    }
    if (digits == 0 || *u != ')') return BAD;
    while (digits < 6) usec *= 10, digits++;
    while (digits > 6) usec /= 10, digits--;
    f->timeNs = sec * 1000000000ull + usec * 1000ull;
    p = u + 1;
    while (*p == ' ' || *p == '\t') p++;
  }
  // One digit only, so "can10" is refused for lack of a blank. Nodes 2 to 9 get past this point
  // and are left to canbusCheckFrame.
  if (strncmp(p, "can", 3) == 0 && isdigit((unsigned char)p[3])) {
    f->node = (uint32_t)(p[3] - '0');
    p += 4;
    if (*p != ' ' && *p != '\t') return BAD;
    while (*p == ' ' || *p == '\t') p++;
  }
  unsigned idDigits = 0;
  uint32_t id = 0;
  // The number of digits selects the format, not the value: "123" is an 11-bit identifier,
  // "00000123" a 29-bit one with the same number. Stopping at eight digits keeps the shift within
  // 32 bits.
  while (hexVal(*p) >= 0) {
    if (++idDigits > 8) return BAD;
    id = (id << 4) | (uint32_t)hexVal(*p);
    p++;
  }
  if (*p != '#' || (idDigits != 3 && idDigits != 8)) return BAD;
  f->id = id;
  f->ext = idDigits == 8 ? 1 : 0;
  // A controller's error frame: the error flag in the identifier, up to 8 data bytes.
  bool errorFrame = idDigits == 8 && (id & 0x20000000u) != 0 && (id & 0xC0000000u) == 0;
  p++;
  if (*p == '#') {
    if (errorFrame) return BAD;
    f->fd = 1;
    p++;
    // Exactly one digit belongs to the flags, so "123##1aabb" has flags 1 and the data bytes AA
    // and BB.
    int flags = hexVal(*p);
    if (flags < 0) return BAD;
    f->flags = (uint8_t)flags;
    p++;
  } else if ((*p == 'R' || *p == 'r') && !errorFrame) {
    f->rtr = 1;
    p++;
    if (*p >= '0' && *p <= '8') f->len = (uint8_t)(*p++ - '0');
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p != '\0') return BAD;
    return canbusCheckFrame(f) ? CANBUS_TEXT_FRAME : BAD;
  }
  unsigned len = 0;
  // Bytes need two digits each and may be followed by a dot; a single leftover digit makes the
  // text bad.
  while (hexVal(p[0]) >= 0) {
    if (p[1] == '\0' || hexVal(p[1]) < 0) return BAD;
    if (len >= CANBUS_MAX_DATA) return BAD;
    f->data[len++] = (uint8_t)(hexVal(p[0]) * 16 + hexVal(p[1]));
    p += 2;
    if (*p == '.') p++;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  if (*p != '\0') return BAD;
  f->len = (uint8_t)len;
  // Error frames skip canbusCheckFrame, so their node is not range-checked and dlc stays 0.
  // "20000080" leaves identifier 0x80 once the flag is masked off.
  if (errorFrame) {
    if (len > 8) return BAD;
    f->id &= 0x1FFFFFFFu;  // the error class; the frame never goes onto the bus
    return CANBUS_TEXT_ERROR;
  }
  return canbusCheckFrame(f) ? CANBUS_TEXT_FRAME : BAD;
}
