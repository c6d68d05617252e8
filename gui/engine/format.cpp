// Data format notation: one short text describes every typed value that crosses the
// engine ("4s1 x 4s1 y 4u1 width 4u1 height"; "1s0" is a NUL-terminated text).
// Each item is a one-digit element size, a type letter, an element count and a name;
// the data are the elements laid end to end without padding.
//
// Comparison looks at size, type letter and count of every item (names are
// ignored), so "4f1" and "4s1" differ and a float is converted, not reinterpreted.
// Conversions saturate when a float does not fit the integer target (NaN gives 0)
// and hand out zero-filled blocks. A text item is measured only within the length
// the caller knows, where the data come from outside.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

// Text comes first, then signed sizes 1, 2, 4 and 8 at indexes 1 to 4, unsigned ones at 5 to 8,
// and float at 9. Code that indexes the table depends on this order.
const char* const DATA_FORMAT_TYPE_STR[10] = {"1s0", "1s1", "2s1", "4s1", "8s1", "1u1", "2u1", "4u1", "8u1", "4f1"};

struct fmt_item {
  int size;
  char type;
  long count;
  // Points just past the count, inside the caller's format text. Passing it back to next_item
  // skips the name and finds the following item.
  const char* end;
};

// Reads the item that begins at the next digit from p; 0 when there is none.
static int next_item(const char* p, fmt_item* it) {
  // Everything up to the next digit is skipped, names included, so names must not contain digits.
  // In "4s1 x1 4s1 y" the 1 of x1 would be taken as the size of a second item, with a space as its
  // type and 4 as its count.
  if (!p) return 0;
  while (*p && !(*p >= '0' && *p <= '9')) ++p;
  if (!*p) return 0;
  it->size = *p - '0';
  ++p;
  if (!*p) return 0;
  it->type = *p++;
  // An item without a count ends the walk just like the end of the text, so callers cannot tell a
  // malformed tail from a finished format.
  if (!(*p >= '0' && *p <= '9')) return 0;
  char* e = nullptr;
  it->count = strtol(p, &e, 10);
  // The upper limit lets gr_format_first_item cast the count to int without loss.
  if (it->count < 0 || it->count > INT_MAX) return 0;
  it->end = e;
  return 1;
}

int gr_format_first_item(const char* format, int* size, char* type, int* count) {
  fmt_item it;
  if (!next_item(format, &it)) return -1;
  if (size) *size = it.size;
  if (type) *type = it.type;
  if (count) *count = (int)it.count;
  return 0;
}

// The type letter is not checked, so "1u0" is measured as text here, while type_code reports it as
// unsigned.
static int is_text_item(const fmt_item& it) { return it.size == 1 && it.count == 0; }

int gr_format_is_text(const char* format) {
  fmt_item it;
  return next_item(format, &it) && is_text_item(it) ? 1 : 0;
}

static int type_code(const fmt_item& it) {
  if (it.size == 1 && it.type == 's' && it.count == 0) return GR_FMT_TEXT;
  switch (it.type) {
    case 'u': return GR_FMT_UNSIGNED;
    case 's': return GR_FMT_SIGNED;
    case 'f': return GR_FMT_FLOAT;
    default: return -1;
  }
}

// Adds up the bytes of all items; a len of -1 means the length is unknown. "4u1 id 1s0 name" over
// an id followed by "abc" gives 4 + 4 = 8, the NUL included. Without data a text item adds
// nothing, so the result is then the size of the fixed items alone. unit receives the element size
// of the first item, or 0 if there is none.
int gr_format_calculate_size_and_unit(const char* format, const void* data, int len, int* unit) {
  if (unit) *unit = 0;
  if (!format || !*format) return 0;
  const char* d = (const char*)data;
  long long total = 0;
  fmt_item it;
  const char* p = format;
  int first = 1;
  while (next_item(p, &it)) {
    if (first && unit) *unit = it.size;
    first = 0;
    if (is_text_item(it)) {
      if (d) {
        // With no known length the text must be NUL-terminated, because strlen is the only bound.
        if (len == -1) {
          total += (long long)strlen(d + total) + 1;
        } else {
          long long remain = len - total;
          if (remain <= 0) break;
          // The search stays within the bytes that are left. If no NUL turns up there, the text is
          // taken to fill the rest.
          const char* z = (const char*)memchr(d + total, 0, (size_t)remain);
          total += z ? (z - (d + total)) + 1 : remain;
        }
      }
    } else {
      total += (long long)it.size * it.count;
    }
    // Stopping here keeps a following text item from being looked for beyond the data.
    if (len != -1 && total >= len) break;
    // One item adds at most 9 * INT_MAX, which fits easily in a long long, so testing after each
    // item is enough to avoid overflow.
    if (total > INT_MAX) {
      total = INT_MAX;
      break;
    }
    p = it.end;
  }
  // A fixed item can pass the end in one step: "4s2" with len 6 adds 8 and is cut back to 6.
  if (len != -1 && total > len) total = len;
  return (int)total;
}

