// Data manager: the engine's store of named, typed variables. Each variable is one
// value of a canonical single-value format ("4s1", "4f1", "1s0", ...), either owned
// (a heap block the manager releases) or bound (storage owned by a model object).
// Changes are reported to listeners in batches of sorted keys: between hold and
// release they collect in a sorted set and reach every listener as one batch. A
// variable can be bound to an event that is queued once per dispatch however often
// the variable changes, which is how changes become one "gre.redraw".
//
// Any thread may create, set and read variables. A value pointer from get_data is
// only valid until the variable is next set, so threads other than the main loop
// read with copy_data (a copy made under the lock), and data from outside the
// engine are stored with set_data_sized, which checks the size and converts into
// the variable's format. Formats whose first item has no canonical form ("8f1",
// "2f1", unknown letters) are refused rather than turned into texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

void gr_datamgr_destroy(gr_datamgr_t* t);

}  // extern "C"

namespace {

// One variable. A created but never set owned variable exists with a null value, so it has a
// format before it has data.
struct dm_entry {
  // 1 for owned, 0 for bound.
  uint8_t kind;
  // Index from gr_datamgr_format_index; 0 is text.
  uint8_t fmt;
  // Slot in dm_priv's releases, or -1 when the value is not to be released. Its 8 bits limit how
  // far that table may grow.
  int8_t rel;
  uint8_t reserved;
  void* value;
};

// A null cb marks a removed listener whose slot is still waiting for compact_listeners_locked.
struct dm_listener {
  gr_data_listener_t cb;
  void* user;
  int reserved;
};

// Has a mutex of its own, since its listeners run while the data manager's is not held.
struct dm_binding {
  gr_application_t* app;
  gr_iomgr_t* io;
  gr_string_map_t* bindings;  // key -> event name (heap)
  gr_string_map_t* pending;   // event name -> k_queued / k_cleared
  pthread_mutex_t mutex;
};
// Both marks are non-null, so they differ from the null found for an event that was never queued.
void* const k_queued = (void*)1;
void* const k_cleared = (void*)2;

// The private state behind a gr_datamgr_t.
struct dm_priv {
  // Must stay the first member, because P() casts the public pointer straight to dm_priv.
  gr_datamgr_t ops;
  gr_application_t* app;
  dm_listener* listeners;
  int lcount, lcap;
  // Runs of run_listener_list now in progress, nested or on other threads. While it is above zero
  // the listener array must not be compacted.
  int depth;
  int removed;
  // Open holds; changes are delivered only at zero.
  int hold;
  gr_data_miss_t miss;
  void* miss_user;
  gr_string_map_t* vars;
  gr_darray_t* changed;  // interned keys, sorted
  // Slot 0 is free; a null slot is unused.
  gr_data_release_t* releases;
  int rcap;
  // Length of the longest key ever created. It does not shrink when variables are removed.
  int largest;
  dm_binding* binding;
  struct bound_write* pending;  // writes queued onto the loop, not yet carried out
  // Not recursive, so it is released before any listener, miss or release function runs, as these
  // may call back into the manager.
  pthread_mutex_t mutex;
};

dm_priv* P(gr_datamgr_t* t) { return (dm_priv*)t; }

const char* fmt_str(int fmt) { return (fmt >= 0 && fmt < 10) ? DATA_FORMAT_TYPE_STR[fmt] : DATA_FORMAT_TYPE_STR[0]; }

// The array's elements are strings themselves, so the comparison gets pointers to them and needs
// one more step.
int key_cmp(const void* a, const void* b) { return strcmp(*(const char* const*)a, *(const char* const*)b); }

// Indexed like gr_datamgr_format_index: text has no fixed size, then come 1, 2, 4 and 8 bytes for
// 's', the same for 'u', and 4 for the float.
int elem_size(int fmt) {
  static const int k[10] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4};
  return (fmt >= 0 && fmt < 10) ? k[fmt] : 0;
}

// Whether two value blocks of a variable of format fmt hold the same value: the same
// text, or the same bytes of one element. A variable without value yet holds none.
bool same_value(int fmt, const void* old_value, const void* new_value) {
  if (!old_value) return false;
  if (fmt == 0) return strcmp((const char*)old_value, (const char*)new_value) == 0;
  return memcmp(old_value, new_value, (size_t)elem_size(fmt)) == 0;
}

int event_level(const char* name) {
  if (strcmp(name, "gre.motion") == 0 || strcmp(name, "gre.redraw") == 0 || strcmp(name, "gre.mtevent") == 0) return 7;
  return 3;
}

