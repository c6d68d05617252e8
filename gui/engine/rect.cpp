// Rectangles (inclusive corners, 16-bit arithmetic) and dirty-rectangle lists.
//
// A dirty list keeps non-overlapping entries: an added area that touches entries is
// folded with them into one bounding rectangle. The list is capped at GR_DIRTY_MAX
// entries; when it is full or cannot grow it collapses into the bounding box of all
// its entries and the new area, so a damaged area is never lost (at worst more is
// redrawn than needed).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/engine/model.h"

namespace {
// Moves, measures, clips, merges and rotates rectangles, and gathers damaged areas in a dirty
// list. gr_rect_add_dirty clips a new area to the list's bounds, lets gr_rect_intersect fold it
// with entries it overlaps, and otherwise appends it, growing the array through rect_alloc. A list
// must pass through gr_rect_create_dirty first, because a capacity of zero makes additions do
// nothing. The only state outside the lists is g_fail_alloc, which, when non-zero, makes
// rect_alloc return null and so drives the out-of-memory paths.
int g_fail_alloc = 0;
void* rect_alloc(void* old, size_t bytes) { return g_fail_alloc ? nullptr : realloc(old, bytes); }
int16_t s16(int v) { return (int16_t)v; }
}  // namespace

extern "C" {

void gr_rect_fail_alloc(int fail) { g_fail_alloc = fail; }

void gr_translate_rect(gr_rect_t* r, int dx, int dy) {
  r->x1 = s16(r->x1 + dx);
  r->x2 = s16(r->x2 + dx);
  r->y1 = s16(r->y1 + dy);
  r->y2 = s16(r->y2 + dy);
}

void gr_rect_to_size(const gr_rect_t* r, gr_size_t* size) {
  // Both corners belong to the rectangle, hence the + 1: x1 = 10 and x2 = 19 give a width of 10.
  size->width = s16(r->x2 - r->x1 + 1);
  size->height = s16(r->y2 - r->y1 + 1);
}

void gr_size_to_rect(gr_rect_t* r, const gr_size_t* size) {
  r->x2 = s16(r->x1 + size->width - 1);
  r->y2 = s16(r->y1 + size->height - 1);
}

int gr_point_in_rect(int x, int y, const gr_rect_t* r) {
  return x >= r->x1 && x <= r->x2 && y >= r->y1 && y <= r->y2;
}

void gr_rect_combine(gr_rect_t* a, const gr_rect_t* b) {
  if (b->x1 < a->x1) a->x1 = b->x1;
  if (b->y1 < a->y1) a->y1 = b->y1;
  if (b->x2 > a->x2) a->x2 = b->x2;
  if (b->y2 > a->y2) a->y2 = b->y2;
}

int gr_rect_clip(const gr_rect_t* r, const gr_rect_t* clip, gr_rect_t* out) {
  // A clip whose corners give a size of zero, such as x1 = 0 and x2 = -1, cuts everything away.
  // Whenever the result is 0, out stays untouched.
  if (s16(clip->x2 - clip->x1 + 1) == 0 || s16(clip->y2 - clip->y1 + 1) == 0) return 0;
  if (clip->x1 > r->x2 || clip->x2 < r->x1 || clip->y1 > r->y2 || clip->y2 < r->y1) return 0;
  // Built in a local so that out may be the same rectangle as r or clip.
  gr_rect_t o;
  o.x1 = r->x1 > clip->x1 ? r->x1 : clip->x1;
  o.y1 = r->y1 > clip->y1 ? r->y1 : clip->y1;
  o.x2 = r->x2 < clip->x2 ? r->x2 : clip->x2;
  o.y2 = r->y2 < clip->y2 ? r->y2 : clip->y2;
  *out = o;
  return 1;
}

int gr_rect_in_rect(const gr_rect_t* outer, const gr_rect_t* inner) {
  return inner->x1 >= outer->x1 && inner->x2 <= outer->x2 && inner->y1 >= outer->y1 && inner->y2 <= outer->y2;
}

static int overlaps(const gr_rect_t* e, const gr_rect_t* r) {
  return e->x1 <= r->x2 && r->x1 <= e->x2 && e->y1 <= r->y2 && r->y1 <= e->y2;
}

int gr_rect_intersect(const gr_rect_t* r, gr_rect_t* list, int count, int merge) {
  if (!list || count <= 0) return 0;
  gr_rect_t cur = *r;
  int n = count, merged = 0;
  for (int i = 0; i < n;) {
    if (!overlaps(&list[i], &cur)) {
      ++i;
      continue;
    }
    // Without merge the call is a pure test and leaves the list as it is.
    if (!merge) return 1;
    gr_rect_combine(&cur, &list[i]);
    memmove(&list[i], &list[i + 1], (size_t)(n - i - 1) * sizeof *list);
    --n;
    merged = 1;
    // The grown area may now touch entries already passed, so the scan starts over. With entries
    // (0,0)-(5,5) and (4,10)-(20,20), adding (10,4)-(12,12) misses the first, merges with the
    // second into (4,4)-(20,20), and then does touch the first.
    i = 0;
  }
  if (!merged) return 0;
  // At least one entry was removed, so slot n lies within the old count and the caller needs no
  // spare room.
  list[n] = cur;
  return n + 1;
}

void gr_rect_bounds(gr_rect_t* out, const gr_rect_t* list, int count) {
  if (!list || count <= 0) {
    *out = gr_rect_t{0, 0, 0, 0};
    return;
  }
  *out = list[0];
  for (int i = 1; i < count; ++i) gr_rect_combine(out, &list[i]);
}

static void rotate_extent(const gr_rect_t* r, float angle, double* w, double* h) {
  double rw = r->x2 - r->x1 + 1, rh = r->y2 - r->y1 + 1;
  if (angle == 0.0f || angle == 180.0f || angle == 360.0f) {
    *w = rw;
    *h = rh;
    return;
  }
  if (angle == 90.0f || angle == 270.0f) {
    *w = rh;
    *h = rw;
    return;
  }
  double t = (double)(360.0f - angle) * (double)(3.14159265358979f / 180.0f);
  double c = cos(t), s = sin(t);
  double xs[4] = {0, rw, 0, rw}, ys[4] = {0, 0, rh, rh};
  // The corner (0,0) stays in place under rotation, so zero is a valid start for both minimum and
  // maximum.
  double minx = 0, maxx = 0, miny = 0, maxy = 0;
  for (int i = 0; i < 4; ++i) {
    double x = xs[i] * c - ys[i] * s, y = xs[i] * s + ys[i] * c;
    if (x < minx) minx = x;
    if (x > maxx) maxx = x;
    if (y < miny) miny = y;
    if (y > maxy) maxy = y;
  }
  *w = maxx - minx + 1;
  *h = maxy - miny + 1;
}

void gr_rect_rotate(const gr_rect_t* r, gr_size_t* size, float angle) {
  double w, h;
  rotate_extent(r, angle, &w, &h);
  size->width = (int16_t)(int)w;
  size->height = (int16_t)(int)h;
}

void gr_rect_rotate_f(const gr_rect_t* r, float* width, float* height, float angle) {
  double w, h;
  rotate_extent(r, angle, &w, &h);
  *width = (float)w;
  *height = (float)h;
}

int gr_rect_create_dirty(gr_dirty_list_t* d, const gr_rect_t* bounds, int capacity) {
  if (!d) return -1;
  if (d->capacity != 0) return -1;
  d->bounds = *bounds;
  d->count = 0;
  // collapse writes rects[0], so there must be room for at least one entry.
  if (capacity < 1) capacity = 1;
  if (capacity > GR_DIRTY_MAX) capacity = GR_DIRTY_MAX;
  d->rects = (gr_rect_t*)rect_alloc(nullptr, (size_t)capacity * sizeof(gr_rect_t));
  if (!d->rects) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_rect_create_dirty");
    return GR_DIRTY_NOMEM;
  }
  d->capacity = (uint32_t)capacity;
  return 0;
}

