// LED and shift lights (0x0B): every 10 ms each LED of a row takes the colour index of
// the highest-priority active condition row that does not leave it transparent (15),
// with the shift-light row ranked among them; colour indexes name the module-wide
// colour table; an overwrite may force chosen LEDs to one colour. Colours are dimmed by
// the display's brightness switch and sent to the LED array.
//
// The shift lights step through ten thresholds of one of nine sets (set 0, or the set
// of the gear found in the gear table) with a hysteresis: step 0 is the highest stage,
// step 10 shows nothing.
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/display/display.h"
#include "modules/meas/seram.h"

namespace {

// One LED row's state: ini allocates it, cyclicCall updates it and setupmeas hands out addresses
// inside it, so it must neither move nor be freed while a measurement reads them. ds is kept as a
// pointer, not copied, and shutdown still reads it.
struct led_t {
  const uint8_t* ds;
  // Two colour indexes per byte: the low nibble for solid light and the first half of a blink
  // period, the high nibble for the second half.
  uint8_t pat[AWM_0B_ROWS][AWM_0B_LEDS];
  uint32_t cycle;
  awm_gw_input_t cond[AWM_0B_ROWS];
  awm_gw_input_t val, gear;  // val.user1: the last converted value
  uint8_t top;               // sub-channel 1
  uint16_t lit;              // sub-channel 2
  uint32_t presence;         // sub-channel 3
  uint8_t idx[AWM_0B_LEDS];  // sub-channels 4 ... 13
  uint32_t color[AWM_0B_LEDS];
  uint16_t shiftMask;        // sub-channel 24
  uint32_t shiftInputs;
  uint8_t set, step;
  uint8_t n, row;
};

const char* rowName(uint8_t r) {
  switch (r) {
    case 0:
      return "POS_INVALID";
    case 1:
      return "POS_TOP";
    case 2:
      return "POS_LEFT";
    case 3:
      return "POS_RIGHT";
    default:
      return "UNKNOWN";
  }
}

float threshold(const uint8_t* ds, uint8_t set, uint32_t j) { return awm_rdf32(ds + AWM_0B_THRESH + 40u * set + 4u * (j - 1)); }

// The shift-light row into pat (low nibbles used); its rank, 0 for none.
uint8_t shiftlights(led_t* L, uint8_t* pat) {
  if (L->shiftInputs == 0) return 0;
  const uint8_t* ds = L->ds;
  // The set of the last cycle stays when the gear is invalid or not in the table.
  uint8_t set = L->set;
  if (L->shiftInputs == 2 && awm_gw_valid(L->gear)) {
    float g = L->gear.value.load(std::memory_order_relaxed);
    // Converting a float outside the u32 range is undefined in C++, so NaN, negative and too large
    // values become 0 first.
    uint8_t gear = (uint8_t)(g >= 0.0f && g < 4294967296.0f ? (uint32_t)g : 0u);
    // A 0 entry ends the table, so gear 0 never selects a set. With the table 1, 2, 3, gear 3
    // matches p = 2 and gives set 3.
    for (uint32_t p = 0; p < 8 && ds[AWM_0B_GEARS + p] != 0; p++)
      if (ds[AWM_0B_GEARS + p] == gear) {
        set = (uint8_t)(p + 1);
        break;
      }
  }
  float v = 0.0f;
  if (awm_gw_valid(L->val)) {
    v = awm_gw_convert_f32(ds + AWM_0B_VALUE, L->val.value.load(std::memory_order_relaxed));
    memcpy(&L->val.user1, &v, 4);
  }
  uint8_t step = L->step;
  // A stage number means nothing against another set's thresholds, so after a change the climb
  // starts again from the bottom.
  if (set != L->set) step = 10;
  // A stage is entered above its threshold and left when the value is more than H below it. With
  // thresholds 1 and 2 at 7000 and 6500 and H at 100, 7010 gives step 0, 6950 keeps it and 6890
  // falls to step 1.
  float H = awm_rdf32(ds + AWM_0B_HYST);
  while (step > 0 && v > threshold(ds, set, step)) step--;
  while (step < 9 && v < threshold(ds, set, step + 1u) - H) step++;
  // Step 10 has no next threshold: it stays (the row shows nothing).
  if (step < 10 && v < threshold(ds, set, step + 1u) - H) step = 10;
  // A threshold of 0.0 marks a stage that shows nothing. The test for step 10 must come first, as
  // a set has no eleventh threshold.
  bool none = step == 10 || threshold(ds, set, step + 1u) == 0.0f;
  uint16_t mask = 0;
  for (uint32_t i = 0; i < L->n; i++) {
    pat[i] = none ? 15 : ds[AWM_0B_SHIFTPAT + 10u * i + step];
    uint8_t c = pat[i] & 0x0Fu;
    if (c != 0 && c != 15) mask |= (uint16_t)(1u << i);
  }
  L->shiftMask = mask;
  L->set = set;
  L->step = step;
  // The + 1 keeps 0 free for "no row": a rank byte of 4 gives 5, painted over condition row 5 and
  // under row 4.
  return (uint8_t)(ds[AWM_0B_RANK] + 1u);
}

// A row's colour indexes over work, 15 leaving an LED as it is. All AWM_0B_LEDS slots
// (those past the row's count are never shown), so that the loop runs without branches.
void paint(uint8_t* work, const uint8_t* bytes, bool high) {
  const uint32_t shift = high ? 4 : 0;
  for (uint32_t i = 0; i < AWM_0B_LEDS; i++) {
    const uint8_t c = (uint8_t)((bytes[i] >> shift) & 0x0Fu);
    // For c = 15 keep is 0xFF and the old index survives; otherwise it is 0 and c replaces it.
    // Byte 0x3F leaves the LED alone in the low half and sets index 3 in the high half.
    const uint8_t keep = (uint8_t)-(uint8_t)(c == 15);  // 0xFF: transparent
    work[i] = (uint8_t)((c & ~keep) | (work[i] & keep));
  }
}

void setLED(led_t* L, const uint8_t* shiftPat, uint8_t rank) {
  awm_engine_t& e = awm_engine();
  const uint8_t* ds = L->ds;
  uint8_t work[AWM_0B_LEDS] = {};
  uint8_t top = 0;
  std::string dbg;
  // From the lowest priority to the highest: a later row paints over the earlier ones, and row 1
  // comes last.
  for (uint32_t k = AWM_0B_ROWS; k >= 1; k--) {
    awm_gw_input_t& in = L->cond[k - 1];
    float f = in.value.load(std::memory_order_relaxed);
    // NaN is the preset from ini: a row that has received no value yet is neither counted nor
    // shown.
    if (!std::isnan(f)) {
      uint32_t& cnt = e.led_cond_tout_cnt[k - 1];
      if (!awm_gw_valid(in)) {
        if (cnt != 0xFFFFFFFFu) cnt++;
      } else {
        if (cnt != 0) {
          char b[24];
          // The shift-light row takes a number of its own in the log: with rank 5, condition row 5
          // appears as 6. The count is in 10 ms steps, so 1F means 310 ms.
          snprintf(b, sizeof b, " %u:%X", rank != 0 && k >= rank ? k + 1 : k, cnt);
          dbg += b;
          cnt = 0;
        }
        if (awm_truth_u(f)) {
          // Mode 1 changes nibbles every 400 ms, mode 2 every 200 ms: in mode 1, cycle 39 still
          // shows the low nibble and cycle 40 the high one.
          uint8_t mode = ds[AWM_0B_MODES + k - 1];
          bool high = false;
          if (mode == 1)
            high = L->cycle % 80u >= 40u;
          else if (mode == 2)
            high = L->cycle % 40u >= 20u;
          else if (mode != 0)
            SYSLOGX_FLOOD(AWM_ERR, "awm_0x0B_led_setLED: unknown mode, using solid");
          paint(work, L->pat[k - 1], high);
          top = (uint8_t)k;
        }
      }
    }
    // Outside the NaN test, so the shift lights show even if condition row k has no signal;
    // painted after row k, they cover it.
    if (rank == k) {
      paint(work, shiftPat, false);
      top = (uint8_t)k;
    }
  }
  L->top = top;
  if (!dbg.empty()) {
    syslogx(AWM_DEBUG, "awm_0x0B_led_setLED: cond:hexcnt %s ", dbg.substr(0, 166).c_str());
    for (size_t at = 166; at < dbg.size(); at += 166) syslogx(AWM_DEBUG, " %s", dbg.substr(at, 166).c_str());
  }
  uint16_t ovMask = 0;
  uint32_t ovColor = 0;
  if (L->row >= 1 && L->row <= 3) {
    ovMask = e.led_overwrite_mask[L->row - 1].load(std::memory_order_relaxed);
    ovColor = e.led_overwrite_color[L->row - 1].load(std::memory_order_relaxed);
  }
  uint16_t lit = 0;
  uint32_t presence = 0;
  float dimBy[3];  // one brightness for the whole row
  awm_0x0B_led_brightness(ds, dimBy);
  for (uint32_t i = 0; i < L->n; i++) {
    uint32_t c;
    if (ovMask & (1u << i)) {
      c = ovColor;
      // A forced colour has no table index of its own, so 14 reports any colour but 0, and 0
      // reports black.
      L->idx[i] = ovColor != 0 ? 14 : 0;
    } else {
      c = e.led_color_table[work[i] < 15 ? work[i] : 0];
      L->idx[i] = work[i];
    }
    // The lit bit follows the index, the presence bits the colour: an index whose table colour is
    // black sets the first and none of the others.
    if (L->idx[i] != 0) lit |= (uint16_t)(1u << i);
    L->color[i] = c >> 8;
    if (c & 0xFF000000u) presence |= 1u << (3 * i + 2);
    if (c & 0x00FF0000u) presence |= 1u << (3 * i + 1);
    if (c & 0x0000FF00u) presence |= 1u << (3 * i);
    if (e.svc->ledSet != nullptr)
      e.svc->ledSet(L->row, (uint8_t)i, display_brightness_led_dim((float)((c >> 24) & 0xFFu), dimBy[0]),
                    display_brightness_led_dim((float)((c >> 16) & 0xFFu), dimBy[1]),
                    display_brightness_led_dim((float)((c >> 8) & 0xFFu), dimBy[2]));
  }
  L->lit = lit;
  L->presence = presence;
}

}  // namespace

