// Timer manager: one-shot and periodic timers in milliseconds whose callbacks run on
// the main loop. One thread, "Heap Timer", sleeps until the earliest deadline and
// then has the main loop run every due timer in one callback. Periods count from
// the moment a timer actually ran; missed periods are reported as a dropped count,
// never by extra calls.
//
// Deadlines are on the engine's monotonic clock, so setting the wall clock neither
// stalls nor bursts the timers. On a manual clock a test moves time itself; it can
// then wait until the thread has handed over every timer the move made due
// (gr_timermgr_wait_handover) and ask on the loop whether any is left to run
// (gr_timermgr_due). The thread never holds the mutex while it hands
// work to the main loop; when the loop refuses that work the pending flag is
// cleared again and the hand-over retried at the next wake.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

struct gr_timer {
  gr_timermgr_t* mgr;
  gr_timer_t* next;  // in the due or fired list
  int where;         // 0 none, 1 due, 2 fired
  gr_timer_cb_t cb;
  gr_timer_release_t release;
  void* arg;
  int first_ms;
  int repeat_ms;
  int flags;  // bit 0 destroyed, bit 1 callback running
  int64_t fire_ns;
  int64_t base_ns;
  gr_timer_t* all_next;  // list of all created timers
  gr_timer_t* all_prev;
};

}  // extern "C"

namespace {

constexpr int k_destroyed = 1, k_running = 2;
constexpr int64_t k_retry_ns = 10 * 1000000LL;

struct tm_priv {
  gr_timermgr_t ops;
  gr_application_t* app;
  pthread_t thread;
  gr_timer_t* all;
  gr_timer_t* due;
  gr_timer_t* fired;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int stop;
  int pending;
  int started;
  int ready;  // bit 0 mutex, bit 1 condition
};

tm_priv* P(gr_timermgr_t* t) { return (tm_priv*)t; }

void unlink_list(gr_timer_t** head, gr_timer_t* t) {
  for (gr_timer_t** pp = head; *pp; pp = &(*pp)->next)
    if (*pp == t) {
      *pp = t->next;
      t->next = nullptr;
      return;
    }
}

// Under the mutex: inserts by fire time, before timers due at the same instant.
int insert_due(tm_priv* tm, gr_timer_t* t) {
  gr_timer_t** pp = &tm->due;
  while (*pp && (*pp)->fire_ns < t->fire_ns) pp = &(*pp)->next;
  t->next = *pp;
  *pp = t;
  t->where = 1;
  return pp == &tm->due;
}

void run_due(gr_iomgr_t*, void* data) {
  tm_priv* tm = (tm_priv*)data;
  pthread_mutex_lock(&tm->mutex);
  tm->pending = 0;
  int64_t now = gr_clock_now_ns();
  gr_timer_t** tail = &tm->fired;
  while (*tail) tail = &(*tail)->next;
  while (tm->due && tm->due->fire_ns <= now) {
    gr_timer_t* t = tm->due;
    tm->due = t->next;
    t->next = nullptr;
    t->where = 2;
    *tail = t;
    tail = &t->next;
  }
  while (tm->fired) {
    gr_timer_t* t = tm->fired;
    tm->fired = t->next;
    t->next = nullptr;
    t->where = 0;
    int dropped = 0;
    if (t->repeat_ms > 0) {
      int64_t elapsed = (now - t->base_ns) / 1000000LL;
      if (elapsed >= t->repeat_ms) dropped = (int)((elapsed - t->repeat_ms) / t->repeat_ms);
      t->base_ns = now;
      t->fire_ns = now + (int64_t)t->repeat_ms * 1000000LL;
      insert_due(tm, t);
    } else {
      t->first_ms = 0;
    }
    t->flags |= k_running;
    gr_timer_cb_t cb = t->cb;
    void* arg = t->arg;
    pthread_mutex_unlock(&tm->mutex);
    if (cb && cb(t, arg, dropped) != 0) gr_timer_reset(t, 0, 0, 0);
    pthread_mutex_lock(&tm->mutex);
    t->flags &= ~k_running;
    if (t->flags & k_destroyed) {
      pthread_mutex_unlock(&tm->mutex);
      if (t->release) t->release(t->arg);
      free(t);
      pthread_mutex_lock(&tm->mutex);
    }
  }
  pthread_cond_broadcast(&tm->cond);
  pthread_mutex_unlock(&tm->mutex);
}

void* timer_thread(void* p) {
  tm_priv* tm = (tm_priv*)p;
  pthread_mutex_lock(&tm->mutex);
  for (;;) {
    while (!tm->stop && (!tm->due || tm->pending)) pthread_cond_wait(&tm->cond, &tm->mutex);
    if (tm->stop) break;
    int64_t now = gr_clock_now_ns();
    if (tm->due->fire_ns > now) {
      gr_clock_wait_until(&tm->cond, &tm->mutex, tm->due ? tm->due->fire_ns : now);
      continue;
    }
    tm->pending = 1;
    pthread_cond_broadcast(&tm->cond);  // a wait for the hand-over
    pthread_mutex_unlock(&tm->mutex);
    gr_iomgr_t* io = tm->app && tm->app->managers ? tm->app->managers->io : nullptr;
    int rc = io ? io->trigger_callback(io, run_due, tm) : -1;
    pthread_mutex_lock(&tm->mutex);
    if (rc != 0) {
      // The loop did not take the work: try again a little later.
      tm->pending = 0;
      if (!tm->stop) gr_clock_wait_until(&tm->cond, &tm->mutex, gr_clock_now_ns() + k_retry_ns);
    }
  }
  pthread_mutex_unlock(&tm->mutex);
  return nullptr;
}

int op_init(gr_timermgr_t* t, gr_application_t* app, const char*) {
  tm_priv* tm = P(t);
  tm->app = app;
  if (pthread_mutex_init(&tm->mutex, nullptr) != 0) return -1;
  tm->ready |= 1;
  if (gr_cond_init(&tm->cond) != 0) return -1;
  tm->ready |= 2;
  return 0;
}

void op_fini(gr_timermgr_t* t) {
  tm_priv* tm = P(t);
  if (tm->ready == 3) {
    pthread_mutex_lock(&tm->mutex);
    tm->stop = 1;
    pthread_cond_broadcast(&tm->cond);
    pthread_mutex_unlock(&tm->mutex);
    if (tm->started) pthread_join(tm->thread, nullptr);
  }
  // Timers end with their manager; their release functions are not called.
  gr_timer_t* n = tm->all;
  while (n) {
    gr_timer_t* next = n->all_next;
    free(n);
    n = next;
  }
  if (tm->ready & 1) pthread_mutex_destroy(&tm->mutex);
  if (tm->ready & 2) pthread_cond_destroy(&tm->cond);
  if (tm->app && tm->app->managers && tm->app->managers->timer == t) tm->app->managers->timer = nullptr;
  free(tm);
}

gr_timer_t* op_create(gr_timermgr_t* t, gr_timer_cb_t cb, gr_timer_release_t release, void* arg) {
  return gr_timer_create(t, cb, release, arg);
}

}  // namespace

