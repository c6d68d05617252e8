// greio client: named POSIX message queues carrying serialised engine events.
// See greio.h for the message layout. Names are checked before they reach the
// system, queues are private to their user unless configured otherwise, and every
// received message is checked against the number of bytes actually received.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"

extern "C" {

const char* const gre_io_errors[6] = {"No error",           "Unknown error",    "Out of memory",
                                      "Access error",       "Message queue full", "Timeout occurred"};

}  // extern "C"

namespace {

constexpr int k_default_depth = 128;
constexpr int k_default_msg = 4096;
constexpr int k_default_perm = 0600;
constexpr int k_max_receive = 1 << 24;

gre_io_options_t g_opts = {k_default_depth, k_default_msg, k_default_perm};
bool g_opts_read = false;  // g_opts holds the process defaults or what was set since
pthread_mutex_t g_opts_mutex = PTHREAD_MUTEX_INITIALIZER;

// Why the last gre_io_open of this thread failed ("" after one that worked).
thread_local char t_open_failure[512];

// A number from the environment in [min, max]; anything else is refused with one line
// (again only when the value changes) and gives dflt.
enum EnvKey { kEnvDepth, kEnvMessageSize, kEnvRoomWait, kEnvKeys };
const char* const k_env_keys[kEnvKeys] = {"WOX_GREIO_DEPTH", "WOX_GREIO_MSGSIZE", "WOX_GREIO_ROOM_WAIT_MS"};

long env_number(EnvKey which, long dflt, long min, long max) {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  static char refused[kEnvKeys][48];
  const char* key = k_env_keys[which];
  const char* v = getenv(key);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  errno = 0;
  long r = strtol(v, &end, 10);
  if (errno == 0 && end != v && *end == 0 && r >= min && r <= max) return r;
  pthread_mutex_lock(&m);
  bool again = strncmp(refused[which], v, sizeof refused[which] - 1) == 0;
  if (!again) snprintf(refused[which], sizeof refused[which], "%s", v);
  pthread_mutex_unlock(&m);
  if (!again)
    gre_app_log(nullptr, 1, "greio: %s refused (%ld..%ld): '%.40s'; the default %ld is used", key, min, max, v,
                dflt);
  return dflt;
}

// The defaults of this process's queues: the device's (128 messages of 4096 bytes),
// unless the environment gives others. Tests and tools running many programs side by
// side set small queues there, since every queue of the user counts against one
// RLIMIT_MSGQUEUE.
gre_io_options_t process_defaults() {
  gre_io_options_t o = {k_default_depth, k_default_msg, k_default_perm};
  o.depth = (int)env_number(kEnvDepth, k_default_depth, 1, 65536);
  o.message_size = (int)env_number(kEnvMessageSize, k_default_msg, 64, k_max_receive);
  return o;
}

void read_defaults_locked() {
  if (!g_opts_read) {
    g_opts = process_defaults();
    g_opts_read = true;
  }
}

mqd_t mq_open_va(const char* name, int oflag, ...) {
  va_list ap;
  va_start(ap, oflag);
  mqd_t q;
  if (oflag & O_CREAT) {
    mode_t m = (mode_t)va_arg(ap, int);
    struct mq_attr* a = va_arg(ap, struct mq_attr*);
    q = mq_open(name, oflag, m, a);
  } else {
    q = mq_open(name, oflag);
  }
  va_end(ap);
  return q;
}

int mq_send_w(mqd_t q, const char* d, size_t l, unsigned p) { return mq_send(q, d, l, p); }
ssize_t mq_receive_w(mqd_t q, char* d, size_t l, unsigned* p) { return mq_receive(q, d, l, p); }

const gre_io_ops_t k_posix_ops = {mq_open_va, mq_close, mq_send_w, mq_receive_w, mq_unlink, mq_getattr, mq_setattr};

// 1 when the existing queue belongs to this user, grants nobody else access beyond
// the configured permissions and has the configured message size; logs otherwise.
int stale_own_queue(const char* name, const gre_io_options_t* o) {
  mqd_t q = mq_open(name, O_RDONLY | O_NONBLOCK);
  if (q == (mqd_t)-1) {
    gre_app_log(nullptr, 1, "greio: queue %s exists and cannot be checked (%s): not used", name, strerror(errno));
    return 0;
  }
  struct stat st;
  struct mq_attr a;
  int ok = fstat((int)q, &st) == 0 && mq_getattr(q, &a) == 0;
  mq_close(q);
  const char* why = nullptr;
  if (!ok) why = "cannot be checked";
  else if (st.st_uid != geteuid()) why = "belongs to another user";
  else if ((st.st_mode & 0777 & ~(mode_t)o->permissions) != 0) why = "has wider permissions";
  else if (a.mq_msgsize != o->message_size || a.mq_maxmsg > o->depth) why = "has other attributes";
  if (why) {
    gre_app_log(nullptr, 1, "greio: queue %s already exists and %s (mode %o, uid %d): refused", name, why,
                ok ? (unsigned)(st.st_mode & 0777) : 0u, ok ? (int)st.st_uid : -1);
    return 0;
  }
  return 1;
}

int read_proc_number(const char* path) {
  FILE* f = fopen(path, "r");
  int v = -1;
  if (f) {
    if (fscanf(f, "%d", &v) != 1) v = -1;
    fclose(f);
  }
  return v;
}

// create_receive_queue's result when not even one message fits in the user's
// message-queue memory (RLIMIT_MSGQUEUE): room may come when other queues go.
constexpr int kNoRoom = -1;

// Makes the receive queue into h->queue with the options' depth or, where the system
// caps it, the largest that fits (one warning). 0, kNoRoom, or the errno of the
// failure; *lowest is the smallest depth tried.
int create_receive_queue(gre_io_t* h, const char* name, int kind, int nb, const gre_io_options_t& o, int* lowest) {
  // The receive queue is always created afresh and exclusively, so that nobody
  // can hand this process a queue that others may read or write. A queue left
  // behind under the name is taken away only when it is this user's own with the
  // attributes this process would give it (a receiver that ended without closing).
  int flags = O_RDWR | O_CREAT | O_EXCL | nb;
  struct mq_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.mq_maxmsg = o.depth;
  attr.mq_msgsize = o.message_size;
  *lowest = o.depth;
  h->queue = h->ops.open(name, flags, o.permissions, &attr);
  if (h->queue == (mqd_t)-1 && errno == EEXIST && kind == GRE_IO_MODE_CREATE) {
    if (!stale_own_queue(name, &o)) return EEXIST;
    h->ops.unlink(name);
    h->queue = h->ops.open(name, flags, o.permissions, &attr);
  }
  if (h->queue == (mqd_t)-1 && (errno == EINVAL || errno == EMFILE)) {
    // The system caps the depth (fs.mqueue.msg_max, RLIMIT_MSGQUEUE): take the largest that fits.
    int start = o.depth - 1;
    int cap = read_proc_number("/proc/sys/fs/mqueue/msg_max");
    if (cap > 0 && cap < start) start = cap;
    for (int d = start; d >= 1 && h->queue == (mqd_t)-1; --d) {
      attr.mq_maxmsg = d;
      *lowest = d;
      h->queue = h->ops.open(name, flags, o.permissions, &attr);
      if (h->queue != (mqd_t)-1)
        gre_app_log(nullptr, 1,
                    "greio: queue %s holds %d messages instead of %d (system limit; raise fs.mqueue.msg_max "
                    "and RLIMIT_MSGQUEUE)",
                    name, d, o.depth);
      else if (errno != EINVAL && errno != EMFILE)
        break;
    }
  }
  if (h->queue != (mqd_t)-1) return 0;
  return errno == EMFILE ? kNoRoom : errno;
}

// Says in t_open_failure why the receive queue could not be made: the error, the
// queue's name and size and, for the system's limits, the limit and what is in use.
void note_open_failure(const char* name, const gre_io_options_t& o, int lowest, int e) {
  // Kept short: the line goes to the system log, whose lines hold 200 characters.
  char* out = t_open_failure;
  size_t room = sizeof t_open_failure;
  char depths[32];
  if (lowest < o.depth) snprintf(depths, sizeof depths, "%d to %d", o.depth, lowest);
  else snprintf(depths, sizeof depths, "%d", o.depth);
  int n = snprintf(out, room, "greio: queue %s of %s messages of %d bytes cannot be made: %s", name, depths,
                   o.message_size, strerror(e));
  if (n < 0 || (size_t)n >= room) return;
  out += n;
  room -= (size_t)n;
  if (e == EMFILE) {
    struct rlimit rl;
    char lim[32] = "unknown";
    if (getrlimit(RLIMIT_MSGQUEUE, &rl) == 0) {
      if (rl.rlim_cur == RLIM_INFINITY) snprintf(lim, sizeof lim, "unlimited");
      else snprintf(lim, sizeof lim, "%llu bytes", (unsigned long long)rl.rlim_cur);
    }
    long used = gre_io_user_queue_bytes();
    char inuse[32] = "unknown";
    if (used >= 0) snprintf(inuse, sizeof inuse, "%ld", used);
    snprintf(out, room, " (RLIMIT_MSGQUEUE %s, %s in use, one message takes %ld)", lim, inuse,
             gre_io_queue_bytes(1, o.message_size));
  } else if (e == EINVAL) {
    snprintf(out, room, " (fs.mqueue.msg_max %d, msgsize_max %d)", read_proc_number("/proc/sys/fs/mqueue/msg_max"),
             read_proc_number("/proc/sys/fs/mqueue/msgsize_max"));
  } else if (e == ENOSPC) {
    snprintf(out, room, " (fs.mqueue.queues_max %d)", read_proc_number("/proc/sys/fs/mqueue/queues_max"));
  } else if (e == EEXIST) {
    snprintf(out, room, " (the queue there is not ours to replace)");
  }
}

}  // namespace

