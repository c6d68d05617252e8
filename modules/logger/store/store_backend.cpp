// The store's core: locks, the action queue with its iterators, tasks, the actions,
// the back end that prunes the queue behind its writers, and the writer base.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/logger/format/measformat.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/store/store.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"

namespace measure {
namespace store {

#define ST_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define ST_CRIT (SYSLOG_LOCAL3 | SYSLOG_CRIT)
#define ST_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define ST_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// Shared by all back ends. The thresholds are read at each check, so a changed value takes effect
// on the next pass without restarting a task.
StoreTimes storeTimes;
// headStartMs is compared with elapsed milliseconds, so 25000 is 25 seconds. oversizeTicks counts
// system clock ticks, so its real length depends on the clock rate. oversizeBytes is 25 * 1024 *
// 1024.
void storeTimesReset(void) {
  storeTimes.headStartMs = 25000;
  storeTimes.oversizeTicks = 10000;
  storeTimes.aliveTicks = 100000;
  storeTimes.oversizeBytes = 26214400;
}
uint32_t storeNow(void) { return time_getTimestamp(); }

// ---------------------------------------------------------------- Lock

Lock::Lock(bool inversionSafe) : owner_("none"), count_(0) {
  // A mutex semaphore can be taken again by the task that holds it. The code relies on that:
  // pruneStep() holds the list lock and calls unsubscribeData() and removeSublist(), which take it
  // again.
  sem_ = semMCreate(SEM_Q_PRIORITY | (inversionSafe ? SEM_INVERSION_SAFE : 0));
  if (sem_ == SEM_ID_NULL) {
    syslogx(ST_ERR, "Lock::Lock(): could not create semaphore (%s)", rtosErrnoText(errno));
    // Thrown as a plain string, which is the type the catch block in meas_app_PreTrigInit()
    // expects. Throwing another type would bypass that clean-up.
    throw "Lock::Lock(): could not create semaphore";
  }
}

// Taking the lock first waits for the present holder to leave before the semaphore is deleted.
Lock::~Lock() {
  lock("~Lock");
  semDelete(sem_);
}

// Waits without a time limit and returns 1 once the lock is held, 0 when the semaphore could not
// be taken. count_ is the nesting depth. The name is kept for the message that tells who holds the
// lock.
int Lock::lock(const char* name) {
  if (semTake(sem_, WAIT_FOREVER) != OK) {
    int e = errno;
    if (e == S_objLib_OBJ_ID_ERROR) {
      syslogx(ST_ERR, "Lock::lock(%s): could not take semaphore (OBJ_ID_ERROR) - object destroyed?", name);
    } else {
      SYSLOGX_FLOOD(ST_ERR, "Lock::lock(%s): could not take semaphore (%s) - locked by (%s)", name, rtosErrnoText(e),
                    owner_.load());
    }
    return 0;
  }
  // Only the outermost take records its name. If "List::add" runs inside "Backend::x", the count
  // goes from 1 to 2 and the owner stays "Backend::x".
  if (count_.fetch_add(1) == 0) owner_.store(name ? name : "none");
  return 1;
}

void Lock::unlock() {
  // The name and the count are changed before the semaphore is given. Afterwards another task may
  // already have stored its own name, and a late reset would overwrite it.
  if (count_.load() == 1) owner_.store("none");
  if (count_.load() > 0) count_.fetch_sub(1);
  if (semGive(sem_) != OK) SYSLOGX_FLOOD(ST_ERR, "Lock::unlock(%s): failed to give semaphore (%s)", owner_.load(),
                                         rtosErrnoText(errno));
}

// ---------------------------------------------------------------- List

template <class T>
Iterator<T>::~Iterator() {
  // An iterator that was removed earlier has valid at 0 and must not touch the list again. This
  // lets retired iterators be deleted without searching the list.
  if (valid.load() && list) list->removeIterator(this);
}

template <class T>
List<T>::List() : Lock(true) {}

template <class T>
List<T>::~List() {
  clear();
}

template <class T>
void List<T>::noteAdd(uint32_t n, uint32_t b) {
  uint32_t c = count_.fetch_add(n) + n;
  if (c > maxCount_.load()) maxCount_.store(c);
  uint32_t t = bytes_.fetch_add(b) + b;
  if (t > maxBytes_.load()) maxBytes_.store(t);
}

template <class T>
int List<T>::add(T* a, uint32_t size) {
  if (a == nullptr) return 0;
  ScopeLock g(this, "List::add");
  // Each entry is accounted with 16 bytes on top of the given size, so an action of 100 bytes
  // raises the byte total by 116.
  Node<T>* n = new (std::nothrow) Node<T>(a, size + 16);
  if (n == nullptr) {
    syslogx(ST_ERR, "List<T>::add() failed to create new node.");
    return 0;
  }
  // The finished node is linked with a release store because Backend::next() follows these links
  // without the lock. Its acquire load then sees a fully built node.
  if (tail_) tail_->next.store(n, std::memory_order_release);
  else head_.store(n, std::memory_order_release);
  tail_ = n;
  noteAdd(1, n->size);
  return 1;
}

template <class T>
Node<T>* List<T>::del() {
  ScopeLock g(this, "List::del");
  Node<T>* n = head_.load();
  if (!n) return nullptr;
  head_.store(n->next.load());
  if (!head_.load()) tail_ = nullptr;
  n->next.store(nullptr);
  count_.fetch_sub(1);
  removed_.fetch_add(1);
  bytes_.fetch_sub(n->size);
  return n;
}

template <class T>
void List<T>::appendAndClearSrc(List& src) {
  ScopeLock gs(&src, "List::concat(src)");
  Node<T>* h = src.head_.load();
  if (!h) return;
  ScopeLock gd(this, "List::concat(dst)");
  if (tail_) tail_->next.store(h, std::memory_order_release);
  else head_.store(h, std::memory_order_release);
  tail_ = src.tail_;
  // The source totals have to be read before they are zeroed below. The addition can also raise
  // this list's maxima.
  noteAdd(src.count_.load(), src.bytes_.load());
  src.head_.store(nullptr);
  src.tail_ = nullptr;
  src.count_.store(0);
  src.bytes_.store(0);
}

template <class T>
List<T>* List<T>::removeSublist(uint32_t n) {
  List* out = new (std::nothrow) List();
  if (!out || n == 0) return out;
  ScopeLock g(this, "List::removeSublist");
  uint32_t c = count_.load();
  // A request beyond the end takes the whole list; the loop below would otherwise run off the
  // chain.
  if (n > c) n = c;
  if (n == 0) return out;
  Node<T>* first = head_.load();
  Node<T>* last = first;
  uint32_t bytes = last ? last->size : 0;
  for (uint32_t i = 1; i < n && last; i++) {
    last = last->next.load();
    if (last) bytes += last->size;
  }
  if (!first || !last) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_CRIT, "List::removeSublist(%u) had unexpected NULL ptr (0x%08X / 0x%08X)", n,
            (unsigned)(uintptr_t)first, (unsigned)(uintptr_t)last);
    delete out;
    return nullptr;
  }
  Node<T>* rest = last->next.load();
  head_.store(rest, std::memory_order_release);
  if (!rest) tail_ = nullptr;
  // The cut node's link stays: a writer never holds a node before its own, so nobody
  // follows it; the sublist's own walk stops at its count.
  out->head_.store(first);
  out->tail_ = last;
  out->count_.store(n);
  out->bytes_.store(bytes);
  count_.fetch_sub(n);
  removed_.fetch_add(n);
  bytes_.fetch_sub(bytes);
  return out;
}

