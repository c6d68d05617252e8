// Resource manager: images, fonts and whole files loaded once and shared by
// reference count. Each kind lives in a named pool with an optional byte limit;
// a resource that does not fit makes room by evicting resources nobody holds, the
// least recently requested first. Every pool keeps its resources in a list (least
// recently requested first) with a hash index beside it, so a hit costs the same
// with one or with hundreds of resources pooled.
//
// Loads run without the manager lock (they may take long and the loader thread
// and the main loop load at the same time); the key is looked up again after the
// load, and a resource that another caller pooled meanwhile wins. Resources that
// are dumped while held leave the pool at once and are freed at their last release.
//
// Every name the manager opens is resolved against the application's bundle
// folder and must stay inside it or inside one of the configured roots.
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

// Loads named resources through per-pool loader functions and hands them out as counted
// references. rm_init creates the file_mem, image and font pools; rm_get_ref then finds or loads
// an entry, and each successful call needs one rm_release_ref. A released entry stays pooled at
// count zero until it is evicted, dumped or rm_fini runs. Loaders turn names into paths through
// resolve, and rm_async_request hands the same work to one background thread. The mutex lock
// covers pools, references and file managers, while qlock covers the request queue and thread
// state; neither may be taken twice by one thread.
struct gr_resource_ref {
  // Allocated key, owned by the reference; the index holds its own copy.
  char* key;
  void* data;
  int size;
  // Number of holders. At zero the entry stays pooled but may be evicted.
  int count;
  int orphan;  // dumped while held: freed at the last release
  // Stays set after the entry leaves the pool, since free_ref needs the pool's free function.
  struct res_pool* pool;
  gr_resource_ref* prev;
  gr_resource_ref* next;
};

// One kind of resource with its own loader, byte budget and key scheme. Pools are deleted only in
// rm_fini, which lets rm_get_ref go on using a pool pointer after dropping the lock.
struct res_pool {
  std::string name;
  int64_t limit;  // bytes, 0 = unlimited
  // Sum of the sizes of the listed entries; a dumped entry that is still held no longer counts.
  int64_t used;
  gr_res_alloc_t load;
  gr_res_free_t free_fn;
  // Runs with the manager lock held, so it must not call back into the manager. When null, the
  // resource name itself is the key.
  gr_res_gen_name_t gen_name;
  gr_resource_ref* head;  // least recently requested
  gr_resource_ref* tail;
  std::unordered_map<std::string, gr_resource_ref*> index;
};

namespace {

struct res_request {
  std::string pool, name;
  intptr_t a, b;
  gr_font_desc_t font;  // copy of a font request's description
  int is_font;
};

struct res_mgr {
  // Must stay the first member: R casts a pointer to it back to the whole res_mgr.
  gr_resourcemgr_t ops;
  gr_application_t* app;
  std::vector<res_pool*> pools;      // newest first
  std::vector<gr_fiomgr_t*> fio;     // first = current
  std::vector<gr_resource_ref*> orphans;
  std::vector<std::string> roots;    // normalised extra roots
  pthread_mutex_t lock;
  int error_events;
  int thread_state;  // 0 none, 1 running, 2 stopping
  pthread_t thread;
  std::vector<res_request*> queue;
  pthread_mutex_t qlock;
  pthread_cond_t qcond;
  int locks_made;
};

res_mgr* R(gr_resourcemgr_t* t) { return (res_mgr*)t; }

gr_rendermgr_t* render_of(res_mgr* m) {
  return m->app && m->app->managers ? m->app->managers->render : nullptr;
}

res_pool* find_pool(res_mgr* m, const char* name) {
  for (res_pool* p : m->pools)
    if (p->name == name) return p;
  return nullptr;
}

void unlink_ref(res_pool* p, gr_resource_ref* r) {
  if (r->prev) r->prev->next = r->next;
  else p->head = r->next;
  if (r->next) r->next->prev = r->prev;
  else p->tail = r->prev;
  r->prev = r->next = nullptr;
}

void append_ref(res_pool* p, gr_resource_ref* r) {
  r->prev = p->tail;
  r->next = nullptr;
  if (p->tail) p->tail->next = r;
  else p->head = r;
  p->tail = r;
}

// Takes a resource out of its pool (list, index and byte count).
void remove_ref(res_pool* p, gr_resource_ref* r) {
  unlink_ref(p, r);
  // Erased by the text of r->key, so the key must not be freed before this.
  p->index.erase(r->key);
  p->used -= r->size;
}

// The entry must already be out of the list and the index. Callers do not hold the lock here, so
// the pool's free function does not run under it.
void free_ref(res_mgr* m, gr_resource_ref* r) {
  if (r->pool && r->pool->free_fn && r->data) r->pool->free_fn(&m->ops, r->data);
  free(r->key);
  delete r;
}

// Passes an error to the render manager's error_event extension, if it offers one. It is called
// without the lock, as the extension is outside code.
void report_error(res_mgr* m, const char* message, const char* key) {
  if (!m->error_events) return;
  gr_rendermgr_t* rm = render_of(m);
  if (!rm || !rm->get_extension) return;
  void* ext = rm->get_extension(rm, "error_event");
  if (!ext) return;
  ((void (*)(gr_rendermgr_t*, int, const char*, const char*))ext)(rm, 0, message, key);
}

/* Names ---------------------------------------------------------------------- */

// Collapses ".", ".." and repeated separators of a path; false when ".." would
// leave its start (the root of an absolute path, the start of a relative one).
bool normalise(const std::string& in, std::string* out) {
  // Works on the text alone, so the path need not exist: "/a/./b//../c" becomes "/a/c", "a/.."
  // becomes an empty string, and "/.." fails.
  bool absolute = !in.empty() && in[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string::npos) j = in.size();
    std::string c = in.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) r += '/';
    r += parts[k];
  }
  *out = r;
  return true;
}

