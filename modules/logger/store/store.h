// Measurement store: writes what the logging application hands it (file opens and
// closes, frames, meta blocks, flushes, copies) to the logger drives.
//
// Every request becomes an action object. Per measurement kind a Pretrigger turns the
// requests into actions and either passes them on or holds the last seconds back until
// a trigger; the Backend queues them; up to eight writers, each on its own task, read
// the queue at their own pace (the internal drive, the USB drive, a host stream), and
// the back end's task deletes what every writer has passed and drops writers that hang
// or fall too far behind. A file is a VirtualFile that holds its header items and is
// written by each writer when its first data arrives; the procedural code reaches all
// of this through the meas_app_PreTrig* functions below (null handle: no store).
//
// Lock order (outer first): pretrigger list, back-end queue, virtual-file registry, a
// file's header list. Queue links, iterator positions, writer ids and flags are
// atomics, so the writers read the queue without its lock; the pruning never passes a
// node that a writer holds or executes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "modules/logger/meascfg/meascfg.h"
#include "platform/rtos/rtos.h"

// ---------------------------------------------------------------- plain records

struct MeasBlock_t;
struct gw_client_s;

// State of one measurement kind: the part the store reads and writes first, then the
// logging application's own (modules/logger/meas_app.h).
struct MeasState_t {
  MeasConfiguration_t* cfg;   // block tables for the descriptors; null: none
  const uint8_t* cfgImage;    // configuration image (meta block 1)
  uint32_t cfgImageLen;
  std::atomic<uint8_t> fileWritten;  // a file writer wrote data of this kind
  void* store;                // the kind's measure::store::Pretrigger*, null: none
  // ---- logging application
  MeasBlock_t* blocks;        // data blocks first, then condition blocks
  uint32_t blockTotal;
  std::atomic<uint32_t> mode;   // bit 0 started, bit 1 stop pending
  std::atomic<uint16_t> state;  // bit 0 configured, bit 1 held, bit 2 condition value
  uint16_t blkCnt[3];           // data blocks, engine blocks, engine condition blocks
  std::atomic<uint32_t> storedFrames, reqCnt, replyCnt, replyErrCnt;
  std::atomic<uint32_t> condStopped, fifoCondStopped;
  std::atomic<uint32_t> further[5];  // [0]: records the file queue dropped
  std::atomic<uint32_t> sbBlkCnt, lrBlkCnt;
  uint32_t startMask[2];             // global start condition (low, high)
  std::atomic<uint32_t> condBits[2]; // current condition bits (low, high)
  gw_client_s* gw;
  void* hst;
  std::atomic<uint32_t> firstDataTs;
  uint32_t chanCount, fastestRaster;
};
extern MeasState_t meas[3];

// One open measurement file of the file queue.
struct MeasAppStore_FileInfo_s {
  void* qNext;                // queue link
  void* qPrev;
  void* blkFirst;             // blocks writing into this file
  void* blkLast;
  uint32_t blkCount;
  MeasState_t* owner;
  uint8_t created[6];         // BCD date and time
  char fileName[40];
  uint8_t kind;
  uint16_t outing, lap, absLap, fragment;
  uint32_t closeType;         // 0 open, 1 periodic, 2 lap trigger, 3 status block requested
  uint32_t startTs;
  uint32_t closeTs;           // 0xFFFFFFFF while open
  uint32_t closeDeadline;
  uint8_t closeable;
  int32_t vfIdx;              // -1 before the store opened it and after its close
  uint32_t byteCount;         // header bytes plus frame bytes handed over
};

// Copy of a finished file to another drive (by the copy task of the drive layer).
struct CopyFile_t {
  uint32_t w0;     // outing << 16 | lap
  uint32_t w1;     // absolute lap << 16 | fragment
  char* name;      // destination drive, at most 40 characters
  uint32_t ownName;  // 1: the action frees name and gives the task its own copy
};

// Write counters of a writer (Part of the statistics below).
struct dataWriteCounts_t {
  uint32_t* writes;
  uint32_t* bytes;
};