extern "C" {

gr_timermgr_t* gr_timermgr_create(void) {
  tm_priv* tm = (tm_priv*)calloc(1, sizeof *tm);
  if (!tm) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_timermgr_create");
    return nullptr;
  }
  tm->ops.size = sizeof(gr_timermgr_t);
  tm->ops.init = op_init;
  tm->ops.fini = op_fini;
  tm->ops.create = op_create;
  return &tm->ops;
}

int gr_timermgr_due(gr_timermgr_t* t) {
  if (!t) return 0;
  tm_priv* tm = P(t);
  if (tm->ready != 3) return 0;
  pthread_mutex_lock(&tm->mutex);
  int due = tm->pending || tm->fired || (tm->due && tm->due->fire_ns <= gr_clock_now_ns());
  pthread_mutex_unlock(&tm->mutex);
  return due;
}

int gr_timermgr_wait_handover(gr_timermgr_t* t, int timeout_ms) {
  if (!t) return 0;
  tm_priv* tm = P(t);
  if (tm->ready != 3) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t end = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + (int64_t)timeout_ms * 1000000LL;
  pthread_mutex_lock(&tm->mutex);
  int rc = 0;
  while (tm->started && !tm->stop && !tm->pending && tm->due && tm->due->fire_ns <= gr_clock_now_ns()) {
    // Wakes the thread at once rather than at its next look at a manual clock.
    pthread_cond_broadcast(&tm->cond);
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t at = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
    if (at >= end) {
      rc = -1;
      break;
    }
    at = std::min<int64_t>(end, at + 1000000LL);
    struct timespec ts = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
    pthread_cond_timedwait(&tm->cond, &tm->mutex, &ts);
  }
  pthread_mutex_unlock(&tm->mutex);
  return rc;
}