// Both paths must be normalised. The character after the root has to be a slash, so that
// /app/data2 does not count as inside /app/data.
bool inside(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

bool has_scheme(const char* name) {
  if (strcasestr(name, "file:") || strcasestr(name, "http:") || strcasestr(name, "https:")) return true;
  // A drive path ("C:/", "C:\") or any other "scheme:" prefix.
  const char* p = name;
  if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
         *p == '-' || *p == '.')
    ++p;
  // A colon reached before any slash marks a scheme, so image.png:2 is refused while img/a:b
  // passes this test.
  return *p == ':';
}

// Turns a resource name into a path the caller must free, or null when it is empty or refused.
// With the folder /app, ./img/a.png becomes /app/img/a.png, while img/../../etc/x becomes /etc/x
// and is refused unless a root covers it.
char* resolve(res_mgr* m, const char* name) {
  if (!name || !*name) return nullptr;
  if (has_scheme(name)) {
    gre_app_log(m->app, 1, "Resource name refused (not a file of the bundle): %s", name);
    return nullptr;
  }
  std::string base;
  const char* dir = m->app ? m->app->dir : nullptr;
  if (dir && *dir && !normalise(dir, &base)) base.clear();
  std::string joined;
  if (name[0] == '/') {
    joined = name;
  } else {
    const char* rel = name;
    if ((rel[0] == '.' && (rel[1] == '/' || rel[1] == '\\'))) rel += 2;
    joined = base.empty() ? std::string(rel) : base + "/" + rel;
  }
  std::string norm;
  // The containment test needs the normalised text: before this step a name with .. in it would
  // still begin with the base folder.
  bool ok = normalise(joined, &norm) && !norm.empty();
  if (ok) {
    bool in_root = false;
    if (!base.empty() && inside(norm, base)) in_root = true;
    for (auto& r : m->roots)
      if (inside(norm, r)) in_root = true;
    // Without a bundle folder a relative name stays relative to the working folder.
    if (base.empty() && name[0] != '/') in_root = true;
    ok = in_root;
  }
  if (!ok) {
    gre_app_log(m->app, 1, "Resource name refused (outside the bundle): %s", name);
    return nullptr;
  }
  return strdup(norm.c_str());
}

/* File I/O --------------------------------------------------------------------- */

gr_fiomgr_t* current_fio(res_mgr* m) {
  // Only the lookup is locked. The file manager is used afterwards without the lock, so it must
  // outlive reads in progress even once removed.
  pthread_mutex_lock(&m->lock);
  gr_fiomgr_t* fm = m->fio.empty() ? nullptr : m->fio.front();
  pthread_mutex_unlock(&m->lock);
  return fm;
}

