// The "dave2d" render manager's records, shared by its frame cycle (dave2d.cpp) and
// its drawing operations (dave2d_draw.cpp). Nothing outside this folder includes it.
#pragma once

#include <cstdint>

#include "gui/backend/backend.h"
#include "platform/d2/d1.h"
#include "platform/d2/d2.h"

#define DAVE2D_SURFACE_FILL 0x1
#define DAVE2D_SURFACE_CALLER 0x10

struct dave2d_surface {
  uint8_t* pixels;
  int32_t width;
  int32_t height;
  int32_t bpp;
  int32_t stride;
  uint32_t flags;
  uint32_t fill;
  uint32_t format;
};

struct dave2d_image {
  int32_t width;
  int32_t height;
  int32_t bpp;
  int32_t transparent;
  int16_t draw_width, draw_height;
  void* extra;
  dave2d_surface* surface;
};

struct dave2d_font {
  qvfont_t* font;
  char* name;
  int32_t pixel_size;
  int32_t half_gap;
  int32_t line_height;
  int32_t max_width;
  int32_t max_width2;
  int32_t ascender;
  gr_resource_ref_t* ref;
};

struct dave2d_glyph {
  gr_font_desc_t style;
  int32_t used;
  uint32_t key;
  int32_t width;
  int32_t rows;
  uint8_t* pixels;
  dave2d_glyph* prev;
  dave2d_glyph* next;
};

struct dave2d_mgr {
  gr_rendermgr_t table;
  void* target;
  void* target_arg;
  gr_application_t* app;
  uint32_t format;
  void* layer;
  qvfont_ctx_t* fonts;
  uint8_t* fb;
  int32_t width, height, stride, bpp;
  int32_t tx, ty;
  int32_t alpha;
  float rotation;
  int32_t line_width;
  float centre[2];
  int32_t clip_active;
  gr_rect_t clip;
  d1_device* d1;
  d2_device* dev;
  d2_context* ctx;
  uint32_t arch;
  uint32_t vidmem_used;
  dave2d_glyph* glyph_head;
  dave2d_glyph* glyph_tail;
  int32_t purge;
  swrmgr_t* swr;
  // Beyond the table's needs: video memory given back while a list may still read
  // it waits here until that list has run or been discarded.
  struct pending_free* pending;
  int32_t frame_open;  // between display_start and display_update
  int32_t stalled;     // a submitted list has not reported completion
  int32_t on_surface;  // draw_begin pointed the GPU at a surface
};

inline dave2d_mgr* D(gr_rendermgr_t* r) { return reinterpret_cast<dave2d_mgr*>(r); }

// v in the driver's fixed point (1/16 pixel, truncated toward zero), held to its
// signed 16-bit range rather than wrapped.
inline int16_t dave2d_fixed16(float v) {
  float f = v * 16.0f;
  if (!(f > -32768.0f)) return -32768;
  if (!(f < 32767.0f)) return 32767;
  return (int16_t)(int)f;
}

void* dave2d_allocvidmem(dave2d_mgr* m, size_t size);
void dave2d_freevidmem(dave2d_mgr* m, void* p);
void dave2d_point_at_display(dave2d_mgr* m);
void dave2d_purge_glyphs(dave2d_mgr* m);
void dave2d_fill_draw_slots(gr_rendermgr_t* t);