// Needs the mutex held and returns with it held, but lets go of it while the miss listener runs so
// that this can create the variable. Entries looked up before the call may be gone afterwards,
// which is why the key is looked up a second time.
dm_entry* lookup_locked(dm_priv* dm, const char* key, int allow_miss) {
  dm_entry* e = (dm_entry*)gr_string_map_get(dm->vars, key);
  if (!e && allow_miss && dm->miss) {
    gr_data_miss_t fn = dm->miss;
    void* user = dm->miss_user;
    pthread_mutex_unlock(&dm->mutex);
    fn(&dm->ops, key, user);
    pthread_mutex_lock(&dm->mutex);
    e = (dm_entry*)gr_string_map_get(dm->vars, key);
  }
  return e;
}

// Finds the slot of a release function or gives it one, so that an entry stores a small index and
// not a pointer. Slots are never given back.
int release_index_locked(dm_priv* dm, gr_data_release_t fn) {
  for (int i = 0; i < dm->rcap; ++i)
    if (dm->releases[i] == fn) return i;
  for (int i = 0; i < dm->rcap; ++i)
    if (!dm->releases[i]) {
      dm->releases[i] = fn;
      return i;
    }
  // An index must fit in the entry's int8_t. The table grows from 3 to 6, 12, 24, 48 and 96; the
  // next step would be 192 and is refused.
  if (dm->rcap * 2 > 127) return -1;
  gr_data_release_t* n = (gr_data_release_t*)realloc(dm->releases, (size_t)dm->rcap * 2 * sizeof(*n));
  if (!n) return -1;
  // realloc leaves the new half undefined, and only null marks a slot as unused.
  memset(n + dm->rcap, 0, (size_t)dm->rcap * sizeof(*n));
  int idx = dm->rcap;
  n[idx] = fn;
  dm->releases = n;
  dm->rcap *= 2;
  return idx;
}

gr_data_release_t release_fn(dm_priv* dm, int idx) {
  return (idx >= 0 && idx < dm->rcap) ? dm->releases[idx] : nullptr;
}

// Closes the gaps and keeps the order. Call it only at depth 0: a delivery in progress walks the
// array by index and would skip a listener that moved.
void compact_listeners_locked(dm_priv* dm) {
  int j = 0;
  for (int i = 0; i < dm->lcount; ++i)
    if (dm->listeners[i].cb) dm->listeners[j++] = dm->listeners[i];
  dm->lcount = j;
  dm->removed = 0;
}