// ---------------------------------------------------------------- statistics
extern uint32_t write_bytes_intern[2], write_bytes_usb[2];
extern uint32_t meas_data_size_m01_uncompressed, meas_data_size_m03_uncompressed;
extern uint32_t meas_data_size_m01_compressed, meas_data_size_m03_compressed;
// Kind 0 or 2, group 0 (internal drive) or 4 (USB drive); anything else: two nulls.
void meas_cnt_reference(dataWriteCounts_t* out, uint32_t kind, uint32_t group);
void meas_cnt_update(void);                 // every millisecond
void meas_app_calc_recording_rates(void);   // once a second
void meas_cnt_resetForTest(void);

// ---------------------------------------------------------------- services of the file queue
void meas_app_file_queue_delete(MeasAppStore_FileInfo_s* rec);
void meas_app_set_next_closeable_file(uint32_t kind);
void get_bcd_time(uint8_t out[6]);
uint32_t meas_app_getLoggerId(void);
void MeasAppStore_checkForFlushIdx(uint8_t kindMask);
// A re-arm asks for the flush check of its kind; the storing raster's next step does
// it, so only that task touches the blocks' frame buffers.
void MeasAppStore_requestFlushIdx(uint8_t kindMask);

// ---------------------------------------------------------------- object store
namespace measure {
namespace store {

class Writer;
class Backend;
class VirtualFile;

// Time limits, shortened by tests only.
struct StoreTimes {
  std::atomic<uint32_t> headStartMs{25000};       // back end: new writers read from the queue's head
  std::atomic<long> oversizeTicks{10000};         // back end: a queue above the limit may not grow this long
  std::atomic<int32_t> aliveTicks{100000};        // file writers: 100 us ticks without a loop step
  std::atomic<uint32_t> oversizeBytes{26214400};  // 25 MiB
};
extern StoreTimes storeTimes;
void storeTimesReset(void);
// Signed distance of two time stamps (wrap-safe ordering).
inline int32_t tsDiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }
uint32_t storeNow(void);  // time_getTimestamp

class Lock {
 public:
  explicit Lock(bool inversionSafe = true);
  virtual ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  int lock(const char* name);  // 1, or 0 when the mutex is gone
  void unlock();
  const char* owner() const { return owner_.load(); }
  uint32_t nesting() const { return count_.load(); }

 private:
  std::atomic<const char*> owner_;
  std::atomic<uint32_t> count_;
  SEM_ID sem_;
};

class ScopeLock {
 public:
  ScopeLock(Lock* l, const char* name) : l_(l) {
    if (l_ && !l_->lock(name)) l_ = nullptr;
  }
  ~ScopeLock() {
    if (l_) l_->unlock();
  }
  ScopeLock(const ScopeLock&) = delete;
  ScopeLock& operator=(const ScopeLock&) = delete;

 private:
  Lock* l_;
};

// ---- actions
class Action {
 public:
  Action() = default;
  Action(uint32_t firstTs, uint32_t ts) : ts_(ts), firstTs_(firstTs) {}
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  virtual void setWriterType(uint8_t m) { mask_ = m; }
  virtual int vfIdx() const { return -1; }
  virtual uint32_t dataSize() const { return 0; }
  virtual uint32_t size() const = 0;
  // 2 not for this writer type, 0 done, 1 failed.
  uint32_t execute(Writer& w);
  bool isValidType(const Writer& w) const;
  uint32_t timestamp() const { return ts_; }
  uint32_t firstTimestamp() const { return firstTs_; }
  bool forward() const { return fwd_ != 0; }
  uint8_t writerMask() const { return mask_; }
  // Measured data carries record time stamps; every other action leaves a pretrigger
  // buffer as soon as it reaches its head.
  virtual bool timed() const { return false; }

 protected:
  virtual bool executeFunc(Writer& w) = 0;
  uint32_t ts_ = 0;
  uint32_t firstTs_ = 0;
  uint8_t mask_ = 7;
  uint8_t fwd_ = 0;
};

class ActionVfIdx : public Action {
 public:
  ActionVfIdx(uint32_t firstTs, uint32_t ts, int vfIdx) : Action(firstTs, ts), vf_(vfIdx) {}
  int vfIdx() const override { return vf_; }

