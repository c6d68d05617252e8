// Host stream writer: the frames and meta blocks of a kind as UDP datagrams of at most
// 4430 bytes to a host, with a 30-byte header naming the file (lap, outing, fragment).
// Records above 4400 bytes, and the stored configuration block, go as fragments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/logger/format/measformat.h"
#include "modules/logger/store/store.h"
#include "modules/syslog/syslog.h"

namespace measure {
namespace store {

// Streams a back end's records to a remote host as datagrams. The task creates a socket, waits
// until the host answers a ping, subscribes and from then on works off its queue. Records come in
// through write() and writeMetaData() and end in writeFrame(), which gathers small ones in buf_
// and cuts large ones into fragments in buf2_. Both buffers keep the same file fields in their
// headers, renewed by updateHSTHeader(). The buffers have no lock and must stay with the writer's
// own task; only the configuration block is shared with callers, under qfsLock_.
#define HS_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define HS_ERR2 (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define HS_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define HS_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

static const uint32_t kHdr = 30;
static const uint32_t kPayloadMax = 4400;
// A full fragment is 30 header bytes, 19 fragment bytes and 4381 data bytes, 4430 in all; changing
// one of these constants means changing the others.
static const uint32_t kFragData = 4381;
static const uint32_t kFragHdr = 19;

static void put16(uint8_t* p, uint32_t v) { measfile_put16(p, v); }
static void put32(uint8_t* p, uint32_t v) { measfile_put32(p, v); }

static uint64_t nowMs() { return rtosMonotonicNs() / 1000000u; }

HSTWriter::HSTWriter(Backend& b, uint32_t hostAddr, uint16_t port, uint32_t wordA, uint32_t wordB,
                     uint8_t cfgImageFlag, uint8_t streamByte, uint8_t delayMs)
    : Writer(4, b),
      host_(hostAddr),
      port_(port),
      wordA_(wordA),
      wordB_(wordB),
      cfgFlag_(cfgImageFlag),
      streamByte_(streamByte),
      delayMs_(delayMs) {
  // -1 marks a free slot; zero would make file 0 look open.
  for (int32_t& s : open_) s = -1;
  for (uint8_t* p : {buf_, buf2_}) {
    memset(p, 0, kHdr);
    p[0] = 2;
    p[1] = 0;
    p[2] = streamByte;
    p[3] = 6;
    put32(p + 6, wordA);
    put32(p + 10, wordB);
  }
  buf2_[kHdr] = 1;  // the fragment flag of the configuration block's datagrams
  delaySem_ = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (delaySem_ == SEM_ID_NULL) {
    syslogx(HS_INFO, "HSTWriter::HSTWriter: Create delaySem failed, errno %s", rtosErrnoText(errno));
    // State 3 is the dead state: taskMain() then neither creates a socket nor subscribes.
    state_.store(3);
  }
}

HSTWriter::~HSTWriter() {
  // The task must have ended before the socket, the semaphore and the stored block it uses are
  // released.
  taskStop(WAIT_FOREVER);
  if (sock_ >= 0) ::close(sock_);
  if (delaySem_) semDelete(delaySem_);
  free(qfs_);
}

// Nothing here gives the semaphore, so the take runs into its timeout and serves as a delay. The
// extra tick keeps short waits from rounding to zero: 10 ms at 60 ticks per second gives 600 /
// 1000 = 0, plus 1.
void HSTWriter::sleepMs(uint32_t ms) {
  if (delaySem_) semTake(delaySem_, (long)ms * sysClkRateGet() / 1000 + (ms ? 1 : 0));
  else taskDelay(1);
}

// Slots are shared modulo 32, so the stored index is compared too: files 5 and 37 both use slot 5,
// and opening 37 makes 5 count as not open.
bool HSTWriter::isOpen(int vfIdx) { return vfIdx >= 0 && open_[vfIdx % 32] == vfIdx; }

void HSTWriter::updateHSTHeader(int vfIdx) {
  VirtualFile* vf = virtualFiles.get(measIdx_, vfIdx);
  if (!vf) {
    SYSLOGX_FLOOD(HS_ERR, "HSTWriter::updateHeader(): trying to access invalid vfile (%d/%d)", measIdx_, vfIdx);
    return;
  }
  uint16_t absLap = 0, outing = 0, lap = 0, fragment = 0;
  uint32_t start = 0;
  vf->getLapValues(&absLap, &outing, &lap, &fragment, &start);
  for (uint8_t* p : {buf_, buf2_}) {
    // A file without a start time of its own gets the first time stamp of the stream.
    put32(p + 14, start ? start : firstTs_);
    put16(p + 22, outing);
    put16(p + 24, lap);
    put16(p + 26, fragment);
    put16(p + 28, absLap);
  }
}

bool HSTWriter::open(int vfIdx) {
  VirtualFile* vf = virtualFiles.get(measIdx_, vfIdx);
  if (!vf) {
    SYSLOGX_FLOOD(HS_ERR, "HSTWriter::open(): trying to access invalid vfile (%d/%d)", measIdx_, vfIdx);
    return false;
  }
  updateHSTHeader(vfIdx);
  // The slot is marked before the header goes out, because writeHeader() writes through this same
  // object and write() must find the file open.
  open_[vfIdx % 32] = vfIdx;
  if (!vf->writeHeader(*this)) {
    uint16_t a = 0, o = 0, l = 0, f = 0;
    vf->getLapValues(&a, &o, &l, &f, nullptr);
    SYSLOGX_FLOOD(HS_ERR, "HSTWriter::open(): failed to write header (abs:%d, out:%d, lap:%d, f:%d)", a, o, l, f);
    return false;
  }
  return true;
}

bool HSTWriter::close(int vfIdx) {
  if (!isOpen(vfIdx)) {
    syslogx(HS_DEBUG, "HSTWriter::close() - purely virtual file (%d)", vfIdx);
    return false;
  }
  open_[vfIdx % 32] = -1;
  return true;
}

// The open check runs only when the file index changes. metaState_ tells whether the call belongs
// to a meta block begun by writeMetaData(): the first such call carries the block's header and is
// swallowed, the second carries its data and is sent as one record with a new header.
bool HSTWriter::write(int vfIdx, const void* data, uint32_t len) {
  if (vfIdx != lastVf_) {
    lastVf_ = vfIdx;
    if (!isOpen(vfIdx) && !open(vfIdx)) return false;
  }
  switch (metaState_) {
    case 1:
      metaState_ = 2;  // the header is rebuilt with the record
      return true;
    case 2:
      metaState_ = 3;
      return writeFrame(vfIdx, (const uint8_t*)data, metaLen_, metaType_);
    case 3:
      syslogx(HS_ERR2, "HSTWriter::write(): meta data handling error, write called in state EXT_BLOCK_HEADER_WRITTEN");
      return true;
    default:
      return writeFrame(vfIdx, (const uint8_t*)data, len, 0);
  }
}

// Type 0 goes out as a plain record. Other types set metaState_, length and type for write(),
// which the base method calls back, and the state returns to 0 afterwards even if that method
// stopped early.
bool HSTWriter::writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type) {
  // Not sent by choice: the header replay goes on (a failure here would fail every open).
  if (type == 1 && !cfgFlag_) return true;
  if (type == 0) return writeFrame(vfIdx, (const uint8_t*)data, len, 0);
  if (type == 4 && firstTs_ == 0 && action_) {
    firstTs_ = action_->firstTimestamp();
    for (uint8_t* p : {buf_, buf2_})
      if (measfile_get32(p + 14) == 0) put32(p + 14, firstTs_);
  }
  metaType_ = type;
  metaLen_ = len;
  metaState_ = 1;
  bool ok = Writer::writeMetaData(vfIdx, data, len, type);
  metaState_ = 0;
  return ok;
}

// Adds a record to buf_ or sends it in fragments. L includes the 6-byte meta header, so a meta
// block of 4395 bytes gives L = 4401 and is fragmented. A failed datagram does not change the
// result, which is true in both cases; it shows in failed_ and in the log.
bool HSTWriter::writeFrame(int vfIdx, const uint8_t* data, uint32_t len, uint8_t type) {
  uint32_t L = len + (type ? 6u : 0u);
  // This also holds for any record that is too large by itself, so the buffered records leave
  // first and the order is kept.
  if (L + buffered_ > kPayloadMax) {
    flushData();
    updateHSTHeader(vfIdx);
  }
  if (L <= kPayloadMax) {
    uint8_t* p = buf_ + kHdr + buffered_;
    p[0] = 0;
    put16(p + 1, L);
    p += 3;
    if (type) {
      p[0] = 0xFF;
      p[1] = type;
      put32(p + 2, len);
      p += 6;
    }
    if (len) memcpy(p, data, len);
    buffered_ += L + 3;
    return true;
  }
  // One record in fragments, each in a datagram of its own.
  recSeq_++;
  uint8_t* q = buf2_;
  uint8_t saved[kHdr];
  // buf2_ borrows the header of buf_ for these fragments and gets its own back at the end.
  memcpy(saved, buf2_, kHdr);
  memcpy(q, buf_, kHdr);
  // Rounded up: L = 8800 gives 13180 / 4381 = 3 fragments of 4381, 4381 and 38 bytes.
  uint32_t nFrag = (L + kFragData - 1) / kFragData;
  uint8_t mh[6] = {0xFF, type, 0, 0, 0, 0};
  put32(mh + 2, len);
  for (uint32_t k = 0, off = 0; k < nFrag; k++, off += kFragData) {
    uint32_t n = L - off < kFragData ? L - off : kFragData;
    uint8_t* f = q + kHdr;
    f[0] = 1;
    put32(f + 1, recSeq_);
    put32(f + 5, L);
    put16(f + 9, nFrag);
    put16(f + 11, k);
    put32(f + 13, off);
    put16(f + 17, n);
    // the record is the meta header (for a meta block) followed by the data
    uint32_t hlen = type ? 6u : 0u;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t at = off + i;
      // Only the first fragment contains the meta header. In the second, at starts at 4381 and
      // reads data[4375], since the first took 6 header and 4375 data bytes.
      f[kFragHdr + i] = at < hlen ? mh[at] : data[at - hlen];
    }
    put16(q + 4, n + kFragHdr + kHdr);
    put32(q + 18, storeNow());
    sendUdp(q, n + kFragHdr + kHdr);
  }
  memcpy(buf2_, saved, kHdr);
  buf2_[kHdr] = 1;
  return true;
}