// Adds key to the batch and, with no hold open, hands the whole batch to each listener. A null key
// adds nothing and only delivers what has collected, which is how the last release calls it.
void run_listener_list(dm_priv* dm, const char* key) {
  pthread_mutex_lock(&dm->mutex);
  // A listener that sets a variable comes back in here. The limit ends such a circle before the
  // stack runs out, and the key is then not added to the batch.
  if (dm->depth >= 101) {
    pthread_mutex_unlock(&dm->mutex);
    gre_app_log(dm->app, 0, "Recursive DATA listener(s), drop notify [%s]", key ? key : "NULL");
    return;
  }
  // With no listeners the key is not recorded, so a listener added later does not hear of earlier
  // changes.
  if (dm->lcount == 0 || (!key && gr_darray_size(dm->changed) == 0)) {
    pthread_mutex_unlock(&dm->mutex);
    return;
  }
  // Fixed before delivery starts, so listeners added meanwhile do not get this batch.
  int n = dm->lcount;
  dm->depth++;
  if (key) {
    int idx = 0;
    // The search gives the place where a new key belongs, which keeps the batch sorted. A key
    // already present is not added again: ten changes of one variable under a hold arrive as one
    // key.
    if (!gr_darray_bsearch_index(dm->changed, &key, key_cmp, &idx)) {
      const char* ikey = gr_str_get(nullptr, key);
      if (ikey && gr_darray_add(dm->changed, &ikey, idx) != 0) gr_str_free(nullptr, ikey);
    }
  }
  if (dm->hold == 0) {
    // Up to 31 keys need no allocation.
    const char* local[31];
    int nkeys = gr_darray_size(dm->changed);
    const char** keys = nkeys <= 31 ? local : (const char**)malloc((size_t)nkeys * sizeof(char*));
    if (!keys) {
      // Only a request for more than 31 keys can fail here, so the first 31 do exist.
      nkeys = 31;
      keys = local;
    }
    memcpy(keys, gr_darray_items(dm->changed), (size_t)nkeys * sizeof(char*));
    // The batch is emptied before the lock is released, so a change made by a listener starts a
    // new one. The interned keys now belong to this call, which frees them after the last
    // listener.
    if (nkeys == gr_darray_size(dm->changed)) {
      gr_darray_clear(dm->changed);
    } else {  // out of memory for a large batch: hand out the first 31, keep the rest
      gr_darray_t* c = dm->changed;
      // With 40 keys, 31 go out now and the other 9 move to the front for the next delivery.
      memmove(c->items, c->items + (size_t)nkeys * sizeof(char*), (size_t)(c->count - nkeys) * sizeof(char*));
      c->count -= nkeys;
    }
    pthread_mutex_unlock(&dm->mutex);
    for (int i = 0; i < n; ++i) {
      // The slot is read anew under the lock for each listener, since an earlier one may have
      // removed it. The call itself is made unlocked, so a listener may set variables.
      pthread_mutex_lock(&dm->mutex);
      dm_listener l = i < dm->lcount ? dm->listeners[i] : dm_listener{nullptr, nullptr, 0};
      pthread_mutex_unlock(&dm->mutex);
      if (!l.cb) continue;
      gre_app_log(dm->app, 8, "DATA Callback Invoke: key [%s]", key ? key : "NULL");
      l.cb(&dm->ops, keys, nkeys, l.user);
    }
    for (int i = 0; i < nkeys; ++i) gr_str_free(nullptr, keys[i]);
    if (keys != local) free(keys);
  } else {
    pthread_mutex_unlock(&dm->mutex);
    for (int i = 0; i < n; ++i) gre_app_log(dm->app, 8, "DATA Callback Defer: key [%s]", key ? key : "NULL");
  }
  pthread_mutex_lock(&dm->mutex);
  dm->depth--;
  // Removed listeners are cleared out by the run that brings depth back to zero, when no other
  // still walks the array.
  if (dm->depth == 0 && dm->removed > 0) compact_listeners_locked(dm);
  pthread_mutex_unlock(&dm->mutex);
}

/* ---------------------------------------------------------- event binding */

void binding_data_listener(gr_datamgr_t* t, const char** keys, int count, void*) {
  dm_priv* dm = P(t);
  dm_binding* b = dm->binding;
  if (!b) return;
  for (int i = 0; i < count; ++i) {
    pthread_mutex_lock(&b->mutex);
    const char* ev = (const char*)gr_string_map_get(b->bindings, keys[i]);
    // A copy, because op_bind_event may free the stored name once the lock is released. Names over
    // 255 characters are cut.
    char name[256];
    int queue = 0;
    if (ev) {
      snprintf(name, sizeof name, "%s", ev);
      // Tested and marked under one lock, before the event is queued, so two threads changing
      // variables at once still queue it only once.
      if (gr_string_map_get(b->pending, name) != k_queued) {
        gr_string_map_set(b->pending, name, k_queued);
        queue = 1;
      }
    }
    pthread_mutex_unlock(&b->mutex);
    if (!ev) continue;
    int lvl = event_level(name);
    if (!queue) {
      gre_app_log(dm->app, lvl, "Data Event Pending: [%s] (%s)", name, keys[i]);
      continue;
    }
    gre_app_log(dm->app, lvl, "Data Event Queued: [%s] (%s)", name, keys[i]);
    gr_event_t e = {name, nullptr, nullptr, 0, 0, nullptr};
    // Without this reset a failed queueing would leave the mark in place, and the event would
    // never be queued again.
    if (!b->io || b->io->queue_event(b->io, &e) != 0) {
      pthread_mutex_lock(&b->mutex);
      gr_string_map_set(b->pending, name, k_cleared);
      pthread_mutex_unlock(&b->mutex);
    }
  }
}

// Takes the mark off when the event comes round, so that the next change queues it again. Events
// without the mark pass untouched.
void binding_io_listener(gr_iomgr_t*, gr_event_t* ev, void* user) {
  dm_priv* dm = (dm_priv*)user;
  dm_binding* b = dm->binding;
  if (!b || !ev->name) return;
  pthread_mutex_lock(&b->mutex);
  int was = gr_string_map_get(b->pending, ev->name) == k_queued;
  if (was) gr_string_map_set(b->pending, ev->name, k_cleared);
  pthread_mutex_unlock(&b->mutex);
  if (was) gre_app_log(dm->app, event_level(ev->name), "Data Event Cleared: [%s]", ev->name);
}

/* ------------------------------------------------------------- operations */