 protected:
  int vf_;
};

class ActionData : public ActionVfIdx {
 public:
  // Takes data (malloc'ed) over.
  ActionData(uint32_t firstTs, uint32_t ts, int vfIdx, uint8_t* data, uint32_t len)
      : ActionVfIdx(firstTs, ts, vfIdx), data_(data), len_(len) {}
  ~ActionData() override;
  uint32_t dataSize() const override { return len_; }
  uint32_t size() const override { return len_ + 28; }
  bool timed() const override { return true; }
  const uint8_t* data() const { return data_; }

 protected:
  bool executeFunc(Writer& w) override;
  uint8_t* data_;
  uint32_t len_;
};

class ActionMetaData : public ActionData {
 public:
  ActionMetaData(int vfIdx, uint8_t type, uint8_t* data, uint32_t len);
  uint32_t dataSize() const override { return len_ + 6; }
  bool timed() const override { return false; }
  uint8_t type() const { return type_; }

 protected:
  bool executeFunc(Writer& w) override;
  uint8_t type_;
};

class ActionOpen : public ActionVfIdx {
 public:
  ActionOpen(int measIdx, VirtualFile* vf, int vfIdx);  // throws for a null file
  uint32_t size() const override { return 28; }

 protected:
  bool executeFunc(Writer& w) override;
  int measIdx_;
  VirtualFile* vf_;
};

class ActionClose : public ActionVfIdx {
 public:
  ActionClose(int measIdx, int vfIdx);
  ~ActionClose() override;  // removes and deletes the virtual file
  uint32_t size() const override { return 24; }

 protected:
  bool executeFunc(Writer& w) override;
  int measIdx_;
};

class ActionFlushFile : public ActionVfIdx {
 public:
  explicit ActionFlushFile(int vfIdx) : ActionVfIdx(0, 0, vfIdx) { mask_ = 3, fwd_ = 1; }
  uint32_t size() const override { return 20; }

 protected:
  bool executeFunc(Writer& w) override;
};

class ActionFlushDir : public Action {
 public:
  ActionFlushDir() { mask_ = 3, fwd_ = 1; }
  uint32_t size() const override { return 16; }

 protected:
  bool executeFunc(Writer& w) override;
};

class ActionFlushAll : public Action {
 public:
  ActionFlushAll() { mask_ = 3, fwd_ = 1; }
  uint32_t size() const override { return 16; }

 protected:
  bool executeFunc(Writer& w) override;
};

class ActionFileCopy : public Action {
 public:
  explicit ActionFileCopy(const CopyFile_t& c);
  ~ActionFileCopy() override;
  uint32_t size() const override;

 protected:
  bool executeFunc(Writer& w) override;
  CopyFile_t c_;
};

// ---- the queue
template <class T>
struct Node {
  explicit Node(T* item, uint32_t sz) : size(sz), item(item) {}
  ~Node() { delete item; }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  std::atomic<Node*> next{nullptr};
  uint32_t size;
  T* item;
};

template <class T>
class List;

template <class T>
class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  std::atomic<uint8_t> valid{1};
  List<T>* list;
  std::atomic<Node<T>*> cur{nullptr};  // written by the reading writer only; read by the back end
  Node<T>* nxt = nullptr;
  std::atomic<uint32_t> pos{0};
  const void* owner = nullptr;  // the writer that reads with it

 private:
  friend class List<T>;
  explicit Iterator(List<T>* l) : list(l) {}
};

template <class T>
class List : public Lock {
 public:
  List();
  ~List() override;
  int add(T* a, uint32_t size);
  Node<T>* del();
  void appendAndClearSrc(List& src);
  List* removeSublist(uint32_t n);
  void clear();
  Iterator<T>* createIterator(const char* name, bool tail);
  void removeIterator(Iterator<T>* it);
  uint32_t count() const { return count_.load(); }
  uint32_t maxCount() const { return maxCount_.load(); }
  uint32_t removedCount() const { return removed_.load(); }
  uint32_t bytes() const { return bytes_.load(); }
  uint32_t maxBytes() const { return maxBytes_.load(); }
  uint32_t iteratorCount() const { return iterCount_; }
  Node<T>* head() const { return head_.load(std::memory_order_acquire); }