template <class T>
void List<T>::clear() {
  ScopeLock g(this, "List::clear()");
  if (iterCount_ != 0)
    syslogx(ST_CRIT,
            "List::~List(): Iterator count is not equal to zero, dangling references to this deleted list will "
            "persist!");
  Node<T>* n = head_.load();
  uint32_t c = count_.load();
  // The count ends the walk, not a null link. The last node of a cut sublist still points at a
  // node of the live queue, and following it would delete nodes the writers are reading.
  for (uint32_t i = 0; i < c && n; i++) {
    Node<T>* nx = n->next.load();
    delete n;
    n = nx;
  }
  head_.store(nullptr);
  tail_ = nullptr;
  count_.store(0);
  bytes_.store(0);
}

template <class T>
Iterator<T>* List<T>::createIterator(const char* name, bool tail) {
  ScopeLock g(this, name);
  if (iterCount_ >= 16) {
    syslogx(ST_ERR, "%s(): Already assigned the maximum number of iterators! %u", name, iterCount_);
    return nullptr;
  }
  Iterator<T>* it = new (std::nothrow) Iterator<T>(this);
  if (!it) return nullptr;
  if (tail) {
    it->cur = tail_;
    it->nxt = nullptr;
    // With 10 nodes removed and 4 queued, the newest is number 10 - 1 + 4 = 13. For an empty list
    // the position is the number the next node will get.
    it->pos.store(count_.load() ? removed_.load() - 1 + count_.load() : removed_.load());
  } else {
    it->cur = nullptr;
    it->nxt = head_.load();
    it->pos.store(removed_.load());
  }
  iters_[iterCount_++] = it;
  return it;
}

