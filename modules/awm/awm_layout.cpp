// Dataset layouts: the common header, and per module type the body fields, by name,
// offset, width and count; plus the writer the tests and the dataset tool share.
#include <cmath>
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/awm/modules/vehicle/awm_gps.h"
#include "modules/awm/modules/vehicle/awm_systemspeed.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/lap/lap.h"

namespace {

// Covers bytes 6 to 39 of the 40-byte header. Tag, length and type at 0 to 5 are absent, so they
// cannot be changed by field name; awm_ds_frame writes them.
const awm_field_t kHeader[] = {
    {"adjRequest", 6, AWM_FK_U16, 1}, {"outType", 8, AWM_FK_U16, 1}, {"adjFlag", 10, AWM_FK_U16, 1},
    {"adjTarget", 12, AWM_FK_F32, 1}, {"a", 16, AWM_FK_F32, 1},      {"b", 20, AWM_FK_F32, 1},
    {"c", 24, AWM_FK_F32, 1},         {"d", 28, AWM_FK_F32, 1},      {"e", 32, AWM_FK_F32, 1},
    {"f", 36, AWM_FK_F32, 1},
};

// Stores the low n bytes, lowest first, the counterpart of awm_rd16 and awm_rd32. n must not
// exceed 4, or the shift leaves the 32-bit range.
void wr(uint8_t* p, uint32_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

uint32_t awm_field_width(awm_field_kind_t k) {
  switch (k) {
    case AWM_FK_U8:
    case AWM_FK_S8:
      return 1;
    case AWM_FK_U16:
    case AWM_FK_S16:
      return 2;
    case AWM_FK_GW:
      return AWM_GW_RECORD_LEN;
    default:
      return 4;
  }
}

const awm_field_t* awm_header_fields(size_t* n) {
  if (n) *n = sizeof kHeader / sizeof kHeader[0];
  return kHeader;
}

// Types with their own layout are picked first; the rest are offered to the input types and, when
// those give null, to the logic types.
const awm_field_t* awm_type_fields(uint16_t type, size_t* n) {
  if (type == 0x08) return lapfunc_fields(n);
  if (type == 0x0A) return awm_fuelcons_fields(type, n);
  if (type == 0x17) return awm_gps_fields(type, n);
  if (type == 0x07) return awm_systemspeed_fields(type, n);
  const awm_field_t* f = awm_input_fields(type, n);
  return f != nullptr ? f : awm_logic_fields(type, n);
}

// Header names are searched first, so a body field with the same name would never be found.
const awm_field_t* awm_field_find(uint16_t type, const char* name) {
  size_t n;
  const awm_field_t* h = awm_header_fields(&n);
  for (size_t i = 0; i < n; i++)
    if (strcmp(h[i].name, name) == 0) return &h[i];
  // n is reused for the body; a type without fields must set it to 0, since that alone keeps the
  // loop off the null table.
  const awm_field_t* b = awm_type_fields(type, &n);
  for (size_t i = 0; i < n; i++)
    if (strcmp(b[i].name, name) == 0) return &b[i];
  return nullptr;
}

// An explicit len may differ from the type's own length, which gives a frame that awm_man_validate
// rejects. All checks come before the first write, so a refused frame leaves out unchanged.
uint32_t awm_ds_frame(uint8_t* out, uint32_t cap, uint16_t type, uint16_t len) {
  uint32_t l = len ? len : awm_type_cfg_len(type);
  if (l < AWM_MIN_DATASET_LEN || l > cap) return 0;
  memset(out, 0, l);
  wr(out, AWM_TAG, 2);
  wr(out + 2, l, 2);
  wr(out + 4, type, 2);
  wr(out + l - 2, AWM_FOOTER, 2);
  return l;
}

int awm_ds_set(uint8_t* ds, uint32_t len, const awm_field_t& f, uint16_t index, double v) {
  uint32_t w = awm_field_width(f.kind);
  uint32_t off = f.offset + (uint32_t)index * w;
  // A gateway element advances by 36 bytes per index, but only its 4 address bytes are accessed,
  // so only those must fit: index 2 lies at offset + 72.
  if (index >= f.count || off + (f.kind == AWM_FK_GW ? 4 : w) > len) return 0;
  uint8_t* p = ds + off;
  switch (f.kind) {
    case AWM_FK_F32: {
      float x = (float)v;
      uint32_t b;
      memcpy(&b, &x, 4);
      wr(p, b, 4);
      break;
    }
    case AWM_FK_S8:
    case AWM_FK_S16:
    case AWM_FK_S32:
      // Rounds half away from zero, then keeps the low bytes: -1.5 in an S8 field becomes -2,
      // stored as 0xFE. Values too wide for the field are cut, not saturated.
      wr(p, (uint32_t)(int32_t)std::llround(v), w);
      break;
    case AWM_FK_GW:
      wr(p, (uint32_t)std::llround(v), 4);
      break;
    default:
      wr(p, (uint32_t)std::llround(v), w);
      break;
  }
  return 1;
}

// Applies the same bounds as awm_ds_set, and leaves *v untouched when it returns 0.
int awm_ds_get(const uint8_t* ds, uint32_t len, const awm_field_t& f, uint16_t index, double* v) {
  uint32_t w = awm_field_width(f.kind);
  uint32_t off = f.offset + (uint32_t)index * w;
  if (index >= f.count || off + (f.kind == AWM_FK_GW ? 4 : w) > len || v == nullptr) return 0;
  const uint8_t* p = ds + off;
  switch (f.kind) {
    case AWM_FK_U8:
      *v = p[0];
      break;
    case AWM_FK_S8:
      *v = (int8_t)p[0];
      break;
    case AWM_FK_U16:
      *v = awm_rd16(p);
      break;
    case AWM_FK_S16:
      *v = (int16_t)awm_rd16(p);
      break;
    case AWM_FK_S32:
      *v = (int32_t)awm_rd32(p);
      break;
    case AWM_FK_F32:
      *v = awm_rdf32(p);
      break;
    // Serves both U32 fields and gateway records, whose first four bytes are the address.
    default:
      *v = awm_rd32(p);
      break;
  }
  return 1;
}
