// Real-time OS services of the process, on Linux.
//
// The program's modules are written against the services of a real-time OS: named
// tasks with priorities, binary, counting and mutex semaphores, message queues,
// task events, pipes, a tick clock of 1000 ticks per second and volumes such as
// "cfg:". This layer gives them those services on pthreads and files. Objects opened
// by name (semOpen, msgQOpen, shmOpen) are real cross-process objects, so small host
// tools can play the sibling processes of the device.
//
// Conventions: STATUS results are OK (0) or ERROR (-1) with errno set to one of the
// S_objLib_* codes below; time-outs are in ticks, NO_WAIT (0) or WAIT_FOREVER (-1).
// Every clock read and every sleep of the program goes through this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

typedef int STATUS;
#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif

typedef intptr_t _Vx_usr_arg_t;
typedef long _Vx_ticks_t;
typedef unsigned long long _Vx_ticks64_t;

#define WAIT_FOREVER (-1L)
#define NO_WAIT (0L)

// errno values reported by this layer (numbers are our own, above the Linux range).
#define S_objLib_OBJ_ID_ERROR 0x3d0001
#define S_objLib_OBJ_UNAVAILABLE 0x3d0002
#define S_objLib_OBJ_DELETED 0x3d0003
#define S_objLib_OBJ_TIMEOUT 0x3d0004
#define S_objLib_OBJ_NOT_FOUND 0x3d0005
#define S_objLib_OBJ_NAME_CLASH 0x3d0006
#define S_semLib_INVALID_OPERATION 0x3d0101
#define S_msgQLib_INVALID_MSG_LENGTH 0x3d0201
#define S_taskLib_ILLEGAL_PRIORITY 0x3d0301
#define S_memLib_NOT_ENOUGH_MEMORY 0x3d0401
#define S_ioLib_PATH_OUTSIDE_VOLUME 0x3d0501
#define S_iosLib_DEVICE_NOT_FOUND 0x3d0601       // no such (pipe) device
#define S_iosLib_DUPLICATE_DEVICE_NAME 0x3d0602  // a device of that name exists

// Text of an errno value, including the codes above ("S_objLib_OBJ_TIMEOUT", ...).
const char* rtosErrnoText(int err);

// ---------------------------------------------------------------- tasks
typedef struct rtos_task* TASK_ID;
#define TASK_ID_NULL ((TASK_ID)0)
typedef int (*FUNCPTR)(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);
#define VX_FP_TASK 0x0008
#define VX_NO_STACK_FILL 0x0100

// Priorities 0 (highest) to 255 (lowest) are recorded; they are applied as real-time
// priorities only when the setting "rtos.realtime" asks for it and the OS allows it.
// The stack is at least 256 KiB whatever is asked (the host's C library needs more
// than the device's small stacks). A null name gets "t<n>". Returns TASK_ID_NULL on
// failure: errno S_taskLib_ILLEGAL_PRIORITY, or S_memLib_NOT_ENOUGH_MEMORY.
TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize, FUNCPTR entry,
                  _Vx_usr_arg_t a1 = 0, _Vx_usr_arg_t a2 = 0, _Vx_usr_arg_t a3 = 0, _Vx_usr_arg_t a4 = 0,
                  _Vx_usr_arg_t a5 = 0, _Vx_usr_arg_t a6 = 0, _Vx_usr_arg_t a7 = 0, _Vx_usr_arg_t a8 = 0,
                  _Vx_usr_arg_t a9 = 0, _Vx_usr_arg_t a10 = 0);