// Reads a whole file into a malloc buffer with a zero byte after the data; out_size does not count
// that byte. The caller frees the buffer.
void* read_file(res_mgr* m, const char* path, int* out_size) {
  if (out_size) *out_size = 0;
  gr_fiomgr_t* fm = current_fio(m);
  if (!fm) fm = gr_get_fio_mgr(nullptr);
  gr_fio_handle_t h = fm->open(fm, path, "rb");
  if (!h) return nullptr;
  long size = 0;
  if (fm->seek(fm, h, 0, SEEK_END) == 0) size = fm->tell(fm, h);
  // The reported size is only a starting capacity, so a file whose size is unknown or zero starts
  // with 1024 bytes.
  if (size <= 0) size = 1024;
  // Sizes are handed out as int, so the capacity has to stay below INT32_MAX.
  if (size > INT32_MAX / 2) {
    gre_app_log(m->app, 1, "File too large to hold in memory [%s]", path);
    fm->close(fm, h);
    return nullptr;
  }
  fm->seek(fm, h, 0, SEEK_SET);
  size_t cap = (size_t)size;
  char* buf = (char*)malloc(cap + 1);
  size_t got = 0;
  while (buf) {
    size_t n = fm->read(fm, buf + got, 1, cap - got, h);
    got += n;
    if (got < cap) break;  // the end of the file (or an error) before the buffer filled
    size_t ncap = cap + cap / 2;
    if (ncap > (size_t)INT32_MAX - 1) {
      gre_app_log(m->app, 1, "File too large to hold in memory [%s]", path);
      free(buf);
      buf = nullptr;
      break;
    }
    char* nb = (char*)realloc(buf, ncap + 1);
    if (!nb) {
      free(buf);
      buf = nullptr;
      break;
    }
    buf = nb;
    cap = ncap;
  }
  fm->close(fm, h);
  if (!buf) {
    gre_app_log(m->app, 0, "Out of memory [%s]", "internal_get_file_in_memory");
    return nullptr;
  }
  buf[got] = 0;
  if (out_size) *out_size = (int)got;
  return buf;
}

void* rm_get_file_in_memory(gr_resourcemgr_t* t, const char* name, int* out_size) {
  if (out_size) *out_size = 0;
  char* path = resolve(R(t), name);
  if (!path) return nullptr;
  void* data = read_file(R(t), path, out_size);
  free(path);
  return data;
}

gr_fiomgr_t* rm_get_fio_mgr(gr_resourcemgr_t* t) { return current_fio(R(t)); }

int rm_add_fio_mgr(gr_resourcemgr_t* t, gr_fiomgr_t* fm, int front) {
  if (!fm) return -1;
  res_mgr* m = R(t);
  pthread_mutex_lock(&m->lock);
  // The first manager in the list is the one used; one added at the back takes effect only when
  // those ahead are removed.
  if (front == 1)
    m->fio.insert(m->fio.begin(), fm);
  else
    m->fio.push_back(fm);
  pthread_mutex_unlock(&m->lock);
  return 0;
}

int rm_remove_fio_mgr(gr_resourcemgr_t* t, gr_fiomgr_t* fm) {
  res_mgr* m = R(t);
  int rc = -1;
  pthread_mutex_lock(&m->lock);
  for (size_t i = 0; i < m->fio.size(); ++i)
    if (m->fio[i] == fm) {
      m->fio.erase(m->fio.begin() + (long)i);
      rc = 0;
      break;
    }
  pthread_mutex_unlock(&m->lock);
  return rc;
}

/* The three pools -------------------------------------------------------------- */

int64_t elapsed_ms(int64_t since_ns) { return (gr_clock_now_ns() - since_ns) / 1000000; }

int image_load(gr_resourcemgr_t* t, const char* name, intptr_t a, intptr_t b, void** data, int* size) {
  res_mgr* m = R(t);
  gr_rendermgr_t* rm = render_of(m);
  char* path = resolve(m, name);
  if (!path) return -1;
  int wh[2] = {(int)a, (int)b};
  int sz = 0;
  int64_t start = gr_clock_now_ns();
  void* img = rm && rm->image_create ? rm->image_create(rm, path, 0, wh, &sz) : nullptr;
  if (m->app && m->app->perf_cb) m->app->perf_cb(m->app, "qv_Image", "load", path, elapsed_ms(start));
  if (!img) {
    gre_app_log(m->app, 1, "Attempt to load image [%s] failed", path);
    free(path);
    return -1;
  }
  free(path);
  *data = img;
  *size = sz;
  return 0;
}