template <class T>
void List<T>::removeIterator(Iterator<T>* it) {
  ScopeLock g(this, "List::removeIterator");
  for (uint32_t i = 0; i < iterCount_; i++) {
    if (iters_[i] == it) {
      iters_[i] = iters_[--iterCount_];
      iters_[iterCount_] = nullptr;
      break;
    }
  }
  it->valid.store(0);
}

// The template bodies live in this source file, so the element types other sources can link
// against are those instantiated here.
template class List<Action>;
template class Iterator<Action>;

// ---------------------------------------------------------------- Runnable

Runnable::~Runnable() { taskStop(WAIT_FOREVER); }

// Body of each spawned task. It calls taskStartCallback(), then taskMain() until that returns
// false or running_ is cleared, then taskStopCallback(). A negative cpu leaves the affinity alone;
// 0 pins the task to the first core.
int Runnable::taskLauncher(_Vx_usr_arg_t self, _Vx_usr_arg_t cpu, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                           _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  Runnable* r = reinterpret_cast<Runnable*>(self);
  if (cpu >= 0) taskCpuAffinitySet(taskIdSelf(), 1u << cpu);
  r->taskStartCallback();
  while (r->running_.load()) {
    if (!r->taskMain()) break;
  }
  syslogx(ST_DEBUG, "Runnable task is going to shutdown!");
  r->taskStopCallback();
  // Must remain the last access to the object: taskStop() takes ended_ as the sign that the task
  // is done with it.
  r->ended_.store(1);
  return 0;
}

int Runnable::taskStart(const char* name, int priority, uint32_t stackSize, int options, int cpu) {
  // Returns 0 if a task is still active or the spawn failed. After a task has ended by itself the
  // object can be started again.
  ScopeLock g(&lock_, "Runnable::taskStart");
  if (tid_.load() != TASK_ID_NULL && !ended_.load()) {
    syslogx(ST_ERR, "Runnable(): tried starting task (%s) twice!", name);
    return 0;
  }
  // The previous task has set ended_ but may not have exited completely, so it is waited for
  // before its id is replaced.
  if (tid_.load() != TASK_ID_NULL) taskWait(tid_.load(), WAIT_FOREVER);
  // Set before the spawn because the new task may run at once. If running_ were still 0, its loop
  // would end before the first taskMain().
  running_.store(1);
  ended_.store(0);
  TASK_ID t = taskSpawn(name, priority, options, stackSize, (FUNCPTR)taskLauncher, (_Vx_usr_arg_t)this,
                        (_Vx_usr_arg_t)cpu);
  if (t == TASK_ID_NULL) {
    syslogx(ST_ERR, "Runnable(): start of task (%s) failed! errno %d", name, errno);
    running_.store(0);
    ended_.store(1);
    return 0;
  }
  tid_.store(t);
  return 1;
}

int Runnable::taskStop(long timeoutTicks) {
  // Returns 1 when no task is left and 0 when it is still running after the time limit. running_
  // is cleared in either case, so a failed call still acts as a stop request and can be repeated
  // later. With NO_WAIT it is a plain poll.
  ScopeLock g(&lock_, "Runnable::taskStop");
  TASK_ID t = tid_.load();
  running_.store(0);
  if (t == TASK_ID_NULL) return 1;
  if (taskIdSelf() == t) return 0;  // a task cannot wait for its own end
  if (taskWait(t, timeoutTicks) != OK && !ended_.load()) return 0;
  taskWait(t, WAIT_FOREVER);  // ended: the thread is past its last use of this object
  tid_.store(TASK_ID_NULL);
  return 1;
}

// ---------------------------------------------------------------- actions

uint32_t Action::execute(Writer& w) {
  if (!isValidType(w)) return 2;
  return executeFunc(w) ? 0 : 1;
}

bool Action::isValidType(const Writer& w) const { return (mask_ & w.type()) != 0; }

// The action owns the buffer. All writers read the same copy, so a writer must not change or free
// it.
ActionData::~ActionData() { MeasFrameData_free(data_); }

bool ActionData::executeFunc(Writer& w) { return w.write(vf_, data_, len_); }

ActionMetaData::ActionMetaData(int vfIdx, uint8_t type, uint8_t* data, uint32_t len)
    : ActionData(0, 0, vfIdx, data, len), type_(type) {
  fwd_ = (type == 0 || type == 2 || type == 5) ? 1 : 0;
}

