// Engine containers: the sorted string map (also used as argument map), the
// process-wide interned string pool, the dynamic array with its bounded iterators,
// a binary search that yields the insertion point, and the wildcard name matcher of
// event listeners.
//
// Maps are flat arrays sorted by strcmp so that small registries cost one block and
// look-ups allocate nothing. Their keys are interned, so every registry shares one
// copy of each name. A removal during a traversal only clears the value; the
// outermost traversal takes such entries out when it ends. Only the pool is shared
// between threads, behind its own mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

/* ---------------------------------------------------------------- string pool */

struct gr_pool_str {
  // Links the strings that fall in the same bucket; the mutex of the pool guards it.
  gr_pool_str* next;
  // Number of holders; the block is unlinked and freed when this drops to zero.
  int32_t refs;
  // The text lies inside the block, which is allocated long enough for the whole string, so one
  // free releases header and text together.
  char text[1];
};

struct gr_string_pool {
  // Strings now linked in the table; gr_str_get compares it with buckets to decide when to grow.
  int32_t count;
  int32_t buckets;
  gr_pool_str** heads;
  pthread_mutex_t mutex;
};

// Steps back from the text to its block header. Only a pointer that gr_str_get returned is valid
// here; an equal string stored elsewhere has no header in front of it.
static gr_pool_str* str_block(const char* s) {
  return (gr_pool_str*)(const_cast<char*>(s) - offsetof(gr_pool_str, text));
}

// Multiplies by 33 and adds each byte, wrapping in 32 bits. "a" gives 5381 * 33 + 97 = 177670,
// which is bucket 0 of 10. Reading unsigned bytes keeps the result the same whether char is signed
// or not.
static uint32_t str_hash(const char* s) {
  uint32_t h = 5381;
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) h = h * 33 + *p;
  return h;
}

gr_string_pool_t* gr_string_pool_create(int buckets) {
  if (buckets <= 0) buckets = 4;
  gr_string_pool_t* p = (gr_string_pool_t*)calloc(1, sizeof *p);
  if (p) p->heads = (gr_pool_str**)calloc((size_t)buckets, sizeof(gr_pool_str*));
  if (!p || !p->heads) {
    free(p);
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_pool_create");
    return nullptr;
  }
  p->buckets = buckets;
  pthread_mutex_init(&p->mutex, nullptr);
  return p;
}

// A null pool stands for the process-wide one, built on first use. If that creation fails, the
// null result is kept for the rest of the process, so callers have to test for it.
static gr_string_pool_t* default_pool(gr_string_pool_t* pool) {
  if (pool) return pool;
  static gr_string_pool_t* g = gr_string_pool_create(10);  // thread-safe static init
  return g;
}

// Frees nothing, so text pointers obtained from the pool stay usable after this call.
void gr_string_pool_destroy(gr_string_pool_t*) {}

// The caller holds the mutex. Blocks are relinked and never copied, so text pointers held by
// others survive. If the new table can't be allocated, the old one stays in place and look-ups go
// on with longer chains.
static void rehash_locked(gr_string_pool_t* p, int buckets) {
  if (buckets <= 0) return;
  gr_pool_str** heads = (gr_pool_str**)calloc((size_t)buckets, sizeof(gr_pool_str*));
  if (!heads) {
    printf("CRITICAL FAILURE %s\n", "gr_string_pool_rehash");
    return;
  }
  for (int b = 0; b < p->buckets; ++b) {
    gr_pool_str* s = p->heads[b];
    while (s) {
      // Saved first, because relinking overwrites s->next.
      gr_pool_str* next = s->next;
      uint32_t nb = str_hash(s->text) % (uint32_t)buckets;
      s->next = heads[nb];
      heads[nb] = s;
      s = next;
    }
  }
  free(p->heads);
  p->heads = heads;
  p->buckets = buckets;
}

void gr_string_pool_rehash(gr_string_pool_t* pool, int buckets) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p) return;
  pthread_mutex_lock(&p->mutex);
  rehash_locked(p, buckets);
  pthread_mutex_unlock(&p->mutex);
}

static gr_pool_str* find_locked(gr_string_pool_t* p, const char* text) {
  uint32_t b = str_hash(text) % (uint32_t)p->buckets;
  for (gr_pool_str* s = p->heads[b]; s; s = s->next)
    if (strcmp(s->text, text) == 0) return s;
  return nullptr;
}

