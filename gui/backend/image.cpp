// Image front end: the whole file comes through the resource manager, the first
// loader of a fixed table whose test accepts the data decodes it (stb_image's
// per-format decoders, compiled into this unit), and the result is optionally
// scaled to a requested size by nearest neighbour. PNG files named *.9.png are
// nine-patch images: their one-pixel border carries black guide pixels for the
// stretch and content zones, which become a guide record, and is cropped off.
//
// Decoders are asked for 3 bytes per pixel for opaque files and 4 for files with
// alpha, so grey and grey-with-alpha files keep their colours downstream (the
// render manager treats 2-byte pixels as RGB565). Nine-patch files are always
// decoded with 4 bytes per pixel so that their guides can be read.
#include <climits>
#include <cstdlib>
#include <cstring>

#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_STATIC
// Bundle files are outside input: a header cannot ask for more than 8192 pixels
// either way (256 MiB at most for the decoded pixels).
#define STBI_MAX_DIMENSIONS 8192
#define STB_IMAGE_IMPLEMENTATION
// The library's PNG reader copies zero bytes to a buffer not yet allocated when the
// first IDAT chunk is empty: memcpy(NULL, p, 0), which touches no byte but is undefined
// (the sanitizers stop on it). Inside the library a copy of nothing does nothing.
static inline void* stb_memcpy(void* dst, const void* src, size_t n) { return n != 0 ? memcpy(dst, src, n) : dst; }
#define memcpy stb_memcpy
#include <stb/stb_image.h>
#undef memcpy

#include "gui/backend/backend.h"

namespace {

typedef int (*stb_test_fn)(stbi__context*);
typedef void* (*stb_load_fn)(stbi__context*, int*, int*, int*, int, stbi__result_info*);
typedef int (*stb_info_fn)(stbi__context*, int*, int*, int*);

int stb_test(stb_test_fn test, const uint8_t* data, int len) {
  if (!data || len <= 0) return 0;
  stbi__context s;
  stbi__start_mem(&s, data, len);
  return test(&s);
}

// Decodes with 3 bytes per pixel (opaque) or 4 (alpha), or always 4 when asked.
int stb_load(stb_info_fn info, stb_load_fn load, const uint8_t* data, int len, bool force4,
             qvimage_decoder_t* out) {
  if (!data || len <= 0 || !out) return -1;
  stbi__context s;
  stbi__start_mem(&s, data, len);
  int w = 0, h = 0, comp = 0;
  if (!info(&s, &w, &h, &comp)) return -1;
  stbi__rewind(&s);
  int want = force4 || comp == 2 || comp == 4 ? 4 : 3;
  stbi__result_info ri;
  memset(&ri, 0, sizeof ri);
  ri.bits_per_channel = 8;
  ri.channel_order = STBI_ORDER_RGB;
  void* px = load(&s, &w, &h, &comp, want, &ri);
  if (!px) return -1;
  if (ri.bits_per_channel == 16) {
    px = stbi__convert_16_to_8((stbi__uint16*)px, w, h, want);
    if (!px) return -1;
  }
  out->width = w;
  out->height = h;
  out->bpp = want;
  out->pixels = (uint8_t*)px;
  out->extra = nullptr;
  out->flags = 0;
  return 0;
}

inline bool is_guide(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255; }

// Runs of guide pixels along one border line (n inner positions, step between them
// in bytes); records at most `max` zones into zones[2 * i], zones[2 * i + 1].
int find_runs(const uint8_t* first, int n, size_t step, int max, uint32_t* zones) {
  int found = 0;
  int i = 0;
  while (i < n && found < max) {
    if (!is_guide(first + step * (size_t)i)) {
      i++;
      continue;
    }
    int start = i;
    while (i < n && is_guide(first + step * (size_t)i)) i++;
    zones[2 * found] = (uint32_t)start;
    zones[2 * found + 1] = (uint32_t)(i - start);
    found++;
  }
  return found;
}

// Guide record from the border of a 4-byte image of w x h (border included).
gr_ninepatch_guide_t* find_guidelines(const uint8_t* px, int w, int h) {
  gr_ninepatch_guide_t* g = (gr_ninepatch_guide_t*)calloc(1, sizeof *g);
  if (!g) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "find_guidelines");
    return nullptr;
  }
  size_t row = (size_t)w * 4;
  const uint8_t* top = px + 4;
  const uint8_t* left = px + row;
  const uint8_t* bottom = px + row * (size_t)(h - 1) + 4;
  const uint8_t* right = px + row + (size_t)(w - 1) * 4;
  // Further stretch zones than two do not fit the record and are left out.
  uint32_t hz = (uint32_t)find_runs(top, w - 2, 4, 2, &g->w[1]);
  uint32_t vz = (uint32_t)find_runs(left, h - 2, row, 2, &g->w[5]);
  uint32_t hc = (uint32_t)find_runs(bottom, w - 2, 4, 1, &g->w[9]);
  uint32_t vc = (uint32_t)find_runs(right, h - 2, row, 1, &g->w[11]);
  g->w[0] = hz | vz << 8 | hc << 16 | vc << 24;
  return g;
}

