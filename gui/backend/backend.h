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
#include "gui/engine/model.h"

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


/* ------------------------------------------------------------------------------ */
/* Image loading and nine-patch images                                              */
/* ------------------------------------------------------------------------------ */

#define QVIMAGE_OK 4
#define QVIMAGE_NO_LOADER 2
#define QVIMAGE_DECODE_FAILED 3
#define QVIMAGE_FLAG_SCALE 0x1      // load flag: scale to the requested size
#define QVIMAGE_DEC_NINEPATCH 0x08  // decoder flag: nine-patch image (guides cropped)

// Decode result. width and height hold the requested size on entry.
typedef struct qvimage_result {
  uint8_t* pixels;  // heap, the caller's afterwards
  void* extra;      // gr_ninepatch_guide_t* for nine-patch images, else null
  int32_t width;
  int32_t height;
  int32_t stride;
  int16_t bpp;
  int16_t flags;
} qvimage_result_t;

// What one loader of the table fills.
typedef struct qvimage_decoder {
  int32_t width;
  int32_t height;
  int32_t bpp;
  uint8_t* pixels;
  void* extra;
  int32_t flags;
} qvimage_decoder_t;

typedef int (*qvimage_test_fn)(const uint8_t* data, int len, const char* name);
typedef int (*qvimage_load_fn)(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
typedef struct qvimage_loader {
  uint32_t bit;
  qvimage_test_fn test;
  qvimage_load_fn load;
} qvimage_loader_t;
extern const qvimage_loader_t qvimage_loaders[];  // ends with a zero row

int qvimage_load(gr_resourcemgr_t* rm, const char* name, qvimage_result_t* result, int flags);
int qvimage_load_mem(const uint8_t* data, int len, const char* name, qvimage_result_t* result, int flags);
uint8_t* SOIL_load_image(gr_resourcemgr_t* rm, const char* name, int* width, int* height, int* bpp);
int qvimage_convert(void);
int stbi_is_nine_patch_name(const char* name);
void s_swr_scale(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh, int dstride,
                 int bpp);

int stbi_jpeg_test_memory(const uint8_t* data, int len, const char* name);
int stbi_jpeg_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
int stbi_9p_png_test_memory(const uint8_t* data, int len, const char* name);
int stbi_9p_png_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
int stbi_png_test_memory(const uint8_t* data, int len, const char* name);
int stbi_png_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
int stbi_bmp_test_memory(const uint8_t* data, int len, const char* name);
int stbi_bmp_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
int stbi_gif_test_memory(const uint8_t* data, int len, const char* name);
int stbi_gif_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);
int stbi_tga_test_memory(const uint8_t* data, int len, const char* name);
int stbi_tga_load_from_memory(const uint8_t* data, int len, int zero, int flags, qvimage_decoder_t* out);


// Converts decoded pixels (2 bytes RGB565 high byte first, 3 RGB, 4 RGBA) into a
// surface of dst_bpp (2 RGB565, 4 ARGB8888 as B, G, R, A bytes); 1-byte pixels are
// left as they are. Returns 1 when a pixel had alpha below 255.
int qvimage_to_surface(const uint8_t* src, int w, int h, int src_bpp, uint8_t* dst, int dst_stride, int dst_bpp);

#define GR_FMT_ARGB8888 0x7888820u
#define GR_FMT_RGB565 0x5056510u
#define GR_FMT_RGB888 0x5088818u
#define GR_FMT_MONO8 0x2011108u

// Surface attribute 0.
typedef struct gr_surface_attr0 {
  void* pixels;
  int32_t stride;
  int32_t width;
  int32_t height;
  int32_t zero;
  uint32_t format;
} gr_surface_attr0_t;

/* ------------------------------------------------------------------------------ */
/* Software render-manager state                                                    */
/* ------------------------------------------------------------------------------ */