TASK_ID taskIdSelf(void);           // also for threads this layer did not start
STATUS taskIdVerify(TASK_ID tid);   // OK while the task exists
const char* taskName(TASK_ID tid);  // null for an unknown task; 0 is the caller
TASK_ID taskNameToId(const char* name);
STATUS taskPriorityGet(TASK_ID tid, int* priority);
STATUS taskPrioritySet(TASK_ID tid, int priority);
// Affinity mask bit n = processor core n; mapped onto the allowed CPU set, tolerated
// (OK) when the OS refuses. The binding is the task's own: a task spawned by a bound
// task runs on every allowed processor unless it is bound itself.
STATUS taskCpuAffinitySet(TASK_ID tid, unsigned mask);
// Lets the calling thread run on every processor the process may use. A host thread
// inherits the binding of the thread that made it (the initial task is bound to core
// 1), so threads made without taskSpawn (the kernel's, the board's) call this first.
void rtosUnbindSelf(void);
STATUS taskDelay(_Vx_ticks_t ticks);  // 0 yields
// Deleting another task marks it and lets it end at its next pend, delay or suspend
// (these are interrupted by the mark); deleting oneself ends the calling thread. A
// task that ends owning mutex semaphores passes them on to their waiters. taskWait
// waits until a task has ended (NO_WAIT: S_objLib_OBJ_UNAVAILABLE while it runs).
STATUS taskDelete(TASK_ID tid);
STATUS taskWait(TASK_ID tid, _Vx_ticks_t timeout);
STATUS taskSuspend(TASK_ID tid);  // only the caller itself (0 or its id), until deleted
bool taskIsPended(TASK_ID tid);
bool taskIsReady(TASK_ID tid);
// Names the calling thread in the task registry (threads started by other means,
// such as main's initial task).
void taskRegisterSelf(const char* name, int priority);

// ---------------------------------------------------------------- semaphores
typedef struct rtos_sem* SEM_ID;
#define SEM_ID_NULL ((SEM_ID)0)
#define SEM_Q_FIFO 0x00
#define SEM_Q_PRIORITY 0x01
#define SEM_DELETE_SAFE 0x04
#define SEM_INVERSION_SAFE 0x08
#define SEM_EMPTY 0
#define SEM_FULL 1
typedef enum { SEM_TYPE_BINARY = 0, SEM_TYPE_MUTEX = 1, SEM_TYPE_COUNTING = 2 } SEM_TYPE;

SEM_ID semBCreate(int options, int initialState);  // a give on a full one does nothing
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);  // recursive; only the owner may give
STATUS semGive(SEM_ID sem);
STATUS semTake(SEM_ID sem, _Vx_ticks_t timeout);  // errno S_objLib_OBJ_UNAVAILABLE / _TIMEOUT
STATUS semFlush(SEM_ID sem);                      // releases every pended task
STATUS semDelete(SEM_ID sem);
typedef struct {
  SEM_TYPE type;
  int count;      // binary: 0 or 1; counting: the count; mutex: recursion depth of the owner
  int numPended;  // tasks waiting
} SEM_INFO;
STATUS semInfoGet(SEM_ID sem, SEM_INFO* info);
// Host extension for a give that must not be lost on a binary semaphore: gives it when
// it is empty (1), leaves it when it is full (0); -1 with errno for a bad id or another
// type. One look and one give under one lock, as a tick source needs.
int rtosSemGiveIfEmpty(SEM_ID sem);
// Host extension: a source of gives for a binary semaphore opened by name, for a tick
// that a kernel makes due on the monotonic clock. A task of this process that waits on
// that semaphore (through any handle of the object) sleeps at most until nextDueNs()
// (CLOCK_MONOTONIC nanoseconds; 0 = nothing scheduled, a past value = due now) and
// then calls due() itself, without the semaphore's lock, which gives the semaphore
// when a give is due. The waiter thus wakes on its own timer, one wake-up, instead of
// being woken by the source's thread. Both functions may be called from any task at
// any time. A null source removes it; at most 4 semaphores have one.
typedef struct {
  uint64_t (*nextDueNs)(void);
  void (*due)(void);
} rtos_sem_source_t;
STATUS rtosSemSetSource(SEM_ID sem, const rtos_sem_source_t* source);

// Named semaphores, shared by every process of the machine (of the same
// WOX_NAMESPACE). OM_CREATE, OM_EXCL and OM_DELETE_ON_LAST_CLOSE are taken from mode
// or options; the low nine bits of mode are the file permissions (0600 when 0).
// Opening without OM_CREATE a name that does not exist fails with
// S_objLib_OBJ_NOT_FOUND; OM_CREATE | OM_EXCL on an existing name, or an existing
// object of another kind or semaphore type, with S_objLib_OBJ_NAME_CLASH. Waiters of
// a named object are woken in arrival order, not by priority. semClose drops this
// process's handle; semUnlink removes the name (open handles keep working).
#define OM_CREATE 0x10000000
#define OM_EXCL 0x20000000
#define OM_DELETE_ON_LAST_CLOSE 0x40000000
SEM_ID semOpen(const char* name, SEM_TYPE type, int initState, int options, int mode, void* context);
STATUS semClose(SEM_ID sem);
STATUS semUnlink(const char* name);

