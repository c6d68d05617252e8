// Virtual files: the registry of the files under way per kind (32 slots, running
// index) and each file's header items, replayed to every writer that opens it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "modules/logger/format/measformat.h"
#include "modules/logger/store/store.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/time/timeserv.h"
#include "modules/xcp/xcp.h"

namespace measure {
namespace store {

// Keeps the open files of three kinds in rings of 32 slots, where the running index modulo 32
// picks the slot. Creating a file builds its header items once and copies the registry's current
// writer mask. After that, a writer is given the same items through writeHeader before it can
// count the file as begun. Changes to the registry run under one lock, while get() reads the slots
// without it and relies on the order of the stores. Removal only unlinks a file and hands it to
// the caller, who then owns it together with its record.
#define VF_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define VF_CRIT (SYSLOG_LOCAL3 | SYSLOG_CRIT)
#define VF_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// Never destroyed: close actions may still run while the process ends. Its mutex is
// made on first use, not during the static initialisation.
VirtualFiles& virtualFiles = *new VirtualFiles();

// call_once lets threads that arrive together on the first use all get the same lock.
Lock* VirtualFiles::lk() {
  std::call_once(once_, [this] { lock_ = new Lock(true); });
  return lock_;
}

// Eight bits per kind, so measIdx 0 to 2 and id 0 to 7 fill bits 0 to 23; measIdx 1 with id 2
// gives bit 10, 0x400. Callers check both ranges first, as a larger id would land in the next
// kind's bits.
static inline uint32_t bit(int measIdx, uint8_t id) { return 1u << (measIdx * 8 + id); }
// The second modulo keeps negative indexes inside the array: -1 % 32 is -1, plus 32 is 31. Index
// 35 shares slot 3 with index 3.
static inline int slotOf(int index) { return ((index % 32) + 32) % 32; }

// ---------------------------------------------------------------- VirtualFile

VirtualFile::VirtualFile(int vfIdx, MeasAppStore_FileInfo_s* rec, uint32_t writers)
    : vfIdx_(vfIdx), rec_(rec), writers_(writers) {
  if (!createHeader()) {
    rec_ = nullptr;  // stays the caller's: nothing was entered in the registry
    throw "VirtualFile::VirtualFile() failed to create header!";
  }
  // getFileName leaves the buffer alone when it fails, so the empty start value keeps the log line
  // valid.
  char name[40] = "";
  getFileName(name, sizeof name);
  syslogx(VF_DEBUG, "VirtualFile::VirtualFile() created with index %d, writers 0x%08Xh, %s", vfIdx, writers, name);
}

VirtualFile::~VirtualFile() {
  char name[40] = "";
  getFileName(name, sizeof name);
  syslogx(VF_DEBUG, "VirtualFile::~VirtualFile() destroying index %d, %s", vfIdx_, name);
  // A constructed file owns its record, which must therefore come from malloc.
  free(rec_);
  header_.clear();
}

static ActionData* dataAction(int vfIdx, uint32_t ts, const uint8_t* src, uint32_t n, uint8_t mask) {
  // At least one byte is asked for, so a null result means failure even for an empty item.
  uint8_t* d = (uint8_t*)malloc(n ? n : 1);
  if (!d) return nullptr;
  if (n) memcpy(d, src, n);
  ActionData* a = new (std::nothrow) ActionData(ts, ts, vfIdx, d, n);
  if (!a) {
    free(d);
    return nullptr;
  }
  // The mask is set before the action is shared; both callers in createHeader pass 3.
  a->setWriterType(mask);
  return a;
}

static ActionMetaData* metaAction(int vfIdx, uint8_t type, const uint8_t* src, uint32_t n) {
  uint8_t* d = (uint8_t*)malloc(n ? n : 1);
  if (!d) return nullptr;
  if (n) memcpy(d, src, n);
  ActionMetaData* a = new (std::nothrow) ActionMetaData(vfIdx, type, d, n);
  if (!a) free(d);
  return a;
}

// Builds the header items from the record and its configuration. Returns false if there is no
// record or if an item cannot be made or added; a missing configuration or image only makes the
// header smaller.
bool VirtualFile::createHeader() {
  if (!rec_) return false;
  kind_ = rec_->kind;
  const MeasState_t* st = rec_->owner;
  const MeasConfiguration_t* cfg = st ? st->cfg : nullptr;
  // Descriptors: data blocks, then condition blocks, each with a non-zero id.
  uint32_t total = cfg ? (uint32_t)cfg->blockCount + cfg->condCount : 0;
  // Room starts at the number of data blocks and grows at most once, to the total. With 10 data
  // and 4 condition blocks, all with ids, the eleventh descriptor triggers the growth to 14;
  // skipped zero ids can make it unnecessary.
  uint32_t room = cfg ? cfg->blockCount : 0;
  uint8_t* descr = (uint8_t*)calloc(room ? room : 1, MEASFILE_DESCR_LEN);
  if (!descr) return false;
  uint32_t nd = 0;
  for (uint32_t i = 0; i < total; i++) {
    const BlkInfo_t& b = i < cfg->blockCount ? cfg->blocks[i] : cfg->conds[i - cfg->blockCount];
    if (b.blockId == 0) continue;
    if (nd == room) {
      if (room < total) syslogx(VF_CRIT, "VirtualFile::createHeader() - tried to overflow blockdescr array!");
      // On failure realloc leaves the old block valid, so the descriptors gathered so far are
      // still used.
      uint8_t* grown = room < total ? (uint8_t*)realloc(descr, (size_t)total * MEASFILE_DESCR_LEN) : nullptr;
      if (!grown) {
        syslogx(VF_CRIT, "VirtualFile::createHeader() - failed to increase buffer size. Header incomplete!");
        break;
      }
      descr = grown;
      room = total;
    }
    measfile_buildDescriptor(descr + nd * MEASFILE_DESCR_LEN, (uint8_t)b.blockId, b.slotSize);
    nd++;
  }
  uint8_t ident[MEASFILE_IDENT_LEN];
  // Built after the loop because it carries the final descriptor count, although it is entered
  // ahead of the descriptors.
  MeasFileIdent_t id{seramDataPage.PCODE, rec_->lap,  rec_->outing, rec_->fragment, rec_->absLap,
                     (uint8_t)nd,         rec_->kind, rec_->created};
  measfile_buildIdent(ident, &id);
  uint32_t ts = rec_->startTs;
  uint8_t tsb[MEAS_META_TS_LEN], car[MEAS_META_CARID_LEN], tm[MEAS_META_TIME_MASTER_LEN];
  measfile_buildTimeStamp(tsb, ts);
  char carId[MEASFILE_CARID_LEN + 1] = "";
  diagService_GetCarId(carId, sizeof carId);
  measfile_buildCarId(car, carId);
  uint32_t master = 0, boot = 0;
  bool haveMaster = timeserv_getMasterIds(&master, &boot) == 1;
  measfile_buildTimeMaster(tm, master, boot, meas_app_getLoggerId());
  const uint8_t* image = st ? st->cfgImage : nullptr;
  uint32_t imageLen = image ? st->cfgImageLen : 0;

  // The array order is the order in which the items enter the header. Without an image, the
  // configuration item is still made, with length 0.
  Action* items[6] = {dataAction(vfIdx_, ts, ident, sizeof ident, 3),
                      dataAction(vfIdx_, ts, descr, nd * MEASFILE_DESCR_LEN, 3),
                      metaAction(vfIdx_, MEAS_META_CONFIG, image, imageLen),
                      metaAction(vfIdx_, MEAS_META_START_TS, tsb, sizeof tsb),
                      metaAction(vfIdx_, MEAS_META_CARID, car, sizeof car),
                      haveMaster ? metaAction(vfIdx_, MEAS_META_TIME_MASTER, tm, sizeof tm) : nullptr};
  free(descr);
  bool ok = true;
  // Without master ids the sixth entry is null on purpose and must not count as a failure.
  int n = haveMaster ? 6 : 5;
  for (int i = 0; i < n; i++) {
    // After the first failure the remaining items are deleted here; those already added stay with
    // header_.
    if (!items[i] || !ok || !header_.add(items[i], items[i]->size())) {
      ok = false;
      delete items[i];
    }
  }
  if (!ok) return false;
  // With 4 descriptors, a 500 byte image and master ids this is 4 * MEASFILE_DESCR_LEN + 618. The
  // record's byte count starts from it.
  headerBytes_ = nd * MEASFILE_DESCR_LEN + imageLen + 100 + (haveMaster ? 18 : 0);
  rec_->byteCount = headerBytes_;
  return true;
}

int VirtualFile::getFileName(char* buf, uint32_t size) const {
  if (!rec_ || !buf || size == 0) return 0;
  size_t lim = size < 40 ? size : 40;
  size_t n = strnlen(rec_->fileName, sizeof rec_->fileName);
  // The terminator needs a place too: with a size of 40, a name of 39 characters fits and one of
  // 40 is refused.
  if (n >= lim) return 0;
  memcpy(buf, rec_->fileName, n);
  buf[n] = 0;
  return 1;
}

bool VirtualFile::checkFileInfoMatch(int measIdx, uint32_t ts) const {
  if (!rec_ || rec_->kind != measIdx) return false;
  if (tsDiff(ts, rec_->startTs) < 0) return false;
  // Both ends are inclusive, and a closeTs of 0xFFFFFFFF means no end is set yet.
  return rec_->closeTs == 0xFFFFFFFFu || tsDiff(ts, rec_->closeTs) <= 0;
}

void VirtualFile::invalidateFileInfo() {
  if (!rec_) return;
  rec_->vfIdx = -1;
  meas_app_file_queue_delete(rec_);
  meas_app_set_next_closeable_file(rec_->kind);
}

void VirtualFile::getLapValues(uint16_t* absLap, uint16_t* outing, uint16_t* lap, uint16_t* fragment,
                               uint32_t* startTs) const {
  if (!rec_) return;
  if (absLap) *absLap = rec_->absLap;
  if (outing) *outing = rec_->outing;
  if (lap) *lap = rec_->lap;
  if (fragment) *fragment = rec_->fragment;
  if (startTs) *startTs = rec_->startTs;
}

// Returns 1 only if at least one item was written, none returned 1 and the writer stayed alive.
// Other non-zero results are passed over without being counted.
int VirtualFile::writeHeader(Writer& w) {
  Iterator<Action>* it = header_.createIterator("List::iterator", false);
  if (!it) return 0;
  int written = 0, result = 1;
  for (Node<Action>* n = it->nxt; n; n = n->next.load()) {
    uint32_t r = n->item->execute(w);
    if (r == 1) {
      result = 0;
      break;
    }
    if (r == 0) written++;
    if (!w.alive()) {
      result = 0;
      break;
    }
  }
  delete it;
  if (result == 0 || written == 0) return 0;
  if ((w.type() == 1 || w.type() == 2) && rec_ && rec_->owner) rec_->owner->fileWritten.store(1);
  return 1;
}

bool VirtualFile::isRegisteredWriter(int measIdx, uint8_t id) const {
  return measIdx >= 0 && measIdx < 3 && id < 8 && (writers_.load() & bit(measIdx, id)) != 0;
}
void VirtualFile::registerWriter(int measIdx, uint8_t id) {
  if (measIdx >= 0 && measIdx < 3 && id < 8) writers_.fetch_or(bit(measIdx, id));
}
void VirtualFile::deregisterWriter(int measIdx, uint8_t id) {
  if (measIdx >= 0 && measIdx < 3 && id < 8) writers_.fetch_and(~bit(measIdx, id));
}

// ---------------------------------------------------------------- VirtualFiles

VirtualFiles::VirtualFiles() {}

VirtualFiles::~VirtualFiles() {
  clearForTest();
  delete lock_;
}

// Indexes start again at 0. slotIdx_ may keep old values, since get() tests the slot pointer
// first.
void VirtualFiles::clearForTest() {
  ScopeLock g(lk(), "VirtualFiles::clear");
  for (int k = 0; k < 3; k++) {
    for (int s = 0; s < 32; s++) delete slots_[k][s].exchange(nullptr);
    oldest_[k] = 0;
    newest_[k] = -1;
  }
  mask_.store(0);
}

VirtualFile* VirtualFiles::create(int measIdx, MeasAppStore_FileInfo_s* rec) {
  if (measIdx < 0 || measIdx >= 3) {
    syslogx(VF_ERR, "VirtualFiles::create() illegal measIdx (%d)", measIdx);
    return nullptr;
  }
  ScopeLock g(lk(), "VirtualFiles::create");
  int index = newest_[measIdx] + 1;
  // Only the next slot in turn counts. With 0 to 31 in use, removing 5 does not help: index 32
  // needs slot 0.
  if (slots_[measIdx][slotOf(index)].load()) {
    syslogx(VF_ERR, "VirtualFiles::create() file slots full");
    return nullptr;
  }
  // nothrow covers only the allocation. A header failure still throws out of here, before any
  // slot, index or record is changed.
  VirtualFile* vf = new (std::nothrow) VirtualFile(index, rec, mask_.load());
  if (!vf) {
    syslogx(VF_ERR, "VirtualFiles::create() failed to create virtual file");
    return nullptr;
  }
  // The index is stored before the pointer's release store, so a get() that sees the new pointer
  // also sees its index.
  slotIdx_[measIdx][slotOf(index)].store(index);
  slots_[measIdx][slotOf(index)].store(vf, std::memory_order_release);
  newest_[measIdx] = index;
  if (rec) rec->vfIdx = index;
  return vf;
}

// Searches from the oldest file, so a time stamp equal to one file's end and the next one's start
// goes to the older file.
int VirtualFiles::find(int measIdx, uint32_t ts) {
  if (measIdx < 0 || measIdx >= 3) return -1;
  ScopeLock g(lk(), "VirtualFiles::find");
  for (int i = oldest_[measIdx]; i <= newest_[measIdx]; i++) {
    VirtualFile* vf = slots_[measIdx][slotOf(i)].load();
    if (vf && vf->vfIdx() == i && vf->checkFileInfoMatch(measIdx, ts)) return i;
  }
  return -1;
}

VirtualFile* VirtualFiles::get(int measIdx, int index) {
  if (measIdx < 0 || measIdx >= 3 || index < 0) return nullptr;
  VirtualFile* vf = slots_[measIdx][slotOf(index)].load(std::memory_order_acquire);
  // The index comparison rejects a stale index whose slot now holds a later file, such as 3 after
  // 35 moved in.
  return vf && slotIdx_[measIdx][slotOf(index)].load() == index ? vf : nullptr;
}

VirtualFile* VirtualFiles::remove(int measIdx, int index) {
  if (measIdx < 0 || measIdx >= 3 || index < 0) return nullptr;
  ScopeLock g(lk(), "VirtualFiles::removeEntry");
  VirtualFile* vf = slots_[measIdx][slotOf(index)].load();
  if (!vf || vf->vfIdx() != index) return nullptr;
  slots_[measIdx][slotOf(index)].store(nullptr);
  slotIdx_[measIdx][slotOf(index)].store(-1);
  // Removing from the middle leaves a gap. With 0, 1 and 2 open, removing 1 keeps the oldest at 0,
  // and removing 0 then moves it to 2. Once all are gone it is newest + 1, so the searches run
  // over nothing.
  if (index == oldest_[measIdx]) {
    int& o = oldest_[measIdx];
    o++;
    while (o <= newest_[measIdx] && !slots_[measIdx][slotOf(o)].load()) o++;
  }
  return vf;
}

// Reaches only files created afterwards; those already open keep the mask they were given.
void VirtualFiles::registerWriter(int measIdx, uint8_t id) {
  if (measIdx < 0 || measIdx >= 3 || id >= 8) return;
  ScopeLock g(lk(), "VirtualFiles::registerWriter");
  mask_.fetch_or(bit(measIdx, id));
}

void VirtualFiles::deregisterWriter(int measIdx, uint8_t id) {
  if (measIdx < 0 || measIdx >= 3 || id >= 8) return;
  ScopeLock g(lk(), "VirtualFiles::deregisterWriter");
  // Cleared under the lock that create() takes, so no new file can copy the old bit while the open
  // files are being updated.
  mask_.fetch_and(~bit(measIdx, id));
  for (int i = oldest_[measIdx]; i <= newest_[measIdx]; i++) {
    VirtualFile* vf = slots_[measIdx][slotOf(i)].load();
    if (vf) vf->deregisterWriter(measIdx, id);
  }
}

}  // namespace store
}  // namespace measure