int op_add_listener(gr_datamgr_t* t, gr_data_listener_t cb, void* user);

// Sets up the event binding on the first call; later calls only change the application. It returns
// 0 even if the binding could not be allocated, and op_bind_event then refuses.
int op_init(gr_datamgr_t* t, gr_application_t* app, const char*) {
  dm_priv* dm = P(t);
  dm->app = app;
  if (!dm->binding) {
    dm_binding* b = (dm_binding*)calloc(1, sizeof *b);
    if (b) {
      b->app = app;
      b->io = app && app->managers ? app->managers->io : nullptr;
      b->bindings = gr_string_map_create(4);
      b->pending = gr_string_map_create(4);
      pthread_mutex_init(&b->mutex, nullptr);
      dm->binding = b;
      // Both listeners read dm->binding, so they are added after it is set.
      op_add_listener(t, binding_data_listener, nullptr);
      if (b->io) b->io->add_listener(b->io, nullptr, binding_io_listener, dm);
    }
  }
  return 0;
}

// Returns 0 for a new variable, 1 when the key exists already, whose format and value then stay as
// they are, and -1 on refusal.
int op_create_data_entry(gr_datamgr_t* t, const char* key, const char* format, int kind, void* storage) {
  dm_priv* dm = P(t);
  if (!key) return -1;
  int fmt = gr_datamgr_format_index(format);
  if (fmt < 0) {
    gre_app_log(dm->app, 1, "DATA MGR: unsupported format [%s] for key: %s", format ? format : "", key);
    return -1;
  }
  // Bound storage is written in place by element size, and a text has none.
  if (kind == GR_DATA_BOUND && fmt == 0) return -1;
  pthread_mutex_lock(&dm->mutex);
  if (gr_string_map_get(dm->vars, key)) {
    pthread_mutex_unlock(&dm->mutex);
    return 1;
  }
  if (kind == GR_DATA_BOUND && !storage) {
    pthread_mutex_unlock(&dm->mutex);
    return -1;
  }
  // The longest key feeds the limit within which resolve_data_key looks for a closing brace.
  int len = (int)strlen(key);
  if (len > dm->largest) dm->largest = len;
  dm_entry* e = (dm_entry*)calloc(1, sizeof *e);
  if (!e) {
    pthread_mutex_unlock(&dm->mutex);
    gre_app_log(dm->app, 0, "DATA MGR: error allocating entry for key: %s", key);
    return -1;
  }
  e->kind = kind == GR_DATA_BOUND ? 0 : 1;
  e->fmt = (uint8_t)fmt;
  e->rel = -1;
  e->value = kind == GR_DATA_BOUND ? storage : nullptr;
  gr_string_map_set(dm->vars, key, e);
  // Reading the entry back shows whether the map really stored it; if not, it is freed here and
  // not lost.
  if (gr_string_map_get(dm->vars, key) != e) {
    pthread_mutex_unlock(&dm->mutex);
    free(e);
    gre_app_log(dm->app, 0, "DATA MGR: error allocating entry for key: %s", key);
    return -1;
  }
  pthread_mutex_unlock(&dm->mutex);
  return 0;
}

gr_iomgr_t* app_io(dm_priv* dm) { return dm->app && dm->app->managers ? dm->app->managers->io : nullptr; }

// Holds a copy of both key and value, so the caller's memory is not needed later. Eight bytes take
// the widest element.
struct bound_write {
  gr_datamgr_t* dm;
  bound_write* next;
  uint8_t value[8];
  // The key continues past the struct: the allocation adds its length, and this one byte pays for
  // the terminator.
  char key[1];
};

// Takes w off the pending list; 0 when it is no longer there.
int unlink_pending(dm_priv* dm, bound_write* w) {
  pthread_mutex_lock(&dm->mutex);
  int found = 0;
  // Walks the links and not the items, so taking off the first one needs no special case.
  for (bound_write** p = &dm->pending; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      found = 1;
      break;
    }
  pthread_mutex_unlock(&dm->mutex);
  return found;
}

int op_set_data(gr_datamgr_t* t, const char* key, void* value, int mode, gr_data_release_t release);

void bound_write_run(gr_iomgr_t*, void* data) {
  bound_write* w = (bound_write*)data;
  // Taken off the list before the write, so that from here on only this function frees it.
  unlink_pending(P(w->dm), w);
  // Mode 0 leaves the value with w, which is freed right after; the bound storage receives a copy
  // of the bytes.
  op_set_data(w->dm, w->key, w->value, 0, nullptr);
  free(w);
}