// ---------------------------------------------------------------- message queues
typedef struct rtos_msgq* MSG_Q_ID;
#define MSG_Q_ID_NULL ((MSG_Q_ID)0)
#define MSG_Q_FIFO 0x00
#define MSG_Q_PRIORITY 0x01
#define MSG_PRI_NORMAL 0
#define MSG_PRI_URGENT 1

MSG_Q_ID msgQCreate(int maxMsgs, size_t maxMsgLength, int options);
STATUS msgQSend(MSG_Q_ID q, const char* buffer, size_t nBytes, _Vx_ticks_t timeout, int priority);
// Returns the number of bytes received, or ERROR.
ssize_t msgQReceive(MSG_Q_ID q, char* buffer, size_t maxNBytes, _Vx_ticks_t timeout);
int msgQNumMsgs(MSG_Q_ID q);
STATUS msgQDelete(MSG_Q_ID q);
// Named queue: the rules of semOpen; opening an existing queue keeps its sizes.
MSG_Q_ID msgQOpen(const char* name, size_t maxMsgs, size_t maxMsgLength, int options, int mode,
                  void* context);
STATUS msgQClose(MSG_Q_ID q);
STATUS msgQUnlink(const char* name);

// ---------------------------------------------------------------- shared memory
// A named block shared by every process of the machine; returns its mapping (read and
// write) or null. New bytes read as zero; opening without create a block smaller than
// `size` fails (EINVAL).
void* shmOpen(const char* name, size_t size, bool create);
STATUS shmClose(void* block, size_t size);
STATUS shmUnlink(const char* name);
// Host file that holds the named object `name` ("<shm dir>/wox.[<ns>.]<escaped name>"),
// for objects of the platform layer that manage their file themselves; false for an
// invalid name or a path that does not fit.
bool rtosObjectPath(const char* name, char* out, size_t outSize);

// ---------------------------------------------------------------- task events
#define EVENTS_WAIT_ALL 0x00
#define EVENTS_WAIT_ANY 0x01
#define EVENTS_RETURN_ALL 0x02
#define EVENTS_KEEP_UNWANTED 0x04
#define EVENTS_FETCH 0x80
STATUS eventSend(TASK_ID tid, uint32_t events);
STATUS eventReceive(uint32_t events, uint8_t options, _Vx_ticks_t timeout, uint32_t* eventsReceived);
STATUS eventClear(void);

// ---------------------------------------------------------------- pipes
// A pipe device of nMessages messages of at most nBytes each, opened by name with
// rtosOpen; O_NONBLOCK is honoured for reads and writes.
// A device is a FIFO of this process under "<device folder>/run/"; rtosOpen gives a
// real file descriptor (usable with read, write, dup2, select) and every descriptor
// opened on it reads and writes the same byte stream (message boundaries are not
// kept). The device holds the FIFO open, so a read never sees end-of-file and a write
// never gets EPIPE; a non-blocking read of an empty pipe fails with EAGAIN. Errors:
// S_iosLib_DUPLICATE_DEVICE_NAME, S_iosLib_DEVICE_NOT_FOUND.
STATUS pipeDevCreate(const char* name, int nMessages, int nBytes);
STATUS pipeDevDelete(const char* name, bool force);

// Serial lines "/tyCo/<n>": rtosOpen hands them to this opener (none by default, so
// the open fails with ENODEV). A later simulated board may map them onto
// pseudo-terminals.
typedef int (*RtosSerialOpener)(int line, int flags);
void rtosSetSerialOpener(RtosSerialOpener opener);

// ---------------------------------------------------------------- clock
int sysClkRateGet(void);  // 1000
_Vx_ticks_t tickGet(void);
_Vx_ticks64_t tick64Get(void);
// CLOCK_MONOTONIC and CLOCK_REALTIME; setting CLOCK_REALTIME moves only a process-wide
// offset, never the host's clock.
int rtosClockGettime(clockid_t clk, struct timespec* ts);
int rtosClockSettime(clockid_t clk, const struct timespec* ts);
uint64_t rtosMonotonicNs(void);  // nanoseconds of the monotonic clock
// Sleeps finer than a tick, on the same clock: until the rtosMonotonicNs value
// `deadlineNs`, or for `ns` nanoseconds. Like taskDelay they end a task marked for
// deletion.
void rtosSleepUntilNs(uint64_t deadlineNs);
void rtosSleepNs(uint64_t ns);
time_t rtosTime(void);           // calendar seconds since 1970 (with the offset)