// Returns the one shared copy of the text and adds a reference, which the caller gives back with
// gr_str_free. Null means a null text, no pool or no memory.
const char* gr_str_get(gr_string_pool_t* pool, const char* text) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p || !text) return nullptr;
  pthread_mutex_lock(&p->mutex);
  gr_pool_str* s = find_locked(p, text);
  if (s) {
    s->refs++;
    pthread_mutex_unlock(&p->mutex);
    return s->text;
  }
  // Keeps the average chain at about one string: with 10 buckets, the eleventh distinct string
  // finds count 10 and doubles the table to 20. This has to come before the bucket below is
  // computed, since the modulus changes.
  if (p->count >= p->buckets) rehash_locked(p, p->buckets * 2);
  size_t len = strlen(text);
  s = (gr_pool_str*)malloc(offsetof(gr_pool_str, text) + len + 1);
  if (!s) {
    pthread_mutex_unlock(&p->mutex);
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_str_get_internal");
    return nullptr;
  }
  memcpy(s->text, text, len + 1);
  s->refs = 1;
  uint32_t b = str_hash(text) % (uint32_t)p->buckets;
  s->next = p->heads[b];
  p->heads[b] = s;
  p->count++;
  pthread_mutex_unlock(&p->mutex);
  return s->text;
}

int gr_str_contains(gr_string_pool_t* pool, const char* text) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p || !text) return 0;
  pthread_mutex_lock(&p->mutex);
  int found = find_locked(p, text) != nullptr;
  pthread_mutex_unlock(&p->mutex);
  return found;
}

// Finds the block by address, without a look-up, so str must be the pointer gr_str_get returned.
// The pool must match as well, because the block is only freed once it is found in a chain of this
// pool.
static void str_change(gr_string_pool_t* pool, const char* str, int delta) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p || !str) return;
  pthread_mutex_lock(&p->mutex);
  gr_pool_str* s = str_block(str);
  if (s->refs != 0) {
    s->refs += delta;
    if (s->refs <= 0) {
      uint32_t b = str_hash(s->text) % (uint32_t)p->buckets;
      // Walking the links rather than the blocks lets the first string of a bucket be unlinked in
      // the same way as a later one.
      for (gr_pool_str** pp = &p->heads[b]; *pp; pp = &(*pp)->next)
        if (*pp == s) {
          *pp = s->next;
          p->count--;
          free(s);
          break;
        }
    }
  }
  pthread_mutex_unlock(&p->mutex);
}

void gr_str_ref(gr_string_pool_t* pool, const char* str) { str_change(pool, str, 1); }
void gr_str_free(gr_string_pool_t* pool, const char* str) { str_change(pool, str, -1); }

void gr_str_traverse(gr_string_pool_t* pool, void (*cb)(const char*, int, void*), void* user) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p || !cb) return;
  for (int b = 0; b < p->buckets; ++b)
    for (gr_pool_str* s = p->heads[b]; s; s = s->next) cb(s->text, s->refs, user);
}

int gr_string_pool_count(gr_string_pool_t* pool) {
  gr_string_pool_t* p = default_pool(pool);
  if (!p) return 0;
  pthread_mutex_lock(&p->mutex);
  int n = p->count;
  pthread_mutex_unlock(&p->mutex);
  return n;
}

/* ------------------------------------------------------------- binary search */

void* gr_bsearch(const void* key, const void* base, int count, size_t size, int* index,
                 int (*compare)(const void*, const void*)) {
  // The range still to search starts at lo and holds n elements, which must be sorted by the same
  // compare. On a miss, index receives the place where the key has to be inserted to keep the
  // order.
  const char* b = (const char*)base;
  int lo = 0, n = count, probe = 0, last_cmp = 0;
  // An empty array may have a null base; the key then belongs at 0.
  if (n <= 0) {
    if (index) *index = 0;
    return nullptr;
  }
  while (n > 0) {
    probe = lo + n / 2;
    last_cmp = compare(key, b + (size_t)probe * size);
    if (last_cmp == 0) {
      if (index) *index = probe;
      return (void*)(b + (size_t)probe * size);
    }
    if (last_cmp > 0) {
      lo = probe + 1;
      // The probed element is ruled out too, so the upper part holds (n - 1) / 2 elements, while
      // the lower part holds n / 2.
      n--;
    }
    n /= 2;
  }
  // Looking for "d" in a, c, e probes c, then e; the last comparison is negative, so the index is
  // 2, the place of e. Looking for "f" ends above e and gives 3.
  if (index) *index = last_cmp > 0 ? probe + 1 : probe;
  return nullptr;
}