// A bound variable's storage is a field of a model object, which only the main
// loop may touch: a write from another thread is copied and carried out on the
// loop. Returns 0 when queued, -1 when it could not be.
int queue_bound_write(dm_priv* dm, const char* key, const void* value, int size) {
  size_t kl = strlen(key);
  bound_write* w = (bound_write*)calloc(1, sizeof *w + kl);
  gr_iomgr_t* io = app_io(dm);
  if (!w || !io) {
    free(w);
    gre_app_log(dm->app, 0, "Out of memory [%s]", "set_data");
    return -1;
  }
  w->dm = &dm->ops;
  memcpy(w->value, value, (size_t)size);
  memcpy(w->key, key, kl + 1);
  // Listed until it runs, so that a write the loop never reaches (it ended first)
  // is freed with the data manager.
  pthread_mutex_lock(&dm->mutex);
  w->next = dm->pending;
  dm->pending = w;
  pthread_mutex_unlock(&dm->mutex);
  // Once this succeeds the loop may run and free w at any moment, so w is not touched again on
  // that path.
  if (io->queue_callback(io, bound_write_run, w) != 0) {
    gre_app_log(dm->app, 1, "DATA MGR: write to [%s] from another thread dropped", key);
    // Freed only if it was still listed, as otherwise someone else has already taken it.
    if (unlink_pending(dm, w)) free(w);
    return -1;
  }
  return 0;
}

// The one way in for changes. Mode 0 leaves the value with the caller, 1 releases it with free and
// 2 with the given function. A null value removes the variable. The variable must exist, or the
// miss listener must create it, else the result is -1.
int op_set_data(gr_datamgr_t* t, const char* key, void* value, int mode, gr_data_release_t release) {
  dm_priv* dm = P(t);
  if (!key) return -1;
  gr_data_release_t to_release = nullptr;
  void* release_arg = nullptr;
  int changed = 0;
  pthread_mutex_lock(&dm->mutex);
  // The miss listener is asked only for a real value; a removal must not create the variable
  // first.
  dm_entry* e = lookup_locked(dm, key, value != nullptr);
  if (!e) {
    pthread_mutex_unlock(&dm->mutex);
    return -1;
  }
  // A removal is not reported, since changed stays 0. Bound storage is left alone, as it belongs
  // to a model object.
  if (!value) {
    if (e->kind == 1 && e->value && e->rel >= 0) {
      to_release = release_fn(dm, e->rel);
      release_arg = e->value;
    }
    gr_string_map_set(dm->vars, key, nullptr);
    free(e);
  } else if (e->kind == 1) {
    // Setting the block already held does nothing. Without this test it would be released as the
    // old value while still in use as the new one.
    if (e->value != value) {
      // A new block with the value the variable already holds is taken over as any
      // other, but it is no change: nobody is told, and nothing is redrawn for it.
      changed = !same_value(e->fmt, e->value, value);
      if (e->value && e->rel >= 0) {
        to_release = release_fn(dm, e->rel);
        release_arg = e->value;
      }
      e->value = value;
      if (mode == 0) e->rel = -1;
      else if (mode == 1) e->rel = 0;
      else if (mode == 2) e->rel = (int8_t)release_index_locked(dm, release);
      else gre_app_log(dm->app, 1, "Invalid deallocator policy");
    }
  } else if (gr_iomgr_foreign_thread(app_io(dm))) {
    // Read before unlocking, because the entry may be removed by another thread afterwards.
    int es = elem_size(e->fmt);
    pthread_mutex_unlock(&dm->mutex);
    int rc = queue_bound_write(dm, key, value, es);
    if (mode == 1) free(value);
    else if (mode == 2 && release) release(value);
    else if (mode != 0) gre_app_log(dm->app, 1, "Invalid deallocator policy");
    return rc;
  } else {
    int es = elem_size(e->fmt);
    // Bound variables keep their storage and take the bytes over, so only a real difference counts
    // as a change and the caller's block is no longer needed after the copy.
    if (memcmp(e->value, value, (size_t)es) != 0) {
      memcpy(e->value, value, (size_t)es);
      changed = 1;
    }
    if (mode == 1) to_release = free;
    else if (mode == 2) to_release = release;
    else if (mode != 0) gre_app_log(dm->app, 1, "Invalid deallocator policy");
    release_arg = value;
  }
  pthread_mutex_unlock(&dm->mutex);
  // Release and notification both wait until the mutex is free, because either may call back into
  // the manager. The old block goes first, so any pointer to it from get_data ends here, while
  // listeners already read the new value.
  if (to_release && release_arg) to_release(release_arg);
  if (changed) run_listener_list(dm, key);
  return 0;
}