 private:
  void noteAdd(uint32_t n, uint32_t b);
  std::atomic<Node<T>*> head_{nullptr};
  Node<T>* tail_ = nullptr;
  std::atomic<uint32_t> count_{0}, maxCount_{0}, removed_{0}, bytes_{0}, maxBytes_{0};
  uint32_t iterCount_ = 0;
  Iterator<T>* iters_[16] = {};
};

// ---- tasks
class Runnable {
 public:
  Runnable() = default;
  virtual ~Runnable();
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;
  // cpu >= 0 pins the task to that core. 1 when the task was spawned.
  int taskStart(const char* name, int priority, uint32_t stackSize, int options, int cpu);
  // 1 when no task runs (any more) after at most timeoutTicks (-1 forever).
  int taskStop(long timeoutTicks);
  void taskStopAsync() { running_.store(0); }
  bool isRunning() const { return running_.load() != 0; }
  bool taskEnded() const { return tid_.load() == TASK_ID_NULL; }

 protected:
  virtual void taskStartCallback() {}
  virtual bool taskMain() = 0;
  virtual void taskStopCallback() {}
  std::atomic<uint8_t> running_{0};

 private:
  static int taskLauncher(_Vx_usr_arg_t self, _Vx_usr_arg_t cpu, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                          _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);
  Lock lock_;
  std::atomic<TASK_ID> tid_{TASK_ID_NULL};
  std::atomic<int> ended_{1};
};

// ---- back end
// The queue-size watch: a byte total above the limit opens a window; a total at or
// below it closes the window; when the window ends the result is true if the queue did
// not shrink in it (and a new window starts).
struct OversizeWatch {
  bool open = false;
  uint32_t noted = 0;
  long left = 0;
  bool step(uint32_t bytes, uint32_t limit, long window, long stepTicks);
};

class Backend : public List<Action>, public Runnable {
 public:
  explicit Backend(int measIdx);  // throws when the task cannot start
  ~Backend() override;
  int registerWriter(Writer* w);
  int deregisterWriter(Writer* w);
  int subscribeData(Writer* w);
  int unsubscribeData(Writer* w);
  Action* next(Writer& w);
  int isWriterDataFlushed(uint8_t typeMask);
  int measIdx() const { return measIdx_; }
  void getMeasValues(uint32_t* bytes, uint32_t* maxBytes, uint32_t* count, uint32_t* maxCount);
  // Actions still ahead of the writer; 0 when it is not subscribed.
  int getWriterQueueCnt(const Writer& w, uint32_t& cnt);
  bool inHeadStart() const { return headStart_.load() != 0; }
  uint8_t subscribedCount() const { return subCount_.load(); }
  uint8_t registeredCount();
  // One step of the oversize watch on the current byte total (called every 100 ms).
  bool oversizeCheck();
  // Stops every writer task, waiting up to timeoutTicks for each, and deletes those
  // that ended. The number of writers whose task still runs (kept, not deleted).
  int stopWriters(long timeoutTicks);
  // Deletes the writers that have ended since; 0 when none is left.
  int reapWriters();

 protected:
  void taskStartCallback() override;
  bool taskMain() override;

 private:
  void pruneStep();
  int measIdx_;
  Writer* registered_[8] = {};
  Writer* subscribed_[8] = {};
  char* names_[8] = {};
  std::atomic<Iterator<Action>*> iters_[8] = {};
  Iterator<Action>* retired_[64] = {};
  uint32_t retiredCount_ = 0;
  std::atomic<uint8_t> headStart_{1};
  std::atomic<uint8_t> subCount_{0};
  uint8_t nextSlot_ = 0;
  OversizeWatch watch_;
};