// Takes the guides from the border and moves the inner pixels to the start.
void process_9patch(qvimage_decoder_t* d) {
  if (d->bpp != 4) return;
  d->extra = find_guidelines(d->pixels, d->width, d->height);
  size_t src_row = (size_t)d->width * 4, dst_row = (size_t)(d->width - 2) * 4;
  for (int y = 0; y < d->height - 2; y++)
    memmove(d->pixels + dst_row * (size_t)y, d->pixels + src_row * (size_t)(y + 1) + 4, dst_row);
}

void s_swr_scale_line(const uint8_t* src, int sw, uint8_t* dst, int dw, int bpp) {
  int step = sw / dw, rem = sw - step * dw, err = 0;
  const uint8_t* s = src;
  for (int x = 0; x < dw; x++) {
    memcpy(dst + (size_t)x * (size_t)bpp, s, (size_t)bpp);
    s += (size_t)step * (size_t)bpp;
    err += rem;
    if (err >= dw) {
      err -= dw;
      s += bpp;
    }
  }
}

// The JPEG decoder builds each Huffman table into a fixed array of 256 symbols and
// does not check the counts a table declares: a table of more symbols would write past
// it. Every DHT segment of the file is checked first (the pair FF C4 cannot occur in
// entropy-coded data, where FF is always followed by 00 or a marker).
bool jpeg_tables_fit(const uint8_t* d, int len) {
  auto at = [&](long i) -> int { return i < len ? d[i] : 0; };  // the decoder reads 0 past the end
  for (long i = 0; i + 3 < len; i++) {
    if (d[i] != 0xFF || d[i + 1] != 0xC4) continue;
    // As the decoder walks the segment: tables while any of the declared length is left.
    long left = (long)(at(i + 2) << 8 | at(i + 3)) - 2, p = i + 4;
    while (left > 0 && p < len) {
      int n = 0;
      for (int k = 1; k <= 16; k++) n += at(p + k);
      if (n > 256) return false;
      p += 17 + n;
      left -= 17 + n;
    }
  }
  return true;
}

// The PNG decoder grows its buffer to a chunk's declared length before it reads the
// chunk: a chunk longer than the rest of the file is refused first (such a file is
// truncated anyway), so a header cannot make it ask for gigabytes.
bool png_chunks_fit(const uint8_t* d, int len) {
  long p = 8;
  while (p + 8 <= len) {
    uint32_t n = (uint32_t)d[p] << 24 | (uint32_t)d[p + 1] << 16 | (uint32_t)d[p + 2] << 8 | d[p + 3];
    if (n > (uint32_t)(len - p - 8)) return false;
    if (!memcmp(d + p + 4, "IEND", 4)) break;
    p += 12 + (long)n;
  }
  return true;
}

}  // namespace