int gr_format_calculate_size(const char* format, const void* data) {
  return gr_format_calculate_size_and_unit(format, data, -1, nullptr);
}

// Returns 0 for a match and -1 for any difference, with no ordering implied. Items are compared in
// pairs, so a format that is merely the beginning of the other does not match. Null counts as an
// empty format.
int gr_format_compare(const char* a, const char* b) {
  fmt_item ia, ib;
  const char* pa = a ? a : "";
  const char* pb = b ? b : "";
  for (;;) {
    int ha = next_item(pa, &ia), hb = next_item(pb, &ib);
    if (!ha && !hb) return 0;
    if (ha != hb) return -1;
    if (ia.size != ib.size || ia.type != ib.type || ia.count != ib.count) return -1;
    pa = ia.end;
    pb = ib.end;
  }
}

// Requests at least one byte, so a null result means that memory ran out and not that the size was
// 0. The context argument is ignored.
void* internal_fmt_malloc(size_t size, void*) { return calloc(1, size ? size : 1); }

// Keeps the low size bytes of v: 300 stored in one byte becomes 300 - 256 = 44. Going through a
// variable of the exact width makes this independent of byte order, and memcpy allows an unaligned
// dst. Other sizes write nothing, so callers check int_size_ok first.
static void store_int(void* dst, int size, uint64_t v) {
  switch (size) {
    case 1: { uint8_t x = (uint8_t)v; memcpy(dst, &x, 1); break; }
    case 2: { uint16_t x = (uint16_t)v; memcpy(dst, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(dst, &x, 4); break; }
    case 8: memcpy(dst, &v, 8); break;
  }
}

static int int_size_ok(int s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// A count of 0 or 1 gives room for one element. For "4s3" the block is 12 bytes; the conversions
// fill the first 4 and leave the other 8 zero.
static size_t block_size(const fmt_item& it) {
  return (size_t)it.size * (size_t)(it.count > 1 ? it.count : 1);
}

// Converts text into a new block obtained from alloc, or from calloc when alloc is null. Only the
// first item of the format is used, and a non-text item must have a count of exactly 1. Null means
// an unsupported format or no memory; text that is not a number is no error and gives 0. How the
// block is released depends on the allocator that was passed in.
void* gr_format_str_to_type_alloc(const char* format, const char* text, gr_fmt_alloc_t alloc, void* ctx) {
  fmt_item it;
  if (!text || !next_item(format, &it)) return nullptr;
  if (!alloc) alloc = internal_fmt_malloc;
  if (type_code(it) == GR_FMT_TEXT) {
    size_t n = strlen(text) + 1;
    char* out = (char*)alloc(n, ctx);
    if (!out) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_format_str_to_type_alloc");
      return nullptr;
    }
    memcpy(out, text, n);
    return out;
  }
  if (it.count != 1) return nullptr;
  // Checked before allocating, so a refused format has no block to give back to a custom
  // allocator, for which there is no matching free function here.
  if (it.type == 'f' ? it.size != 4 : !((it.type == 's' || it.type == 'u') && int_size_ok(it.size))) return nullptr;
  void* out = alloc((size_t)it.size, ctx);
  if (!out) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_format_str_to_type_alloc");
    return nullptr;
  }
  // A caller's allocator, unlike internal_fmt_malloc, need not return zeroed memory.
  memset(out, 0, (size_t)it.size);
  if (it.type == 'f') {
    float f;
    // Hex text is read as an integer and its value converted, not its bit pattern: "0x10" becomes
    // 16.0.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
      f = (float)strtoull(text, nullptr, 16);
    else
      f = strtof(text, nullptr);
    memcpy(out, &f, 4);
  } else if (it.type == 's') {
    // Base 0 lets the prefix choose the base: "0x1F" is 31 and "010" is octal, giving 8. Values
    // too wide for the target are cut by store_int, not saturated.
    store_int(out, it.size, (uint64_t)strtoll(text, nullptr, 0));
  } else {
    store_int(out, it.size, (uint64_t)strtoull(text, nullptr, 0));
  }
  return out;
}