/* ---------------------------------------------------------------- string map */

static int entry_cmp(const void* key, const void* elem) {
  // gr_bsearch passes the key first and the element second; swapping them would reverse the
  // search.
  return strcmp((const char*)key, ((const gr_string_map_entry_t*)elem)->key);
}

// Only a failed header makes this return null. If the entry block fails, the map starts with
// capacity 0 and allocates at the first insertion.
gr_string_map_t* gr_string_map_create(int capacity) {
  if (capacity < 0) capacity = 0;
  gr_string_map_t* m = (gr_string_map_t*)calloc(1, sizeof *m);
  if (!m) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_map_create");
    return nullptr;
  }
  if (capacity > 0) {
    m->entries = (gr_string_map_entry_t*)calloc((size_t)capacity, sizeof(gr_string_map_entry_t));
    if (!m->entries)
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_map_create");
    else
      m->capacity = capacity;
  }
  return m;
}

// Gives back the key's reference and closes the gap; the value is the caller's concern. It must
// not run while a traversal is active, because later entries move down by one.
static void map_take_out(gr_string_map_t* m, int i) {
  gr_str_free(nullptr, m->entries[i].key);
  memmove(&m->entries[i], &m->entries[i + 1], (size_t)(m->count - i - 1) * sizeof(gr_string_map_entry_t));
  m->count--;
}

void gr_string_map_destroy(gr_string_map_t* m, gr_string_map_cb_t cb, void* user) {
  if (!m) return;
  // First every value goes to the callback; a callback that changes the map makes
  // the walk start again, skipping the entries already handed out (their value is
  // cleared). The keys stay valid until all callbacks are done, so a callback may
  // still look the map up.
  m->depth++;
  // The raised depth makes removals by a callback leave count alone, so a changed count below
  // means an insertion that shifted the entries.
  int i = 0;
  while (i < m->count) {
    gr_string_map_entry_t* e = &m->entries[i];
    if (e->key && e->value) {
      void* value = e->value;
      e->value = nullptr;
      int before = m->count;
      if (cb) cb(e->key, value, user);
      if (m->count != before) {
        i = 0;
        continue;
      }
    }
    ++i;
  }
  for (i = 0; i < m->count; ++i)
    if (m->entries[i].key) gr_str_free(nullptr, m->entries[i].key);
  // Without a callback the values are simply dropped, so whoever owns them must release them.
  free(m->entries);
  free(m);
}

// A null value removes the key. The value that was replaced or removed is returned and is the
// caller's again; null is returned for a new key as well as for a failed allocation. The key text
// is interned, so the caller's buffer may go away.
void* gr_string_map_set(gr_string_map_t* m, const char* key, void* value) {
  if (!m || !key) return nullptr;
  int idx = 0;
  gr_string_map_entry_t* e =
      (gr_string_map_entry_t*)gr_bsearch(key, m->entries, m->count, sizeof(gr_string_map_entry_t), &idx, entry_cmp);
  if (e) {
    void* old = e->value;
    if (value) {
      if (!old && m->pending > 0) m->pending--;  // a deferred removal comes back to life
      e->value = value;
      return old;
    }
    // The entry was already cleared during a traversal; counting it again would make pending too
    // large.
    if (!old) return nullptr;
    if (m->depth > 0) {
      // The entry keeps its place so that the indexes of the running traversal stay right; pending
      // keeps the reported size correct until it is taken out.
      e->value = nullptr;
      m->pending++;
    } else {
      map_take_out(m, (int)(e - m->entries));
    }
    return old;
  }
  if (!value) return nullptr;
  if (m->count >= m->capacity) {
    // Capacity runs 0, 1, 2, 3, 4, 6, 9. Below 2, half the capacity is 0 and would add nothing.
    int cap = m->capacity < 2 ? m->capacity + 1 : m->capacity + m->capacity / 2;
    gr_string_map_entry_t* n =
        (gr_string_map_entry_t*)realloc(m->entries, (size_t)cap * sizeof(gr_string_map_entry_t));
    if (!n) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_map_set");
      return nullptr;
    }
    m->entries = n;
    m->capacity = cap;
  }
  // Interned only once there is room, so a failed growth leaves no reference to give back. idx is
  // still right after the realloc because it is an index and not a pointer.
  const char* ikey = gr_str_get(nullptr, key);
  if (!ikey) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_map_set");
    return nullptr;
  }
  memmove(&m->entries[idx + 1], &m->entries[idx], (size_t)(m->count - idx) * sizeof(gr_string_map_entry_t));
  m->entries[idx].key = ikey;
  m->entries[idx].value = value;
  m->count++;
  return nullptr;
}