extern "C" {

void s_swr_scale(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh, int dstride,
                 int bpp) {
  if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  int step = sh / dh, rem = sh - step * dh, err = 0;
  int row = 0, prev = -1;
  for (int y = 0; y < dh; y++) {
    uint8_t* d = dst + (size_t)dstride * (size_t)y;
    if (row == prev)
      memcpy(d, d - dstride, (size_t)dw * (size_t)bpp);
    else
      s_swr_scale_line(src + (size_t)sstride * (size_t)row, sw, d, dw, bpp);
    prev = row;
    row += step;
    err += rem;
    if (err >= dh) {
      err -= dh;
      row++;
    }
  }
}

#define STB_ROW(fmt)                                                                                  \
  int stbi_##fmt##_test_memory(const uint8_t* data, int len, const char*) {                          \
    return stb_test(stbi__##fmt##_test, data, len);                                                   \
  }                                                                                                   \
  int stbi_##fmt##_load_from_memory(const uint8_t* data, int len, int, int, qvimage_decoder_t* out) { \
    return stb_load(stbi__##fmt##_info, stbi__##fmt##_load, data, len, false, out);                   \
  }
int stbi_jpeg_test_memory(const uint8_t* data, int len, const char*) { return stb_test(stbi__jpeg_test, data, len); }
int stbi_jpeg_load_from_memory(const uint8_t* data, int len, int, int, qvimage_decoder_t* out) {
  if (!data || len <= 0 || !jpeg_tables_fit(data, len)) return -1;
  return stb_load(stbi__jpeg_info, stbi__jpeg_load, data, len, false, out);
}
int stbi_png_test_memory(const uint8_t* data, int len, const char*) { return stb_test(stbi__png_test, data, len); }
int stbi_png_load_from_memory(const uint8_t* data, int len, int, int, qvimage_decoder_t* out) {
  if (!data || len <= 0 || !png_chunks_fit(data, len)) return -1;
  return stb_load(stbi__png_info, stbi__png_load, data, len, false, out);
}
STB_ROW(bmp)
STB_ROW(gif)
STB_ROW(tga)
#undef STB_ROW

int stbi_9p_png_test_memory(const uint8_t* data, int len, const char* name) {
  if (!name || !stbi_is_nine_patch_name(name)) return 0;
  return stb_test(stbi__png_test, data, len);
}

int stbi_9p_png_load_from_memory(const uint8_t* data, int len, int, int, qvimage_decoder_t* out) {
  if (!data || len <= 0 || !png_chunks_fit(data, len)) return -1;
  if (stb_load(stbi__png_info, stbi__png_load, data, len, true, out) != 0) return -1;
  if (out->width < 3 || out->height < 3) {
    // No inner pixels: nothing to stretch or show.
    stbi_image_free(out->pixels);
    out->pixels = nullptr;
    return -1;
  }
  out->flags |= QVIMAGE_DEC_NINEPATCH;
  process_9patch(out);
  out->width -= 2;
  out->height -= 2;
  return 0;
}

const qvimage_loader_t qvimage_loaders[] = {
    {0x01, stbi_jpeg_test_memory, stbi_jpeg_load_from_memory},
    {0x02, stbi_9p_png_test_memory, stbi_9p_png_load_from_memory},
    {0x04, stbi_png_test_memory, stbi_png_load_from_memory},
    {0x08, stbi_bmp_test_memory, stbi_bmp_load_from_memory},
    {0x10, stbi_gif_test_memory, stbi_gif_load_from_memory},
    {0x20, stbi_tga_test_memory, stbi_tga_load_from_memory},
    {0, nullptr, nullptr},
};

int qvimage_load_mem(const uint8_t* data, int len, const char* name, qvimage_result_t* result, int flags) {
  if (!result) return QVIMAGE_DECODE_FAILED;
  result->pixels = nullptr;
  const qvimage_loader_t* l = qvimage_loaders;
  while (l->test && !l->test(data, len, name)) l++;
  if (!l->test) return QVIMAGE_NO_LOADER;
  qvimage_decoder_t d;
  memset(&d, 0, sizeof d);
  int rc = l->load(data, len, 0, flags, &d);
  result->pixels = d.pixels;
  result->extra = d.extra;
  result->flags = (int16_t)d.flags;
  // An image without pixels (a header of width or height 0, which some decoders accept)
  // fails like an undecodable one: nothing downstream draws or scales a 0-pixel image.
  if (rc != 0 || !d.pixels || d.width <= 0 || d.height <= 0 || d.bpp < 1 || d.bpp > 4) {
    free(d.pixels);
    free(d.extra);
    result->pixels = nullptr;
    result->extra = nullptr;
    return QVIMAGE_DECODE_FAILED;
  }
  int w = d.width, h = d.height;
  if ((flags & QVIMAGE_FLAG_SCALE) && result->width > 0 && result->height > 0) {
    int rw = result->width, rh = result->height;
    size_t bytes = (size_t)rw * (size_t)rh * (size_t)d.bpp;
    uint8_t* scaled = rw <= 8192 && rh <= 8192 ? (uint8_t*)malloc(bytes) : nullptr;
    if (scaled) {
      s_swr_scale(d.pixels, w, h, w * d.bpp, scaled, rw, rh, rw * d.bpp, d.bpp);
      free(d.pixels);
      result->pixels = scaled;
      w = rw;
      h = rh;
    }
  }
  result->bpp = (int16_t)d.bpp;
  result->width = w;
  result->height = h;
  result->stride = d.bpp * w;
  return QVIMAGE_OK;
}

int qvimage_load(gr_resourcemgr_t* rm, const char* name, qvimage_result_t* result, int flags) {
  if (!rm || !rm->get_file_in_memory || !name) return 0;
  int size = 0;
  void* buf = rm->get_file_in_memory(rm, name, &size);
  if (!buf) return 0;
  int rc = qvimage_load_mem((const uint8_t*)buf, size, name, result, flags);
  free(buf);
  return rc;
}

uint8_t* SOIL_load_image(gr_resourcemgr_t* rm, const char* name, int* width, int* height, int* bpp) {
  qvimage_result_t r;
  memset(&r, 0, sizeof r);
  if (qvimage_load(rm, name, &r, 0) != QVIMAGE_OK) return nullptr;
  free(r.extra);
  if (width) *width = r.width;
  if (height) *height = r.height;
  if (bpp) *bpp = r.bpp;
  return r.pixels;
}

int qvimage_convert(void) { return QVIMAGE_OK; }

}  // extern "C"

