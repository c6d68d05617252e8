// io manager: the event queue, the listeners and the main loop.
//
// Any thread queues an event; the queue copies it (names interned, data bytes
// copied) into a ring buffer, so the sender may reuse its buffers at once. The main
// loop takes one item at a time and hands it to every listener whose name pattern
// matches, until "gre.quit" has been dispatched.
//
// The ring grows without moving waiting events: a second, larger buffer takes new
// events while the reader drains the current one, then becomes current. Growth is
// capped (option "queue_max", 1 MiB by default); beyond it events are dropped like
// in a full fixed-size queue. Items store no pointers into their own buffer: the
// data always follow the header at a fixed offset, computed when the item is read,
// so a buffer may be reallocated freely.
//
// Item layout (8-byte aligned): u32 size, i32 data size, name, target and format
// (interned pointers; a null name marks a filler); with data, a u32 data offset and
// a word that marks the engine's own callback items follow, then the data. The
// loop runs a callback ("_gre._io_cb") only for an item so marked: the name alone,
// sent by anyone else, is refused. The size is the header plus the data
// rounded up to the next multiple of 8, always adding at least one byte.
//
// A trigger from another thread waits for its own ticket: tickets are handed out
// in queue order under the queue mutex, and the loop counts processed items in the
// same order, so a waiter never returns for someone else's event.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

}  // extern "C"