void image_free(gr_resourcemgr_t* t, void* data) {
  gr_rendermgr_t* rm = render_of(R(t));
  if (rm && rm->image_free) rm->image_free(rm, data);
}

char* image_key(const char* name, intptr_t a, intptr_t b) {
  char* key = nullptr;
  // Without dimensions the name alone is the key; a.png with 100 and 50 gets a.png:100x50, so each
  // size is pooled separately.
  if (a == 0 && b == 0) return strdup(name);
  if (asprintf(&key, "%s:%dx%d", name, (int)a, (int)b) < 0) return nullptr;
  return key;
}

int font_load(gr_resourcemgr_t* t, const char* name, intptr_t a, intptr_t, void** data, int* size) {
  res_mgr* m = R(t);
  // For fonts, a carries a pointer to the description, which must stay valid for the whole load.
  gr_font_desc_t* desc = (gr_font_desc_t*)a;
  int pt = desc ? (int)desc->size : 0;
  if (!desc || pt <= 0) {
    gre_app_log(m->app, 0, "Invalid font size: %d. Font: %s must have a point size larger than 0", pt, name);
    return -1;
  }
  char* path = resolve(m, name);
  if (!path) return -1;
  gr_rendermgr_t* rm = render_of(m);
  int sz = 0;
  int64_t start = gr_clock_now_ns();
  void* font = rm && rm->font_create ? rm->font_create(rm, path, desc, &sz) : nullptr;
  if (m->app && m->app->perf_cb) m->app->perf_cb(m->app, "qv_Font", "load", path, elapsed_ms(start));
  if (!font) {
    gre_app_log(m->app, 1, "Attempt to load font [%s] at size [%d] failed", path, pt);
    free(path);
    return -1;
  }
  free(path);
  *data = font;
  *size = sz;
  return 0;
}

void font_free(gr_resourcemgr_t* t, void* data) {
  gr_rendermgr_t* rm = render_of(R(t));
  if (rm && rm->font_free) rm->font_free(rm, data);
}

char* font_key(const char* name, intptr_t a, intptr_t) {
  gr_font_desc_t* desc = (gr_font_desc_t*)a;
  char* key = nullptr;
  // Only the name and the whole size enter the key, so requests that agree in both share one font:
  // a.ttf at size 12 gives a.ttf:12.
  if (asprintf(&key, "%s:%d", name, desc ? (int)desc->size : 0) < 0) return nullptr;
  return key;
}

int file_load(gr_resourcemgr_t* t, const char* name, intptr_t, intptr_t, void** data, int* size) {
  int n = 0;
  void* bytes = rm_get_file_in_memory(t, name, &n);
  if (!bytes) return -1;
  *data = bytes;
  *size = n;
  return 0;
}

void file_free(gr_resourcemgr_t*, void* data) { free(data); }

/* Pools and references ----------------------------------------------------------- */

int rm_create_pool(gr_resourcemgr_t* t, const char* name, int limit, gr_res_alloc_t load, gr_res_free_t free_fn,
                   gr_res_gen_name_t gen_name) {
  res_mgr* m = R(t);
  if (!name || !load) return -1;
  pthread_mutex_lock(&m->lock);
  // A second creation under the same name succeeds but changes nothing: the first pool keeps its
  // limit and functions.
  if (find_pool(m, name)) {
    pthread_mutex_unlock(&m->lock);
    return 0;
  }
  res_pool* p = new (std::nothrow) res_pool();
  if (!p) {
    pthread_mutex_unlock(&m->lock);
    gre_app_log(m->app, 0, "Out of memory [%s]", "internal_create_pool");
    return -1;
  }
  p->name = name;
  p->limit = limit > 0 ? limit : 0;
  p->used = 0;
  p->load = load;
  p->free_fn = free_fn;
  p->gen_name = gen_name;
  p->head = p->tail = nullptr;
  m->pools.insert(m->pools.begin(), p);
  pthread_mutex_unlock(&m->lock);
  return 0;
}

