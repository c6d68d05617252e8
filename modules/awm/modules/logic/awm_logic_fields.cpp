// Dataset layouts of the logic types, by field name, for the dataset writer and
// wox-vcdata.
#include "modules/awm/modules/logic/awm_logic.h"

namespace {
// Two gateway records of 36 bytes, then eight u32: 0x28 + 36 = 0x4C, 0x4C + 36 = 0x70, 0x70 + 32 =
// 0x90. A changed length moves what follows, so the offsets in awm_logic.h must change with it.
const awm_field_t k0C[] = {{"inA", AWM_0C_A, AWM_FK_GW, 1},       {"inB", AWM_0C_B, AWM_FK_GW, 1},
                           {"p", AWM_0C_P, AWM_FK_U32, 8},         {"count", AWM_0C_COUNT, AWM_FK_U8, 1},
                           {"op", AWM_0C_OP, AWM_FK_U8, 1},        {"mode", AWM_0C_MODE, AWM_FK_U8, 1}};
// The inputs are kept in columns: 16 f32 take 64 bytes, the step from ca to cb and on to cf. The
// last column ends at 0x68 + 384 = 0x1E8, where the types begin.
const awm_field_t k0D[] = {{"adr", AWM_0D_ADR, AWM_FK_U32, 16},
                           {"ca", AWM_0D_COEF, AWM_FK_F32, 16},
                           {"cb", AWM_0D_COEF + 64, AWM_FK_F32, 16},
                           {"cc", AWM_0D_COEF + 128, AWM_FK_F32, 16},
                           {"cd", AWM_0D_COEF + 192, AWM_FK_F32, 16},
                           {"ce", AWM_0D_COEF + 256, AWM_FK_F32, 16},
                           {"cf", AWM_0D_COEF + 320, AWM_FK_F32, 16},
                           {"types", AWM_0D_TYPE, AWM_FK_U16, 16},
                           {"invert", AWM_0D_INVERT, AWM_FK_U16, 1},
                           {"on", AWM_0D_ON, AWM_FK_U16, 1},
                           {"off", AWM_0D_OFF, AWM_FK_U16, 1},
                           {"outMode", AWM_0D_MODE, AWM_FK_U8, 1}};
// Sixteen f32 from 0x4C end at 0x8C and sixteen bytes from there at 0x9C, so default and n follow
// without a gap.
const awm_field_t k0E[] = {{"gw", AWM_0E_GW, AWM_FK_GW, 1},
                           {"values", AWM_0E_VALUES, AWM_FK_F32, 16},
                           {"gears", AWM_0E_GEARS, AWM_FK_U8, 16},
                           {"default", AWM_0E_DEFAULT, AWM_FK_U8, 1},
                           {"n", AWM_0E_N, AWM_FK_U8, 1}};
// lock, rise and fall are u16 and lie two bytes apart; a wider value would run into the next
// field.
const awm_field_t k0F[] = {{"gw", AWM_0F_GW, AWM_FK_GW, 1},         {"upper", AWM_0F_UPPER, AWM_FK_F32, 1},
                           {"highOut", AWM_0F_HIGH, AWM_FK_F32, 1},  {"lower", AWM_0F_LOWER, AWM_FK_F32, 1},
                           {"lowOut", AWM_0F_LOW, AWM_FK_F32, 1},    {"lock", AWM_0F_LOCK, AWM_FK_U16, 1},
                           {"rise", AWM_0F_RISE, AWM_FK_U16, 1},     {"fall", AWM_0F_FALL, AWM_FK_U16, 1},
                           {"init", AWM_0F_INIT, AWM_FK_U8, 1}};
// The common head of 0x10 and 0x11. awm_math.cpp reads it through the same AWM_10 offsets for both
// types, so it cannot change for one alone. Four records of 36 bytes end at 0x28 + 144 = 0xB8,
// where lower starts.
#define AWM_FORMULA_INPUTS                                                                              \
  {"in1", AWM_10_IN, AWM_FK_GW, 1}, {"in2", AWM_10_IN + 36, AWM_FK_GW, 1}, {"in3", AWM_10_IN + 72, AWM_FK_GW, 1}, \
      {"in4", AWM_10_IN + 108, AWM_FK_GW, 1}, {"lower", AWM_10_LOWER, AWM_FK_F32, 1}, {"upper", AWM_10_UPPER, AWM_FK_F32, 1}
// The 100 program bytes hold 20 instructions of 5 bytes and end at 0x124, right at the raster.
const awm_field_t k10[] = {AWM_FORMULA_INPUTS,
                           {"prog", AWM_10_PROG, AWM_FK_U8, AWM_PROG_LEN},
                           {"raster", AWM_10_RASTER, AWM_FK_U16, 1}};
// Three programs of 100 bytes lie back to back at 0xC0, 0x124 and 0x188; the last ends at 0x1EC,
// where start follows.
const awm_field_t k11[] = {AWM_FORMULA_INPUTS,
                           {"cond", AWM_11_COND, AWM_FK_U8, AWM_PROG_LEN},
                           {"then", AWM_11_THEN, AWM_FK_U8, AWM_PROG_LEN},
                           {"else", AWM_11_ELSE, AWM_FK_U8, AWM_PROG_LEN},
                           {"start", AWM_11_START, AWM_FK_F32, 1},
                           {"raster", AWM_11_RASTER, AWM_FK_U16, 1}};
#undef AWM_FORMULA_INPUTS
const awm_field_t k15[] = {{"up", AWM_15_UP, AWM_FK_GW, 1},          {"down", AWM_15_DOWN, AWM_FK_GW, 1},
                           {"count", AWM_15_COUNT, AWM_FK_GW, 1},    {"n", AWM_15_N, AWM_FK_U8, 1},
                           {"wrap", AWM_15_WRAP, AWM_FK_U8, 1},      {"upEdge", AWM_15_UPEDGE, AWM_FK_U8, 1},
                           {"downEdge", AWM_15_DOWNEDGE, AWM_FK_U8, 1}, {"inst", AWM_15_INST, AWM_FK_U16, 1}};
// The three edge bytes are one array in the dataset and get a name each here.
const awm_field_t k16[] = {{"start", AWM_16_START, AWM_FK_GW, 1},     {"stop", AWM_16_STOP, AWM_FK_GW, 1},
                           {"reset", AWM_16_RESET, AWM_FK_GW, 1},     {"preset", AWM_16_PRESET, AWM_FK_F32, 1},
                           {"mode", AWM_16_MODE, AWM_FK_U8, 1},       {"startEdge", AWM_16_EDGES, AWM_FK_U8, 1},
                           {"stopEdge", AWM_16_EDGES + 1, AWM_FK_U8, 1}, {"resetEdge", AWM_16_EDGES + 2, AWM_FK_U8, 1}};
// Columns as in k0D, but of 32 inputs and so 128 bytes apart. The 90 thresholds are nine sets of
// ten, the 100 shift patterns ten stages for each of ten LEDs. patterns has room for ten LEDs per
// row, yet the LED type reads its rows packed by count, so a writer must pack them the same way.
const awm_field_t k0B[] = {{"adr", AWM_0B_ADR, AWM_FK_U32, AWM_0B_ROWS},
                           {"ca", AWM_0B_COEF, AWM_FK_F32, AWM_0B_ROWS},
                           {"cb", AWM_0B_COEF + 128, AWM_FK_F32, AWM_0B_ROWS},
                           {"cc", AWM_0B_COEF + 256, AWM_FK_F32, AWM_0B_ROWS},
                           {"cd", AWM_0B_COEF + 384, AWM_FK_F32, AWM_0B_ROWS},
                           {"ce", AWM_0B_COEF + 512, AWM_FK_F32, AWM_0B_ROWS},
                           {"cf", AWM_0B_COEF + 640, AWM_FK_F32, AWM_0B_ROWS},
                           {"types", AWM_0B_TYPE, AWM_FK_U16, AWM_0B_ROWS},
                           {"value", AWM_0B_VALUE, AWM_FK_GW, 1},
                           {"gear", AWM_0B_GEAR, AWM_FK_GW, 1},
                           {"colors", AWM_0B_COLORS, AWM_FK_U32, 14},
                           {"patterns", AWM_0B_PATTERNS, AWM_FK_U8, AWM_0B_ROWS * AWM_0B_LEDS},
                           {"modes", AWM_0B_MODES, AWM_FK_U8, AWM_0B_ROWS},
                           {"hyst", AWM_0B_HYST, AWM_FK_F32, 1},
                           {"thresholds", AWM_0B_THRESH, AWM_FK_F32, 90},
                           {"shiftPatterns", AWM_0B_SHIFTPAT, AWM_FK_U8, 100},
                           {"gears", AWM_0B_GEARS, AWM_FK_U8, 8},
                           {"brightness", AWM_0B_BRIGHT, AWM_FK_U8, 6},
                           {"rank", AWM_0B_RANK, AWM_FK_U8, 1},
                           {"row", AWM_0B_ROW, AWM_FK_U8, 1},
                           {"shiftFlag", AWM_0B_SHIFTFLAG, AWM_FK_U8, 1},
                           {"count", AWM_0B_COUNT, AWM_FK_U8, 1}};
}  // namespace

// The tables are static: the caller may keep the pointer and must not free it. n may be null.
const awm_field_t* awm_logic_fields(uint16_t type, size_t* n) {
// sizeof gives the number of entries because tab names an array, 5 for k0E; with a pointer the
// count would be wrong.
#define T(code, tab)                        \
  case code:                                \
    if (n) *n = sizeof tab / sizeof tab[0]; \
    return tab;
  switch (type) {
    T(0x0B, k0B)
    T(0x0C, k0C)
    T(0x0D, k0D)
    T(0x0E, k0E)
    T(0x0F, k0F)
    T(0x10, k10)
    T(0x11, k11)
    T(0x15, k15)
    T(0x16, k16)
    default:
      break;
  }
#undef T
  // The count is cleared as well, so that a caller looping over n does nothing for an unknown
  // type.
  if (n) *n = 0;
  return nullptr;
}