namespace {

struct eq_item {
  uint32_t size;
  int32_t data_size;
  const char* name;
  const char* target;
  const char* format;
};
constexpr int k_head = (int)sizeof(eq_item);       // 32
constexpr int k_head_data = k_head + 8;             // 40: data offset and reserved word
static_assert(sizeof(eq_item) == 32, "queue item header");

struct eq_buf {
  int size;
  int write;
  int read;
  int last;  // offset of the item written last, -1 when it is gone
  uint8_t* buf;
};

struct event_queue {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int terminated;
  int growable;
  int max_size;
  int events;
  int dispatching;  // offset in the current buffer of the item being dispatched, or -1
  int64_t tickets;  // named items ever added
  eq_buf cur;
  eq_buf resized;
  gr_application_t* app;
};

struct io_listener {
  gr_io_listener_t cb;
  void* user;
  gr_string_match_t* match;
};

struct io_priv {
  gr_iomgr_t ops;
  gr_application_t* app;
  io_listener* listeners;
  int count;
  int capacity;
  int depth;
  int removed;
  const char* cb_name;
  const char* cb_format;
  event_queue* q;
  int64_t processed;
  gr_string_map_t* pointer_events;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pthread_t loop_thread;
  int flags;  // bit 0 mutex, bit 1 condition, bit 2 loop running
  int terminated;
};

constexpr int k_flag_mutex = 1, k_flag_cond = 2, k_flag_running = 4;

io_priv* P(gr_iomgr_t* io) { return (io_priv*)io; }

int event_level(io_priv* io, const char* name) {
  if (!name || (io && name == io->cb_name) || strcmp(name, GR_IO_CB_EVENT) == 0) return 0;
  if (strcmp(name, "gre.motion") == 0 || strcmp(name, "gre.redraw") == 0 || strcmp(name, "gre.mtevent") == 0) return 7;
  return 3;
}

eq_item* item_at(eq_buf* b, int off) { return (eq_item*)(b->buf + off); }
// The reserved word after the data offset marks the items the engine queued for
// itself (callbacks run on the loop); no sender of events can set it.
constexpr uint32_t k_internal_mark = 0x5f696f63u;
int item_internal(eq_item* it) {
  if (it->data_size <= 0) return 0;
  uint32_t mark;
  memcpy(&mark, (uint8_t*)it + k_head + 4, 4);
  return mark == k_internal_mark;
}

// The data follow the header at the offset stored in the item; no pointer into the
// buffer is kept, so buffers can move.
uint8_t* item_data(eq_item* it) {
  if (it->data_size <= 0) return nullptr;
  uint32_t off;
  memcpy(&off, (uint8_t*)it + k_head, 4);
  return (uint8_t*)it + off;
}

int streq(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

/* ------------------------------------------------------------------ queue */

event_queue* eq_create(gr_application_t* app, int size, int growable, int max_size) {
  if (size < 32) size = 32;
  event_queue* q = (event_queue*)calloc(1, sizeof *q);
  if (q) q->cur.buf = (uint8_t*)calloc(1, (size_t)size);
  if (!q || !q->cur.buf) {
    free(q);
    gre_app_log(app, 0, "Out of memory [%s]", "eq_create");
    return nullptr;
  }
  pthread_mutex_init(&q->mutex, nullptr);
  gr_cond_init(&q->cond);
  q->cur.size = size;
  q->cur.last = -1;
  q->resized.last = -1;
  q->growable = growable;
  q->max_size = max_size < size ? size : max_size;
  q->dispatching = -1;
  q->app = app;
  return q;
}

void release_items(eq_buf* b) {
  if (!b->buf) return;
  int off = b->read;
  int guard = 0;
  while (off != b->write && guard++ < (1 << 24)) {
    eq_item* it = item_at(b, off);
    if (it->size == 0) break;
    if (it->name) {
      gr_str_free(nullptr, it->name);
      gr_str_free(nullptr, it->target);
      gr_str_free(nullptr, it->format);
    }
    off = (int)((off + it->size) % (uint32_t)b->size);
  }
}

void eq_destroy(event_queue* q) {
  if (!q) return;
  release_items(&q->cur);
  release_items(&q->resized);
  free(q->cur.buf);
  free(q->resized.buf);
  pthread_mutex_destroy(&q->mutex);
  pthread_cond_destroy(&q->cond);
  free(q);
}

// Under the queue mutex. Makes the buffer being written at least k bytes larger.
int eq_grow(event_queue* q, int k) {
  if (!q->growable) return -1;
  eq_buf* wb = q->resized.buf ? &q->resized : &q->cur;
  long long s = wb->size;
  long long n = (s / 2 < k) ? s + k : s + s / 2;
  if (n > q->max_size) n = q->max_size;
  if (n < s + k) return -1;  // the cap is reached: the caller drops the event
  gre_app_log(q->app, 4, "Attempt to grow event queue from %d to %d", (int)s, (int)n);
  if (q->resized.buf) {
    uint8_t* nb = (uint8_t*)realloc(q->resized.buf, (size_t)n);
    if (!nb) {
      gre_app_log(q->app, 0, "Unable to grow event queue to %d bytes", (int)n);
      return -1;
    }
    q->resized.buf = nb;
    q->resized.size = (int)n;
  } else {
    uint8_t* nb = (uint8_t*)malloc((size_t)n);
    if (!nb) {
      gre_app_log(q->app, 0, "Unable to grow event queue to %d bytes", (int)n);
      return -1;
    }
    q->resized.buf = nb;
    q->resized.size = (int)n;
    q->resized.read = q->resized.write = 0;
    q->resized.last = -1;
  }
  return 0;
}

// Under the queue mutex: the reader moves to the resized buffer once the current one is empty.
void eq_check_switch(event_queue* q) {
  if (q->resized.buf && q->cur.read == q->cur.write && q->dispatching < 0) {
    free(q->cur.buf);
    q->cur = q->resized;
    memset(&q->resized, 0, sizeof q->resized);
    q->resized.last = -1;
    gre_app_log(q->app, 4, "Switching to resized event queue");
  }
}

int contiguous_free(eq_buf* b) { return b->write < b->read ? b->read - b->write - 1 : b->size - b->write; }

// Returns 1 when added, 0 when merged into the last waiting item, -1 when dropped.
int eq_add(event_queue* q, gr_event_t* ev, int compress, int internal, int64_t* ticket, int* held) {
  int dsize = (ev->data && ev->data_size > 0) ? ev->data_size : 0;
  pthread_mutex_lock(&q->mutex);
  if (q->terminated) {
    pthread_mutex_unlock(&q->mutex);
    return -1;
  }
  eq_buf* wb = q->resized.buf ? &q->resized : &q->cur;
  if (compress && !internal && q->events > 0 && wb->last >= 0 && !(wb == &q->cur && wb->last == q->dispatching)) {
    eq_item* last = item_at(wb, wb->last);
    if (last->name && streq(last->name, ev->name) && streq(last->format, ev->format) &&
        streq(last->target, ev->target) && last->data_size == dsize) {
      if (dsize) memcpy(item_data(last), ev->data, (size_t)dsize);
      *ticket = q->tickets;
      *held = q->events;
      pthread_mutex_unlock(&q->mutex);
      return 0;
    }
  }
  long long hdr = dsize ? (long long)k_head_data + dsize : k_head;
  long long lsz = hdr + 8 - hdr % 8;
  if (lsz > (1LL << 30)) {
    pthread_mutex_unlock(&q->mutex);
    gre_app_log(q->app, 1, "Massive Event! Dropping [%s] %lld > %d", ev->name, lsz, wb->size);
    return -1;
  }
  int sz = (int)lsz;
  if (sz > wb->size) {
    if (eq_grow(q, sz + 32) != 0) {
      int bs = wb->size;
      pthread_mutex_unlock(&q->mutex);
      gre_app_log(q->app, 1, "Massive Event! Dropping [%s] %d > %d", ev->name, sz, bs);
      return -1;
    }
    wb = &q->resized;
  }
  // Find room in the buffer being written; whenever it has none (the reader may
  // hold the item at offset 0 for a long dispatch, and the resized buffer is never
  // read from before it becomes current), the queue grows and the event goes on.
  int padded = 0;
  const char* full = nullptr;
  for (;;) {
    if (sz + 32 > contiguous_free(wb) && wb->read != 0 && wb->write >= wb->read) {
      eq_item* f = item_at(wb, wb->write);
      memset(f, 0, sizeof *f);
      f->size = (uint32_t)(wb->size - wb->write);
      wb->write = 0;
    }
    int rest = wb->size - (wb->write + sz);
    if (sz <= contiguous_free(wb) && (rest >= 32 || wb->read != 0)) {
      if (rest < 32) padded = rest;  // absorbed, so that the write offset wraps to 0
      break;
    }
    full = sz <= contiguous_free(wb) ? "Event buffer full (with padding), dropping [%s]" : "Event buffer full, dropping [%s]";
    if (eq_grow(q, sz + 32) != 0) break;
    wb = &q->resized;
    full = nullptr;
  }
  if (full) {
    pthread_mutex_unlock(&q->mutex);
    gre_app_log(q->app, 1, full, ev->name);
    return -1;
  }
  sz += padded;
  eq_item* it = item_at(wb, wb->write);
  it->size = (uint32_t)sz;
  it->data_size = dsize;
  it->name = gr_str_get(nullptr, ev->name);
  it->target = ev->target ? gr_str_get(nullptr, ev->target) : nullptr;
  it->format = ev->format ? gr_str_get(nullptr, ev->format) : nullptr;
  if (dsize) {
    uint32_t off = k_head_data, reserved = internal ? k_internal_mark : 0;
    memcpy((uint8_t*)it + k_head, &off, 4);
    memcpy((uint8_t*)it + k_head + 4, &reserved, 4);
    memcpy(item_data(it), ev->data, (size_t)dsize);
  }
  wb->last = wb->write;
  wb->write = (wb->write + sz) % wb->size;
  q->events++;
  *ticket = ++q->tickets;
  *held = q->events;
  pthread_cond_broadcast(&q->cond);
  pthread_mutex_unlock(&q->mutex);
  return 1;
}

// Takes the next item for reading; null when the queue is terminated and empty.
eq_item* eq_get(event_queue* q) {
  pthread_mutex_lock(&q->mutex);
  for (;;) {
    eq_check_switch(q);
    if (q->cur.read != q->cur.write) {
      eq_item* it = item_at(&q->cur, q->cur.read);
      q->dispatching = q->cur.read;
      pthread_mutex_unlock(&q->mutex);
      return it;
    }
    if (q->terminated) {
      pthread_mutex_unlock(&q->mutex);
      return nullptr;
    }
    pthread_cond_wait(&q->cond, &q->mutex);
  }
}

void eq_pop(event_queue* q) {
  pthread_mutex_lock(&q->mutex);
  if (q->cur.read != q->cur.write) {
    eq_item* it = item_at(&q->cur, q->cur.read);
    if (it->name) {
      gr_str_free(nullptr, it->name);
      gr_str_free(nullptr, it->target);
      gr_str_free(nullptr, it->format);
      q->events--;
    }
    if (q->cur.last == q->cur.read) q->cur.last = -1;
    q->cur.read = (int)((q->cur.read + it->size) % (uint32_t)q->cur.size);
  }
  q->dispatching = -1;
  eq_check_switch(q);
  pthread_mutex_unlock(&q->mutex);
}

void eq_terminate(event_queue* q) {
  pthread_mutex_lock(&q->mutex);
  q->terminated = 1;
  pthread_cond_broadcast(&q->cond);
  pthread_mutex_unlock(&q->mutex);
}

/* ------------------------------------------------------------- io manager */

int internal_counting_queue_event(io_priv* io, gr_event_t* ev, int compress, int64_t* ticket, int internal = 0) {
  if (!io->q || !ev || !ev->name) return -1;
  if (!internal && strcmp(ev->name, GR_IO_CB_EVENT) == 0) {
    // Only the engine itself queues callbacks: from anyone else this name would
    // make the loop call an address taken from the event's data.
    gre_app_log(io->app, 1, "IO: Dropping event [%s] that only the engine may queue", ev->name);
    return -1;
  }
  int held = 0;
  int64_t t = 0;
  int rc = eq_add(io->q, ev, compress, internal, &t, &held);
  if (rc < 0) return -1;
  int lvl = event_level(io, ev->name);
  if (lvl > 0) gre_app_log(io->app, lvl, "IO: Queue [%d] %s %s", held, ev->name, rc == 0 ? "(compressed)" : "");
  if (ticket) *ticket = t;
  return 0;
}

int loop_is_other_thread(io_priv* io) {
  pthread_mutex_lock(&io->mutex);
  int other = (io->flags & k_flag_running) && !pthread_equal(io->loop_thread, pthread_self());
  pthread_mutex_unlock(&io->mutex);
  return other;
}

int internal_trigger_event(io_priv* io, gr_event_t* ev, int internal = 0) {
  if (!loop_is_other_thread(io)) return internal_counting_queue_event(io, ev, 0, nullptr, internal);
  int64_t ticket = 0;
  if (internal_counting_queue_event(io, ev, 0, &ticket, internal) != 0) return -1;
  pthread_mutex_lock(&io->mutex);
  while (io->processed < ticket && !io->terminated) pthread_cond_wait(&io->cond, &io->mutex);
  int rc = io->processed >= ticket ? 0 : -2;
  pthread_mutex_unlock(&io->mutex);
  return rc;
}

int internal_do_callback(io_priv* io, gr_io_callback_t fn, void* data, int wait) {
  if (!fn) return -1;
  uint8_t buf[16];
  memcpy(buf, &fn, sizeof fn);
  memcpy(buf + 8, &data, sizeof data);
  gr_event_t ev = {io->cb_name ? io->cb_name : GR_IO_CB_EVENT, nullptr, io->cb_format, 0, 16, buf};
  return wait ? internal_trigger_event(io, &ev, 1) : internal_counting_queue_event(io, &ev, 0, nullptr, 1);
}

void compact_listeners(io_priv* io) {
  int j = 0;
  for (int i = 0; i < io->count; ++i) {
    if (io->listeners[i].cb)
      io->listeners[j++] = io->listeners[i];
    else
      gr_string_match_free(io->listeners[i].match);
  }
  io->count = j;
  io->removed = 0;
}

void run_listener_list(io_priv* io, gr_event_t* ev, int internal) {
  if (!ev->name) return;
  ev->dispatch_time = (uint32_t)gr_snapshot_app_time(io->app);
  if (io->depth >= 101) {
    gre_app_log(io->app, 0, "IO: Recursive loop, drop event [%s]", ev->name ? ev->name : "<un-named>");
    return;
  }
  io->depth++;
  if (strcmp(ev->name, GR_IO_CB_EVENT) == 0) {
    if (!internal) {
      gre_app_log(io->app, 1, "IO: Dropping event [%s] that only the engine may queue", ev->name);
    } else if (io->app && io->app->log_level && __atomic_load_n(io->app->log_level, __ATOMIC_RELAXED) >= 9)
    {
      int held = 0;
      gr_iomgr_get_queue_info(&io->ops, &held, nullptr, nullptr);
      gre_app_log(io->app, 9, "IO[%d]: Internal Callback Event", held);
    }
    if (internal && ev->data && ev->data_size >= 16) {
      gr_io_callback_t fn;
      void* data;
      memcpy(&fn, ev->data, sizeof fn);
      memcpy(&data, (uint8_t*)ev->data + 8, sizeof data);
      if (fn) fn(&io->ops, data);
    }
  } else {
    int lvl = event_level(io, ev->name);
    gre_app_log(io->app, lvl, "IO: Dispatch [%s]", ev->name);
    int n = io->count;
    for (int i = 0; i < n && i < io->count; ++i) {
      if (io->terminated) gre_app_log(io->app, lvl, "IO: Dispatch [%s] post termination", ev->name);
      io_listener l = io->listeners[i];
      if (!l.cb || !gr_string_match_matches(l.match, ev->name)) continue;
      if (io->app && io->app->log_level && __atomic_load_n(io->app->log_level, __ATOMIC_RELAXED) >= 8)
        gre_app_log(io->app, 8, "IO: Callback [%s] Handler:0x%08lx", ev->name, (unsigned long)(uintptr_t)l.cb);
      l.cb(&io->ops, ev, l.user);
    }
  }
  io->depth--;
  if (io->depth == 0 && io->removed > 0) compact_listeners(io);
  if (!io->terminated && strcmp(ev->name, "gre.quit") == 0) {
    gre_app_log(io->app, 5, "IO: Termination event received");
    pthread_mutex_lock(&io->mutex);
    io->terminated = 1;
    pthread_cond_broadcast(&io->cond);
    pthread_mutex_unlock(&io->mutex);
    if (io->q) eq_terminate(io->q);
  }
}

int op_init(gr_iomgr_t* t, gr_application_t* app, const char* options) {
  io_priv* io = P(t);
  io->app = app;
  int size = GR_EQ_DEFAULT_SIZE, growable = 1, max = GR_EQ_DEFAULT_MAX;
  char* v = gr_option_value(options, "queue_size");
  if (v) {
    long n = strtol(v, nullptr, 0);
    size = n < 256 ? 256 : (n > (1 << 30) ? (1 << 30) : (int)n);
    growable = 0;
    free(v);
  }
  v = gr_option_value(options, "queue_max");
  if (v) {
    long n = strtol(v, nullptr, 0);
    max = n < 256 ? 256 : (n > (1 << 30) ? (1 << 30) : (int)n);
    free(v);
  }
  io->cb_name = gr_str_get(nullptr, GR_IO_CB_EVENT);
  io->cb_format = gr_str_get(nullptr, GR_IO_CB_FORMAT);
  if (pthread_mutex_init(&io->mutex, nullptr) == 0) io->flags |= k_flag_mutex;
  if (pthread_cond_init(&io->cond, nullptr) == 0) io->flags |= k_flag_cond;
  io->q = eq_create(app, size, growable, max);
  if (!io->q) {
    gre_app_log(app, 0, "IO: Can't create internal event queue [%d]", size);
    return -1;
  }
  io->pointer_events = gr_string_map_create(4);
  static const char* const k_ptr[] = {"gre.press", "gre.motion", "gre.release", "gre.mtevent"};
  for (const char* n : k_ptr) gr_string_map_set(io->pointer_events, n, (void*)"1");
  return 0;
}

void op_fini(gr_iomgr_t* t) {
  io_priv* io = P(t);
  if (io->q) {
    eq_terminate(io->q);
    eq_destroy(io->q);
    io->q = nullptr;
  }
  gr_str_free(nullptr, io->cb_name);
  gr_str_free(nullptr, io->cb_format);
  io->cb_name = io->cb_format = nullptr;
  if (io->flags & k_flag_mutex) pthread_mutex_destroy(&io->mutex);
  if (io->flags & k_flag_cond) pthread_cond_destroy(&io->cond);
  io->flags &= ~(k_flag_mutex | k_flag_cond);
  gr_string_map_destroy(io->pointer_events, nullptr, nullptr);
  io->pointer_events = nullptr;
  for (int i = 0; i < io->count; ++i) gr_string_match_free(io->listeners[i].match);
  free(io->listeners);
  io->listeners = nullptr;
  io->count = io->capacity = 0;
  free(io);
}

int op_add_listener(gr_iomgr_t* t, const char* pattern, gr_io_listener_t cb, void* user) {
  io_priv* io = P(t);
  if (io->count >= io->capacity) {
    int cap = io->capacity < 2 ? io->capacity + 1 : io->capacity + io->capacity / 2;
    io_listener* n = (io_listener*)realloc(io->listeners, (size_t)cap * sizeof(io_listener));
    if (!n) {
      gre_app_log(io->app, 0, "Out of memory [%s]", "internal_add_listener");
      return io->count;
    }
    io->listeners = n;
    io->capacity = cap;
  }
  gr_string_match_t* m = gr_string_match_compile(pattern ? pattern : "*");
  if (!m) gre_app_log(io->app, 1, "Can't compile regex %s: Invalid search string format", pattern);
  io->listeners[io->count++] = {cb, user, m};
  return io->count;
}

int op_rem_listener(gr_iomgr_t* t, gr_io_listener_t cb, void* user) {
  io_priv* io = P(t);
  for (int i = 0; i < io->count; ++i) {
    if (io->listeners[i].cb != cb || io->listeners[i].user != user) continue;
    io->listeners[i].cb = nullptr;
    io->removed++;
  }
  if (io->depth == 0 && io->removed > 0) compact_listeners(io);
  return 0;
}

int op_trigger_event(gr_iomgr_t* t, gr_event_t* ev) { return internal_trigger_event(P(t), ev); }
int op_trigger_callback(gr_iomgr_t* t, gr_io_callback_t fn, void* data) {
  return internal_do_callback(P(t), fn, data, 1);
}
int op_queue_event(gr_iomgr_t* t, gr_event_t* ev) { return internal_counting_queue_event(P(t), ev, 0, nullptr); }
int op_queue_compress_event(gr_iomgr_t* t, gr_event_t* ev) {
  return internal_counting_queue_event(P(t), ev, 1, nullptr);
}
int op_queue_callback(gr_iomgr_t* t, gr_io_callback_t fn, void* data) {
  return internal_do_callback(P(t), fn, data, 0);
}

int op_event_loop(gr_iomgr_t* t, gr_event_t* first) {
  io_priv* io = P(t);
  pthread_mutex_lock(&io->mutex);
  while ((io->flags & k_flag_running) && !pthread_equal(io->loop_thread, pthread_self()))
    pthread_cond_wait(&io->cond, &io->mutex);
  io->loop_thread = pthread_self();
  io->flags |= k_flag_running;
  pthread_mutex_unlock(&io->mutex);

  if (first && first->name) run_listener_list(io, first, 0);
  while (!io->terminated && io->q) {
    eq_item* it = eq_get(io->q);
    if (!it) break;
    const char* name = it->name;
    if (name) {
      gr_event_t ev = {it->name, it->target, it->format, 0, it->data_size, item_data(it)};
      run_listener_list(io, &ev, item_internal(it));
    }
    eq_pop(io->q);
    if (name) {
      pthread_mutex_lock(&io->mutex);
      io->processed++;
      pthread_cond_broadcast(&io->cond);
      pthread_mutex_unlock(&io->mutex);
    }
  }
  pthread_mutex_lock(&io->mutex);
  io->flags &= ~k_flag_running;
  pthread_cond_broadcast(&io->cond);
  pthread_mutex_unlock(&io->mutex);
  return 0;
}

int op_add_pointer_event(gr_iomgr_t* t, const char* name) {
  if (!name) return -1;
  gr_string_map_set(P(t)->pointer_events, name, (void*)"1");
  return 0;
}
int op_rem_pointer_event(gr_iomgr_t* t, const char* name) {
  if (!name) return -1;
  gr_string_map_set(P(t)->pointer_events, name, nullptr);
  return 0;
}
int op_is_pointer_event(gr_iomgr_t* t, const char* name) {
  return name && gr_string_map_get(P(t)->pointer_events, name) ? 1 : 0;
}

}  // namespace

extern "C" {

gr_iomgr_t* gr_iomgr_create(void) {
  io_priv* io = (io_priv*)calloc(1, sizeof *io);
  if (!io) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_iomgr_create");
    return nullptr;
  }
  gr_iomgr_t* t = &io->ops;
  t->size = sizeof(gr_iomgr_t);
  t->init = op_init;
  t->fini = op_fini;
  t->add_listener = op_add_listener;
  t->rem_listener = op_rem_listener;
  t->trigger_event = op_trigger_event;
  t->trigger_callback = op_trigger_callback;
  t->queue_event = op_queue_event;
  t->queue_compress_event = op_queue_compress_event;
  t->queue_callback = op_queue_callback;
  t->event_loop = op_event_loop;
  t->add_pointer_event = op_add_pointer_event;
  t->rem_pointer_event = op_rem_pointer_event;
  t->is_pointer_event = op_is_pointer_event;
  return t;
}

int gr_eq_item_size(int data_size) {
  int hdr = data_size > 0 ? k_head_data + data_size : k_head;
  return hdr + 8 - hdr % 8;
}

void gr_iomgr_get_queue_info(gr_iomgr_t* t, int* events, int* current_size, int* resized_size) {
  event_queue* q = t ? P(t)->q : nullptr;
  if (!q) {
    if (events) *events = 0;
    if (current_size) *current_size = 0;
    if (resized_size) *resized_size = 0;
    return;
  }
  pthread_mutex_lock(&q->mutex);
  if (events) *events = q->events;
  if (current_size) *current_size = q->cur.size;
  if (resized_size) *resized_size = q->resized.buf ? q->resized.size : 0;
  pthread_mutex_unlock(&q->mutex);
}

int gr_iomgr_foreign_thread(gr_iomgr_t* t) { return t ? loop_is_other_thread(P(t)) : 0; }

int gr_iomgr_loop_running(gr_iomgr_t* t) {
  io_priv* io = P(t);
  pthread_mutex_lock(&io->mutex);
  int r = (io->flags & k_flag_running) != 0;
  pthread_mutex_unlock(&io->mutex);
  return r;
}

/* ------------------------------------------------------ multi-touch data */

void gr_mt_get_point_data(uint16_t out[6], const void* data, int index) {
  for (int i = 0; i < 6; ++i) out[i] = 0;
  if (!data || index < 0) return;
  int16_t n;
  memcpy(&n, (const uint8_t*)data + 4, 2);
  if (index >= n) return;
  for (int a = 0; a < 6; ++a)
    memcpy(&out[a], (const uint8_t*)data + 6 + ((size_t)a * n + index) * 2, 2);
}

void gr_mt_set_point_element(void* data, int16_t value, int array, int index) {
  if (!data || index < 0 || array < 0 || array > 5) return;
  int16_t n;
  memcpy(&n, (uint8_t*)data + 4, 2);
  if (index >= n) return;
  memcpy((uint8_t*)data + 6 + ((size_t)array * n + index) * 2, &value, 2);
}

int gr_mt_get_event_data_size(int n) { return 12 * n + 6; }

char* gr_mt_get_event_fmt_string(gr_application_t* app, int n) {
  const char* f = "4u1 timestamp 2s1 npoints 2s%d x 2s%d y 2s%d z 2s%d id 2s%d state 2s%d spare";
  int len = snprintf(nullptr, 0, f, n, n, n, n, n, n);
  char* s = len > 0 ? (char*)malloc((size_t)len + 1) : nullptr;
  if (!s) {
    gre_app_log(app, 0, "Out of memory: Could not obtain format string");
    return nullptr;
  }
  snprintf(s, (size_t)len + 1, f, n, n, n, n, n, n);
  return s;
}

}  // extern "C"