void awm_0x0B_led_brightness(const uint8_t* ds, float factor3[3]) {
  uint8_t db = std::atomic_ref<uint8_t>(seramSignalPage.display_brightness).load(std::memory_order_relaxed);
  // Switch values 0 and 1 both take entry 0, 6 and above take entry 5. The percentage is then held
  // within 1 to 100, so an entry of 0 still counts as 1 %.
  uint32_t level = db == 0 ? 0 : db - 1u;
  if (level > 5) level = 5;
  float pct = ds[AWM_0B_BRIGHT + level];
  pct = pct < 1.0f ? 1.0f : pct > 100.0f ? 100.0f : pct;
  display_brightness_led_factors(pct, factor3);
}

void awm_0x0B_led_adjust_brightness(const uint8_t* ds, uint32_t color, float* r, float* g, float* b) {
  float f[3];
  awm_0x0B_led_brightness(ds, f);
  *r = display_brightness_led_dim((float)((color >> 24) & 0xFFu), f[0]);
  *g = display_brightness_led_dim((float)((color >> 16) & 0xFFu), f[1]);
  *b = display_brightness_led_dim((float)((color >> 8) & 0xFFu), f[2]);
}

void awm_0x0B_led_overwrite(uint8_t rowMask, uint16_t ledMask, uint32_t color) {
  awm_engine_t& e = awm_engine();
  for (uint32_t row = 1; row <= 3; row++) {
    if (!(rowMask & (1u << (row - 1)))) continue;
    e.led_overwrite_mask[row - 1].store(ledMask, std::memory_order_relaxed);
    e.led_overwrite_color[row - 1].store(color, std::memory_order_relaxed);
    // Once a dataset has started, the cyclic call applies the stored overwrite. Before that the
    // LEDs are driven here, undimmed, and those outside ledMask go dark.
    if (e.led_init || e.svc->ledSet == nullptr) continue;
    for (uint32_t i = 0; i < AWM_0B_LEDS; i++) {
      bool on = ledMask & (1u << i);
      e.svc->ledSet(row, (uint8_t)i, on ? (float)((color >> 24) & 0xFFu) : 0.0f,
                    on ? (float)((color >> 16) & 0xFFu) : 0.0f, on ? (float)((color >> 8) & 0xFFu) : 0.0f);
    }
  }
}