// Finds or loads a resource and returns it with one more hold, or null on failure. A hit is moved
// to the tail of the list; a miss is loaded unlocked, checked again, made to fit the limit and
// then inserted.
gr_resource_ref_t* rm_get_ref(gr_resourcemgr_t* t, const char* pool, const char* name, intptr_t a, intptr_t b) {
  res_mgr* m = R(t);
  if (!pool || !*pool || !name || !*name) {
    gre_app_log(m->app, 1, "Attempt to load unnamed resource. pool=%s resource=%s", pool && *pool ? pool : "NA",
                name && *name ? name : "NA");
    return nullptr;
  }
  pthread_mutex_lock(&m->lock);
  res_pool* p = find_pool(m, pool);
  if (!p) {
    pthread_mutex_unlock(&m->lock);
    gre_app_log(m->app, 1, "Can't find resource pool: %s", pool);
    return nullptr;
  }
  char* key = p->gen_name ? p->gen_name(name, a, b) : strdup(name);
  if (!key) {
    pthread_mutex_unlock(&m->lock);
    gre_app_log(m->app, 1, "Can't create resource name: %s", name);
    return nullptr;
  }
  auto it = p->index.find(key);
  gr_resource_ref* r = nullptr;
  if (it != p->index.end()) {
    r = it->second;
    unlink_ref(p, r);
    free(key);
  } else {
    // The lock must be free during the load: file_load takes it again through current_fio and
    // would block on itself.
    pthread_mutex_unlock(&m->lock);
    void* data = nullptr;
    int size = 0;
    if (p->load(t, name, a, b, &data, &size) != 0 || !data) {
      gre_app_log(m->app, 1, "Resource load failed: Pool: %s Resource: %s", pool, name);
      free(key);
      return nullptr;
    }
    if (size < 0) size = 0;
    gr_resource_ref* fresh = new (std::nothrow) gr_resource_ref{key, data, size, 0, 0, p, nullptr, nullptr};
    if (!fresh) {
      if (p->free_fn) p->free_fn(t, data);
      free(key);
      gre_app_log(m->app, 0, "Out of memory [%s]", "gr_resourcemgr_get_ref");
      return nullptr;
    }
    pthread_mutex_lock(&m->lock);
    auto again = p->index.find(fresh->key);
    if (again != p->index.end()) {
      // Another caller pooled the same key while this one loaded: share theirs.
      r = again->second;
      unlink_ref(p, r);
      append_ref(p, r);
      ++r->count;
      pthread_mutex_unlock(&m->lock);
      // fresh was never linked, so it is freed directly and must not pass through remove_ref,
      // which would erase the other caller's index entry.
      free_ref(m, fresh);
      return r;
    }
    std::vector<gr_resource_ref*> evicted;
    if (p->limit > 0) {
      if (fresh->size > p->limit) {
        pthread_mutex_unlock(&m->lock);
        gre_app_log(m->app, 5, "Load a resource bigger than the pool: Pool: %s Resource: %s:%d", pool, fresh->key,
                    fresh->size);
        report_error(m, "Load a resource bigger than the pool", fresh->key);
        free_ref(m, fresh);
        return nullptr;
      }
      if (p->used + fresh->size > p->limit) {
        gre_app_log(m->app, 5, "Can't load resource - pool full: Pool: %s Resource: %s", pool, fresh->key);
        // Room the evictable resources could make, so that nothing is evicted for
        // a load that fails anyway.
        int64_t free_able = 0;
        for (gr_resource_ref* q = p->head; q; q = q->next)
          if (q->count == 0) free_able += q->size;
        // With a limit of 100, 90 used and 30 of it unheld, a load of 35 fits (90 - 30 + 35 = 95),
        // while one of 45 (105) fails and evicts nothing.
        if (p->used - free_able + fresh->size <= p->limit) {
          // First look for a single unheld entry at least as large as the new one, oldest first.
          // As used never exceeds the limit, removing it alone makes enough room.
          for (gr_resource_ref* q = p->head; q; q = q->next)
            if (q->count == 0 && q->size >= fresh->size) {
              remove_ref(p, q);
              evicted.push_back(q);
              break;
            }
          // Otherwise evict unheld entries from the oldest on. In the example above, with unheld
          // entries of 10 and 20, dropping 10 leaves 80 + 35 = 115, and dropping 20 as well gives
          // 95.
          while (p->used + fresh->size > p->limit) {
            gr_resource_ref* q = p->head;
            while (q && q->count != 0) q = q->next;
            if (!q) break;
            remove_ref(p, q);
            evicted.push_back(q);
          }
        }
        if (p->used + fresh->size > p->limit) {
          pthread_mutex_unlock(&m->lock);
          report_error(m, "Could not dump resources in pool, load failed", fresh->key);
          free_ref(m, fresh);
          return nullptr;
        }
      }
    }
    r = fresh;
    p->index.emplace(r->key, r);
    p->used += r->size;
    append_ref(p, r);
    ++r->count;
    pthread_mutex_unlock(&m->lock);
    for (gr_resource_ref* q : evicted) {
      gre_app_log(m->app, 5, "Dumping resource: Pool: %s Resource: %s", pool, q->key);
      free_ref(m, q);
    }
    return r;
  }
  append_ref(p, r);
  ++r->count;
  pthread_mutex_unlock(&m->lock);
  return r;
}