extern "C" int qvimage_to_surface(const uint8_t* src, int w, int h, int src_bpp, uint8_t* dst, int dst_stride,
                                  int dst_bpp) {
  int transparent = 0;
  if (!src || !dst || src_bpp < 2 || src_bpp > 4) return 0;  // 1-byte pixels stay transparent black
  for (int y = 0; y < h; y++) {
    const uint8_t* s = src + (size_t)w * (size_t)src_bpp * (size_t)y;
    uint8_t* d = dst + (size_t)dst_stride * (size_t)y;
    for (int x = 0; x < w; x++, s += src_bpp) {
      if (dst_bpp == 2) {
        uint16_t v;
        if (src_bpp == 2)
          memcpy(&v, s, 2);
        else
          v = (uint16_t)((s[0] >> 3) << 11 | (s[1] >> 2) << 5 | (s[2] >> 3));
        memcpy(d + 2 * (size_t)x, &v, 2);
        continue;
      }
      uint8_t* p = d + 4 * (size_t)x;
      if (src_bpp == 2) {
        unsigned v = (unsigned)s[0] * 256u + s[1];
        p[0] = (uint8_t)((v & 31) * 8);
        p[1] = (uint8_t)((v >> 3) & 0xFC);
        p[2] = (uint8_t)((v >> 8) & 0xF8);
        p[3] = 255;
      } else {
        p[0] = s[2];
        p[1] = s[1];
        p[2] = s[0];
        p[3] = src_bpp == 4 ? s[3] : 255;
        if (src_bpp == 4 && s[3] < 255) transparent = 1;
      }
    }
  }
  return transparent;
}