// The string comes from the shared format table and not from the entry, so it is not freed and
// does not go away with the variable.
const char* op_get_format(gr_datamgr_t* t, const char* key) {
  dm_priv* dm = P(t);
  if (!key) return nullptr;
  pthread_mutex_lock(&dm->mutex);
  dm_entry* e = lookup_locked(dm, key, 1);
  const char* f = e ? fmt_str(e->fmt) : nullptr;
  pthread_mutex_unlock(&dm->mutex);
  return f;
}

// def is returned only for an unknown key. A variable that exists but was never set gives null.
void* op_get_data(gr_datamgr_t* t, const char* key, void* def) {
  dm_priv* dm = P(t);
  if (!key) return def;
  pthread_mutex_lock(&dm->mutex);
  dm_entry* e = lookup_locked(dm, key, 1);
  void* v = e ? e->value : def;
  pthread_mutex_unlock(&dm->mutex);
  return v;
}

const char** op_find_for_prefix(gr_datamgr_t* t, const char* prefix, int* count) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  const char** r = gr_string_map_find_prefix(dm->vars, prefix, count);
  pthread_mutex_unlock(&dm->mutex);
  return r;
}

// Returns 1 for owned, 0 for bound and -1 for an unknown key.
int op_get_type(gr_datamgr_t* t, const char* key) {
  dm_priv* dm = P(t);
  if (!key) return -1;
  pthread_mutex_lock(&dm->mutex);
  dm_entry* e = lookup_locked(dm, key, 1);
  int k = e ? e->kind : -1;
  pthread_mutex_unlock(&dm->mutex);
  return k;
}

void* op_get_validated_data(gr_datamgr_t*, const char*) { return nullptr; }

// Returns the number of listeners, which stays the same if memory runs out. Nothing checks for
// duplicates: a pair added twice is called twice.
int op_add_listener(gr_datamgr_t* t, gr_data_listener_t cb, void* user) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  if (dm->lcount >= dm->lcap) {
    // Grows by half, but by one while still small, where half would round to nothing: 1, 2, 3, 4,
    // 6, 9.
    int cap = dm->lcap < 2 ? dm->lcap + 1 : dm->lcap + dm->lcap / 2;
    dm_listener* n = (dm_listener*)realloc(dm->listeners, (size_t)cap * sizeof *n);
    if (!n) {
      int c = dm->lcount;
      pthread_mutex_unlock(&dm->mutex);
      gre_app_log(dm->app, 0, "Unable to add listener [%p]", (void*)cb);
      return c;
    }
    dm->listeners = n;
    dm->lcap = cap;
  }
  dm->listeners[dm->lcount++] = {cb, user, 0};
  int c = dm->lcount;
  pthread_mutex_unlock(&dm->mutex);
  return c;
}

int op_rem_listener(gr_datamgr_t* t, gr_data_listener_t cb, void* user) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  for (int i = 0; i < dm->lcount; ++i)
    if (dm->listeners[i].cb == cb && dm->listeners[i].user == user) {
      // Only marked, not shifted, because a delivery may be walking the array. The slot is
      // reclaimed at once when none is running, otherwise at the end of the outermost one.
      dm->listeners[i].cb = nullptr;
      dm->removed++;
    }
  if (dm->depth == 0 && dm->removed > 0) compact_listeners_locked(dm);
  pthread_mutex_unlock(&dm->mutex);
  return 0;
}

// Holds nest: each needs its own release, and changes go out with the last.
void op_hold_listener(gr_datamgr_t* t) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  dm->hold++;
  pthread_mutex_unlock(&dm->mutex);
}

void op_release_listener(gr_datamgr_t* t) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  if (dm->hold <= 0) {
    pthread_mutex_unlock(&dm->mutex);
    gre_app_log(dm->app, 1, "Mismatched data hold/release pairs (more releases than holds)");
    return;
  }
  // The new count is taken under the lock, so only the call that reached zero delivers. It does so
  // unlocked, since run_listener_list takes the mutex itself.
  int now = --dm->hold;
  pthread_mutex_unlock(&dm->mutex);
  if (now == 0) run_listener_list(dm, nullptr);
}

int op_get_largest_key(gr_datamgr_t* t) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  int n = dm->largest;
  pthread_mutex_unlock(&dm->mutex);
  return n;
}

struct traverse_ctx {
  gr_data_traverse_t cb;
  void* user;
};