// A key whose removal is deferred has a null value and so looks the same as a missing one.
void* gr_string_map_get(gr_string_map_t* m, const char* key) {
  if (!m || !key) return nullptr;
  gr_string_map_entry_t* e =
      (gr_string_map_entry_t*)gr_bsearch(key, m->entries, m->count, sizeof(gr_string_map_entry_t), nullptr, entry_cmp);
  return e ? e->value : nullptr;
}

// Looks up a key that needs no terminator, such as a part of a longer string. Up to 127 characters
// fit the stack buffer with their terminating zero; longer keys take a temporary heap block.
void* gr_string_map_getl(gr_string_map_t* m, const char* key, int len) {
  if (!m || !key || len < 0) return nullptr;
  char local[128];
  char* k = (size_t)len < sizeof local ? local : (char*)malloc((size_t)len + 1);
  if (!k) return nullptr;
  memcpy(k, key, (size_t)len);
  k[len] = 0;
  void* v = gr_string_map_get(m, k);
  if (k != local) free(k);
  return v;
}

// Returns a malloc'd array in key order that the caller frees. The keys in it are borrowed from
// the map and take no reference, so they last only as long as their entries hold them. No match
// gives null and a count of 0.
const char** gr_string_map_find_prefix(gr_string_map_t* m, const char* prefix, int* count) {
  if (count) *count = 0;
  if (!m || !prefix) return nullptr;
  size_t plen = strlen(prefix);
  int cap = 16, n = 0;
  const char** out = nullptr;
  for (int i = 0; i < m->count; ++i) {
    if (!m->entries[i].value || strncmp(m->entries[i].key, prefix, plen) != 0) continue;
    if (!out || n == cap) {
      // The first match allocates 16 slots; the seventeenth doubles them to 32.
      if (out) cap *= 2;
      const char** g = (const char**)realloc(out, (size_t)cap * sizeof(char*));
      if (!g) {
        free(out);
        gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_map_find_prefix");
        return nullptr;
      }
      out = g;
    }
    out[n++] = m->entries[i].key;
  }
  if (count) *count = n;
  return out;
}

// A negative direction walks from the last entry to the first. A callback ends the walk by
// returning nonzero, and so does an insertion, since it shifts the entries; the result is 0 either
// way.
int gr_string_map_traverse(gr_string_map_t* m, gr_string_map_cb_t cb, void* user, int direction) {
  if (!m || !cb) return 0;
  m->depth++;
  int n = m->count;
  for (int k = 0; k < n && k < m->count; ++k) {
    int i = direction < 0 ? m->count - 1 - k : k;
    if (i < 0 || i >= m->count) break;
    // Copied, because an insertion by the callback may move the whole array.
    gr_string_map_entry_t e = m->entries[i];
    if (!e.value) continue;
    int before = m->count;
    int stop = cb(e.key, e.value, user);
    if (stop || m->count != before) break;
  }
  m->depth--;
  if (m->depth == 0 && m->pending > 0) {
    m->pending = 0;
    // Going from the end means that taking out an entry shifts only those already checked.
    for (int i = m->count - 1; i >= 0; --i)
      if (!m->entries[i].value) map_take_out(m, i);
  }
  return 0;
}

// Entries awaiting removal don't count: 5 entries with 2 cleared during a traversal report 3.
int gr_string_map_get_size(gr_string_map_t* m) { return m ? m->count - m->pending : 0; }