#define SWR_SURFACE_CALLER 0x10  // the pixels belong to the caller
#define SWR_SURFACE_KEEP 0x20    // image surface in the decoder's own layout

typedef struct swr_surface {
  int16_t width, height;
  int32_t stride;
  int32_t bpp;
  uint32_t flags;
  uint32_t fill;
  uint32_t format;
  uint8_t* pixels;
} swr_surface_t;

typedef struct swr_layer {
  int16_t width, height;
  gr_rect_t config;
  gr_rect_t shown;
  int32_t index;
  swr_surface_t* surface;
} swr_layer_t;

typedef struct swr_image {
  swr_surface_t* surface;
  int16_t width, height;
  int16_t draw_width, draw_height;
  int32_t transparent;
  int32_t bpp;
  void* extra;
  gr_resource_ref_t* ref;
} swr_image_t;

typedef struct swrmgr {
  gr_rendermgr_t table;  // size word = the whole block
  uint32_t format;
  int32_t quality;
  uint32_t rotation_flags;  // 0x20 90, 0x40 180, 0x80 270
  int32_t layer_count;
  int16_t width, height;
  int16_t tx, ty;
  int32_t clip_active;
  gr_rect_t clip;
  gr_rect_t display;
  float centre[2];
  int32_t alpha;
  float rotation;
  int32_t line_width;
  void* target;
  swr_layer_t* layer0;
  gr_rendermgr_t* owner;
} swrmgr_t;

swrmgr_t* swrmgr_init(gr_application_t* app, const char* options);
void swrmgr_fini(swrmgr_t* s);
int swrmgr_display_init(gr_rendermgr_t* r, int w, int h, int fmt, int flags);
void* swrmgr_layer_attach(gr_rendermgr_t* r, int index);
int swrmgr_layer_config(gr_rendermgr_t* r, void* layer, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int fmt,
                        int mode);
int swrmgr_layer_set_attr(gr_rendermgr_t* r, void* layer, int attr, void* value, int size);
int swrmgr_layer_get_attr(gr_rendermgr_t* r, void* layer, int attr, void* out, int size);
int swrmgr_draw_end(gr_rendermgr_t* r);
int swrmgr_draw_enable(gr_rendermgr_t* r, int attr, void* value, int size);
int swrmgr_draw_disable(gr_rendermgr_t* r, int attr);
int swrmgr_add_clip(gr_rendermgr_t* r, gr_rect_t* rect);
int swrmgr_remove_clip(gr_rendermgr_t* r);
int swrmgr_get_clip(gr_rendermgr_t* r, gr_rect_t* out);
void swrmgr_add_translation(gr_rendermgr_t* r, int dx, int dy);
void swrmgr_rem_translation(gr_rendermgr_t* r, int dx, int dy);
void swrmgr_get_translation(gr_rendermgr_t* r, int* x, int* y);
// Decodes an image from data (when given) or the named bundle file through the
// application's resource manager, scaled to wh when it has a non-zero side.
int gr_backend_decode(gr_application_t* app, const uint8_t* data, int size, const char* name, const int* wh,
                      qvimage_result_t* res);
// Image attributes both managers share: 2 the requested draw size (two u16) to set;
// 0 size and guide record (gr_image_attr0_t), 3 the surface to read.
int gr_backend_image_set_attr(int attr, const void* value, int16_t* draw_width, int16_t* draw_height);
int gr_backend_image_get_attr(int attr, void* out, int width, int height, void* extra, void* surface);
// Pixel format of a surface asked for with an engine format code.
uint32_t gr_backend_surface_format(int fmt, int* bpp);

void* swrmgr_image_create_mem(gr_rendermgr_t* r, const void* data, int size, int* wh, int* out_size, int fmt);


/* ------------------------------------------------------------------------------ */
/* Font back end (FreeType)                                                         */
/* ------------------------------------------------------------------------------ */

typedef struct qvfont_ctx qvfont_ctx_t;
typedef struct qvfont qvfont_t;

