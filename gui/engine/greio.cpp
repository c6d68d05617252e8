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
#include <sys/stat.h>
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
pthread_mutex_t g_opts_mutex = PTHREAD_MUTEX_INITIALIZER;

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

int system_msg_max() {
  FILE* f = fopen("/proc/sys/fs/mqueue/msg_max", "r");
  int v = -1;
  if (f) {
    if (fscanf(f, "%d", &v) != 1) v = -1;
    fclose(f);
  }
  return v;
}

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

}  // namespace

extern "C" {

void gre_io_set_options(const gre_io_options_t* o) {
  pthread_mutex_lock(&g_opts_mutex);
  if (!o) {
    g_opts = {k_default_depth, k_default_msg, k_default_perm};
  } else {
    g_opts.depth = o->depth > 0 ? o->depth : k_default_depth;
    g_opts.message_size = o->message_size > 0 ? o->message_size : k_default_msg;
    g_opts.permissions = o->permissions & 0777;
  }
  pthread_mutex_unlock(&g_opts_mutex);
}

void gre_io_get_options(gre_io_options_t* o) {
  if (!o) return;
  pthread_mutex_lock(&g_opts_mutex);
  *o = g_opts;
  pthread_mutex_unlock(&g_opts_mutex);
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
  if (kind > 2) return nullptr;
  if (!gre_io_valid_name(channel)) {
    gre_app_log(nullptr, 1, "greio: invalid channel name [%.40s]", channel ? channel : "(null)");
    return nullptr;
  }
  char name[NAME_MAX + 2];
  if (gre_io_queue_name(nullptr, channel, name, sizeof name) != 0) {
    const char* ns = getenv("WOX_NAMESPACE");
    gre_app_log(nullptr, 1, "greio: channel name [%.40s...] too long with the name scope [%.63s]", channel,
                ns ? ns : "");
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
      free(h);
      return nullptr;
    }
    return h;
  }
  gre_io_options_t o;
  gre_io_get_options(&o);
  // The receive queue is always created afresh and exclusively, so that nobody
  // can hand this process a queue that others may read or write. A queue left
  // behind under the name is taken away only when it is this user's own with the
  // attributes this process would give it (a receiver that ended without closing).
  int flags = O_RDWR | O_CREAT | O_EXCL | nb;
  struct mq_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.mq_maxmsg = o.depth;
  attr.mq_msgsize = o.message_size;
  h->queue = h->ops.open(name, flags, o.permissions, &attr);
  if (h->queue == (mqd_t)-1 && errno == EEXIST && kind == GRE_IO_MODE_CREATE) {
    if (!stale_own_queue(name, &o)) {
      free(h);
      errno = EEXIST;
      return nullptr;
    }
    h->ops.unlink(name);
    h->queue = h->ops.open(name, flags, o.permissions, &attr);
  }
  if (h->queue == (mqd_t)-1 && (errno == EINVAL || errno == EMFILE)) {
    // The system caps the depth (fs.mqueue.msg_max, RLIMIT_MSGQUEUE): take the largest that fits.
    int start = o.depth - 1;
    int cap = system_msg_max();
    if (cap > 0 && cap < start) start = cap;
    for (int d = start; d >= 1 && h->queue == (mqd_t)-1; --d) {
      attr.mq_maxmsg = d;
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
  if (h->queue == (mqd_t)-1) {
    free(h);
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