// Turns an entry into what the caller's callback expects. The value may be null for a variable not
// yet set.
int traverse_visit(const char* key, void* value, void* user) {
  traverse_ctx* c = (traverse_ctx*)user;
  dm_entry* e = (dm_entry*)value;
  return c->cb(key, fmt_str(e->fmt), e->value, c->user);
}

int op_traverse(gr_datamgr_t* t, gr_data_traverse_t cb, void* user) {
  if (!cb) return -1;
  traverse_ctx c = {cb, user};
  gr_string_map_traverse(P(t)->vars, traverse_visit, &c, 1);
  return 0;
}

void op_get_metrics(gr_datamgr_t* t, int* vars, int* capacity, int* entry_bytes, int* header_bytes) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  gr_string_map_get_metrics(dm->vars, vars, capacity, nullptr, nullptr);
  pthread_mutex_unlock(&dm->mutex);
  if (entry_bytes) *entry_bytes = (int)sizeof(dm_entry);
  if (header_bytes) *header_bytes = (int)sizeof(dm_priv);
}

// A key has one event at a time, so a second binding replaces the first and frees its name. Works
// only after op_init has made the binding. The event name is copied.
int op_bind_event(gr_datamgr_t* t, gr_application_t*, const char* key, const char* event) {
  dm_priv* dm = P(t);
  dm_binding* b = dm->binding;
  if (!key || !event || !b) return -1;
  char* copy = strdup(event);
  if (!copy) return -1;
  pthread_mutex_lock(&b->mutex);
  char* old = (char*)gr_string_map_set(b->bindings, key, copy);
  pthread_mutex_unlock(&b->mutex);
  free(old);
  gre_app_log(dm->app, event_level(event), "Data Event Register: [%s] --> [%s]", key, event);
  return 0;
}

// There is one miss listener: a new one replaces the old, and null turns the feature off.
void op_add_miss_listener(gr_datamgr_t* t, gr_data_miss_t fn, void* user) {
  dm_priv* dm = P(t);
  pthread_mutex_lock(&dm->mutex);
  dm->miss = fn;
  dm->miss_user = user;
  pthread_mutex_unlock(&dm->mutex);
}

// Returns the bytes copied, with the terminator for a text, so "abc" gives 4. An unknown or unset
// variable and a null or too small out all give -1, so it cannot be used to ask for the size. The
// format is reported even when out is too small.
int op_copy_data(gr_datamgr_t* t, const char* key, void* out, int out_size, const char** fmt) {
  dm_priv* dm = P(t);
  if (!key) return -1;
  pthread_mutex_lock(&dm->mutex);
  dm_entry* e = lookup_locked(dm, key, 1);
  int n = -1;
  if (e && e->value) {
    n = e->fmt == 0 ? (int)strlen((const char*)e->value) + 1 : elem_size(e->fmt);
    if (fmt) *fmt = fmt_str(e->fmt);
    if (out && n <= out_size)
      memcpy(out, e->value, (size_t)n);
    else
      n = -1;
  }
  pthread_mutex_unlock(&dm->mutex);
  return n;
}

int op_set_data_sized(gr_datamgr_t* t, const char* key, const char* format, const void* value, int size) {
  dm_priv* dm = P(t);
  if (!key || !value || size <= 0) return -1;
  int given = gr_datamgr_format_index(format);
  if (given < 0) return -1;
  // A number needs at least its full element: 3 bytes for "4s1" are refused, while extra bytes are
  // accepted. For a text, size itself is the limit.
  if (given != 0 && size < elem_size(given)) return -1;
  const char* gfmt = fmt_str(given);
  const char* kfmt = op_get_format(t, key);
  // The first write fixes the format of an unknown variable. Later writes are converted to it,
  // whatever format they come in.
  if (!kfmt) {
    if (op_create_data_entry(t, key, gfmt, GR_DATA_OWNED, nullptr) < 0) return -1;
    kfmt = gfmt;
  }
  // Makes a block in the variable's own format that is separate from the caller's data, which can
  // therefore be reused at once.
  void* v = gr_format_type_to_type_len(gfmt, kfmt, value, size);
  if (!v) {
    gre_app_log(dm->app, 1, "Can't convert [%s] to format [%s]", key, kfmt);
    return -1;
  }
  if (op_set_data(t, key, v, 1, nullptr) != 0) {
    free(v);
    return -1;
  }
  return 0;
}