void gr_string_map_get_metrics(gr_string_map_t* m, int* live, int* capacity, int* entry_bytes, int* header_bytes) {
  if (live) *live = m ? m->count - m->pending : 0;
  if (capacity) *capacity = m ? m->capacity : 0;
  if (entry_bytes) *entry_bytes = (int)sizeof(gr_string_map_entry_t);
  if (header_bytes) *header_bytes = (int)sizeof(gr_string_map_t);
}

// For gr_string_map_destroy with values from malloc. That function clears the entry before the
// call, whereas a traversal would leave the freed pointer in the map.
int gr_string_map_cb_free(const char*, void* value, void*) {
  free(value);
  return 0;
}

// An argument map is a string map under another name, so the functions below only forward and the
// same rules for keys, values and traversals hold.
gr_arg_map_t* gr_arg_map_create(int capacity) { return gr_string_map_create(capacity); }
void gr_arg_map_destroy(gr_arg_map_t* m, gr_string_map_cb_t cb, void* user) { gr_string_map_destroy(m, cb, user); }
void* gr_arg_map_set(gr_arg_map_t* m, const char* key, void* value) { return gr_string_map_set(m, key, value); }
void* gr_arg_map_get(gr_arg_map_t* m, const char* key) { return gr_string_map_get(m, key); }
void* gr_arg_map_getl(gr_arg_map_t* m, const char* key, int len) { return gr_string_map_getl(m, key, len); }
int gr_arg_map_traverse(gr_arg_map_t* m, gr_string_map_cb_t cb, void* user, int direction) {
  return gr_string_map_traverse(m, cb, user, direction);
}
int gr_arg_map_get_size(gr_arg_map_t* m) { return gr_string_map_get_size(m); }
void gr_arg_map_get_metrics(gr_arg_map_t* m, int* live, int* capacity, int* entry_bytes, int* header_bytes) {
  gr_string_map_get_metrics(m, live, capacity, entry_bytes, header_bytes);
}
int gr_arg_map_cb_free(const char* key, void* value, void* user) { return gr_string_map_cb_free(key, value, user); }

/* ------------------------------------------------------------- dynamic array */

gr_darray_t* gr_darray_create(uint32_t elem_size, int capacity, gr_compare_t compare) {
  gr_darray_t* a = (gr_darray_t*)calloc(1, sizeof *a);
  if (!a) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_darray_create");
    return nullptr;
  }
  a->elem_size = elem_size;
  a->compare = compare;
  if (capacity > 0) {
    // An element size of 0 is allocated as 1 so that the request is never for zero bytes.
    a->items = (uint8_t*)calloc((size_t)capacity, elem_size ? elem_size : 1);
    if (!a->items) {
      free(a);
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_darray_create");
      return nullptr;
    }
    a->capacity = capacity;
  }
  return a;
}

// Releases the element storage only; whatever the elements point to stays with its owner.
void gr_darray_free(gr_darray_t* a) {
  if (!a) return;
  free(a->items);
  free(a);
}

int gr_darray_size(gr_darray_t* a) { return a ? a->count : 0; }
void* gr_darray_items(gr_darray_t* a) { return a ? a->items : nullptr; }

// The pointer leads into the array itself and is good only until elements are added, removed or
// sorted.
void* gr_darray_item(gr_darray_t* a, int index) {
  if (!a || index < 0 || index >= a->count) return nullptr;
  return a->items + (size_t)index * a->elem_size;
}

// Capacity runs 0, 1, 2, 3, 4, 6, 9. On failure the old block and its elements are untouched.
int gr_darray_grow(gr_darray_t* a) {
  if (!a) return -1;
  int cap = a->capacity < 2 ? a->capacity + 1 : a->capacity * 3 / 2;
  uint8_t* n = (uint8_t*)realloc(a->items, (size_t)cap * (a->elem_size ? a->elem_size : 1));
  if (!n) {
    gre_app_log(nullptr, 1, "Failed to grow array [%s]", "gr_darray_grow");
    return -1;
  }
  a->items = n;
  a->capacity = cap;
  return 0;
}