void* awm_0x0B_led_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  awm_engine_t& e = awm_engine();
  // The first LED dataset drops overwrites set before it; later ones leave them alone.
  if (!e.led_init) {
    for (uint32_t i = 0; i < 3; i++) {
      e.led_overwrite_mask[i].store(0, std::memory_order_relaxed);
      e.led_overwrite_color[i].store(0, std::memory_order_relaxed);
    }
    e.led_init = 1;
  }
  led_t* L = new (std::nothrow) led_t{};
  if (L == nullptr) return nullptr;
  L->ds = ds;
  L->row = ds[AWM_0B_ROW];
  uint8_t n = ds[AWM_0B_COUNT];
  L->n = n > AWM_0B_LEDS ? AWM_0B_LEDS : n;
  syslogx(AWM_DEBUG, " LED module conf found pos '%s'(%d), shiftled '%s', led# %d ", rowName(L->row), L->row,
          ds[AWM_0B_SHIFTFLAG] ? "TRUE" : "FALSE", n);
  // Rows are packed by the limited LED count: with 8 LEDs, row 3 starts at byte 16, not 20.
  for (uint32_t k = 0; k < AWM_0B_ROWS; k++) memcpy(L->pat[k], ds + AWM_0B_PATTERNS + k * L->n, L->n);
  for (uint32_t k = 0; k < AWM_0B_ROWS; k++) {
    L->cond[k].value.store(__builtin_nanf(""), std::memory_order_relaxed);
    awm_gw_channel_t ch = awm_gw_channel_columns(ds, AWM_0B_ADR, AWM_0B_COEF, AWM_0B_ROWS, AWM_0B_TYPE, k);
    if (ch.address != 0) awm_man_setup_gw_meas(&ch, &L->cond[k], 3);
  }
  awm_logic_gw_setup(ds + AWM_0B_VALUE, &L->val, 3);
  if (awm_rd32(ds + AWM_0B_VALUE) != 0) {
    L->shiftInputs = 1;
    if (awm_rd32(ds + AWM_0B_GEAR) != 0) {
      awm_logic_gw_setup(ds + AWM_0B_GEAR, &L->gear, 3);
      L->shiftInputs = 2;
    }
  }
  e.led_color_table[0] = 0;
  // Shifting 0xRRGGBB left by 8 gives the 0xRRGGBB00 form that setLED splits up. The table belongs
  // to the engine, so the dataset started last sets the colours for the other rows too.
  for (uint32_t i = 0; i < 14; i++) e.led_color_table[1 + i] = awm_rd32(ds + AWM_0B_COLORS + 4 * i) << 8;
  if (raster) *raster = 3;
  return L;
}