extern "C" {

void gre_io_set_options(const gre_io_options_t* o) {
  gre_io_options_t d = process_defaults();
  pthread_mutex_lock(&g_opts_mutex);
  if (!o) {
    g_opts = d;
  } else {
    g_opts.depth = o->depth > 0 ? o->depth : d.depth;
    g_opts.message_size = o->message_size > 0 ? o->message_size : d.message_size;
    g_opts.permissions = o->permissions & 0777;
  }
  g_opts_read = true;
  pthread_mutex_unlock(&g_opts_mutex);
}

void gre_io_get_options(gre_io_options_t* o) {
  if (!o) return;
  pthread_mutex_lock(&g_opts_mutex);
  read_defaults_locked();
  *o = g_opts;
  pthread_mutex_unlock(&g_opts_mutex);
}

const char* gre_io_open_failure(void) { return t_open_failure; }

long gre_io_queue_bytes(long depth, long message_size) {
  // What Linux charges to RLIMIT_MSGQUEUE for a queue: the messages and, per message,
  // its header (struct msg_msg) and a node of the priority tree (48 bytes each on a
  // 64-bit system).
  if (depth < 0 || message_size < 0) return -1;
  return depth * message_size + depth * 48 + (depth < 32768 ? depth : 32768) * 48;
}

long gre_io_user_queue_bytes(void) {
  // Linux shows no user's total, and a mounted mqueue file system lists only the queues
  // that still have a name. A child process finds the smallest limit under which a
  // queue of one 64-byte message can still be made: the total is that limit less the
  // queue's own charge. Only system calls run in the child (this process may have
  // threads).
  struct rlimit r;
  if (getrlimit(RLIMIT_MSGQUEUE, &r) != 0) return -1;
  rlim_t top = r.rlim_max == RLIM_INFINITY ? ((rlim_t)1 << 40) : r.rlim_max;
  char name[64];
  snprintf(name, sizeof name, "/gre-probe.%d", (int)getpid());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    struct mq_attr a;
    memset(&a, 0, sizeof a);
    a.mq_maxmsg = 1;
    a.mq_msgsize = 64;
    auto fits = [&](rlim_t limit) {
      struct rlimit l = r;
      l.rlim_cur = limit;
      if (setrlimit(RLIMIT_MSGQUEUE, &l) != 0) return -1;
      mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &a);
      if (q == (mqd_t)-1) return errno == EMFILE ? 0 : -1;
      mq_close(q);
      mq_unlink(name);
      return 1;
    };
    long long found = -1;
    if (fits(top) == 1) {
      rlim_t lo = 0, hi = top;
      while (lo < hi) {
        rlim_t mid = lo + (hi - lo) / 2;
        int f = fits(mid);
        if (f < 0) break;
        if (f) hi = mid;
        else lo = mid + 1;
      }
      if (lo == hi) found = (long long)lo;
    }
    ssize_t w = write(fds[1], &found, sizeof found);
    _exit(w == (ssize_t)sizeof found ? 0 : 1);
  }
  close(fds[1]);
  long long found = -1;
  if (child < 0 || read(fds[0], &found, sizeof found) != (ssize_t)sizeof found) found = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return found < 0 ? -1 : (long)(found - gre_io_queue_bytes(1, 64));
}

