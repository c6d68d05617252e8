// Font back end: the render manager's glue to FreeType. Fonts are opened at a pixel
// size, from memory (the render manager's way) or from a path; the first 256 glyph
// indexes of each font are rendered to bitmaps once and reused for measuring and
// unrotated drawing, other glyphs and rotated text are rendered on each use. Text
// is drawn glyph by glyph through the render manager's callback.
//
// "QV_FONT_HINT" chooses normal or light hinting. "QV_FONT_CACHE_SIZE" (faces the
// FreeType cache manager keeps open; 0 or unset: no cache) routes every face through
// the cache manager, memory fonts included: their face identifier records the data,
// and a font's identifier is removed from the manager when the font is freed, so no
// cached face outlives the memory it reads.
//
// The resource loader thread creates and frees fonts while the main loop draws, and
// the cache manager may close any face when another opens: every call into FreeType
// here runs under one process-wide lock.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_CACHE_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gui/backend/backend.h"
#include "gui/engine/model.h"

struct qvfont_ctx {
  gr_application_t* app;
  FT_Library lib;
  FTC_Manager cache;
  int32_t load_flags;
  int32_t cache_size;
};

namespace {

struct face_id {
  const char* name;  // path for path fonts
  const uint8_t* data;  // null for path fonts
  int size;
};

struct glyph_entry {
  int32_t valid;
  int32_t advance;
  FT_BitmapGlyph glyph;
};

std::mutex& ft_lock() {
  static std::mutex m;
  return m;
}

// Path fonts share one identifier per path, so the cache manager reuses their face.
std::map<std::string, face_id*>& path_ids() {
  static std::map<std::string, face_id*> m;
  return m;
}

}  // namespace

struct qvfont {
  FT_Face face;
  FT_Size size;
  int32_t pixel_size;
  face_id* id;     // cached faces only
  bool owned_id;   // memory fonts own their identifier
  glyph_entry glyphs[256];
};