void* gr_format_str_to_type(const char* format, const char* text) {
  return gr_format_str_to_type_alloc(format, text, internal_fmt_malloc, nullptr);
}

static void* alloc_target(const fmt_item& t, const char* who) {
  void* out = calloc(1, block_size(t) ? block_size(t) : 1);
  if (!out) gre_app_log(nullptr, 0, "Out of memory [%s]", who);
  return out;
}

// Saturating conversion of a rounded float to a signed or unsigned integer of size bytes.
static uint64_t float_to_int_bits(float f, int size, int is_signed) {
  // NaN is handled first because it fails every range comparison below and would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  double v = f;
  if (is_signed) {
    // Halves round away from zero: 2.5 becomes 3.0 and -2.5 becomes -3.0, which the cast below
    // then keeps. Whole numbers skip the step.
    if (v != std::trunc(v)) v = v < 0 ? v - 0.5 : v + 0.5;
    // For one byte the limits are -128 and 127, so 200.0 gives 127.
    double lo = -std::ldexp(1.0, size * 8 - 1), hi = std::ldexp(1.0, size * 8 - 1) - 1;
    if (v <= lo) return (uint64_t)(int64_t)lo;
    // For 8 bytes, 2^63 - 1 has no exact double and hi becomes 2^63, which does not fit in
    // int64_t. The constant avoids that cast; UINT64_MAX does the same job in the unsigned case.
    if (v >= hi) return size == 8 ? (uint64_t)INT64_MAX : (uint64_t)(int64_t)hi;
    return (uint64_t)(int64_t)v;
  }
  // Adding a half and truncating rounds to nearest: 3.5 becomes 4.0 and gives 4. Negative input
  // ends as 0, for example -3.0 through -2.5.
  v = v + 0.5;
  if (v <= 0) return 0;
  double hi = std::ldexp(1.0, size * 8) - 1;
  if (v >= hi) return size == 8 ? UINT64_MAX : (uint64_t)hi;
  return (uint64_t)v;
}

// src must hold at least 4 bytes, in any alignment. The caller frees the result; null means a null
// src, an unsupported target or no memory.
void* gr_format_float_to_type(const char* dst_format, const void* src) {
  fmt_item t;
  if (!src || !next_item(dst_format, &t)) return nullptr;
  float f;
  memcpy(&f, src, 4);
  int tc = type_code(t);
  if (tc == GR_FMT_TEXT) {
    char* out = (char*)calloc(1, 22);
    if (!out) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_format_float_to_type");
      return nullptr;
    }
    // Always prints six decimals, so 1.5 becomes "1.500000".
    snprintf(out, 22, "%f", f);
    return out;
  }
  if ((tc == GR_FMT_SIGNED || tc == GR_FMT_UNSIGNED) && int_size_ok(t.size)) {
    void* out = alloc_target(t, "gr_format_float_to_type");
    if (out) store_int(out, t.size, float_to_int_bits(f, t.size, tc == GR_FMT_SIGNED));
    return out;
  }
  if (tc == GR_FMT_FLOAT && t.size == 4) {
    void* out = alloc_target(t, "gr_format_float_to_type");
    if (out) memcpy(out, &f, 4);
    return out;
  }
  return nullptr;
}

// Shared end of the two integer conversions. Both views of the value are passed in, and is_signed
// selects the one that is printed or turned into a float. Integer targets keep the low bytes
// without saturating, so 300 into "1u1" gives 44, unlike a float source, which would give 255.
static void* int_to_type(const char* dst_format, int64_t sv, uint64_t uv, int is_signed, const char* who) {
  fmt_item t;
  if (!next_item(dst_format, &t)) return nullptr;
  int tc = type_code(t);
  if (tc == GR_FMT_TEXT) {
    // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters each,
    // plus the NUL.
    char* out = (char*)calloc(1, 21);
    if (!out) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", who);
      return nullptr;
    }
    if (is_signed)
      snprintf(out, 21, "%lld", (long long)sv);
    else
      snprintf(out, 21, "%llu", (unsigned long long)uv);
    return out;
  }
  if ((tc == GR_FMT_SIGNED || tc == GR_FMT_UNSIGNED) && int_size_ok(t.size)) {
    void* out = alloc_target(t, who);
    if (out) store_int(out, t.size, is_signed ? (uint64_t)sv : uv);
    return out;
  }
  if (tc == GR_FMT_FLOAT && t.size == 4) {
    void* out = alloc_target(t, who);
    if (out) {
      float f = is_signed ? (float)sv : (float)uv;
      memcpy(out, &f, 4);
    }
    return out;
  }
  return nullptr;
}