bool ActionMetaData::executeFunc(Writer& w) { return w.writeMetaData(vf_, data_, len_, type_); }

ActionOpen::ActionOpen(int measIdx, VirtualFile* vf, int vfIdx) : ActionVfIdx(0, 0, vfIdx), measIdx_(measIdx), vf_(vf) {
  fwd_ = 1;
  if (vf == nullptr) throw "ActionOpen(NULL, ...) received no vfile pointer";
}

// Brings a writer that subscribed after the file was opened into the file's writer set. Writers
// already registered have nothing to do here.
bool ActionOpen::executeFunc(Writer& w) {
  if (vf_->isRegisteredWriter(measIdx_, w.getID())) return true;
  vf_->registerWriter(measIdx_, w.getID());
  char name[16] = "";
  if (!vf_->getFileName(name, sizeof name)) name[0] = 0;
  syslogx(ST_DEBUG, "ActionOpen::execute() - attached writer late %s", name);
  return true;
}

// The file information is invalidated as soon as the close is queued, while the virtual file
// itself stays in the table until the destructor runs.
ActionClose::ActionClose(int measIdx, int vfIdx) : ActionVfIdx(0, 0, vfIdx), measIdx_(measIdx) {
  fwd_ = 1;
  VirtualFile* vf = virtualFiles.get(measIdx, vfIdx);
  if (vf) vf->invalidateFileInfo();
  else syslogx(ST_ERR, "ActionClose::ActionClose() - vfile index %d/%d is invalid!", measIdx, vfIdx);
}

// The virtual file is deleted with the action and not when it is executed. Several writers execute
// the same close, and each may still need the file until the queue has been pruned past it.
ActionClose::~ActionClose() {
  VirtualFile* vf = virtualFiles.remove(measIdx_, vf_);
  if (vf) delete vf;
  else syslogx(ST_ERR, "ActionClose::~ActionClose() - vfile index %d/%d is invalid!", measIdx_, vf_);
}

bool ActionClose::executeFunc(Writer& w) { return w.close(vf_); }
bool ActionFlushFile::executeFunc(Writer& w) { return w.flush(vf_); }
bool ActionFlushDir::executeFunc(Writer& w) { return w.flushDir(); }
bool ActionFlushAll::executeFunc(Writer& w) { return w.flushAll(); }

ActionFileCopy::ActionFileCopy(const CopyFile_t& c) : c_(c) {
  // Restricts the copy to writers whose type has bit 0 set, so other writers skip it with result
  // 2.
  mask_ = 1;
  fwd_ = 1;
}

ActionFileCopy::~ActionFileCopy() {
  if (c_.ownName) free(c_.name);
}

uint32_t ActionFileCopy::size() const { return 36 + (c_.ownName && c_.name ? (uint32_t)strnlen(c_.name, 40) : 0); }

// Starts a separate task for the copy so that the writer can go on with its queue. True means the
// task was started and says nothing about the copy itself.
bool ActionFileCopy::executeFunc(Writer& w) {
  if (!c_.name) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "ActionFileCopy::execute(): no destination drive");
    return false;
  }
  char* name = c_.name;
  // The task may outlive this action, whose destructor frees the name, so it gets its own copy of
  // up to 40 characters. The extra zeroed byte ends the string. A name that is not owned is passed
  // as it is and must stay valid.
  if (c_.ownName) {
    size_t n = c_.name ? strnlen(c_.name, 40) : 0;
    name = (char*)calloc(1, n + 1);
    if (!name) {
      syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "ActionFileCopy::execute() calloc returned a NULL pointer.");
      return false;
    }
    if (n) memcpy(name, c_.name, n);
  }
  char task[32];
  // The letter comes from an integer division: index 0 and 1 give A, index 2 gives B.
  snprintf(task, sizeof task, "r_FileCpyTask%c", 'A' + w.measIdx() / 2);
  // w0 and w1 each carry two 16-bit values that are passed separately; 0x00020003 arrives as 2 and
  // 3.
  TASK_ID t = taskSpawn(task, 160, 0x1000000, 20480, meas_app_copyFileTaskEntry, (_Vx_usr_arg_t)(c_.w0 >> 16),
                        (_Vx_usr_arg_t)(c_.w0 & 0xFFFF), (_Vx_usr_arg_t)(c_.w1 >> 16), (_Vx_usr_arg_t)(c_.w1 & 0xFFFF),
                        (_Vx_usr_arg_t)w.measIdx(), (_Vx_usr_arg_t)name, (_Vx_usr_arg_t)c_.ownName);
  if (t == TASK_ID_NULL) {
    if (c_.ownName) free(name);
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "ActionFileCopy::execute(): start of %s task failed!", task);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- Backend