// Replaces all entries and r by their bounding box (one entry).
static void collapse(gr_dirty_list_t* d, const gr_rect_t* r) {
  gr_rect_t b = *r;
  for (uint32_t i = 0; i < d->count; ++i) gr_rect_combine(&b, &d->rects[i]);
  d->rects[0] = b;
  d->count = 1;
}

void gr_rect_add_dirty(gr_dirty_list_t* d, const gr_rect_t* rect) {
  if (!d || d->capacity == 0 || !rect) return;
  gr_rect_t r = *rect;
  // Anything starting past the right or bottom bound must be dropped here: clamping its x2 or y2
  // further down would leave an inverted rectangle.
  if (r.x1 > d->bounds.x2 || r.y1 > d->bounds.y2 || r.x2 < 0 || r.y2 < 0) return;
  if (r.x1 < 0) r.x1 = 0;
  if (r.y1 < 0) r.y1 = 0;
  if (r.x1 > r.x2 || r.y1 > r.y2) return;
  if (r.x2 > d->bounds.x2) r.x2 = d->bounds.x2;
  if (r.y2 > d->bounds.y2) r.y2 = d->bounds.y2;
  if (d->count > 0) {
    int n = gr_rect_intersect(&r, d->rects, (int)d->count, 1);
    if (n) {
      d->count = (uint32_t)n;
      return;
    }
  }
  if (d->count == d->capacity) {
    if (d->capacity >= GR_DIRTY_MAX) {
      collapse(d, &r);
      return;
    }
    uint32_t cap = d->capacity + 5 > GR_DIRTY_MAX ? GR_DIRTY_MAX : d->capacity + 5;
    gr_rect_t* g = (gr_rect_t*)rect_alloc(d->rects, cap * sizeof(gr_rect_t));
    if (!g) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_rect_add_dirty");
      // The old array is still intact when growing fails, so its entries can be folded into one.
      collapse(d, &r);
      return;
    }
    d->rects = g;
    d->capacity = cap;
  }
  d->rects[d->count++] = r;
}

void gr_rect_free_dirty(gr_dirty_list_t* d) {
  if (!d || !d->rects) return;
  free(d->rects);
  d->rects = nullptr;
}

}  // extern "C"