// Copies elem in front of index; a negative index or one past the end appends. elem must not point
// into this array, since growing may move the storage before the copy.
int gr_darray_add(gr_darray_t* a, const void* elem, int index) {
  if (!a || !elem) return -1;
  if (a->count >= a->capacity) gr_darray_grow(a);
  // Catches a failed growth, whose return value is not looked at above.
  if (a->count >= a->capacity) return -1;
  size_t es = a->elem_size;
  if (index < 0 || index >= a->count) index = a->count;
  uint8_t* dst = a->items + (size_t)index * es;
  if (index < a->count) memmove(dst + es, dst, (size_t)(a->count - index) * es);
  memcpy(dst, elem, es);
  a->count++;
  return 0;
}

// Removes every element whose bytes equal elem, padding included, and returns 0 even if none did.
// elem must lie outside the array, because closing a gap would change the bytes being compared.
int gr_darray_rem(gr_darray_t* a, const void* elem) {
  if (!a) return -1;
  if (!elem) return 0;
  size_t es = a->elem_size;
  for (int i = a->count - 1; i >= 0; --i) {
    uint8_t* p = a->items + (size_t)i * es;
    if (memcmp(p, elem, es) == 0) {
      memmove(p, p + es, (size_t)(a->count - i - 1) * es);
      a->count--;
    }
  }
  return 0;
}

int gr_darray_merge(gr_darray_t* dst, gr_darray_t* src) {
  if (!dst || !src || dst->elem_size != src->elem_size) return -1;
  // Grows until more than src->count slots are free, so one is left over: 4 of 4 used plus 2 new
  // ones goes to 6, then to 9. The elements are appended as they are, so a sorted array must be
  // sorted again.
  while (dst->capacity - dst->count <= src->count)
    if (gr_darray_grow(dst) != 0) return -1;
  if (src->count > 0)
    memcpy(dst->items + (size_t)dst->count * dst->elem_size, src->items, (size_t)src->count * src->elem_size);
  dst->count += src->count;
  return 0;
}

// Keeps the storage, so refilling needs no new allocation.
void gr_darray_clear(gr_darray_t* a) {
  if (a) a->count = 0;
}

int gr_darray_qsort(gr_darray_t* a, gr_compare_t compare) {
  if (!a) return -1;
  if (!compare) compare = a->compare;
  if (!compare) return -1;
  if (a->count > 1) qsort(a->items, (size_t)a->count, a->elem_size, compare);
  return 0;
}

// The array must already be sorted by the same comparison. On a miss, index can be passed straight
// to gr_darray_add to insert in order.
void* gr_darray_bsearch_index(gr_darray_t* a, const void* key, gr_compare_t compare, int* index) {
  if (!a) {
    if (index) *index = 0;
    return nullptr;
  }
  if (!compare) compare = a->compare;
  if (!compare) {
    if (index) *index = 0;
    return nullptr;
  }
  return gr_bsearch(key, a->items, a->count, a->elem_size, index, compare);
}

void* gr_darray_bsearch(gr_darray_t* a, const void* key, gr_compare_t compare) {
  return gr_darray_bsearch_index(a, key, compare, nullptr);
}

void gr_darray_get_metrics(gr_darray_t* a, int* count, int* capacity, int* elem_size, int* header_bytes) {
  if (count) *count = a ? a->count : 0;
  if (capacity) *capacity = a ? a->capacity : 0;
  if (elem_size) *elem_size = a ? (int)a->elem_size : 0;
  if (header_bytes) *header_bytes = (int)sizeof(gr_darray_t);
}

/* ----------------------------------------------------------------- iterators */

static void* iter_at(gr_darray_iterator_t* it) { return gr_darray_item(it->array, it->index); }

// Expects a non-empty array, which callers check first. With 5 elements, -1 and -1 become 0 and 4,
// so a negative maximum means the last element.
static void iter_bounds(gr_darray_iterator_t* it, int* min, int* max) {
  int n = it->array->count;
  if (*min < 0) *min = 0;
  if (*min >= n) *min = n - 1;
  if (*max < 0 || *max >= n) *max = n - 1;
}

void* gr_darray_iter_first(gr_darray_iterator_t* it) {
  if (!it || it->array->count == 0) return nullptr;
  it->index = 0;
  return iter_at(it);
}

void* gr_darray_iter_last(gr_darray_iterator_t* it) {
  if (!it || it->array->count == 0) return nullptr;
  it->index = it->array->count - 1;
  return iter_at(it);
}