// Gives back one hold. The caller must not use r afterwards, since an unheld entry can be evicted
// at any time by another load.
void rm_release_ref(gr_resourcemgr_t* t, gr_resource_ref_t* r) {
  if (!r) return;
  res_mgr* m = R(t);
  pthread_mutex_lock(&m->lock);
  if (r->count > 0) --r->count;
  bool gone = r->orphan && r->count == 0;
  if (gone)
    for (size_t i = 0; i < m->orphans.size(); ++i)
      if (m->orphans[i] == r) {
        m->orphans.erase(m->orphans.begin() + (long)i);
        break;
      }
  pthread_mutex_unlock(&m->lock);
  if (gone) free_ref(m, r);
}

// Takes no lock, so the caller must hold the reference while using the data.
void* rm_get_data(gr_resourcemgr_t*, gr_resource_ref_t* r) { return r ? r->data : nullptr; }

// Drops the named entries, or the whole pool when names is null. Names are matched against keys,
// so a sized image needs its full key such as a.png:100x50. The result counts only entries freed
// at once, not those still held.
int rm_dump_ref(gr_resourcemgr_t* t, const char* pool, const char* const* names, int count) {
  res_mgr* m = R(t);
  if (!pool) return -1;
  pthread_mutex_lock(&m->lock);
  res_pool* p = find_pool(m, pool);
  if (!p) {
    pthread_mutex_unlock(&m->lock);
    return -1;
  }
  std::vector<gr_resource_ref*> freed;
  auto take = [&](gr_resource_ref* r) {
    remove_ref(p, r);
    if (r->count > 0) {
      r->orphan = 1;  // still drawn or used by a script: freed at its last release
      m->orphans.push_back(r);
    } else {
      freed.push_back(r);
    }
  };
  if (!names) {
    while (p->head) take(p->head);
  } else {
    for (int i = 0; i < count; ++i) {
      if (!names[i]) continue;
      auto it = p->index.find(names[i]);
      if (it != p->index.end()) take(it->second);
    }
  }
  pthread_mutex_unlock(&m->lock);
  for (gr_resource_ref* r : freed) {
    gre_app_log(m->app, 5, "Dumping resource: Pool: %s Resource: %s", pool, r->key);
    free_ref(m, r);
  }
  return (int)freed.size();
}

// With a pool name it lists the entries and their sizes, oldest request first; with null it lists
// the pools and their used bytes. The count is returned even without a callback.
int rm_walk_pool(gr_resourcemgr_t* t, const char* pool, gr_res_walk_t cb, void* user) {
  res_mgr* m = R(t);
  // The entries are copied first: the callback may call back into the manager.
  std::vector<std::pair<std::string, int64_t>> items;
  pthread_mutex_lock(&m->lock);
  if (!pool) {
    for (res_pool* p : m->pools) items.emplace_back(p->name, p->used);
  } else {
    res_pool* p = find_pool(m, pool);
    if (!p) {
      pthread_mutex_unlock(&m->lock);
      gre_app_log(m->app, 1, "Can't find resource pool: %s", pool);
      return -1;
    }
    for (gr_resource_ref* r = p->head; r; r = r->next) items.emplace_back(r->key, r->size);
  }
  pthread_mutex_unlock(&m->lock);
  if (cb)
    for (auto& it : items) cb(t, it.first.c_str(), (int)it.second, user);
  return (int)items.size();
}

char* rm_resolve_filename(gr_resourcemgr_t* t, const char* name) { return resolve(R(t), name); }

/* Loader thread -------------------------------------------------------------------- */

void send_loaded(res_mgr* m, const char* name) {
  gr_iomgr_t* io = m->app && m->app->managers ? m->app->managers->io : nullptr;
  if (!io) return;
  gr_event_t ev = {"gre.resource_loaded", nullptr, "1s0 resource", 0, (int32_t)strlen(name) + 1, (void*)name};
  io->queue_event(io, &ev);
}