Backend::Backend(int measIdx) : measIdx_(measIdx) {
  char name[32];
  snprintf(name, sizeof name, "r_MeasBackend%d", measIdx + 1);
  // The exception leaves no half-built back end behind: meas_app_PreTrigInit() catches the string
  // and returns no store.
  if (!taskStart(name, 146, 10000, 0x1000000, 0)) throw "Backend::Backend() taskStart failed.";
}

// The order matters: the back end's own task ends first so that nothing is pruned meanwhile, then
// the writers, then the iterators, and the nodes last. Deleting nodes while iterators exist would
// leave these pointing at freed memory. The call can block as long as a writer does not end.
Backend::~Backend() {
  taskStop(WAIT_FOREVER);
  // A writer that does not end keeps its objects (and this back end) until it has.
  if (stopWriters(3 * sysClkRateGet()) != 0)
    while (reapWriters() != 0) taskDelay(sysClkRateGet() / 10);
  for (int i = 0; i < 8; i++) {
    delete iters_[i].load();
    iters_[i].store(nullptr);
    free(names_[i]);
    names_[i] = nullptr;
  }
  for (uint32_t i = 0; i < retiredCount_; i++) delete retired_[i];
  retiredCount_ = 0;
  clear();
}

// Asks all writers to stop before waiting for the first, so they finish side by side. The time
// limit applies to each writer in turn. Returns how many are still running; these stay registered,
// so a later call finds them again.
int Backend::stopWriters(long timeoutTicks) {
  Writer* ws[8];
  {
    ScopeLock g(this, "~Backend");
    for (int i = 0; i < 8; i++) {
      ws[i] = registered_[i];
      if (ws[i]) ws[i]->taskStopAsync();
    }
  }
  // A writer detaches only once its task has ended: on its way out it writes what is
  // queued for it (the last frames, a status block, a close), which its iterator holds.
  int left = 0;
  for (int i = 0; i < 8; i++) {
    if (!ws[i]) continue;
    bool stopped = ws[i]->taskStop(timeoutTicks);
    if (ws[i]->isSubscribed()) unsubscribeData(ws[i]);
    if (!stopped) {
      if (timeoutTicks != NO_WAIT)
        syslogx(ST_CRIT, "Backend::~Backend() taskStop on writer %u failed - dangling reference!", (unsigned)i);
      left++;
      continue;
    }
    delete ws[i];  // deregisters
  }
  return left;
}

// One pass without waiting and without the error message. It deletes the writers that have ended
// by now.
int Backend::reapWriters() { return stopWriters(NO_WAIT); }

uint8_t Backend::registeredCount() {
  ScopeLock g(this, "Backend::registeredCount");
  uint8_t n = 0;
  for (Writer* w : registered_) n += w ? 1 : 0;
  return n;
}

// A registered writer is owned by this back end, which deletes it at the end, but it does not read
// the queue yet. That takes subscribeData(), which uses a second table of 8 slots.
int Backend::registerWriter(Writer* w) {
  if (!w) return 0;
  ScopeLock g(this, "Backend::registerWriter");
  for (int i = 0; i < 8; i++) {
    if (!registered_[i]) {
      registered_[i] = w;
      return 1;
    }
  }
  return 0;
}

int Backend::deregisterWriter(Writer* w) {
  if (!w) return 0;
  ScopeLock g(this, "Backend::deregisterWriter");
  for (int i = 0; i < 8; i++) {
    if (registered_[i] == w) {
      registered_[i] = nullptr;
      return 1;
    }
  }
  return 0;
}

