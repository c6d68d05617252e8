// Path objects and polygon triangulation. A path keeps its points as floats; the
// render manager's handle adds the 1/16-pixel copy the GPU draws from, refreshed
// whenever the points move. Filled polygons are cut into triangles by ear clipping
// on every draw, so they are meant to have few points (the search is cubic).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/backend/backend.h"
#include "gui/backend/dave2d_internal.h"

extern "C" {

// The box holds whole pixels: coordinates lose their fraction towards zero, so 7.9 counts as 7,
// and are then cut to 16 bits. An empty path gets the fixed box -1, -1, 0, 0.
static void compute_bbox(swr_path_t* p) {
  if (p->count <= 0) {
    p->bbox = gr_rect_t{-1, -1, 0, 0};
    return;
  }
  int x1 = (int)p->points[0], y1 = (int)p->points[1], x2 = x1, y2 = y1;
  for (int i = 1; i < p->count; i++) {
    int x = (int)p->points[2 * i], y = (int)p->points[2 * i + 1];
    if (x < x1) x1 = x;
    if (x > x2) x2 = x;
    if (y < y1) y1 = y;
    if (y > y2) y2 = y;
  }
  p->bbox = gr_rect_t{(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
}

// Without SWR_PATH_COPIED the path takes over the caller's array, which must come from malloc
// because it is released with free, even when creation fails. With the flag the caller keeps its
// array.
swr_path_t* swr_path_create(int type, float* points, int count, uint32_t flags) {
  if (count < 0) count = 0;
  swr_path_t* p = (swr_path_t*)calloc(1, sizeof *p);
  if (!p) {
    if (!(flags & SWR_PATH_COPIED)) free(points);
    return nullptr;
  }
  p->count = count;
  p->flags = flags;
  p->type = type;
  if (flags & SWR_PATH_COPIED) {
    // Room for one point at least, since malloc(0) may return null and would look like a failure.
    p->points = (float*)malloc(sizeof(float) * 2 * (size_t)(count > 0 ? count : 1));
    if (!p->points) {
      free(p);
      return nullptr;
    }
    if (count > 0 && points) memcpy(p->points, points, sizeof(float) * 2 * (size_t)count);
  } else {
    p->points = points;
  }
  // A null array taken over from the caller becomes an empty path. This has to come before the
  // box, which reads the first point whenever count is positive.
  if (!p->points) p->count = 0;
  compute_bbox(p);
  return p;
}

int swr_path_free(swr_path_t* path) {
  if (!path) return 0;
  free(path->points);
  free(path);
  return 0;
}

void swr_translate_path(swr_path_t* path, float dx, float dy) {
  if (!path || (dx == 0.0f && dy == 0.0f)) return;
  for (int i = 0; i < path->count; i++) {
    path->points[2 * i] += dx;
    path->points[2 * i + 1] += dy;
  }
  path->bbox.x1 = (int16_t)(path->bbox.x1 + (int)dx);
  path->bbox.x2 = (int16_t)(path->bbox.x2 + (int)dx);
  path->bbox.y1 = (int16_t)(path->bbox.y1 + (int)dy);
  path->bbox.y2 = (int16_t)(path->bbox.y2 + (int)dy);
}

// With no rotation and no offset this returns the path it was given, not a copy, so a caller must
// compare the pointers before freeing both.
swr_path_t* swr_transform_path(swr_path_t* path, float angle, const float* centre, float dx, float dy) {
  if (!path) return nullptr;
  if (dx == 0.0f && dy == 0.0f && angle == 0.0f) return path;
  swr_path_t* c = swr_path_create(path->type, path->points, path->count, path->flags | SWR_PATH_COPIED);
  if (!c) return nullptr;
  // The angle is in degrees and the offset is added after the rotation: (12, 10) turned by 90
  // about (10, 10) with dx 1 lands on (11, 12). Without a centre the angle is ignored and the copy
  // is only moved.
  if (angle != 0.0f && centre) {
    double rad = (double)angle * (double)0.017453293f;
    double ca = cos(rad), sa = sin(rad);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    for (int i = 0; i < c->count; i++) {
      double x = c->points[2 * i] - centre[0], y = c->points[2 * i + 1] - centre[1];
      float nx = (float)(x * ca - y * sa + centre[0] + dx);
      float ny = (float)(x * sa + y * ca + centre[1] + dy);
      c->points[2 * i] = nx;
      c->points[2 * i + 1] = ny;
      // Minima are truncated and maxima rounded, so 7.6 gives 7 as a left edge but 8 as a right
      // edge. The first point seeds all four, otherwise the initial zeros would stay in the box.
      int tx = (int)nx, ty = (int)ny, rx = (int)(nx + 0.5f), ry = (int)(ny + 0.5f);
      if (i == 0 || tx < x1) x1 = tx;
      if (i == 0 || ty < y1) y1 = ty;
      if (i == 0 || rx > x2) x2 = rx;
      if (i == 0 || ry > y2) y2 = ry;
    }
    if (c->count > 0) c->bbox = gr_rect_t{(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
  } else {
    swr_translate_path(c, dx, dy);
  }
  return c;
}

// Shoelace sum whose sign tells the winding: (0,0), (4,0), (4,4), (0,4) gives 16, and the reverse
// order gives -16.
float swr_calc_area(const float* points, int n) {
  float a = 0.0f;
  for (int p = n - 1, q = 0; q < n; p = q++)
    a += points[2 * p] * points[2 * q + 1] - points[2 * q] * points[2 * p + 1];
  return a * 0.5f;
}

static inline int round_coord(float v) { return (int)(v + 0.5f); }

// Points on an edge count as inside.
static bool inside_triangle(int ax, int ay, int bx, int by, int cx, int cy, int px, int py) {
  // Cross products of each edge with the point. All three are non-negative inside only if a, b, c
  // run in positive-area order, which snip_path checks beforehand.
  long c1 = (long)(cx - bx) * (py - by) - (long)(cy - by) * (px - bx);
  long c2 = (long)(bx - ax) * (py - ay) - (long)(by - ay) * (px - ax);
  long c3 = (long)(ax - cx) * (py - cy) - (long)(ay - cy) * (px - cx);
  return c1 >= 0 && c2 >= 0 && c3 >= 0;
}

// Tells whether the corner at v can be cut off as an ear. u, v, w and p are positions in V, which
// in turn holds point numbers. A reflex corner fails, a straight one passes, and any other
// remaining vertex in or on the triangle blocks the cut.
static bool snip_path(const float* P, int u, int v, int w, int nv, const int* V) {
  int ax = round_coord(P[2 * V[u]]), ay = round_coord(P[2 * V[u] + 1]);
  int bx = round_coord(P[2 * V[v]]), by = round_coord(P[2 * V[v] + 1]);
  int cx = round_coord(P[2 * V[w]]), cy = round_coord(P[2 * V[w] + 1]);
  if ((long)(bx - ax) * (cy - ay) - (long)(by - ay) * (cx - ax) < 0) return false;
  for (int p = 0; p < nv; p++) {
    if (p == u || p == v || p == w) continue;
    int px = round_coord(P[2 * V[p]]), py = round_coord(P[2 * V[p] + 1]);
    if (inside_triangle(ax, ay, bx, by, cx, cy, px, py)) return false;
  }
  return true;
}

// Returns the number of points written, not triangles. The output needs room for 3 * (n - 2)
// points of two floats: a square gives 2 triangles, 6 points, 12 floats.
int swr_triangulate(gr_application_t* app, const float* points, float* output, int n) {
  if (n < 3 || !points || !output) return 0;
  int* V = (int*)malloc(sizeof(int) * (size_t)n);
  if (!V) return 0;
  // The index list is put in positive-area order whichever way the polygon winds, because
  // snip_path's sign tests depend on it.
  if (swr_calc_area(points, n) > 0.0f)
    for (int i = 0; i < n; i++) V[i] = i;
  else
    for (int i = 0; i < n; i++) V[i] = n - 1 - i;
  int written = 0;
  int nv = n, budget = 2 * nv, v = nv - 1;
  while (nv >= 3) {
    // Two rounds over the remaining vertices without an ear end the search, as in a self-crossing
    // outline. Without this limit the loop would not stop. Triangles already written are kept and
    // counted.
    if (budget-- <= 0) {
      gre_app_log(app, 1, "Error in polygon points: %d vertices lost", nv);
      break;
    }
    int u = v < nv ? v : 0;
    v = u + 1 < nv ? u + 1 : 0;
    int w = v + 1 < nv ? v + 1 : 0;
    if (snip_path(points, u, v, w, nv, V)) {
      const int idx[3] = {V[u], V[v], V[w]};
      for (int k = 0; k < 3; k++) {
        output[2 * written] = points[2 * idx[k]];
        output[2 * written + 1] = points[2 * idx[k] + 1];
        written++;
      }
      // Closes the gap at v. As v then names the following vertex, the next round starts there: a
      // square is cut into 3, 0, 1 and then 1, 2, 3.
      int tail = nv - v - 1;
      if (tail < 11)
        for (int s = v; s + 1 < nv; s++) V[s] = V[s + 1];
      else
        memmove(&V[v], &V[v + 1], sizeof(int) * (size_t)tail);
      nv--;
      budget = 2 * nv;
    }
  }
  free(V);
  return written;
}

/* Render manager paths ---------------------------------------------------------- */

static inline int16_t to_gpu(float v) { return dave2d_fixed16(v); }

// The GPU array was sized from count when the handle was made, so a path's count must not grow
// afterwards.
void dave2d_sync_path(gr_rendermgr_t*, dave2d_path_t* path) {
  if (!path || !path->path || !path->gpu) return;
  const swr_path_t* p = path->path;
  for (int i = 0; i < 2 * p->count; i++) path->gpu[i] = to_gpu(p->points[i]);
}

// Takes ownership of p in every case: it is freed here if the handle cannot be built. A null p
// passes through, so callers can hand in a creation result unchecked.
static dave2d_path_t* wrap_path(gr_rendermgr_t* r, swr_path_t* p) {
  if (!p) return nullptr;
  dave2d_path_t* h = (dave2d_path_t*)calloc(1, sizeof *h);
  int16_t* gpu = (int16_t*)malloc(sizeof(int16_t) * 2 * (size_t)(p->count > 0 ? p->count : 1));
  if (!h || !gpu) {
    free(h);
    free(gpu);
    swr_path_free(p);
    return nullptr;
  }
  h->path = p;
  h->gpu = gpu;
  dave2d_sync_path(r, h);
  return h;
}

dave2d_path_t* dave2d_path_create(gr_rendermgr_t* r, int type, float* points, int count, int flags) {
  return wrap_path(r, swr_path_create(type, points, count, (uint32_t)flags));
}

int dave2d_path_free(gr_rendermgr_t*, dave2d_path_t* path) {
  if (!path) return 0;
  free(path->gpu);
  swr_path_free(path->path);
  free(path);
  return 0;
}

// With sync 0 the GPU copy keeps the old position until dave2d_sync_path runs, so several moves
// can share one conversion.
void dave2d_translate_path(gr_rendermgr_t* r, dave2d_path_t* path, float dx, float dy, int sync) {
  if (!path) return;
  swr_translate_path(path->path, dx, dy);
  if (sync) dave2d_sync_path(r, path);
}

dave2d_path_t* dave2d_transform_path(gr_rendermgr_t* r, dave2d_path_t* path, float angle, const float* centre,
                                     float dx, float dy) {
  if (!path) return nullptr;
  swr_path_t* c = swr_transform_path(path->path, angle, centre, dx, dy);
  if (!c) return nullptr;
  // Wrapping the same path again would give two handles one owner's memory, and freeing both would
  // free it twice.
  if (c == path->path) {
    // Nothing changes: still hand out an independent copy the caller can free.
    c = swr_path_create(path->path->type, path->path->points, path->path->count,
                        path->path->flags | SWR_PATH_COPIED);
  }
  return wrap_path(r, c);
}

// Here n counts points, so 2 * n values are read. The caller releases the result with free; n of 0
// still gives a non-null array.
int16_t* dave2d_create_float_array(gr_rendermgr_t*, const float* vertices, int n) {
  if (n < 0 || !vertices) return nullptr;
  int16_t* a = (int16_t*)malloc(sizeof(int16_t) * 2 * (size_t)(n > 0 ? n : 1));
  if (!a) return nullptr;
  for (int i = 0; i < 2 * n; i++) a[i] = to_gpu(vertices[i]);
  return a;
}

}  // extern "C"