void* gr_format_uint_to_type(const char* dst_format, int src_size, const void* src) {
  if (!src || !int_size_ok(src_size)) return nullptr;
  uint64_t v = 0;
  switch (src_size) {
    case 1: { uint8_t x; memcpy(&x, src, 1); v = x; break; }
    case 2: { uint16_t x; memcpy(&x, src, 2); v = x; break; }
    case 4: { uint32_t x; memcpy(&x, src, 4); v = x; break; }
    case 8: memcpy(&v, src, 8); break;
  }
  return int_to_type(dst_format, (int64_t)v, v, 0, "gr_format_uint_to_type");
}

// Reading through a signed type of the source width extends the sign: the byte 0xFF becomes -1
// here and 255 in gr_format_uint_to_type.
void* gr_format_int_to_type(const char* dst_format, int src_size, const void* src) {
  if (!src || !int_size_ok(src_size)) return nullptr;
  int64_t v = 0;
  switch (src_size) {
    case 1: { int8_t x; memcpy(&x, src, 1); v = x; break; }
    case 2: { int16_t x; memcpy(&x, src, 2); v = x; break; }
    case 4: { int32_t x; memcpy(&x, src, 4); v = x; break; }
    case 8: memcpy(&v, src, 8); break;
  }
  return int_to_type(dst_format, v, (uint64_t)v, 1, "gr_format_int_to_type");
}

// Converts the first item of src to the first item of dst_format. A negative len means that the
// caller vouches for src: text must then be NUL-terminated and numbers complete. With a real
// length, a number that is too short gives null. The caller frees the result.
void* gr_format_type_to_type_len(const char* src_format, const char* dst_format, const void* src, int len) {
  fmt_item s;
  if (!src || !dst_format || !next_item(src_format, &s)) return nullptr;
  switch (type_code(s)) {
    case GR_FMT_TEXT: {
      if (len < 0) return gr_format_str_to_type(dst_format, (const char*)src);
      const char* z = (const char*)memchr(src, 0, (size_t)len);
      size_t n = z ? (size_t)(z - (const char*)src) : (size_t)len;
      // The number parsers need a terminator, which text cut off by len may lack. The copy
      // supplies one, and it can be freed at once because the conversion returns a block of its
      // own.
      char* tmp = (char*)malloc(n + 1);
      if (!tmp) return nullptr;
      memcpy(tmp, src, n);
      tmp[n] = 0;
      void* out = gr_format_str_to_type(dst_format, tmp);
      free(tmp);
      return out;
    }
    case GR_FMT_UNSIGNED:
      if (len >= 0 && len < s.size) return nullptr;
      return gr_format_uint_to_type(dst_format, s.size, src);
    case GR_FMT_SIGNED:
      if (len >= 0 && len < s.size) return nullptr;
      return gr_format_int_to_type(dst_format, s.size, src);
    case GR_FMT_FLOAT:
      if (s.size != 4 || (len >= 0 && len < 4)) return nullptr;
      return gr_format_float_to_type(dst_format, src);
    default: return nullptr;
  }
}

void* gr_format_type_to_type(const char* src_format, const char* dst_format, const void* src) {
  return gr_format_type_to_type_len(src_format, dst_format, src, -1);
}

static int single_value(const char* format, fmt_item* it) {
  if (!next_item(format, it)) return 0;
  return it->count == 1;
}