// What the glyph callback gets besides the bitmap.
typedef struct qv_glyph_rec {
  uint32_t key;     // glyph index in bits 0 to 15, rotation in whole degrees above
  int32_t advance;  // pixels, without letter spacing
  int32_t left;
  int32_t top;
  int32_t rows;
} qv_glyph_rec_t;

// Called for every glyph drawn: coverage rows `pitch` bytes apart (negative: bottom
// row first in memory); with style word 1 = 0 the rows hold 1 bit per pixel.
typedef int (*qv_glyph_cb_t)(gr_rendermgr_t* r, const qv_glyph_rec_t* glyph, const uint8_t* buffer, int x, int y,
                             int pitch, int width, int rows, const gr_font_desc_t* style, void* data);

int qvfreetype_init(gr_application_t* app, qvfont_ctx_t** out);
void qvfreetype_fini(qvfont_ctx_t* ctx);
void qvfreetype_get_font_options(qvfont_ctx_t* ctx);
int32_t qvfreetype_load_flags(const qvfont_ctx_t* ctx);
int qvfreetype_cache_on(const qvfont_ctx_t* ctx);
qvfont_t* qvfreetype_font_create(qvfont_ctx_t* ctx, const char* path, const gr_font_desc_t* request, int* flag);
qvfont_t* qvfreetype_font_create_mem(qvfont_ctx_t* ctx, const void* data, int size, const char* name,
                                     const gr_font_desc_t* request, int* flag);
int qvfreetype_font_get_info(qvfont_ctx_t* ctx, qvfont_t* font, uint32_t info[4]);
int qvfreetype_font_free(qvfont_ctx_t* ctx, qvfont_t* font);
int qvfreetype_extent_text(qvfont_ctx_t* ctx, qvfont_t* font, const char* text, int len, const gr_font_desc_t* style,
                           gr_extent_line_t* size);
int qvfreetype_draw_text(gr_rendermgr_t* r, qvfont_ctx_t* ctx, qvfont_t* font, int x, int y, const char* text, int len,
                         const gr_font_desc_t* style, float rotation, qv_glyph_cb_t cb, void* data);
int qvfreetype_font_pixel_size(const qvfont_t* font);


/* ------------------------------------------------------------------------------ */
/* The "dave2d" render manager                                                      */
/* ------------------------------------------------------------------------------ */

// The manager (operation table first); gr_rendermgr_create gives it.
gr_rendermgr_t* dave2d_create(void);
// The next count frames are prepared but not submitted (the boot logo stays).
void dave2d_skipframe(uint32_t count);
// Times of the last completed frame (microseconds) and the frame count; any output
// may be null. Nothing before the first display_init.
void dave2d_getMonitorTimes(uint32_t* prep_start, uint32_t* render_start, uint32_t* render_finish,
                            uint32_t* frames);
// Video memory in use as the device layer counts it; 0 before the device is open.
void dave2d_getMonitorMem(uint32_t* out);
int dave2d_draw_lines(gr_rendermgr_t* r, const float* points, int n, float width, uint32_t colour, uint32_t alpha);
int dave2d_draw_circle_center_radius(gr_rendermgr_t* r, float cx, float cy, float radius, uint32_t colour,
                                     uint32_t flags, float start, float end, uint32_t line_width);
int dave2d_draw_circle(gr_rendermgr_t* r, gr_renderext_t* inst, gr_rect_t rect, uint32_t colour, uint32_t flags,
                       float start, float end, uint32_t line_width, void** path_cache);
int dave2d_font_init(gr_rendermgr_t* r);
int dave2d_get_font_hint(gr_rendermgr_t* r);
// The manager's video memory in use (bytes), and the glyph-cache entries (tests).
uint32_t dave2d_vidmem_in_use(gr_rendermgr_t* r);
int dave2d_glyph_count(gr_rendermgr_t* r);

#ifdef __cplusplus
}
#endif