// ---- writers
class Writer : public Runnable {
 public:
  Writer(uint8_t type, Backend& b);
  ~Writer() override;
  virtual bool alive() { return true; }
  virtual bool write(int vfIdx, const void* data, uint32_t len);
  virtual bool writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type);
  virtual bool close(int) { return true; }
  virtual bool flush(int) { return true; }
  virtual bool flushDir() { return true; }
  virtual bool flushAll() { return true; }
  virtual int getQueueCnt(uint32_t& cnt) { return backend_.getWriterQueueCnt(*this, cnt); }
  virtual bool isOpen(int vfIdx) = 0;
  virtual bool open(int vfIdx) = 0;

  void setID(uint8_t id);
  uint8_t getID() const { return id_.load(); }
  uint8_t type() const { return type_; }
  int measIdx() const { return measIdx_; }
  bool isMediaAvailable() const { return media_.load() != 0; }
  bool isSubscribed() const { return unsubscribed_.load() == 0; }
  bool next();
  int subscribe() { return backend_.subscribeData(this); }
  Action* currentAction() const { return action_; }
  Backend& backend() { return backend_; }
  // Position of the node this writer's task holds or executes, -1 when none (read by
  // the back end's pruning, which must not delete it).
  std::atomic<int64_t> hold{-1};

 protected:
  // next, then execute; false when there was no action.
  bool step();
  Action* action_ = nullptr;
  uint8_t firstTsPending_ = 1;
  std::atomic<uint8_t> unsubscribed_{1};
  std::atomic<uint8_t> media_{1};
  std::atomic<uint32_t> aliveTs_;
  uint32_t constructTs_;
  Backend& backend_;
  uint8_t type_;
  int measIdx_;
  std::atomic<uint8_t> id_{255};
};

struct WriterFileEntry_t {
  int32_t vfIdx = -1;
  uint32_t state = 0;  // 0 free, 1 open, 2 skip
  int fd = -1;
  FILE* stream = nullptr;
  // The stream's buffer while it is open: glibc takes a size only with a buffer given,
  // and would write in blocks of the file system's 4 or 8 KiB otherwise.
  std::unique_ptr<char[]> buffer;
  char path[40] = {};
  uint32_t firstUnflushedTs = 0;  // first write after the last flush
  uint32_t unflushed = 0;         // bytes since the last good flush
  uint32_t sinceDirFlag = 0;      // bytes since the last 16 KiB boundary
  uint32_t total = 0;
  uint32_t onMedium = 0;          // file size at the last good flush
  uint32_t headerEnd = 0;         // end of the header items
  std::vector<uint32_t> boundaries;  // item ends since the last good flush
  uint8_t lost = 0;               // skipped after a failure: later data counts as lost
};

class QLFWriter : public Writer {
 public:
  QLFWriter(Backend& b, const char* drive, const dataWriteCounts_t& counts);
  QLFWriter(uint8_t type, Backend& b, const char* drive, const dataWriteCounts_t& counts);
  ~QLFWriter() override;
  bool alive() override;
  bool isOpen(int vfIdx) override;
  bool open(int vfIdx) override;
  bool write(int vfIdx, const void* data, uint32_t len) override;
  bool writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type) override;
  bool close(int vfIdx) override;
  bool flush(int vfIdx) override;
  bool flushDir() override;
  bool flushAll() override;
  void closeAllFiles();
  bool setAttrib(int vfIdx, uint8_t bits);
  bool setFileEntrySkip(int vfIdx);
  bool setFileEntryUnused(int vfIdx);
  FILE* getFilePtr(int vfIdx);
  int getFileDesc(int vfIdx);
  void checkForFlush(uint32_t limit);
  const char* drive() const { return drive_; }
  bool dirFlushNeeded() const { return dirFlush_ != 0; }
  uint32_t lostBytes() const { return lost_.load(); }
  const WriterFileEntry_t& slot(int vfIdx) const { return slots_[(uint32_t)vfIdx % 32u]; }

 protected:
  void taskStartCallback() override;
  bool taskMain() override;
  void taskStopCallback() override;
  virtual bool disconnectedStateHandler();
  void drainQueued();
  bool openFileAtomic(int vfIdx, const char* name);
  void bytesWritten(int vfIdx, uint32_t n);
  // A failed write, flush or close: cut the file back to its last whole item, mark it
  // read-only, close it, skip the rest (drive present); or just drop the stream (gone).
  void failFile(WriterFileEntry_t& e, const char* why, int err);
  void dropStream(WriterFileEntry_t& e);
  void markBoundary(WriterFileEntry_t& e);
  bool syncFile(WriterFileEntry_t& e);  // fflush + FIOFLUSH; errno of a failure in syncErr_
  int syncErr_ = 0;
  void dropOpenFiles();  // the medium went away: every open file is closed and skipped
  void freeSlot(WriterFileEntry_t& e);
  uint8_t anyOpened_ = 0;
  bool inHeader_ = false;
  uint32_t nextFlushCheck_ = 0;
  char drive_[41];
  dataWriteCounts_t counts_;
  uint8_t dirFlush_ = 0;
  WriterFileEntry_t slots_[32];
  std::atomic<uint32_t> lost_{0};
  int metaDepth_ = 0;
};