// The length and send time are filled in only here, when the final size is known.
void HSTWriter::flushData() {
  if (buffered_ == 0) return;
  put16(buf_ + 4, buffered_ + kHdr);
  put32(buf_ + 18, storeNow());
  sendUdp(buf_, buffered_ + kHdr);
  buffered_ = 0;
}

void HSTWriter::sendUdp(uint8_t* buf, uint32_t n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  // Stored without conversion, so hostAddr must already be in network byte order, while the port
  // is given in host order.
  to.sin_addr.s_addr = host_;
  ssize_t r = sock_ >= 0 ? sendto(sock_, buf, n, 0, (sockaddr*)&to, sizeof to) : -1;
  // The cast keeps the comparison signed; otherwise -1 would turn into a huge value and pass as
  // sent.
  if (r < (ssize_t)n) {
    failed_.fetch_add(1);
    // sendErr_ limits the log to one line per outage and one at recovery. failed_ counts each
    // failure.
    if (!sendErr_) {
      int e = errno;
      syslogx(HS_ERR2, "HSTWriter::write: UDP could not send data: %d (%s)", e, strerror(e));
      sendErr_ = 1;
    }
    sleepMs(10);
  } else if (sendErr_) {
    sendErr_ = 0;
    syslogx(HS_DEBUG, "HSTWriter::write: UDP sending again");
  }
  lastSendMs_ = nowMs();
  // These two count attempts, failed ones included.
  datagrams_.fetch_add(1);
  bytesSent_.fetch_add(n);
  if (delayMs_) sleepMs(delayMs_);
}