void* resource_thread(void* arg) {
  res_mgr* m = (res_mgr*)arg;
  pthread_mutex_lock(&m->qlock);
  while (m->thread_state != 2) {
    if (m->queue.empty()) {
      // The wait releases qlock and may wake without a request, so both the state and the queue
      // are tested again.
      pthread_cond_wait(&m->qcond, &m->qlock);
      continue;
    }
    res_request* q = m->queue.front();
    // The description lives inside the request, so q must not be deleted before the load is done.
    intptr_t a = q->is_font ? (intptr_t)&q->font : q->a;
    gr_resource_ref_t* r = rm_get_ref(&m->ops, q->pool.c_str(), q->name.c_str(), a, q->b);
    rm_release_ref(&m->ops, r);  // stays cached in its pool
    send_loaded(m, q->name.c_str());
    m->queue.erase(m->queue.begin());
    delete q;
  }
  pthread_mutex_unlock(&m->qlock);
  return nullptr;
}

// Queues a load for the loader thread, which the first request starts. A result of 0 says only
// that the request was queued; the thread queues gre.resource_loaded once it has dealt with it.
int rm_async_request(gr_resourcemgr_t* t, const char* pool, const char* name, intptr_t a, intptr_t b) {
  res_mgr* m = R(t);
  if (!pool || !name) return -1;
  res_request* q = new (std::nothrow) res_request();
  if (!q) {
    gre_app_log(m->app, 0, "Out of memory [%s]", "gr_resourcemgr_async_request");
    return -1;
  }
  q->pool = pool;
  q->name = name;
  q->is_font = strcmp(pool, "font") == 0;
  if (q->is_font) {
    // Copied, because the caller's description may be gone when the thread gets to it. Without one
    // the copy stays zeroed and font_load rejects its size of 0.
    if (a) q->font = *(gr_font_desc_t*)a;
    q->a = 0;
    q->b = 0;
  } else {
    q->a = a;
    q->b = strcmp(pool, "image") == 0 ? b : 0;
  }
  pthread_mutex_lock(&m->qlock);
  // Tested under qlock so that two first requests cannot start two threads; the new thread waits
  // for qlock until the request is in the queue.
  if (m->thread_state == 0) {
    if (greal_pthread_create(&m->thread, nullptr, resource_thread, m, "Resource Manager") != 0) {
      pthread_mutex_unlock(&m->qlock);
      delete q;
      gre_app_log(m->app, 0, "Can't start the resource loader thread");
      return -1;
    }
    m->thread_state = 1;
  }
  m->queue.push_back(q);
  pthread_cond_signal(&m->qcond);
  pthread_mutex_unlock(&m->qlock);
  return 0;
}

/* Action and lifecycle ------------------------------------------------------------- */

void action_dump_ref(gr_action_context_t*, const char*, gr_arg_map_t* args, void* user) {
  res_mgr* m = (res_mgr*)user;
  const char* pool = args ? (const char*)gr_arg_map_get(args, "pool") : nullptr;
  const char* ref = args ? (const char*)gr_arg_map_get(args, "ref") : nullptr;
  if (!pool || !ref) return;
  pthread_mutex_lock(&m->lock);
  bool known = find_pool(m, pool) != nullptr;
  // Must be unlocked before rm_dump_ref, which takes the lock itself.
  pthread_mutex_unlock(&m->lock);
  if (!known) {
    gre_app_log(m->app, 1, "Attempt to dump resource ref for unknown pool: pool=%s", pool);
    return;
  }
  const char* names[1] = {ref};
  rm_dump_ref(&m->ops, pool, names, 1);
}

int64_t limit_kb(const char* options, const char* name) {
  char* v = gr_option_value(options, name);
  if (!v) return 0;
  long long kb = strtoll(v, nullptr, 0);
  free(v);
  if (kb < 0) kb = 0;
  // Capped so that the bytes fit an int: 2097151 kB is 2147482624 bytes. A missing, negative or
  // zero value gives 0, which means no limit.
  if (kb > INT32_MAX / 1024) kb = INT32_MAX / 1024;
  return kb * 1024;
}