// Releases an owned value the way its setter asked for. Bound storage stays with its model object,
// and only the entry goes.
int free_entry_cb(const char*, void* value, void* user) {
  dm_priv* dm = (dm_priv*)user;
  dm_entry* e = (dm_entry*)value;
  if (e->kind == 1 && e->value && e->rel >= 0) {
    gr_data_release_t fn = release_fn(dm, e->rel);
    if (fn) fn(e->value);
  }
  free(e);
  return 0;
}

}  // namespace

extern "C" {

// Looks at the first item only: "1s0" is 0, 's' items of 1, 2, 4 and 8 bytes are 1 to 4, 'u' items
// 5 to 8 and a 4-byte float 9, so "4s1" gives 3 and "2u1" gives 6. Anything else is -1. elem_size
// and DATA_FORMAT_TYPE_STR use the same numbering and must change with it.
int gr_datamgr_format_index(const char* format) {
  int size = 0, count = 0;
  char type = 0;
  if (gr_format_first_item(format, &size, &type, &count) != 0) return -1;
  if (size == 1 && type == 's' && count == 0) return 0;
  int base;
  if (type == 's') base = 1;
  else if (type == 'u') base = 5;
  else if (type == 'f') return size == 4 ? 9 : -1;
  else return -1;
  switch (size) {
    case 1: return base;
    case 2: return base + 1;
    case 4: return base + 2;
    case 8: return base + 3;
    default: return -1;
  }
}

gr_datamgr_t* gr_datamgr_create(void) {
  dm_priv* dm = (dm_priv*)calloc(1, sizeof *dm);
  if (!dm) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_datamgr_create");
    return nullptr;
  }
  dm->vars = gr_string_map_create(10);
  dm->changed = gr_darray_create(sizeof(char*), 32, key_cmp);
  dm->releases = (gr_data_release_t*)calloc(3, sizeof(gr_data_release_t));
  if (!dm->vars || !dm->changed || !dm->releases) {
    gr_string_map_destroy(dm->vars, nullptr, nullptr);
    gr_darray_free(dm->changed);
    free(dm->releases);
    free(dm);
    return nullptr;
  }
  dm->rcap = 3;
  // op_set_data stores slot 0 for mode 1 without a search, so free must stay in this slot.
  dm->releases[0] = free;
  pthread_mutex_init(&dm->mutex, nullptr);
  // The caller gets the address of the first member, which P() turns back into the whole.
  gr_datamgr_t* t = &dm->ops;
  t->size = sizeof(gr_datamgr_t);
  t->init = op_init;
  t->create_data_entry = op_create_data_entry;
  t->set_data = op_set_data;
  t->get_format = op_get_format;
  t->get_data = op_get_data;
  t->find_for_prefix = op_find_for_prefix;
  t->get_type = op_get_type;
  t->get_validated_data = op_get_validated_data;
  t->add_listener = op_add_listener;
  t->rem_listener = op_rem_listener;
  t->hold_listener = op_hold_listener;
  t->release_listener = op_release_listener;
  t->get_largest_key = op_get_largest_key;
  t->traverse = op_traverse;
  t->get_metrics = op_get_metrics;
  t->bind_event = op_bind_event;
  t->add_miss_listener = op_add_miss_listener;
  t->copy_data = op_copy_data;
  t->set_data_sized = op_set_data_sized;
  return t;
}

// Takes no locks, so no other thread may still be using the manager, and no queued write may run
// afterwards.
void gr_datamgr_destroy(gr_datamgr_t* t) {
  if (!t) return;
  dm_priv* dm = P(t);
  while (dm->pending) {
    bound_write* w = dm->pending;
    dm->pending = w->next;
    free(w);
  }
  // Must come before the releases table is freed, as free_entry_cb looks up its functions there.
  gr_string_map_destroy(dm->vars, free_entry_cb, dm);
  // Keys of a batch that was never delivered still hold their interned strings.
  for (int i = 0; i < gr_darray_size(dm->changed); ++i)
    gr_str_free(nullptr, *(const char**)gr_darray_item(dm->changed, i));
  gr_darray_free(dm->changed);
  free(dm->releases);
  free(dm->listeners);
  if (dm->binding) {
    // The bindings' values are copied event names and are freed with the map, while the pending
    // map holds only marks.
    gr_string_map_destroy(dm->binding->bindings, gr_string_map_cb_free, nullptr);
    gr_string_map_destroy(dm->binding->pending, nullptr, nullptr);
    pthread_mutex_destroy(&dm->binding->mutex);
    free(dm->binding);
  }
  pthread_mutex_destroy(&dm->mutex);
  free(dm);
}

}  // extern "C"