// ---------------------------------------------------------------- files and volumes
// The device folder: $WOX_DEVICE_DIR, else "./device"; created on first use.
const char* rtosDeviceDir(void);
// Volume paths ("cfg:/CAN.xml", "c:/vrkt/x", "meas:", "meas2:", "usb_meas:") map onto
// folders of the device folder; other paths are taken as host paths. A volume path
// that would leave its volume ("..") is refused with S_ioLib_PATH_OUTSIDE_VOLUME.
// "/romfs/..." is the read-only volume "<device folder>/volumes/romfs": the file calls
// below refuse to create, write, remove or rename anything there (EROFS).
// Returns 0 and the host path, or -1.
int rtosResolvePath(const char* path, char* out, size_t outSize);
int rtosOpen(const char* path, int flags, int mode = 0);
FILE* rtosFopen(const char* path, const char* mode);
int rtosStat(const char* path, struct stat* st);
DIR* rtosOpendir(const char* path);
int rtosMkdir(const char* path, int mode);
int rtosUnlink(const char* path);
int rtosRename(const char* from, const char* to);
// ioctl requests the modules use on file descriptors.
// FIONREAD and FIONBIO are the host's own (<sys/ioctl.h>) and are passed through.
#define FIOFLUSH 2  // pipes: drop whatever is unread
#define FIOSYNC 21
#define FIOUNLINK 0x3001
#define FIOFSTATGETBYFD 0x301D  // answers the file's size into *(long long*)arg
int rtosIoctl(int fd, int request, intptr_t arg);
int rtosClose(int fd);

// ---------------------------------------------------------------- logger drives
// Each volume has a drive state (present, read-only, byte quota, directory capacity) in
// the named shared block "/DriveState" of the name scope, so that the host tool
// wox-drive can plug, pull, fill up or lock a drive of a running program. A process
// starts it from the settings drive.<name>.present / .readonly / .quota / .capacity at
// its first drive call (rtosDriveReset reads them again). On an absent drive every
// open, write, flush and ioctl fails with EIO; a read-only drive refuses creation and
// writing with EROFS; past the quota a write stores what fits and fails with ENOSPC.
// Writes are checked only through rtosWrite and streams from rtosFdopen. Every file
// created or opened for writing on "meas:", "meas2:" or "usb_meas:" gets attribute
// bit 0x20 (archive).
struct RtosDriveState {
  uint32_t present;
  uint32_t readonly;
  uint64_t quota;     // bytes of all regular files of the volume folder; 0 = none
  uint32_t capacity;  // directory entries
  uint32_t reserved;
};
#define RTOS_DRIVES 5  // "cfg:", "c:", "meas:", "meas2:", "usb_meas:"
// Index of a drive name ("meas:" or "meas"), -1 when unknown.
int rtosDriveIndex(const char* drive);
int rtosDriveGet(const char* drive, RtosDriveState* out);        // 0, or -1 (EINVAL)
int rtosDriveSet(const char* drive, const RtosDriveState* state);  // 0, or -1
void rtosDriveReset(void);  // the states from the settings again
// Host tools: use the block as the running program keeps it, never reset it.
void rtosDriveUseExisting(void);
ssize_t rtosWrite(int fd, const void* buf, size_t n);
// A stream over a descriptor from rtosOpen whose writes go through rtosWrite and whose
// close closes the descriptor.
FILE* rtosFdopen(int fd, const char* mode);