class USBWriter : public QLFWriter {
 public:
  USBWriter(Backend& b, const char* drive, const dataWriteCounts_t& counts);
  ~USBWriter() override;

 protected:
  bool taskMain() override;
  void taskStopCallback() override;
};

class HSTWriter : public Writer {
 public:
  HSTWriter(Backend& b, uint32_t hostAddr, uint16_t port, uint32_t wordA, uint32_t wordB, uint8_t cfgImageFlag,
            uint8_t streamByte, uint8_t delayMs);
  ~HSTWriter() override;
  bool alive() override { return state_.load() == 2; }
  bool isOpen(int vfIdx) override;
  bool open(int vfIdx) override;
  bool close(int vfIdx) override;
  bool write(int vfIdx, const void* data, uint32_t len) override;
  bool writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type) override;
  int sendQFS(const void* data, int len);
  void stop() { stop_.store(1); }
  int getState() const { return state_.load(); }
  void getMeasVars(uint8_t* state, uint32_t* datagrams, uint32_t* bytes, uint32_t* queueCnt, uint32_t* failed);

 protected:
  bool taskMain() override;

 private:
  bool writeFrame(int vfIdx, const uint8_t* data, uint32_t len, uint8_t type);
  void updateHSTHeader(int vfIdx);
  void flushData();
  void sendUdp(uint8_t* buf, uint32_t n);
  void sleepMs(uint32_t ms);
  std::atomic<int> state_{0};
  std::atomic<uint8_t> stop_{0};
  int metaState_ = 0;
  uint8_t metaType_ = 0;
  uint32_t metaLen_ = 0;
  uint32_t host_;
  uint16_t port_;
  uint32_t wordA_, wordB_;
  uint8_t cfgFlag_, streamByte_, delayMs_;
  std::atomic<uint32_t> datagrams_{0}, bytesSent_{0}, failed_{0};
  uint32_t recSeq_ = 0;
  uint32_t firstTs_ = 0;
  int32_t open_[32];
  int lastVf_ = -1;
  uint8_t buf_[4468];
  uint32_t buffered_ = 0;
  int sock_ = -1;
  uint8_t sendErr_ = 0;
  SEM_ID delaySem_ = SEM_ID_NULL;
  uint64_t lastSendMs_ = 0;
  Lock qfsLock_;
  uint8_t* qfs_ = nullptr;
  uint32_t qfsLen_ = 0;
  std::atomic<uint32_t> qfsRequested_{0};
  uint32_t qfsSent_ = 0, qfsOffset_ = 0;
  uint8_t buf2_[4468];
};

// ---- virtual files
class VirtualFile {
 public:
  VirtualFile(int vfIdx, MeasAppStore_FileInfo_s* rec, uint32_t writers);  // throws
  ~VirtualFile();
  VirtualFile(const VirtualFile&) = delete;
  VirtualFile& operator=(const VirtualFile&) = delete;
  int getFileName(char* buf, uint32_t size) const;
  bool checkFileInfoMatch(int measIdx, uint32_t ts) const;
  void invalidateFileInfo();
  void getLapValues(uint16_t* absLap, uint16_t* outing, uint16_t* lap, uint16_t* fragment, uint32_t* startTs) const;
  int writeHeader(Writer& w);
  bool isRegisteredWriter(int measIdx, uint8_t id) const;
  void registerWriter(int measIdx, uint8_t id);
  void deregisterWriter(int measIdx, uint8_t id);
  int vfIdx() const { return vfIdx_; }
  uint32_t headerBytes() const { return headerBytes_; }
  MeasAppStore_FileInfo_s* record() const { return rec_; }