void awm_0x0B_led_cyclicCall(void* inst, uint32_t) {
  led_t* L = (led_t*)inst;
  if (L == nullptr || L->ds == nullptr) return;
  uint8_t pat[AWM_0B_LEDS] = {};
  // Must run before setLED, which needs both the pattern and its rank to blend the rows.
  uint8_t rank = shiftlights(L, pat);
  setLED(L, pat, rank);
  L->cycle++;
}

void* awm_0x0B_led_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  // Preset so that a refused request or a missing instance leaves the caller with the error
  // address.
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  led_t* L = vc != nullptr ? (led_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  uintptr_t a = 0;
  if (L != nullptr) {
    if (sc == 1)
      a = (uintptr_t)&L->top;
    else if (sc == 2)
      a = (uintptr_t)&L->lit;
    else if (sc == 3)
      a = (uintptr_t)&L->presence;
    else if (sc >= 4 && sc <= 13)
      a = (uintptr_t)&L->idx[sc - 4];
    else if (sc == 24)
      a = (uintptr_t)&L->shiftMask;
  }
  bool refused = !(sc >= 1 && sc <= 13) && sc != 24;
  if (refused) {
    syslogx(AWM_ERR, "awm_0x0B_led_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (valueAddr && a != 0) *valueAddr = a;
  return L;
}

uint8_t awm_0x0B_led_shutdown(void* inst) {
  led_t* L = (led_t*)inst;
  if (L == nullptr) return 0;
  // The subscriptions end before the delete, because their inputs are fields of L. The address
  // test mirrors the one in ini.
  for (uint32_t k = 0; k < AWM_0B_ROWS; k++)
    if (awm_rd32(L->ds + AWM_0B_ADR + 4 * k) != 0) awm_man_stop_gw_meas(&L->cond[k]);
  awm_logic_gw_stop(L->ds + AWM_0B_VALUE, &L->val);
  if (L->shiftInputs == 2) awm_logic_gw_stop(L->ds + AWM_0B_GEAR, &L->gear);
  delete L;
  return 1;
}

const awm_entry_t entry_0x0B_led = {
    awm_0x0B_led_ini,       [] { return (uint16_t)1968; }, awm_0x0B_led_cyclicCall,
    awm_0x0B_led_setupmeas, awm_logic_meas_one,            awm_logic_latency_none,
    awm_logic_end_shared,   nullptr,                       nullptr,
    awm_0x0B_led_shutdown,  nullptr};
