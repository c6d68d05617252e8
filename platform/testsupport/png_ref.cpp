// PNG reference images for drawing tests (see png_ref.h).
#include "platform/testsupport/png_ref.h"

#include <png.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Converts arrays of 0xAARRGGBB pixels to PNG files and back, and checks a drawing against a
// stored reference. woxCheckReference loads the reference with woxPngRead and compares it word by
// word; when the file cannot be read or pixels differ, woxWriteMismatch stores the images through
// woxPngWrite in the folder that outputDir picks. Pixels are packed without padding, so pixel (x,
// y) is at index y * w + x everywhere.
bool woxPngWrite(const std::string& path, int w, int h, const uint32_t* argb) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row((size_t)w * 4);
  // libpng reports an error by jumping back here with a nonzero value, which makes ok false and
  // leads straight to the cleanup. The row buffer is built earlier so that the jump does not pass
  // over its construction.
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        // PNG wants the bytes in the order R, G, B, A: 0x80FF4020 is stored as FF 40 20 80.
        uint32_t p = argb[(size_t)y * w + x];
        row[4 * x] = (uint8_t)(p >> 16);
        row[4 * x + 1] = (uint8_t)(p >> 8);
        row[4 * x + 2] = (uint8_t)p;
        row[4 * x + 3] = (uint8_t)(p >> 24);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  fclose(f);
  return ok;
}

bool woxPngRead(const std::string& path, int* w, int* h, std::vector<uint32_t>* argb) {
  png_image img;
  memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_BGRA;  // bytes B, G, R, A: little-endian 0xAARRGGBB words
  // The size is known only after the header has been read. The stride of 0 passed below means rows
  // without padding, which matches this buffer.
  argb->assign((size_t)img.width * img.height, 0);
  if (!png_image_finish_read(&img, nullptr, argb->data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  *w = (int)img.width;
  *h = (int)img.height;
  return true;
}

// $WOX_TEST_OUTPUT, else "test-output" below the build folder the tests run from,
// else /tmp.
static std::string outputDir() {
  const char* d = getenv("WOX_TEST_OUTPUT");
  if (d && *d) return d;
  const char* b = getenv("WOX_BUILD_DIR");
  if (b && *b) {
    std::string dir = std::string(b) + "/test-output";
    // A folder left by an earlier run counts as success; another failure, such as a missing
    // parent, falls through to /tmp.
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return dir;
  }
  return "/tmp";
}

std::string woxWriteMismatch(const std::string& name, int w, int h, const uint32_t* actual, const uint32_t* expected) {
  std::string dir = outputDir();
  std::vector<uint32_t> diff((size_t)w * h);
  for (size_t i = 0; i < diff.size(); i++) {
    uint32_t e = expected ? expected[i] : 0;
    // Equal pixels are dimmed to a quarter: 0xFF80C040 becomes 0xFF203010. The mask drops the bits
    // that the shift carries over from the neighbouring channel. Without an expected image every
    // pixel is red.
    diff[i] = (expected && actual[i] == e) ? (0xFF000000u | ((actual[i] >> 2) & 0x3F3F3Fu)) : 0xFFFF0000u;
  }
  woxPngWrite(dir + "/" + name + ".actual.png", w, h, actual);
  if (expected) woxPngWrite(dir + "/" + name + ".expected.png", w, h, expected);
  woxPngWrite(dir + "/" + name + ".diff.png", w, h, diff.data());
  return dir;
}

std::string woxCheckReference(const std::string& dir, const std::string& name, int w, int h, const uint32_t* argb) {
  std::string ref = dir + "/" + name + ".png";
  const char* rewrite = getenv("WOX_WRITE_REFERENCE");
  if (rewrite && strcmp(rewrite, "1") == 0) {
    return woxPngWrite(ref, w, h, argb) ? "" : "cannot write " + ref;
  }
  int rw = 0, rh = 0;
  std::vector<uint32_t> exp;
  if (!woxPngRead(ref, &rw, &rh, &exp)) {
    std::string out = woxWriteMismatch(name, w, h, argb, nullptr);
    return "no reference " + ref + " (actual written to " + out + ")";
  }
  // The loop below indexes argb by the reference's pixel count, so both sizes must agree first.
  if (rw != w || rh != h) return "reference " + ref + " has another size";
  long bad = 0, first = -1;
  for (size_t i = 0; i < exp.size(); i++)
    if (exp[i] != argb[i]) {
      if (first < 0) first = (long)i;
      bad++;
    }
  if (bad == 0) return "";
  std::string out = woxWriteMismatch(name, w, h, argb, exp.data());
  char buf[256];
  // The index is turned back into a position: with w = 100, index 250 is (50, 2).
  snprintf(buf, sizeof(buf), "%ld pixels differ, first at (%ld, %ld): %08X, expected %08X; written to %s", bad,
           first % w, first / w, argb[first], exp[first], out.c_str());
  return buf;
}