// Returns 0 on success; on -1 *out is left untouched. Passing null for out just tests whether the
// value can be read.
int gr_format_make_int(const char* format, const void* data, int32_t* out) {
  fmt_item it;
  int32_t v = 0;
  if (!data || !next_item(format, &it)) return -1;
  if (type_code(it) == GR_FMT_TEXT) {
    const char* t = (const char*)data;
    char* e = nullptr;
    long long x = strtoll(t, &e, 0);
    // No digits consumed is an error here, whereas gr_format_str_to_type turns the same text into
    // 0. Trailing characters are accepted, so "12px" gives 12.
    if (e == t) return -1;
    v = (int32_t)x;
  } else {
    if (!single_value(format, &it)) return -1;
    if (it.type == 'f' && it.size == 4) {
      float f;
      memcpy(&f, data, 4);
      // The fraction is dropped first, so the half added by float_to_int_bits cannot round up: 2.9
      // becomes 2.0, then 2.5, and ends as 2.
      uint64_t u = float_to_int_bits(std::isnan(f) ? 0.0f : std::trunc(f), 4, 0);
      v = (int32_t)(uint32_t)u;
    } else if (it.type == 's' && int_size_ok(it.size)) {
      if (it.size == 1) { int8_t x; memcpy(&x, data, 1); v = x; }
      else if (it.size == 2) { int16_t x; memcpy(&x, data, 2); v = x; }
      else { uint32_t x; memcpy(&x, data, 4); v = (int32_t)x; }
    } else if (it.type == 'u' && int_size_ok(it.size)) {
      if (it.size == 1) { uint8_t x; memcpy(&x, data, 1); v = x; }
      else if (it.size == 2) { uint16_t x; memcpy(&x, data, 2); v = x; }
      else { uint32_t x; memcpy(&x, data, 4); v = (int32_t)x; }
    } else {
      return -1;
    }
  }
  if (out) *out = v;
  return 0;
}

// Follows gr_format_make_int in its return value and in leaving *out alone on failure. Text
// beginning with 0x is read as an integer, so "0x10" gives 16.0. Large integers lose precision, as
// a float holds 24 significant bits.
int gr_format_make_float(const char* format, const void* data, float* out) {
  fmt_item it;
  float v = 0;
  if (!data || !next_item(format, &it)) return -1;
  if (type_code(it) == GR_FMT_TEXT) {
    const char* t = (const char*)data;
    char* e = nullptr;
    if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
      v = (float)strtoull(t, &e, 16);
    else
      v = strtof(t, &e);
    if (e == t) return -1;
  } else {
    if (!single_value(format, &it)) return -1;
    if (it.type == 'f' && it.size == 4) {
      memcpy(&v, data, 4);
    } else if (it.type == 's' && int_size_ok(it.size)) {
      int64_t x = 0;
      if (it.size == 1) { int8_t y; memcpy(&y, data, 1); x = y; }
      else if (it.size == 2) { int16_t y; memcpy(&y, data, 2); x = y; }
      else if (it.size == 4) { int32_t y; memcpy(&y, data, 4); x = y; }
      else memcpy(&x, data, 8);
      v = (float)x;
    } else if (it.type == 'u' && int_size_ok(it.size)) {
      uint64_t x = 0;
      if (it.size == 1) { uint8_t y; memcpy(&y, data, 1); x = y; }
      else if (it.size == 2) { uint16_t y; memcpy(&y, data, 2); x = y; }
      else if (it.size == 4) { uint32_t y; memcpy(&y, data, 4); x = y; }
      else memcpy(&x, data, 8);
      v = (float)x;
    } else {
      return -1;
    }
  }
  if (out) *out = v;
  return 0;
}

/* ----------------------------------------------------------- argument maps */

static gr_datamgr_t* ctx_dm(gr_model_context_t* ctx) {
  if (!ctx || !ctx->app || !ctx->app->managers) return nullptr;
  return ctx->app->managers->data;
}

static int is_ref(const char* s) { return s && s[0] == '$' && s[1] == '{'; }