gr_timer_t* gr_timer_create(gr_timermgr_t* t, gr_timer_cb_t cb, gr_timer_release_t release, void* arg) {
  if (!t) {
    gre_app_log(nullptr, 0, "Attempted to create a timer without a timer-mgr");
    return nullptr;
  }
  tm_priv* tm = P(t);
  if (tm->ready != 3) return nullptr;
  gr_timer_t* timer = (gr_timer_t*)calloc(1, sizeof *timer);
  if (!timer) {
    gre_app_log(tm->app, 0, "Out of memory [%s]", "gr_timer_create");
    return nullptr;
  }
  timer->mgr = t;
  timer->cb = cb;
  timer->release = release;
  timer->arg = arg;
  pthread_mutex_lock(&tm->mutex);
  if (!tm->started) {
    if (greal_pthread_create(&tm->thread, nullptr, timer_thread, tm, "Heap Timer") != 0) {
      pthread_mutex_unlock(&tm->mutex);
      gre_app_log(tm->app, 0, "Failed to create timer thread");
      free(timer);
      return nullptr;
    }
    tm->started = 1;
  }
  timer->all_next = tm->all;
  if (tm->all) tm->all->all_prev = timer;
  tm->all = timer;
  pthread_mutex_unlock(&tm->mutex);
  return timer;
}

int gr_timer_reset(gr_timer_t* timer, int first_ms, int repeat_ms, int destroy) {
  if (!timer || !timer->mgr) return -1;
  tm_priv* tm = P(timer->mgr);
  pthread_mutex_lock(&tm->mutex);
  int was_head = tm->due == timer;
  if (timer->where == 2) unlink_list(&tm->fired, timer);
  if (timer->where == 1) unlink_list(&tm->due, timer);
  timer->where = 0;
  if (destroy || (timer->flags & k_destroyed)) {
    first_ms = repeat_ms = 0;
    timer->flags |= k_destroyed;
  }
  if (first_ms < 0) first_ms = 0;
  if (repeat_ms < 0) repeat_ms = 0;
  timer->first_ms = first_ms;
  timer->repeat_ms = first_ms ? repeat_ms : 0;
  int head_changed = was_head;
  if (first_ms) {
    timer->base_ns = gr_clock_now_ns();
    timer->fire_ns = timer->base_ns + (int64_t)first_ms * 1000000LL;
    if (insert_due(tm, timer)) head_changed = 1;
  }
  int free_now = (timer->flags & k_destroyed) && !(timer->flags & k_running);
  if (head_changed) pthread_cond_broadcast(&tm->cond);
  pthread_mutex_unlock(&tm->mutex);
  if (free_now) {
    if (timer->release) timer->release(timer->arg);
    free(timer);
  }
  return 0;
}

int gr_timer_set(gr_timer_t* timer, int first_ms, int repeat_ms) { return gr_timer_reset(timer, first_ms, repeat_ms, 0); }

int gr_timer_destroy(gr_timer_t* timer) {
  if (!timer || !timer->mgr) return -1;
  tm_priv* tm = P(timer->mgr);
  pthread_mutex_lock(&tm->mutex);
  gr_timer_t* n = tm->all;
  while (n && n != timer) n = n->all_next;
  if (!n) {
    pthread_mutex_unlock(&tm->mutex);
    gre_app_log(tm->app, 0, "Attempt to delete missing timer [0x%08lx]", (unsigned long)(uintptr_t)timer);
    return -1;
  }
  if (timer->all_prev) timer->all_prev->all_next = timer->all_next;
  else tm->all = timer->all_next;
  if (timer->all_next) timer->all_next->all_prev = timer->all_prev;
  timer->all_next = timer->all_prev = nullptr;
  pthread_mutex_unlock(&tm->mutex);
  return gr_timer_reset(timer, 0, 0, 1);
}

void* gr_timer_get_args(gr_timer_t* timer) { return timer ? timer->arg : nullptr; }

int gr_timer_is_armed(gr_timer_t* timer) {
  if (!timer || !timer->mgr) return 0;
  tm_priv* tm = P(timer->mgr);
  pthread_mutex_lock(&tm->mutex);
  int armed = timer->first_ms != 0 || timer->where != 0;
  pthread_mutex_unlock(&tm->mutex);
  return armed;
}

}  // extern "C"