 private:
  bool createHeader();
  int vfIdx_;
  List<Action> header_;
  MeasAppStore_FileInfo_s* rec_;
  std::atomic<uint32_t> writers_;
  uint32_t headerBytes_ = 0;
  uint8_t kind_ = 0;
};

class VirtualFiles {
 public:
  VirtualFiles();
  ~VirtualFiles();
  VirtualFile* create(int measIdx, MeasAppStore_FileInfo_s* rec);
  int find(int measIdx, uint32_t ts);
  VirtualFile* get(int measIdx, int index);
  VirtualFile* remove(int measIdx, int index);
  void registerWriter(int measIdx, uint8_t id);
  void deregisterWriter(int measIdx, uint8_t id);
  int oldest(int measIdx) const { return oldest_[measIdx]; }
  int newest(int measIdx) const { return newest_[measIdx]; }
  uint32_t writerMask() const { return mask_.load(); }
  // Deletes every file still registered (tests; program end).
  void clearForTest();

 private:
  Lock* lk();
  std::once_flag once_;
  Lock* lock_ = nullptr;
  std::atomic<VirtualFile*> slots_[3][32] = {};
  std::atomic<int> slotIdx_[3][32] = {};  // index of the file in each slot: get() reads no file object
  int oldest_[3] = {0, 0, 0};
  int newest_[3] = {-1, -1, -1};
  std::atomic<uint32_t> mask_{0};
};
extern VirtualFiles& virtualFiles;

// ---- pretrigger and fragmenter
enum preTrig_state_e { STATE_BUFFERING = 1, STATE_FLUSH = 2, STATE_FLUSHED = 3, STATE_STOPPING = 4, STATE_NONE = 5 };

class Fragmenter {
 public:
  Fragmenter();
  void init(int vfIdx, uint32_t startTs, uint32_t headerBytes);
  void write(int vfIdx, uint32_t n);
  void forward(int vfIdx, uint32_t n);
  void setPassThrough(bool on);
  void clearBuffer() { held_.store(0); }
  int checkFragment();
  void triggerFragment() { active_.store(0); }
  uint32_t written() const { return written_.load(); }
  uint32_t heldBack() const { return held_.load(); }

 private:
  std::atomic<uint8_t> active_{0};
  std::atomic<int> vfIdx_{-1};
  std::atomic<uint32_t> timeLimit_{0xFFFFFFFFu};
  std::atomic<uint8_t> timeLimitOn_{0};
  std::atomic<uint32_t> written_{0};
  std::atomic<uint32_t> header_{0};
  uint32_t sizeLimit_;
  std::atomic<uint8_t> pass_{1};
  std::atomic<uint32_t> held_{0};
};

class Pretrigger : private Runnable {
 public:
  Pretrigger(int measIdx, float seconds, Backend* b);
  ~Pretrigger() override;
  void trigArm() { request_.store(2); }
  void trigTrigger();
  void putAction(Action* a);
  void openFile(MeasAppStore_FileInfo_s* rec);
  void putFrame(int vfIdx, uint8_t* data, int len, uint32_t firstTs, uint32_t ts);
  void putMetaData(uint8_t* data, int len, uint32_t ts, uint8_t type);
  void putMetaDataVf(int vfIdx, uint8_t* data, uint32_t len, uint8_t type);
  void closeFile(int vfIdx);
  void flushFile(int vfIdx);
  void flushDir();
  void flushBackend();
  void copyFile(const CopyFile_t& c);
  void measStop();
  bool measRunning() const;
  bool passThrough() const;
  void setState(preTrig_state_e s);
  int state() const { return state_.load(); }
  int checkFragment() { return frag_.checkFragment(); }
  void triggerFragment() { frag_.triggerFragment(); }
  Backend* getBackend() { return backend_; }
  Fragmenter& fragmenter() { return frag_; }
  void getMeasValues(uint8_t* state, uint32_t* bytes, uint32_t* maxBytes, uint32_t* count, uint32_t* maxCount);
  uint32_t triggerTs() const { return trigTs_.load(); }
  uint32_t startTs() const { return startTs_.load(); }
  uint32_t bufferTicks() const { return bufTicks_; }

