// GUI render back end: the render manager "dave2d" that draws every frame of the
// engine as one display list on the 2D GPU, with the pieces it is made of: path
// objects and polygon triangulation, the software render-manager state it keeps in
// step with itself, the FreeType font back end and the stb_image based image
// loader with nine-patch images. The engine reaches the manager only through its
// operation table (gr_rendermgr_t); the functions below are also called directly
// by the widgets, the render extensions and the tests.
#pragma once

#include <stdint.h>

#include "gui/engine/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------ */
/* Paths and triangulation                                                          */
/* ------------------------------------------------------------------------------ */

#define SWR_PATH_COPIED 0x1
#define SWR_PATH_FILL 0x2
#define SWR_PATH_OUTLINE 0x4

// A list of float points with a type (0 open polyline, 1 closed polyline, 2 to 5
// polygon) and style flags. The points are owned by the path.
typedef struct swr_path {
  int32_t count;
  uint32_t flags;
  float* points;  // count (x, y) pairs in pixels
  int32_t type;
  gr_rect_t bbox;
} swr_path_t;

// The render manager's path: the path plus its points in 1/16 pixel for the GPU.
typedef struct dave2d_path {
  swr_path_t* path;
  int16_t* gpu;  // count (x, y) pairs, each point x 16 truncated toward zero
} dave2d_path_t;

swr_path_t* swr_path_create(int type, float* points, int count, uint32_t flags);
int swr_path_free(swr_path_t* path);
void swr_translate_path(swr_path_t* path, float dx, float dy);
// Rotated (degrees, about centre when given) and moved copy; the path itself when
// nothing changes; null when the copy cannot be made.
swr_path_t* swr_transform_path(swr_path_t* path, float angle, const float* centre, float dx, float dy);
float swr_calc_area(const float* points, int n);
// Ear clipping into output (3 vertices, 6 floats, per triangle; room for 3 x n
// vertices); returns the number of vertices written.
int swr_triangulate(gr_application_t* app, const float* points, float* output, int n);

dave2d_path_t* dave2d_path_create(gr_rendermgr_t* r, int type, float* points, int count, int flags);
int dave2d_path_free(gr_rendermgr_t* r, dave2d_path_t* path);
void dave2d_sync_path(gr_rendermgr_t* r, dave2d_path_t* path);
void dave2d_translate_path(gr_rendermgr_t* r, dave2d_path_t* path, float dx, float dy, int sync);
dave2d_path_t* dave2d_transform_path(gr_rendermgr_t* r, dave2d_path_t* path, float angle, const float* centre,
                                     float dx, float dy);
int16_t* dave2d_create_float_array(gr_rendermgr_t* r, const float* vertices, int n);

#ifdef __cplusplus
}
#endif