// Sets the variable named by key, either from another variable, when value begins with "${", or
// from literal text. The new block is passed to set_data and is freed here when that call fails;
// after success it must not be touched. Returns 0 if the data were set and -1 otherwise.
int perform_assignment(gr_model_context_t* ctx, const char* key, const char* value) {
  gr_datamgr_t* dm = ctx_dm(ctx);
  if (!dm || !key || !value) return -1;
  gr_application_t* app = ctx->app;
  char* target = resolve_data_key(app, ctx->control, ctx->layer, key);
  if (!target) return -1;
  int rc = -1;
  if (is_ref(value)) {
    char* src_key = nullptr;
    void* src = redirect_data_key(app, ctx->control, ctx->layer, value, &src_key);
    const char* fmt = src_key ? dm->get_format(dm, src_key) : nullptr;
    if (src && fmt) {
      int size = gr_format_calculate_size(fmt, src);
      // The target gets its own copy, so it does not share storage with the source variable.
      void* copy = malloc(size > 0 ? (size_t)size : 1);
      if (copy) {
        memcpy(copy, src, (size_t)size);
        const char* tfmt = dm->get_format(dm, target);
        // A missing target is created with the source's format. An existing one must have a
        // matching format, since the bytes are copied without conversion.
        if ((!tfmt && dm->create_data_entry(dm, target, fmt, GR_DATA_OWNED, nullptr) < 0) ||
            (tfmt && gr_format_compare(tfmt, fmt) != 0)) {
          gre_app_log(app, 1, "Unable to create data entry or match format %s:%s", target, fmt);
          free(copy);
        } else if (dm->set_data(dm, target, copy, 1, nullptr) != 0) {
          free(copy);
        } else {
          rc = 0;
        }
      }
    }
    free(src_key);
  } else {
    // Literal text is converted to the target's format. A variable that has none yet is created as
    // text, and its format is asked for again, so a failed creation shows up as a null tfmt below.
    const char* tfmt = dm->get_format(dm, target);
    if (!tfmt) {
      gre_app_log(app, 1, "Assigning [%s -> (%s)] with non-formatted value, assuming string", key, target);
      dm->create_data_entry(dm, target, "1s0", GR_DATA_OWNED, nullptr);
      tfmt = dm->get_format(dm, target);
    }
    void* v = tfmt ? gr_format_str_to_type(tfmt, value) : nullptr;
    if (!v) {
      gre_app_log(app, 1, "Can't convert [%s] to format [%s]", value, tfmt ? tfmt : "");
    } else if (dm->set_data(dm, target, v, 1, nullptr) != 0) {
      free(v);
    } else {
      rc = 0;
    }
  }
  // resolve_data_key may return key itself, which belongs to the caller.
  if (target != key) free(target);
  return rc;
}

// The list ends at an entry with a null name, and a null list is treated as empty. If a name
// occurs twice, the first entry wins.
static const gr_arg_def_t* find_def(const gr_arg_def_t* defs, const char* name) {
  for (; defs && defs->name; ++defs)
    if (strcmp(defs->name, name) == 0) return defs;
  return nullptr;
}

// Carries the arguments of gr_argmap_parse through the traversal's single user pointer.
struct argmap_walk {
  gr_model_context_t* ctx;
  gr_arg_map_t* map;
  int flags;
  const gr_arg_def_t* defs;
  gr_arg_cb_t cb;
  void* user;
};

static int argmap_visit(const char* key, void* value, void* user) {
  argmap_walk* w = (argmap_walk*)user;
  const char* text = (const char*)value;
  int assign = is_ref(key), ref = is_ref(text);
  // Each entry falls into one class: assignment when the key is a reference, whatever its value
  // is, otherwise reference or plain according to the value. Classes not asked for in flags stay
  // in the map untouched, so a later pass can pick them up.
  int handled = (assign && (w->flags & GR_ARGMAP_ASSIGN)) || (!assign && ref && (w->flags & GR_ARGMAP_REFS)) ||
                (!assign && !ref && (w->flags & GR_ARGMAP_PLAIN));
  if (!handled) return 0;
  if (assign) {
    perform_assignment(w->ctx, key, text);
    return 0;
  }
  const gr_arg_def_t* d = find_def(w->defs, key);
  if (!d) return 0;
  if (ref) {
    void* v = nullptr;
    int allocated = coerce_data_key_into_formatted_value(w->ctx->app, w->ctx->control, d->format, text, &v, nullptr);
    if (v) {
      w->cb(d->id, v, w->user);
      if (allocated == 1) free(v);
    }
  } else {
    void* v = gr_format_str_to_type(d->format, text);
    if (v) {
      // The converted value is freed as soon as the callback returns, so a callback that needs it
      // longer must copy it.
      w->cb(d->id, v, w->user);
      free(v);
    }
  }
  // Reached for entries with a known name, even if the conversion gave nothing; assignments and
  // unknown names have returned earlier. text is the same pointer as value, so freeing has to come
  // last.
  if (w->flags & GR_ARGMAP_REMOVE) {
    gr_arg_map_set(w->map, key, nullptr);
    free(value);
  }
  return 0;
}