// Moves to the next index but not below min. With bounds 1 to 3 and index 3, a wrapping iterator
// goes to 1; otherwise null is returned and the position stays.
void* gr_darray_iter_next(gr_darray_iterator_t* it, int min, int max) {
  if (!it || it->array->count == 0) return nullptr;
  iter_bounds(it, &min, &max);
  int c = it->index + 1 > min ? it->index + 1 : min;
  if (c > max) {
    if (!it->wrap) return nullptr;
    c = min;
  }
  it->index = c;
  return iter_at(it);
}

void* gr_darray_iter_prev(gr_darray_iterator_t* it, int min, int max) {
  if (!it || it->array->count == 0) return nullptr;
  iter_bounds(it, &min, &max);
  int c = it->index - 1;
  if (c < min) {
    if (!it->wrap) return nullptr;
    c = max;
  }
  // Brings a position beyond the bounds back in: from index 4 of 5 with bounds 0 to 2, the step
  // lands on 2.
  if (c > max) c = max;
  it->index = c;
  return iter_at(it);
}

void* gr_darray_iter_cur(gr_darray_iterator_t* it) {
  if (!it || it->array->count == 0) return nullptr;
  return iter_at(it);
}

// An index outside the bounds is ignored and the current element returned, so a result that isn't
// null doesn't prove a move.
void* gr_darray_iter_set(gr_darray_iterator_t* it, int min, int max, int index) {
  if (!it || it->array->count == 0) return nullptr;
  iter_bounds(it, &min, &max);
  if (index >= min && index <= max) it->index = index;
  return iter_at(it);
}

gr_darray_iterator_t* gr_darray_iterator_create(gr_darray_t* a, int wrap) {
  if (!a) return nullptr;
  gr_darray_iterator_t* it = (gr_darray_iterator_t*)calloc(1, sizeof *it);
  if (!it) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_darray_iterator_create");
    return nullptr;
  }
  // The array is borrowed and has to outlive the iterator. The index starts at 0, so calling next
  // straight away skips the first element; start with first or cur.
  it->array = a;
  it->wrap = wrap;
  it->first = gr_darray_iter_first;
  it->last = gr_darray_iter_last;
  it->next = gr_darray_iter_next;
  it->prev = gr_darray_iter_prev;
  it->cur = gr_darray_iter_cur;
  it->set = gr_darray_iter_set;
  return it;
}

void gr_darray_iterator_free(gr_darray_iterator_t* it) { free(it); }

/* ------------------------------------------------------------------- matcher */

gr_string_match_t* gr_string_match_compile(const char* pattern) {
  // Null or "*" matches all names, "*text*" matches names containing the text, and a pattern
  // without wildcards must match exactly. Other forms give null without a log line, unlike a
  // failed allocation.
  int kind;
  const char* text = nullptr;
  size_t len = 0;
  if (!pattern || strcmp(pattern, "*") == 0) {
    kind = GR_MATCH_ALL;
  } else if (pattern[0] == '*') {
    len = strlen(pattern);
    // "*press*" keeps the 5 characters between the stars. "**" leaves an empty text, which strstr
    // finds in every name.
    if (len < 2 || pattern[len - 1] != '*') return nullptr;
    kind = GR_MATCH_CONTAINS;
    text = pattern + 1;
    len -= 2;
  } else {
    if (strpbrk(pattern, "[]*?|")) return nullptr;
    kind = GR_MATCH_EXACT;
    text = pattern;
    len = strlen(pattern);
  }
  gr_string_match_t* m = (gr_string_match_t*)calloc(1, sizeof *m);
  if (m && text) {
    m->text = (char*)malloc(len + 1);
    if (m->text) {
      memcpy(m->text, text, len);
      m->text[len] = 0;
    } else {
      free(m);
      m = nullptr;
    }
  }
  if (!m) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_string_match_compile");
    return nullptr;
  }
  m->kind = kind;
  return m;
}

int gr_string_match_matches(const gr_string_match_t* m, const char* name) {
  if (!m || !name) return 0;
  switch (m->kind) {
    case GR_MATCH_ALL: return 1;
    case GR_MATCH_EXACT: return strcmp(m->text, name) == 0;
    case GR_MATCH_CONTAINS: return strstr(name, m->text) != nullptr;
    default: return 0;
  }
}

void gr_string_match_free(gr_string_match_t* m) {
  if (!m) return;
  free(m->text);
  free(m);
}

}  // extern "C"