// Gives the writer a slot and an iterator. It must not hold a slot already, so its id has to be
// 255. During the head start it receives everything still queued, afterwards only actions added
// from now on.
int Backend::subscribeData(Writer* w) {
  if (!w || w->getID() != 255) return 0;
  ScopeLock g(this, "Backend::subscribeData");
  if (subCount_ >= 8) return 0;
  Iterator<Action>* it = createIterator(headStart_.load() ? "List::iterator" : "List::tailIterator", !headStart_.load());
  if (!it) return 0;
  it->owner = w;
  int slot = -1;
  // The search starts behind the slot given out last. If slot 2 was last and 0 is free again, the
  // order is 3, 4 and so on up to 7 before 0, so a freed slot and its old iterator rest as long as
  // possible.
  for (int k = 0; k < 8; k++) {
    if (!subscribed_[nextSlot_]) {
      slot = nextSlot_;
      break;
    }
    nextSlot_ = (uint8_t)((nextSlot_ + 1) % 8);
  }
  if (slot < 0) {
    delete it;
    return 0;
  }
  // The old iterator may still be read by its former writer's task: keep it until the
  // back end goes (a writer checks that an iterator is its own before using it).
  Iterator<Action>* old = iters_[slot].load();
  if (old) {
    if (retiredCount_ < 64) retired_[retiredCount_++] = old;
    else {
      // With 64 retired iterators the oldest one is deleted and the other 63 move down, so the
      // table stays in order of age.
      delete retired_[0];
      memmove(retired_, retired_ + 1, sizeof(retired_[0]) * 63);
      retired_[63] = old;
    }
  }
  virtualFiles.registerWriter(measIdx_, (uint8_t)slot);
  // The owner was set before this store, so a task that loads the iterator in next() can check
  // whose it is.
  iters_[slot].store(it, std::memory_order_release);
  char name[21] = "";
  const char* tn = taskName(0);
  if (tn) snprintf(name, sizeof name, "%s", tn);
  free(names_[slot]);
  names_[slot] = strdup(name);
  subscribed_[slot] = w;
  // The id comes after the iterator. next() rejects ids from 8 up, so the writer cannot read from
  // the slot before it is filled.
  w->setID((uint8_t)slot);
  subCount_++;
  syslogx(ST_INFO, "Backend::subscribeData() writer attached %s (%u)", name, (unsigned)slot);
  nextSlot_ = (uint8_t)((slot + 1) % 8);
  return 1;
}

// Returns 0 unless the writer really holds the slot its id names. The iterator is only made
// invalid and stays in iters_ until the slot is given out again, because the writer's task may be
// inside next() at this moment.
int Backend::unsubscribeData(Writer* w) {
  if (!w) return 0;
  ScopeLock g(this, "Backend::unsubscribeData");
  uint8_t id = w->getID();
  if (id >= 8 || subscribed_[id] != w) return 0;
  subCount_--;
  subscribed_[id] = nullptr;
  Iterator<Action>* it = iters_[id].load();
  if (it && it->valid.load()) removeIterator(it);
  w->setID(255);
  virtualFiles.deregisterWriter(measIdx_, id);
  syslogx(ST_INFO, "Backend::unsubscribeData() writer detached %s (%u)", names_[id] ? names_[id] : "", (unsigned)id);
  free(names_[id]);
  names_[id] = nullptr;
  return 1;
}

// Moves the writer to its next action without taking the list lock, so writers do not hold up the
// code that adds actions. Null means nothing is queued or the subscription has ended. The action
// is valid until the writer clears its hold.
Action* Backend::next(Writer& w) {
  uint8_t id = w.getID();
  if (id >= 8) {
    SYSLOGX_FLOOD(ST_CRIT, "Backend::next() called with illegal writer id (%u)", (unsigned)id);
    return nullptr;
  }
  Iterator<Action>* it = iters_[id].load(std::memory_order_acquire);
  if (!it || it->owner != &w) return nullptr;
  // Announce the node held before looking at the iterator's validity: once the back
  // end has made the iterator invalid it sees this hold and keeps the node.
  w.hold.store(it->pos.load());
  if (!it->valid.load()) {
    w.hold.store(-1);
    return nullptr;
  }
  Node<Action>* n = it->nxt;
  Node<Action>* cur = it->cur.load();
  // nxt was read when the previous node was handed out and may have been null then. The link is
  // read again because a node may have been appended since.
  if (!n) n = cur ? cur->next.load(std::memory_order_acquire) : head();
  // The hold is still set on this path; Writer::step() clears it when it gets no action.
  if (!n) return nullptr;
  // A head iterator made at position 10 returns node 10 first and keeps its position. From then on
  // there is a current node, and the next call moves to 11.
  uint32_t pos = cur ? it->pos.load() + 1 : it->pos.load();
  it->cur.store(n);
  it->nxt = n->next.load(std::memory_order_acquire);
  // The hold is set before the position moves on. In the other order the pruning task could see
  // the higher position with the old hold.
  w.hold.store(pos);
  it->pos.store(pos);
  return n->item;
}