int gr_argmap_parse(gr_model_context_t* ctx, gr_arg_map_t* map, int flags, const gr_arg_def_t* defs, gr_arg_cb_t cb,
                    void* user) {
  if (!ctx || !map) return -1;
  argmap_walk w = {ctx, map, flags, defs, cb, user};
  gr_arg_map_traverse(map, argmap_visit, &w, 1);
  return 0;
}

// Parses "name=value" items in order. Values end at a comma or tab but not at a space: "text=hello
// world,x=5" gives "hello world" and "5". Names without "=" and names not in defs are skipped, and
// a repeated name calls cb each time. The result is 0 even if some items could not be converted.
int gr_arg_parse(gr_model_context_t* ctx, const char* text, const gr_arg_def_t* defs, gr_arg_cb_t cb, void* user) {
  if (!text) return -1;
  // The loop writes NULs over the delimiters, so it works on a copy. Keys and values point into
  // that copy, which must live until the loop ends.
  char* copy = strdup(text);
  if (!copy) return -1;
  char* p = copy;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    char* key = p;
    while (*p && *p != ',' && *p != '=' && *p != ' ' && *p != '\t') ++p;
    char* value = nullptr;
    if (*p == '=') {
      *p++ = 0;
      value = p;
      while (*p && *p != ',' && *p != '\t') ++p;
      if (*p) *p++ = 0;
    } else if (*p) {
      *p++ = 0;
    }
    if (!value) continue;
    if (is_ref(key)) {
      perform_assignment(ctx, key, value);
      continue;
    }
    const gr_arg_def_t* d = find_def(defs, key);
    if (!d || !cb) continue;
    if (is_ref(value)) {
      // The referenced variable's data as they are when its format is the
      // argument's; otherwise converted, so that the callback never reads a number
      // as a text or a short value as a longer one.
      void* v = nullptr;
      int allocated = coerce_data_key_into_formatted_value(ctx ? ctx->app : nullptr, ctx ? ctx->control : nullptr,
                                                           d->format, value, &v, nullptr);
      if (v) cb(d->id, v, user);
      if (allocated) free(v);
    } else {
      void* v = gr_format_str_to_type(d->format, value);
      if (v) {
        cb(d->id, v, user);
        free(v);
      }
    }
  }
  free(copy);
  return 0;
}

struct concat_state {
  char* buf;
  // len leaves out the terminating NUL; cap counts it.
  size_t len, cap;
  const char* assign;
  const char* sep;
  int first;
  int failed;
};

static int concat_put(concat_state* s, const char* piece) {
  size_t n = strlen(piece);
  if (s->len + n + 1 > s->cap) {
    // More than doubling keeps reallocations few: starting empty, adding "x" gives a capacity of
    // 2, and adding "=" gives 2 + 2 + 1 + 1 = 6.
    size_t cap = s->cap + s->cap + n + 1;
    char* b = (char*)realloc(s->buf, cap);
    if (!b) {
      gre_app_log(nullptr, 0, "Out of memory [%s]", "arg_concat_cb");
      s->failed = 1;
      return -1;
    }
    s->buf = b;
    s->cap = cap;
  }
  // Copying n + 1 bytes brings the NUL along, so the buffer is a valid string after each piece and
  // the next piece overwrites that NUL.
  memcpy(s->buf + s->len, piece, n + 1);
  s->len += n;
  return 0;
}

static int concat_visit(const char* key, void* value, void* user) {
  concat_state* s = (concat_state*)user;
  const char* v = (const char*)value;
  // The separator goes before each entry except the first, so none is left at the end.
  if (!s->first && concat_put(s, s->sep) != 0) return 1;
  s->first = 0;
  if (concat_put(s, key) != 0) return 1;
  // An empty or null value leaves out the assign text too: a=1 and an empty b joined with "=" and
  // "," give "a=1,b".
  if (v && *v && (concat_put(s, s->assign) != 0 || concat_put(s, v) != 0)) return 1;
  return 0;
}

// Returns a string that the caller must free, or null for a null or empty map. Null for assign or
// separator means that nothing is put in that place.
char* gr_argmap_concat(gr_arg_map_t* map, const char* assign, const char* separator) {
  if (!map || gr_arg_map_get_size(map) == 0) return nullptr;
  concat_state s = {nullptr, 0, 0, assign ? assign : "", separator ? separator : "", 1, 0};
  gr_arg_map_traverse(map, concat_visit, &s, 1);
  return s.buf;
}

}  // extern "C"