// Keeps a private copy of the first block given, behind a 6-byte meta header; later calls only ask
// for that copy to be sent again, whatever they pass. Each call raises qfsRequested_, and the task
// sends until qfsSent_ has caught up.
int HSTWriter::sendQFS(const void* data, int len) {
  ScopeLock g(&qfsLock_, "HSTWriter::sendQFS");
  if (!qfs_ && data && len > 0) {
    qfs_ = (uint8_t*)malloc((size_t)len + 6);
    if (qfs_) {
      qfs_[0] = 0xFF;
      qfs_[1] = 1;
      put32(qfs_ + 2, (uint32_t)len);
      memcpy(qfs_ + 6, data, (size_t)len);
      qfsLen_ = (uint32_t)len + 6;
    }
  }
  qfsRequested_.fetch_add(1);
  return 1;
}

void HSTWriter::getMeasVars(uint8_t* state, uint32_t* datagrams, uint32_t* bytes, uint32_t* queueCnt,
                            uint32_t* failed) {
  if (state) *state = (uint8_t)state_.load();
  if (datagrams) *datagrams = datagrams_.load();
  if (bytes) *bytes = bytesSent_.load();
  if (queueCnt) {
    uint32_t c = 0;
    // Before state 2 the writer has not subscribed, so the count is reported as 0.
    if (state_.load() == 2) getQueueCnt(c);
    *queueCnt = c;
  }
  if (failed) *failed = failed_.load();
}