 protected:
  bool taskMain() override;

 private:
  void flushUntil(uint32_t t);
  void putCounted(ActionData* a, int vfIdx, uint8_t* data);
  int measIdx_;
  uint32_t bufTicks_;
  std::atomic<int> state_{STATE_NONE};
  std::atomic<uint32_t> request_{0};
  uint32_t lastRequest_ = 0;
  std::atomic<uint32_t> trigTs_{0};
  std::atomic<uint32_t> startTs_{0};
  List<Action> list_;
  Backend* backend_;
  Fragmenter frag_;
};

}  // namespace store
}  // namespace measure

// ---------------------------------------------------------------- entry points
using MeasStoreHandle = measure::store::Pretrigger*;
MeasStoreHandle meas_app_PreTrigInit(int measIdx, float seconds);
void meas_app_PreTrigDelete(MeasStoreHandle h);
void meas_app_PreTrigArm(MeasStoreHandle h);
void meas_app_PreTrigTrigger(MeasStoreHandle h);
void meas_app_PreTrigGetMeasVarsPT(MeasStoreHandle h, uint8_t* state, uint32_t* bytes, uint32_t* maxBytes,
                                   uint32_t* count, uint32_t* maxCount);
void meas_app_PreTrigGetMeasVarsBE(MeasStoreHandle h, uint32_t* bytes, uint32_t* maxBytes, uint32_t* count,
                                   uint32_t* maxCount);
void meas_app_PreTrigOpenFile(MeasStoreHandle h, MeasAppStore_FileInfo_s* rec);
void meas_app_PreTrigPutMeasFrame(MeasStoreHandle h, int vfIdx, uint8_t* buf, int len, uint32_t firstTs,
                                  uint32_t ts);
void meas_app_PreTrigPutMeasFrameCopy(MeasStoreHandle h, int vfIdx, const void* data, uint32_t len, uint32_t firstTs,
                                      uint32_t ts);
void meas_app_PreTrigPutMetaDataCopy(MeasStoreHandle h, const void* data, uint32_t len, uint32_t ts, uint8_t type);
void meas_app_PreTrigPutMetaDataVfCopy(MeasStoreHandle h, int vfIdx, const void* data, uint32_t len, uint8_t type);
void meas_app_PreTrigCloseFile(MeasStoreHandle h, int vfIdx);
void meas_app_PreTrigCopyFile(MeasStoreHandle h, const CopyFile_t* c);
void meas_app_PreTrigFlushFile(MeasStoreHandle h, int vfIdx);
void meas_app_PreTrigFlushDir(MeasStoreHandle h);
int meas_app_PreTrigIsInternalDataFlushed(void);
int meas_app_PreTrigIsOfflineDataFlushed(void);
// 1 when no status block of kinds 0 and 2 is pending, no file record is left in the file
// queue, and after that the writers of the type mask (1 internal, 2 USB) have passed
// every queued action.
int meas_app_PreTrigAreFilesWritten(uint8_t writerMask);
void meas_app_PreTrigMeasStop(uint32_t skipTelemetry);
bool meas_app_PreTrigMeasRunning(MeasStoreHandle h);
int meas_app_PreTrigCheckFragment(MeasStoreHandle h);
void meas_app_PreTrigTriggerFragment(MeasStoreHandle h);
// Host stream: no caller constructs a stream writer in this system.
int meas_app_hst_create(int measIdx);
void meas_app_hst_stop(int measIdx);
void meas_app_hst_QFS_atStart(int measIdx);
void meas_app_hst_getMeasVars(int measIdx, uint8_t* state, uint32_t* datagrams, uint32_t* bytes, uint32_t* queueCnt,
                              uint32_t* failed);
int meas_app_hst_sending(int measIdx);