// Looks only at subscribed writers whose type shares a bit with the mask. With no such writer or
// an empty queue the answer is 1.
int Backend::isWriterDataFlushed(uint8_t typeMask) {
  ScopeLock g(this, "Backend::isWriterDataFlushed");
  if (count() == 0) return 1;
  uint32_t newest = removedCount() - 1 + count();
  for (int i = 0; i < 8; i++) {
    Writer* w = subscribed_[i];
    if (!w || !(w->type() & typeMask)) continue;
    Iterator<Action>* it = iters_[i].load();
    if (!it) continue;
    // Reached and done with: a writer still executing the newest action has not
    // written it yet.
    if (tsDiff(it->pos.load(), newest) < 0 || !it->cur.load()) return 0;
    if (w->hold.load() == (int64_t)newest) return 0;
  }
  return 1;
}

void Backend::getMeasValues(uint32_t* b, uint32_t* mb, uint32_t* c, uint32_t* mc) {
  if (b) *b = bytes();
  if (mb) *mb = maxBytes();
  if (c) *c = count();
  if (mc) *mc = maxCount();
}

// Gives the number of actions the writer has not fetched yet. With 10 removed, 5 queued and
// position 12 that is 10 + 5 - 1 - 12 = 2. Before the first fetch the whole queue counts.
int Backend::getWriterQueueCnt(const Writer& w, uint32_t& cnt) {
  ScopeLock g(this, "Backend::getWriterQueueCnt");
  cnt = 0;
  uint8_t id = w.getID();
  if (id >= 8 || subscribed_[id] != &w) return 0;
  Iterator<Action>* it = iters_[id].load();
  if (!it) return 0;
  if (!it->cur.load()) {
    cnt = count();
    return 1;
  }
  int32_t ahead = (int32_t)(removedCount() + count() - 1 - it->pos.load());
  cnt = ahead > 0 ? (uint32_t)ahead : 0;
  return 1;
}

// Reports true when the size has stayed above the limit for a whole window and has not shrunk.
// With limit 100, window 30 and step 10, a size of 120 opens the window and the third call after
// that decides: 130 gives true, 110 gives false. Either way a new window starts from the latest
// size.
bool OversizeWatch::step(uint32_t b, uint32_t limit, long window, long stepTicks) {
  if (!open) {
    if (b > limit) {
      open = true;
      noted = b;
      left = window;
    }
    return false;
  }
  left -= stepTicks;
  if (b <= limit) {
    open = false;
    return false;
  }
  if (left < 1) {
    bool grew = noted <= b;
    noted = b;
    left = window;
    return grew;
  }
  return false;
}

bool Backend::oversizeCheck() {
  // The step has to match the delay in taskMain(), since the window is counted in calls and not
  // measured by a clock.
  return watch_.step(bytes(), storeTimes.oversizeBytes, storeTimes.oversizeTicks, sysClkRateGet() / 10);
}

// Holds back the first pruning for headStartMs, so writers that attach in this time still find
// everything from the beginning. Clearing headStart_ then makes new subscribers start at the tail.
// Polling running_ lets a stop cut the wait short.
void Backend::taskStartCallback() {
  struct timespec t0;
  rtosClockGettime(CLOCK_MONOTONIC, &t0);
  while (running_.load()) {
    struct timespec t;
    rtosClockGettime(CLOCK_MONOTONIC, &t);
    // The nanosecond part may be negative and the sum is still right: 2 seconds and -500000000 ns
    // give 1500 ms.
    int64_t ms = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
    if (ms >= (int64_t)storeTimes.headStartMs) break;
    taskDelay(sysClkRateGet() / 10);
  }
  headStart_.store(0);
}

// Cuts off what all subscribed writers have passed. With 10 removed, 5 queued and writers at 12
// and 14, the limit is 12 and nodes 10 and 11 go. Node 12 stays because its writer finds the next
// node through its link.
void Backend::pruneStep() {
  bool over = oversizeCheck();
  List<Action>* cut = nullptr;
  {
    ScopeLock g(this, "Backend::run_checkWriters");
    uint32_t removed = removedCount();
    // Starts at the newest node, so that one is kept even when no writer is subscribed.
    uint32_t limit = removed - 1 + count();
    int lagging = -1;
    for (int i = 0; i < 8; i++) {
      Writer* w = subscribed_[i];
      if (!w) continue;
      Iterator<Action>* it = iters_[i].load();
      if (it && tsDiff(it->pos.load(), limit) < 0) {
        limit = it->pos.load();
        lagging = i;
      }
      if (!w->alive()) {
        syslogx(ST_ERR, "Backend::taskMain(): removing writer %s (%u) that is no longer alive!",
                names_[i] ? names_[i] : "", (unsigned)i);
        // The limit still contains this writer's position, so its backlog is released in a later
        // pass.
        unsubscribeData(w);
        if (lagging == i) lagging = -1;
      }
    }
    // A writer's task may still execute an action after it was removed: the node it
    // holds stays until it is done with it.
    for (int i = 0; i < 8; i++) {
      Writer* w = registered_[i];
      if (!w) continue;
      int64_t h = w->hold.load();
      if (h >= 0 && tsDiff((uint32_t)h, limit) < 0) limit = (uint32_t)h;
    }
    if (count() > 0 && tsDiff(removed, limit) < 0) cut = removeSublist(limit - removed);
    // Only the writer furthest behind is detached, and only after the cut has been made. The
    // memory it kept back is freed in the next pass.
    if (over && lagging >= 0 && subscribed_[lagging]) {
      syslogx(ST_ERR, "Backend::taskMain(): removing writer %s (%u) list size exceeded!",
              names_[lagging] ? names_[lagging] : "", (unsigned)lagging);
      unsubscribeData(subscribed_[lagging]);
    }
  }
  // Done after the lock is released, since deleting many actions and their buffers would otherwise
  // block the tasks that add to the queue.
  delete cut;
}

