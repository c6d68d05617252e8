// In-memory image files for the back-end tests, written with stb_image_write (PNG,
// BMP, TGA, JPEG) and by hand (GIF).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fixtures {
namespace detail {
// Builds complete image files in byte vectors, so tests can decode them without touching the disk.
// png, bmp, tga and jpg pass this function to stb as the write callback; it may be called several
// times per file, and each piece is added to the end of the vector behind ctx. Their px must hold
// w * h * comp bytes, which rgba supplies for comp 4. gif needs no pixels: it writes one plain
// colour.
inline void append(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), (uint8_t*)data, (uint8_t*)data + size);
}
}  // namespace

// The colour is read from the top byte down: 0xFF000080 gives the bytes FF, 00, 00, 80 for each
// pixel.
inline std::vector<uint8_t> rgba(int w, int h, uint32_t c) {
  std::vector<uint8_t> v((size_t)w * h * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = (uint8_t)(c >> 24);
    v[i + 1] = (uint8_t)(c >> 16);
    v[i + 2] = (uint8_t)(c >> 8);
    v[i + 3] = (uint8_t)c;
  }
  return v;
}

inline std::vector<uint8_t> png(const std::vector<uint8_t>& px, int w, int h, int comp) {
  std::vector<uint8_t> out;
  stbi_write_png_to_func(detail::append, &out, w, h, comp, px.data(), w * comp);
  return out;
}
inline std::vector<uint8_t> bmp(const std::vector<uint8_t>& px, int w, int h, int comp) {
  std::vector<uint8_t> out;
  stbi_write_bmp_to_func(detail::append, &out, w, h, comp, px.data());
  return out;
}
inline std::vector<uint8_t> tga(const std::vector<uint8_t>& px, int w, int h, int comp) {
  std::vector<uint8_t> out;
  stbi_write_tga_to_func(detail::append, &out, w, h, comp, px.data());
  return out;
}
inline std::vector<uint8_t> jpg(const std::vector<uint8_t>& px, int w, int h, int comp) {
  std::vector<uint8_t> out;
  // JPEG is lossy even at quality 95, so decoded colours may differ slightly from px.
  stbi_write_jpg_to_func(detail::append, &out, w, h, comp, px.data(), 95);
  return out;
}

inline std::vector<uint8_t> gif(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> o = {'G', 'I', 'F', '8', '9', 'a'};
  // Low byte first: 300 is written as 0x2C, 0x01.
  auto u16 = [&](int v) {
    o.push_back((uint8_t)v);
    o.push_back((uint8_t)(v >> 8));
  };
  u16(w);
  u16(h);
  o.insert(o.end(), {0x80, 0, 0});  // global table of 2 colours
  o.insert(o.end(), {r, g, b, 0, 0, 0});
  o.push_back(0x2C);
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  o.push_back(0);
  o.push_back(2);  // minimum code size
  // Codes of 3 bits: a clear code (4) before every two pixels keeps the width fixed.
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  auto code = [&](int c) {
    // Codes are packed from the low bits up. For one pixel, the codes 4, 0 and 5 give 0x144 in 9
    // bits, stored as 0x44 and 0x01.
    acc |= (uint32_t)c << bits;
    bits += 3;
    while (bits >= 8) {
      data.push_back((uint8_t)acc);
      acc >>= 8;
      bits -= 8;
    }
  };
  long n = (long)w * h;
  for (long i = 0; i < n; i++) {
    if (i % 2 == 0) code(4);
    code(0);
  }
  code(5);
  // Writes the last bits that do not fill a byte; without this the end code could be cut off.
  if (bits) data.push_back((uint8_t)acc);
  // A length byte limits each block to 255 bytes: 300 bytes become blocks of 255 and 45, and the
  // zero length after the loop ends the list.
  for (size_t i = 0; i < data.size(); i += 255) {
    size_t len = std::min<size_t>(255, data.size() - i);
    o.push_back((uint8_t)len);
    o.insert(o.end(), data.begin() + (long)i, data.begin() + (long)(i + len));
  }
  o.push_back(0);
  o.push_back(0x3B);
  return o;
}

}  // namespace fixtures