namespace {

FT_Error qv_face_requester(FTC_FaceID id, FT_Library lib, FT_Pointer, FT_Face* out) {
  face_id* f = static_cast<face_id*>(id);
  if (f->data) return FT_New_Memory_Face(lib, f->data, f->size, 0, out);
  return FT_New_Face(lib, f->name, 0, out);
}

bool lookup_size(qvfont_ctx_t* ctx, qvfont_t* font) {
  FTC_ScalerRec sc;
  memset(&sc, 0, sizeof sc);
  sc.face_id = font->id;
  sc.width = (FT_UInt)font->pixel_size;
  sc.height = (FT_UInt)font->pixel_size;
  sc.pixel = 1;
  FT_Size size = nullptr;
  if (FTC_Manager_LookupSize(ctx->cache, &sc, &size) != 0 || !size) return false;
  font->size = size;
  font->face = size->face;
  return true;
}

// Before every use: the cache manager may have closed the face since.
bool qv_validate_font(qvfont_ctx_t* ctx, qvfont_t* font) {
  if (!font) return false;
  if (!ctx->cache || !font->id) return font->face != nullptr;
  return lookup_size(ctx, font);
}

void free_glyphs(qvfont_t* font) {
  for (auto& g : font->glyphs)
    if (g.glyph) FT_Done_Glyph((FT_Glyph)g.glyph);
}

qvfont_t* open_font(qvfont_ctx_t* ctx, face_id* id, bool owned, const gr_font_desc_t* request, int* flag) {
  int px = request ? (int)request->size : 0;
  qvfont_t* font = px >= 1 ? (qvfont_t*)calloc(1, sizeof *font) : nullptr;
  if (!font) {
    if (owned) free(id);
    return nullptr;
  }
  font->pixel_size = px;
  bool ok;
  if (ctx->cache) {
    font->id = id;
    font->owned_id = owned;
    ok = lookup_size(ctx, font);
    if (!ok) FTC_Manager_RemoveFaceID(ctx->cache, id);
  } else {
    FT_Error e = id->data ? FT_New_Memory_Face(ctx->lib, id->data, id->size, 0, &font->face)
                          : FT_New_Face(ctx->lib, id->name, 0, &font->face);
    ok = e == 0;
    if (ok && FT_Set_Pixel_Sizes(font->face, (FT_UInt)px, (FT_UInt)px) != 0) {
      FT_Done_Face(font->face);
      font->face = nullptr;
      ok = false;
    }
    if (ok) font->size = font->face->size;
    if (owned) free(id);
  }
  if (!ok) {
    if (ctx->cache && owned) free(id);
    free(font);
    return nullptr;
  }
  // FreeType prepares a size (the font's hinting program for it) when it loads the
  // size's first glyph: done here, when the font is made (on the loader thread), so
  // that the first text drawn in it does not pay for it.
  FT_Load_Glyph(font->face, 0, ctx->load_flags);
  if (flag) *flag = 1;
  return font;
}

// The table entry of a glyph index below 256, filled on first use; null when the
// glyph cannot be loaded.
glyph_entry* table_glyph(qvfont_ctx_t* ctx, qvfont_t* font, FT_UInt index) {
  if (index >= 256) return nullptr;
  glyph_entry* e = &font->glyphs[index];
  if (e->valid) return e;
  if (FT_Load_Glyph(font->face, index, ctx->load_flags) != 0) return nullptr;
  FT_Glyph g = nullptr;
  if (FT_Get_Glyph(font->face->glyph, &g) != 0) return nullptr;
  if (FT_Glyph_To_Bitmap(&g, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
    FT_Done_Glyph(g);
    return nullptr;
  }
  e->glyph = (FT_BitmapGlyph)g;
  e->advance = (int32_t)(font->face->glyph->advance.x >> 6);
  e->valid = 1;
  return e;
}

// A temporary bitmap glyph of the loaded slot, optionally transformed.
FT_BitmapGlyph temp_glyph(FT_Face face, FT_Matrix* m, FT_Vector* delta) {
  FT_Glyph g = nullptr;
  if (FT_Get_Glyph(face->glyph, &g) != 0) return nullptr;
  if (m) FT_Glyph_Transform(g, m, delta);
  if (FT_Glyph_To_Bitmap(&g, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
    FT_Done_Glyph(g);
    return nullptr;
  }
  return (FT_BitmapGlyph)g;
}

const FT_Bitmap_Size* fixed_size(FT_Face face, int px) {
  for (int i = 0; i < face->num_fixed_sizes; i++)
    if ((face->available_sizes[i].size >> 6) == px || face->available_sizes[i].height == px)
      return &face->available_sizes[i];
  return nullptr;
}

// Hands the rendered glyph slot to the callback at (x, pen y - bitmap top); its advance.
int slot_to_callback(gr_rendermgr_t* r, FT_GlyphSlot s, qv_glyph_rec_t* rec, int x, int pen_y,
                     const gr_font_desc_t* style, qv_glyph_cb_t cb, void* data) {
  rec->advance = (int32_t)(s->advance.x >> 6);
  rec->left = s->bitmap_left;
  rec->top = s->bitmap_top;
  rec->rows = (int32_t)s->bitmap.rows;
  if (cb)
    cb(r, rec, s->bitmap.buffer, x, pen_y - s->bitmap_top, s->bitmap.pitch, (int)s->bitmap.width,
       (int)s->bitmap.rows, style, data);
  return rec->advance;
}

void fill(gr_rendermgr_t* r, int x1, int y1, int x2, int y2, uint32_t colour) {
  if (!r || !r->draw_fill) return;
  // The text position is already translated: take the translation back out, as
  // draw_fill adds it.
  int tx = 0, ty = 0;
  if (r->get_translation) r->get_translation(r, &tx, &ty);
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  gr_rect_t rect = {(int16_t)(x1 - tx), (int16_t)(y1 - ty), (int16_t)(x2 - tx), (int16_t)(y2 - ty)};
  r->draw_fill(r, &rect, colour);
}

}  // namespace

extern "C" {

void qvfreetype_get_font_options(qvfont_ctx_t* ctx) {
  const char* hint = getenv("QV_FONT_HINT");
  if (hint && !strcmp(hint, "normal")) ctx->load_flags = 0;
  else if (hint && !strcmp(hint, "light")) ctx->load_flags = FT_LOAD_TARGET_LIGHT;
  const char* cache = getenv("QV_FONT_CACHE_SIZE");
  if (cache) {
    unsigned long v = strtoul(cache, nullptr, 10);
    ctx->cache_size = v > 1000 ? 1000 : (int32_t)v;
  }
}

int qvfreetype_init(gr_application_t* app, qvfont_ctx_t** out) {
  qvfont_ctx_t* ctx = (qvfont_ctx_t*)calloc(1, sizeof *ctx);
  if (!ctx) return -1;
  std::lock_guard<std::mutex> g(ft_lock());
  if (FT_Init_FreeType(&ctx->lib) != 0) {
    free(ctx);
    return -1;
  }
  qvfreetype_get_font_options(ctx);
  if (ctx->cache_size > 0 &&
      FTC_Manager_New(ctx->lib, (FT_UInt)ctx->cache_size, 0, 0, qv_face_requester, nullptr, &ctx->cache) != 0) {
    FT_Done_FreeType(ctx->lib);
    free(ctx);
    return -1;
  }
  ctx->app = app;
  if (out) *out = ctx;
  return 0;
}

void qvfreetype_fini(qvfont_ctx_t* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> g(ft_lock());
  if (ctx->cache) FTC_Manager_Done(ctx->cache);
  FT_Done_FreeType(ctx->lib);
  free(ctx);
}

int32_t qvfreetype_load_flags(const qvfont_ctx_t* ctx) { return ctx ? ctx->load_flags : 0; }
int qvfreetype_cache_on(const qvfont_ctx_t* ctx) { return ctx && ctx->cache ? 1 : 0; }
int qvfreetype_font_pixel_size(const qvfont_t* font) { return font ? font->pixel_size : 0; }

qvfont_t* qvfreetype_font_create(qvfont_ctx_t* ctx, const char* path, const gr_font_desc_t* request, int* flag) {
  if (!ctx || !path) return nullptr;
  std::lock_guard<std::mutex> g(ft_lock());
  face_id* id;
  bool owned = false;
  if (ctx->cache) {
    auto& ids = path_ids();
    auto it = ids.find(path);
    if (it == ids.end()) {
      face_id* f = new face_id{nullptr, nullptr, 0};
      it = ids.emplace(path, f).first;
      f->name = it->first.c_str();
    }
    id = it->second;
  } else {
    id = (face_id*)calloc(1, sizeof *id);
    if (!id) return nullptr;
    id->name = path;
    owned = true;
  }
  return open_font(ctx, id, owned, request, flag);
}

qvfont_t* qvfreetype_font_create_mem(qvfont_ctx_t* ctx, const void* data, int size, const char* name,
                                     const gr_font_desc_t* request, int* flag) {
  if (!ctx || !data || size <= 0) return nullptr;
  std::lock_guard<std::mutex> g(ft_lock());
  face_id* id = (face_id*)calloc(1, sizeof *id);
  if (!id) return nullptr;
  id->name = name;
  id->data = (const uint8_t*)data;
  id->size = size;
  return open_font(ctx, id, true, request, flag);
}

int qvfreetype_font_free(qvfont_ctx_t* ctx, qvfont_t* font) {
  if (!ctx || !font) return 0;
  std::lock_guard<std::mutex> g(ft_lock());
  free_glyphs(font);
  if (ctx->cache) {
    if (font->owned_id) {
      FTC_Manager_RemoveFaceID(ctx->cache, font->id);
      free(font->id);
    }
  } else if (font->face) {
    FT_Done_Face(font->face);
  }
  free(font);
  return 0;
}

int qvfreetype_font_get_info(qvfont_ctx_t* ctx, qvfont_t* font, uint32_t info[4]) {
  if (!ctx || !font || !info) return -1;
  std::lock_guard<std::mutex> g(ft_lock());
  if (!qv_validate_font(ctx, font)) return -1;
  memset(info, 0, 4 * sizeof(uint32_t));
  FT_Face face = font->face;
  if (face->face_flags & FT_FACE_FLAG_SCALABLE) {
    const FT_Size_Metrics& m = font->size->metrics;
    info[0] = (uint32_t)((m.height + 127) >> 6);
    int16_t wh[2] = {(int16_t)(FT_MulFix(face->bbox.xMax - face->bbox.xMin, m.x_scale) >> 6),
                     (int16_t)(FT_MulFix(face->bbox.yMax - face->bbox.yMin, m.y_scale) >> 6)};
    memcpy(&info[1], wh, 4);
    info[2] = (uint32_t)(((m.height - m.ascender + m.descender + 127) >> 6) / 2);
    info[3] = (uint32_t)m.ascender;
    return 0;
  }
  const FT_Bitmap_Size* fs = fixed_size(face, font->pixel_size);
  if (!fs) return -1;
  info[0] = (uint32_t)fs->height;
  return 0;
}

int qvfreetype_extent_text(qvfont_ctx_t* ctx, qvfont_t* font, const char* text, int len, const gr_font_desc_t* style,
                           gr_extent_line_t* size) {
  if (!ctx || !font || !size) return 0;
  std::lock_guard<std::mutex> g(ft_lock());
  uint16_t limit = (uint16_t)size->width;
  int spacing = style ? style->letter_spacing : 0;
  int pen = 0, pos = 0;
  int minx = 32000, miny = 32000, maxx = -32000, maxy = -32000;
  bool valid = qv_validate_font(ctx, font);
  if (valid && text && len > 0 && text[0]) {
    FT_Face face = font->face;
    while (pos < len && text[pos]) {
      uint16_t cp = 0;
      int n = gr_utf8_to_ucs2(&cp, text + pos, len - pos);
      if (n <= 0 || cp == 0) break;
      FT_UInt index = FT_Get_Char_Index(face, cp);
      FT_BitmapGlyph bg = nullptr;
      bool temp = false;
      int advance = 0;
      if (glyph_entry* e = table_glyph(ctx, font, index)) {
        bg = e->glyph;
        advance = e->advance;
      } else if (index >= 256 && FT_Load_Glyph(face, index, ctx->load_flags) == 0) {
        bg = temp_glyph(face, nullptr, nullptr);
        advance = (int)(face->glyph->advance.x >> 6);
        temp = true;
      }
      if (!bg) {
        pos += n;
        continue;
      }
      FT_BBox box;
      FT_Glyph_Get_CBox((FT_Glyph)bg, FT_GLYPH_BBOX_PIXELS, &box);
      box.xMin += pen;
      box.xMax += pen;
      if (temp) FT_Done_Glyph((FT_Glyph)bg);
      if (limit != 0 && (unsigned)(pen + advance) > (unsigned)limit) break;
      pen += advance + spacing;
      if (box.xMin < minx) minx = (int)box.xMin;
      if (box.yMin < miny) miny = (int)box.yMin;
      if (box.xMax > maxx) maxx = (int)box.xMax;
      if (box.yMax > maxy) maxy = (int)box.yMax;
      pos += n;
    }
  }
  if (maxy < miny) miny = maxy = 0;
  if (pen != 0) pen -= spacing;
  size->width = (int16_t)pen;
  size->height = (int16_t)(maxy - miny + 1);
  return pos;
}

int qvfreetype_draw_text(gr_rendermgr_t* r, qvfont_ctx_t* ctx, qvfont_t* font, int x, int y, const char* text, int len,
                         const gr_font_desc_t* style, float rotation, qv_glyph_cb_t cb, void* data) {
  if (!ctx || !font || !style) return 0;
  int rot = (int)rotation;
  int pen_x = x, pen_y = y, baseline;
  {
    // The glyph callback and draw_fill run under the lock; neither calls FreeType.
    std::lock_guard<std::mutex> g(ft_lock());
    if (!qv_validate_font(ctx, font)) return 0;
    FT_Face face = font->face;
    const FT_Size_Metrics& m = font->size->metrics;
    FT_Matrix mat = {0x10000, 0, 0, 0x10000};
    FT_Vector delta = {0, 0};
    bool scalable = face->face_flags & FT_FACE_FLAG_SCALABLE;
    FT_Pos asc = FT_MulFix(face->ascender, m.y_scale), desc_x = FT_MulFix(face->descender, m.x_scale),
           asc_x = FT_MulFix(face->ascender, m.x_scale), desc = FT_MulFix(face->descender, m.y_scale);
    if (rotation != 0.0f) {
      // xx, xy, yx, yy in FreeType's y-up space.
      if (rot == 90) {
        mat = {0, 0x10000, -0x10000, 0};
        delta = {-desc_x, asc};
      } else if (rot == 180) {
        mat = {-0x10000, 0, 0, -0x10000};
        delta = {0, asc + desc};
      } else if (rot == 270) {
        mat = {0, -0x10000, 0x10000, 0};
        delta = {asc_x, asc};
      }
    }
    bool rotated = rotation != 0.0f && (rot == 90 || rot == 180 || rot == 270);
    if (scalable) {
      baseline = y + (int)(((m.height - m.ascender + m.descender) >> 6) / 2) + (int)(m.ascender >> 6);
    } else {
      const FT_Bitmap_Size* fs = fixed_size(face, font->pixel_size);
      if (!fs) return 0;
      baseline = y + fs->height;
    }
    pen_y = baseline;
    int spacing = style->letter_spacing;
    int pos = 0;
    while (text && pos < len && text[pos]) {
      uint16_t cp = 0;
      int n = gr_utf8_to_ucs2(&cp, text + pos, len - pos);
      if (n <= 0 || cp == 0) break;
      pos += n;
      FT_UInt index = FT_Get_Char_Index(face, cp);
      qv_glyph_rec_t rec = {(index & 0xFFFF) | ((uint32_t)rot << 16), 0, 0, 0, 0};
      if (style->one == 0) {
        // FreeType's 1-bit mode: no letter spacing and no rotation.
        if (FT_Load_Glyph(face, index, ctx->load_flags) == 0 &&
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) == 0)
          pen_x += slot_to_callback(r, face->glyph, &rec, pen_x, pen_y, style, cb, data);
        continue;
      }
      glyph_entry* e = nullptr;
      bool loaded = false;
      if (!rotated && scalable) e = table_glyph(ctx, font, index);
      if (!e) {
        if (FT_Load_Glyph(face, index, ctx->load_flags) != 0) continue;
        loaded = true;
      }
      if (!scalable) {
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
        pen_x += slot_to_callback(r, face->glyph, &rec, pen_x, pen_y, style, cb, data) + spacing;
        continue;
      }
      FT_BitmapGlyph bg = e ? e->glyph : nullptr;
      int advance = e ? e->advance : 0;
      if (loaded) {
        advance = (int)(face->glyph->advance.x >> 6);
        bg = temp_glyph(face, rotated ? &mat : nullptr, rotated ? &delta : nullptr);
        if (!bg) continue;
      }
      rec.advance = advance;
      rec.left = bg->left;
      rec.top = bg->top;
      rec.rows = (int32_t)bg->bitmap.rows;
      if (cb)
        cb(r, &rec, bg->bitmap.buffer, pen_x + bg->left, pen_y - bg->top, bg->bitmap.pitch, (int)bg->bitmap.width,
           (int)bg->bitmap.rows, style, data);
      if (loaded) FT_Done_Glyph((FT_Glyph)bg);
      if (rotated && rot == 90) pen_y += advance + spacing;
      else if (rotated && rot == 180) pen_x -= advance + spacing;
      else if (rotated && rot == 270) pen_y -= advance + spacing;
      else pen_x += advance + spacing;
    }
    // Underline and end block (draw_fill does not call into FreeType).
    if (style->flags & (GR_FONT_UNDERLINE | GR_FONT_CURSOR)) {
      int asc_px = (int)(m.ascender >> 6), desc_px = (int)(m.descender >> 6);
      int asc_xpx = (int)(asc_x >> 6), desc_xpx = (int)(desc_x >> 6);
      struct {
        int x1, y1, x2, y2;
      } ul;
      if (rotated && rot == 90) ul = {x - desc_xpx, y, x - desc_xpx + 1, pen_y - asc_px};
      else if (rotated && rot == 180) ul = {pen_x, pen_y - asc_px - desc_px, x, pen_y - asc_px - desc_px + 1};
      else if (rotated && rot == 270) ul = {x + asc_xpx, pen_y - asc_px, x + asc_xpx + 1, y + 1};
      else ul = {x, pen_y, pen_x, pen_y + 1};
      int bx = pen_x, by = pen_y;
      uint32_t colour = style->colour;
      bool underline = style->flags & GR_FONT_UNDERLINE, block = style->flags & GR_FONT_CURSOR;
      if (underline) fill(r, ul.x1, ul.y1, ul.x2, ul.y2, colour);
      if (block) fill(r, bx + 1, by, bx + 5, by + 1, colour);
    }
  }
  return 0;
}

}  // extern "C"