bool Backend::taskMain() {
  pruneStep();
  taskDelay(sysClkRateGet() / 10);
  return true;
}

// ---------------------------------------------------------------- Writer

Writer::Writer(uint8_t type, Backend& b)
    : aliveTs_(storeNow()), constructTs_(storeNow()), backend_(b), type_(type), measIdx_(b.measIdx()) {
  // Creates the link to the owner only. The writer gets actions after it has been started and
  // subscribed.
  backend_.registerWriter(this);
}

// The task must have ended before the writer leaves the tables, since it uses the back end.
// Deregistering keeps the back end from deleting this writer a second time.
Writer::~Writer() {
  taskStop(WAIT_FOREVER);
  if (isSubscribed()) backend_.unsubscribeData(this);
  backend_.deregisterWriter(this);
}

// 255 stands for not subscribed, and the flag follows from it.
void Writer::setID(uint8_t id) {
  id_.store(id);
  unsubscribed_.store(id == 255 ? 1 : 0);
}

bool Writer::next() {
  action_ = backend_.next(*this);
  return action_ != nullptr;
}

// Executes one action and returns false when there is none. The hold is dropped only after the
// execution, since the back end may delete the action right after; action_ is cleared first for
// the same reason.
bool Writer::step() {
  if (!next()) {
    hold.store(-1);
    return false;
  }
  action_->execute(*this);
  action_ = nullptr;
  hold.store(-1);
  return true;
}

// Writes no data itself: it opens the file if needed and reports whether it is open.
bool Writer::write(int vfIdx, const void*, uint32_t) { return isOpen(vfIdx) || open(vfIdx); }

// Puts a 6-byte header in front of the data: 0xFF, the type and the length with the high byte
// first, so a length of 0x1234 ends in 00 00 12 34. Type 0 is written without a header. Unlike
// write(), it does not open a closed file.
bool Writer::writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type) {
  if (!isOpen(vfIdx)) return false;
  uint8_t hdr[6];
  hdr[0] = 0xFF;
  hdr[1] = type;
  hdr[2] = (uint8_t)(len >> 24);
  hdr[3] = (uint8_t)(len >> 16);
  hdr[4] = (uint8_t)(len >> 8);
  hdr[5] = (uint8_t)len;
  switch (type) {
    case 0:
      return write(vfIdx, data, len);
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7: {
      bool a = write(vfIdx, hdr, 6);
      bool b = a && write(vfIdx, data, len);
      return a && b;
    }
    case 4: {
      uint8_t v[4];
      const uint8_t* p = (const uint8_t*)data;
      // Four zero bytes are a placeholder here and are replaced by the first timestamp of the
      // current action, high byte first. The length does not change, so the header stays correct.
      // The flag is cleared only if both writes worked, so a later record can still carry the
      // value.
      if (firstTsPending_ && len == 4 && p && (p[0] | p[1] | p[2] | p[3]) == 0) {
        uint32_t ts = action_ ? action_->firstTimestamp() : 0;
        v[0] = (uint8_t)(ts >> 24), v[1] = (uint8_t)(ts >> 16), v[2] = (uint8_t)(ts >> 8), v[3] = (uint8_t)ts;
        bool ok = write(vfIdx, hdr, 6) && write(vfIdx, v, 4);
        firstTsPending_ = ok ? 0 : 1;
        return ok;
      }
      return write(vfIdx, hdr, 6) && write(vfIdx, data, len);
    }
    default:
      syslogx(ST_ERR, "Writer::writeMetaData() called with invalid hdrType (%u)", (unsigned)type);
      return false;
  }
}

}  // namespace store
}  // namespace measure