// One pass of the state machine: 0 creates the socket, 1 pings, 2 streams, 3 idles. Returning
// false ends the task's work.
bool HSTWriter::taskMain() {
  aliveTs_.store(storeNow());
  if (stop_.load()) return false;
  int st = state_.load();
  if (st == 0) {
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock_ < 0) {
      syslogx(HS_INFO, "HSTWriter::taskMain: Create UDP Tx Socket failed (%s)", strerror(errno));
      state_.store(3);
      return false;
    }
    state_.store(st = 1);
  }
  if (st == 1) {
    char dotted[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = host_;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    _pingTxTmo = 1;
    if (ping(dotted, 1, 0) == OK) {
      state_.store(2);
      subscribe();
    }
    taskDelay(1);
    return true;
  }
  if (st == 2) {
    {
      ScopeLock g(&qfsLock_, "HSTWriter::taskMain");
      if (qfs_ && qfsRequested_.load() != qfsSent_) {
        // One number for the whole block, so it is raised at offset 0 only. Returning after each
        // fragment without step() keeps other records from raising it in between.
        if (qfsOffset_ == 0) recSeq_++;
        uint32_t n = qfsLen_ - qfsOffset_ < kFragData ? qfsLen_ - qfsOffset_ : kFragData;
        uint32_t nFrag = (qfsLen_ + kFragData - 1) / kFragData;
        uint8_t* f = buf2_ + kHdr;
        f[0] = 1;
        put32(f + 1, recSeq_);
        put32(f + 5, qfsLen_);
        put16(f + 9, nFrag);
        // The offset moves in steps of kFragData until the last fragment, so the division gives
        // the index: 8762 / 4381 = 2.
        put16(f + 11, qfsOffset_ / kFragData);
        put32(f + 13, qfsOffset_);
        put16(f + 17, n);
        memcpy(f + kFragHdr, qfs_ + qfsOffset_, n);
        put16(buf2_ + 4, n + kFragHdr + kHdr);
        put32(buf2_ + 18, storeNow());
        sendUdp(buf2_, n + kFragHdr + kHdr);
        qfsOffset_ += n;
        if (qfsOffset_ >= qfsLen_) {
          qfsOffset_ = 0;
          qfsSent_++;
        }
        return true;
      }
    }
    bool had = step();
    // A part-filled datagram leaves once nothing has been sent for over 40 ms, so slow data does
    // not wait for the buffer to fill.
    if (buffered_ && nowMs() - lastSendMs_ > 40) flushData();
    if (!had) taskDelay(1);
    return true;
  }
  taskDelay(1);
  return true;
}

}  // namespace store
}  // namespace measure