// File-system calls of the logger drives (rtosIoctl on descriptors of volume files and
// of a volume folder opened read-only).
#define FIOGETNAME 18           // char[RTOS_FILENAME_MAX]: "meas:/A0101000.001"
#define FIOFSTATSET 35          // const RtosFileStat*: sets the attribute byte
#define FIOQLFUNLINK 59         // const char* name of a regular file in the folder
#define FIOFSTATGET 64          // RtosFileStat*
#define FIOFSSTAT 46            // RtosFsStat*
#define FIOGETDIRATTR 773       // uint32_t*: bit 0 the D flag of the folder
#define FIOSETDIRATTR 774       // uint32_t (the value)
#define FIOFINDFIRST 12302      // char[RTOS_FINDNAME_LEN]; "" when there is none
#define FIOFINDNEXT 12303       // the same, from the list taken at FIOFINDFIRST
#define RTOS_FILENAME_MAX 1024
#define RTOS_FINDNAME_LEN 40
#define RTOS_ATTR_READONLY 0x01  // the file's write permission (0444 / 0644)
#define RTOS_ATTR_ARCHIVE 0x20
struct RtosFileStat {
  uint64_t size;
  int64_t mtime;  // seconds since 1970
  uint32_t mode;
  uint8_t reserved[32];
  uint8_t attrib;  // offset 52
  uint8_t reserved2[11];
};
static_assert(sizeof(RtosFileStat) == 64 && offsetof(RtosFileStat, attrib) == 52, "file status layout");
struct RtosFsStat {
  uint64_t bytesUsed;  // under a quota only, else 0
  uint64_t bytesFree;  // quota left, or 0 without a quota
  uint32_t reserved;
  uint32_t files;      // offset 20: regular files of the folder
  uint32_t freeFiles;  // offset 24: capacity - files, not below 0
  uint32_t capacity;
};
static_assert(sizeof(RtosFsStat) == 32 && offsetof(RtosFsStat, files) == 20, "statistics layout");

// ---------------------------------------------------------------- ping
// One ICMP echo request to an IPv4 address in dotted text, over an ICMP datagram
// socket (or a raw socket where only that is allowed); waits _pingTxTmo seconds for
// the reply. OK on a reply; ERROR with errno S_pingLib_TIMEOUT when none came, EINVAL
// for an address that is no dotted IPv4 address, or the socket's error. The fail point
// "rtos.ping" makes it fail (ERROR, EHOSTUNREACH). numPackets and options are kept for
// the callers' sake: one request is sent.
#define S_pingLib_TIMEOUT 0x630002
extern int _pingTxTmo;
STATUS ping(const char* host, int numPackets, unsigned long options);

// ---------------------------------------------------------------- settings and test seams
// Settings of the simulated device: "<device folder>/device.conf" holds "key = value"
// lines ('#' as the first character of a line that is not blank makes it a comment; a
// value wholly in double quotes loses them; a line with a control character in its key
// or value is ignored and an empty value gives the key's default, each with a line on
// stderr; at most 256 keys, or the file is refused); an environment variable WOX_<KEY>
// (key upper-cased, '.' as '_'; empty counts as not set) overrides the file.
// docs/settings.md lists every key, its default and what an unusable value does.
const char* rtosSetting(const char* key, const char* dflt);
long rtosSettingInt(const char* key, long dflt);  // dflt also for a value that is no number
// Checked settings: a value that cannot be used is never bent into range. The refusal
// is one line on stderr, "<who>: setting <key> refused (<allowed>): '<value>'; <then>"
// (once per key until the settings are read again); `then` (may be null) says what
// follows, e.g. "the default 10 is used".
void rtosSettingRefused(const char* who, const char* key, const char* value, const char* allowed, const char* then);
// A decimal or 0x-hex number in [min, max]; anything else is refused and gives dflt.
long rtosSettingRange(const char* who, const char* key, long dflt, long min, long max);
// The same, false when the value was refused (the caller may stop instead).
bool rtosSettingRangeOk(const char* who, const char* key, long dflt, long min, long max, long* out);
// One of the words of the null-terminated list: its index; anything else is refused and
// gives dflt (an index of the list).
int rtosSettingWord(const char* who, const char* key, int dflt, const char* const* words);
// Forgets the cached settings, device folder and object namespace and reads them again
// (for tests that change the environment or device.conf).
void rtosSettingsReload(void);
// Failure injection: the environment variable WOX_FAILPOINTS holds "name[:n],..."; a
// named point fails its next n hits (all hits without n). Tests may also arm points
// directly. Names: "syscall.<num>" and "syscall.<num>.<func>" for the kernel calls,
// "rtos.task", "rtos.sem", "rtos.msgq", "rtos.alloc" for object creation, and
// "rtos.task.<name>" for the spawn of one named task.
bool rtosFailPoint(const char* name);
void rtosFailPointArm(const char* name, int hits);  // hits < 0: every hit
void rtosFailPointClear(void);