int rm_init(gr_resourcemgr_t* t, gr_application_t* app, const char* options) {
  res_mgr* m = R(t);
  m->app = app;
  char* err = gr_option_value(options, "error");
  if (err) {
    m->error_events = strtol(err, nullptr, 0) != 0;
    free(err);
  }
  char* roots = gr_option_value(options, "roots");
  if (roots) {
    std::string all = roots, one;
    free(roots);
    size_t i = 0;
    while (i <= all.size()) {
      size_t j = all.find(':', i);
      if (j == std::string::npos) j = all.size();
      one = all.substr(i, j - i);
      std::string norm;
      // Only absolute entries count: "/usr/share:fonts:/opt/x/" yields /usr/share and /opt/x. They
      // are stored normalised because inside compares plain text.
      if (!one.empty() && one[0] == '/' && normalise(one, &norm)) m->roots.push_back(norm);
      i = j + 1;
    }
  }
  rm_create_pool(t, "file_mem", (int)limit_kb(options, "file_mem"), file_load, file_free, nullptr);
  rm_create_pool(t, "image", (int)limit_kb(options, "image"), image_load, image_free, image_key);
  rm_create_pool(t, "font", (int)limit_kb(options, "font"), font_load, font_free, font_key);
  if (app && app->managers && app->managers->fio) rm_add_fio_mgr(t, app->managers->fio, 1);
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am && am->add_action) am->add_action(am, "gra.resource.dump_ref", action_dump_ref, m);
  return 0;
}

// Stops the loader, then frees everything, held references included, so no reference may be used
// afterwards. The render manager must still exist here, as image_free and font_free hand their
// data back to it.
void rm_fini(gr_resourcemgr_t* t) {
  res_mgr* m = R(t);
  pthread_mutex_lock(&m->qlock);
  int running = m->thread_state == 1;
  m->thread_state = 2;
  pthread_cond_broadcast(&m->qcond);
  pthread_mutex_unlock(&m->qlock);
  // Joined with qlock released, as the thread needs it to see the stop; a load under way finishes
  // before the pools are freed.
  if (running) pthread_join(m->thread, nullptr);
  for (res_request* q : m->queue) delete q;
  m->queue.clear();
  for (res_pool* p : m->pools) {
    while (p->head) {
      gr_resource_ref* r = p->head;
      remove_ref(p, r);
      free_ref(m, r);
    }
  }
  // Orphans go before their pools, because free_ref reads the free function from r->pool.
  for (gr_resource_ref* r : m->orphans) free_ref(m, r);
  for (res_pool* p : m->pools) delete p;
  m->pools.clear();
  m->orphans.clear();
  m->fio.clear();
  pthread_cond_destroy(&m->qcond);
  pthread_mutex_destroy(&m->qlock);
  pthread_mutex_destroy(&m->lock);
  delete m;
}

}  // namespace

extern "C" {

// Returns a manager with its operations filled in but without pools; init creates those and must
// come before any request.
gr_resourcemgr_t* gr_resourcemgr_create(void) {
  res_mgr* m = new (std::nothrow) res_mgr();
  if (!m) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_resourcemgr_create");
    return nullptr;
  }
  gr_resourcemgr_t* t = &m->ops;
  t->size = sizeof(gr_resourcemgr_t);
  t->init = rm_init;
  t->fini = rm_fini;
  t->create_pool = rm_create_pool;
  t->get_ref = rm_get_ref;
  t->release_ref = rm_release_ref;
  t->dump_ref = rm_dump_ref;
  t->get_data = rm_get_data;
  t->walk_pool = rm_walk_pool;
  t->resolve_filename = rm_resolve_filename;
  t->async_request = rm_async_request;
  t->get_file_in_memory = rm_get_file_in_memory;
  t->get_fio_mgr = rm_get_fio_mgr;
  t->add_fio_mgr = rm_add_fio_mgr;
  t->remove_fio_mgr = rm_remove_fio_mgr;
  m->error_events = 1;
  pthread_mutex_init(&m->lock, nullptr);
  pthread_mutex_init(&m->qlock, nullptr);
  pthread_cond_init(&m->qcond, nullptr);
  return t;
}

// Read without the lock, so it is a snapshot that other threads may change right away.
int gr_resource_ref_count(gr_resource_ref_t* ref) { return ref ? ref->count : 0; }
int gr_resource_ref_size(gr_resource_ref_t* ref) { return ref ? ref->size : 0; }

}  // extern "C"