int gre_io_valid_name(const char* channel) {
  if (!channel) return 0;
  size_t n = strlen(channel);
  if (n < 1 || n > NAME_MAX - 5) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = channel[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return 0;
  }
  return 1;
}

int gre_io_queue_name(const char* scope_or_null, const char* channel, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  if (!gre_io_valid_name(channel)) return -1;
  // The scope keeps the characters the platform keeps of it, so that a queue is in
  // the same scope as the process's other named objects.
  char scope[64];
  size_t j = 0;
  const char* ns = scope_or_null ? scope_or_null : getenv("WOX_NAMESPACE");
  for (size_t i = 0; ns && ns[i] && j + 1 < sizeof scope; i++) {
    char c = ns[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      scope[j++] = c;
  }
  scope[j] = 0;
  int n = j ? snprintf(out, size, "/gre.%s.%s", scope, channel) : snprintf(out, size, "/gre-%s", channel);
  // Linux takes at most NAME_MAX characters after the slash.
  if (n < 0 || (size_t)n >= size || n > NAME_MAX + 1) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

gre_io_t* gre_io_open(const char* channel, int mode) {
  int kind = mode & 15;
  t_open_failure[0] = 0;
  if (kind > 2) return nullptr;
  if (!gre_io_valid_name(channel)) {
    snprintf(t_open_failure, sizeof t_open_failure, "greio: invalid channel name [%.40s]",
             channel ? channel : "(null)");
    gre_app_log(nullptr, 1, "%s", t_open_failure);
    return nullptr;
  }
  char name[NAME_MAX + 2];
  if (gre_io_queue_name(nullptr, channel, name, sizeof name) != 0) {
    const char* ns = getenv("WOX_NAMESPACE");
    snprintf(t_open_failure, sizeof t_open_failure,
             "greio: channel name [%.40s...] too long with the name scope [%.63s]", channel, ns ? ns : "");
    gre_app_log(nullptr, 1, "%s", t_open_failure);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  gre_io_t* h = (gre_io_t*)calloc(1, sizeof *h);
  if (!h) return nullptr;
  h->ops = k_posix_ops;
  h->mode = mode;
  int nb = (mode & GRE_IO_FLAG_NONBLOCK) ? O_NONBLOCK : 0;
  if (kind == GRE_IO_MODE_WRITE) {
    h->queue = h->ops.open(name, O_WRONLY | nb);
    if (h->queue == (mqd_t)-1) {
      int e = errno;
      snprintf(t_open_failure, sizeof t_open_failure, "greio: queue %s cannot be opened for sending: %s%s", name,
               strerror(e), e == ENOENT ? " (no receiver has made it)" : "");
      free(h);
      errno = e;
      return nullptr;
    }
    return h;
  }
  gre_io_options_t o;
  gre_io_get_options(&o);
  int lowest = 0;
  int rc = create_receive_queue(h, name, kind, nb, o, &lowest);
  if (rc == kNoRoom) {
    // The user's queue memory is used up (other programs' queues): a process that was
    // told to wait (WOX_GREIO_ROOM_WAIT_MS) tries again until room is made.
    long wait_ms = env_number(kEnvRoomWait, 0, 0, 3600000);
    if (wait_ms > 0) {
      note_open_failure(name, o, lowest, EMFILE);
      gre_app_log(nullptr, 1, "%s; waiting up to %ld ms for room", t_open_failure, wait_ms);
      for (long waited = 0; rc == kNoRoom && waited < wait_ms; waited += 50) {
        usleep(50000);
        rc = create_receive_queue(h, name, kind, nb, o, &lowest);
      }
      if (rc == 0) {
        t_open_failure[0] = 0;
        gre_app_log(nullptr, 1, "greio: queue %s made after waiting for room", name);
      }
    }
  }
  if (rc != 0) {
    int e = rc == kNoRoom ? EMFILE : rc;
    note_open_failure(name, o, lowest, e);
    free(h);
    errno = e;
    return nullptr;
  }
  h->queue_name = strdup(name);
  return h;
}

int gre_io_owns_name(gre_io_t* h) {
  if (!h || !h->queue_name) return 0;
  mqd_t named = mq_open(h->queue_name, O_RDONLY | O_NONBLOCK);
  if (named == (mqd_t)-1) return 0;
  struct stat a, b;
  int ours = fstat((int)h->queue, &a) == 0 && fstat((int)named, &b) == 0 && a.st_ino == b.st_ino &&
             a.st_dev == b.st_dev;
  mq_close(named);
  return ours;
}

void gre_io_close(gre_io_t* h) {
  if (!h) return;
  h->ops.close(h->queue);
  if (h->queue_name) h->ops.unlink(h->queue_name);
  free(h->queue_name);
  free(h);
}

int gre_io_send(gre_io_t* h, gre_io_buffer_t* b) {
  if (!h || !b || !b->data || b->used < 0) return -1;
  int rc = h->ops.send(h->queue, b->data, (size_t)b->used, 0);
  if (rc != 0) {
    h->error_kind = 0;
    h->last_errno = errno;
    return -1;
  }
  return 0;
}

int gre_io_receive(gre_io_t* h, gre_io_buffer_t** pb) {
  if (!h || !pb) return -1;
  gre_io_buffer_t* b = *pb;
  int created = 0;
  if (!b) {
    b = gre_io_size_buffer(nullptr, 100);
    if (!b) {
      h->error_kind = 0;
      h->last_errno = ENOMEM;
      return -1;
    }
    created = 1;
  }
  for (;;) {
    ssize_t n = h->ops.receive(h->queue, b->data, (size_t)b->capacity, nullptr);
    if (n >= 0) {
      b->used = (int)n;
      *pb = b;
      return (int)n;
    }
    if (errno == EMSGSIZE && b->capacity < k_max_receive) {
      gre_io_buffer_t* g = gre_io_size_buffer(b, b->capacity * 2);
      if (g) continue;
      errno = ENOMEM;
    }
    h->error_kind = 0;
    h->last_errno = errno;
    if (created) gre_io_free_buffer(b);
    return -1;
  }
}

gre_io_buffer_t* gre_io_size_buffer(gre_io_buffer_t* b, int capacity) {
  if (capacity < 0) return nullptr;
  int created = 0;
  if (!b) {
    b = (gre_io_buffer_t*)calloc(1, sizeof *b);
    if (!b) return nullptr;
    created = 1;
  }
  if (b->capacity < capacity || !b->data) {
    int cap = capacity > 0 ? capacity : 1;
    char* d = (char*)realloc(b->data, (size_t)cap);
    if (!d) {
      if (created) free(b);
      return nullptr;
    }
    b->data = d;
    b->capacity = cap;
  }
  return b;
}

void gre_io_zero_buffer(gre_io_buffer_t* b) {
  if (b) b->used = 0;
}

void gre_io_free_buffer(gre_io_buffer_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

gre_io_buffer_t* gre_io_serialize(gre_io_buffer_t* b, const char* target, const char* name, const char* format,
                                  const void* data, int size) {
  if (!name) name = "";
  if (!target) target = "";
  if (!format) format = "";
  if (!data || size < 0) size = 0;
  size_t nl = strlen(name) + 1, tl = strlen(target) + 1, fl = strlen(format) + 1;
  if (nl > 0xFFFF || tl > 0xFFFF || fl > 0xFFFF) return nullptr;
  size_t strs = nl + tl + fl;
  size_t pad = (8 - strs % 8) % 8;
  size_t total = GRE_IO_HEADER_SIZE + strs + pad + (size_t)size;
  if (total > (size_t)INT_MAX) return nullptr;
  gre_io_buffer_t* r = gre_io_size_buffer(b, (int)total);
  if (!r) return nullptr;
  char* p = r->data;
  uint32_t t32 = (uint32_t)total;
  uint16_t l[4] = {(uint16_t)nl, (uint16_t)tl, (uint16_t)fl, 0};
  memcpy(p, &t32, 4);
  memcpy(p + 4, l, 8);
  p += GRE_IO_HEADER_SIZE;
  memcpy(p, name, nl);
  p += nl;
  memcpy(p, target, tl);
  p += tl;
  memcpy(p, format, fl);
  p += fl;
  memset(p, 0, pad);
  p += pad;
  if (size) memcpy(p, data, (size_t)size);
  r->used = (int)total;
  return r;
}

int gre_io_unserialize(gre_io_buffer_t* b, char** target, char** name, char** format, void** data) {
  if (target) *target = nullptr;
  if (name) *name = nullptr;
  if (format) *format = nullptr;
  if (data) *data = nullptr;
  if (!b) return 0;
  const char* why = nullptr;
  uint32_t total = 0;
  uint16_t l[3] = {0, 0, 0};
  size_t strs = 0, pad = 0;
  if (!b->data || b->used < GRE_IO_HEADER_SIZE || b->used > b->capacity) {
    why = "too short";
  } else {
    memcpy(&total, b->data, 4);
    memcpy(l, b->data + 4, 6);
    strs = (size_t)l[0] + l[1] + l[2];
    pad = (8 - strs % 8) % 8;
    if (total != (uint32_t)b->used)
      why = "length does not match the bytes received";
    else if (l[0] < 1 || l[1] < 1 || l[2] < 1)
      why = "empty string length";
    else if (GRE_IO_HEADER_SIZE + strs + pad > total)
      why = "strings past the end";
    else {
      const char* s = b->data + GRE_IO_HEADER_SIZE;
      if (s[l[0] - 1] != 0 || s[l[0] + l[1] - 1] != 0 || s[l[0] + l[1] + l[2] - 1] != 0) why = "unterminated string";
    }
  }
  if (why) {
    gre_app_log(nullptr, 1, "greio: message dropped: %s", why);
    return -1;
  }
  char* s = b->data + GRE_IO_HEADER_SIZE;
  int dsize = (int)(total - GRE_IO_HEADER_SIZE - strs - pad);
  if (name) *name = s;
  if (target) *target = s + l[0];
  if (format) *format = s + l[0] + l[1];
  if (data) *data = dsize > 0 ? s + strs + pad : nullptr;
  return dsize;
}

void gre_io_get_error_codes(gre_io_t* h, gre_io_error_t* out) {
  if (!out) return;
  int e = h ? h->last_errno : 0;
  out->err = e;
  switch (e) {
    case ENOMEM: out->code = GRE_IO_ERR_NOMEM; break;
    case EAGAIN: out->code = GRE_IO_ERR_FULL; break;
    case ETIMEDOUT: out->code = GRE_IO_ERR_TIMEOUT; break;
    default: out->code = GRE_IO_ERR_UNKNOWN; break;
  }
}

const char* gre_io_get_error_message(const gre_io_error_t* e) {
  if (!e || e->code < 1 || e->code > 5) return gre_io_errors[0];
  return gre_io_errors[e->code];
}

int gre_io_max_message(gre_io_t* h) {
  if (!h) return -1;
  struct mq_attr a;
  if (h->ops.getattr(h->queue, &a) != 0) return -1;
  return (int)a.mq_msgsize;
}

int gre_io_depth(gre_io_t* h) {
  if (!h) return -1;
  struct mq_attr a;
  if (h->ops.getattr(h->queue, &a) != 0) return -1;
  return (int)a.mq_maxmsg;
}

int gre_io_queue_message(gr_application_t* app, gre_io_buffer_t* b) {
  char *target, *name, *format;
  void* data;
  int size = gre_io_unserialize(b, &target, &name, &format, &data);
  if (size < 0 || !name || !*name) return -1;
  return gr_application_send_event(app, *target ? target : nullptr, name, *format ? format : nullptr, data, size);
}

int gre_io_grow_buffer(gre_io_t* h, gre_io_buffer_t* b) {
  if (!h || !b) return -1;
  struct mq_attr a;
  if (h->ops.getattr(h->queue, &a) != 0) return -1;
  // Linux fixes the message size when the queue is created: it can only be checked.
  return a.mq_msgsize >= (long)b->used + 1 ? 0 : -1;
}

}  // extern "C"
