// Fuzz target: the scale's tick text (splitting, filtering, sorting, the tick
// limit, tick geometry and ranges, the mapping of values) and the value-text format
// builder with any text and decimals 0 to 255. Input: byte 0 decimals, byte 1
// tick_mode, byte 2 subsections, then the text.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gui/widgets/gauges/gauges.h"
#include "gui/widgets/widgets.h"

// What the scale needs of the engine, the fonts and the GPU here: nothing draws.
extern "C" void gre_app_log(gr_application_t*, int, const char*, ...) {}
extern "C" int dave2d_draw_lines(gr_rendermgr_t*, const float*, int, float, uint32_t, uint32_t) { return 0; }
extern "C" int dave2d_draw_circle_center_radius(gr_rendermgr_t*, float, float, float, uint32_t, uint32_t, float, float,
                                                uint32_t) {
  return 0;
}
extern "C" int bindata_hdl_getChunk(int, const uint8_t**) { return -1; }
namespace wg {
int get_font(const char*, gr_control_t*, gr_font_desc_t*, const char*, int, uint32_t, gr_resource_ref_t**) {
  return -1;
}
void release_font(gr_control_t*, gr_resource_ref_t**, gr_font_desc_t*) {}
}  // namespace wg

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string text((const char*)data + 3, size - 3);
  char* fmt = gauge_build_format(text.c_str(), data[0]);
  if (fmt) {
    char buf[20];
    int n = gauge_format_value(buf, fmt, 1234.5f);
    if (n < 0 || n > 18 || buf[n] != 0) abort();
    free(fmt);
  }
  static gauge_tick_t scratch[GAUGE_MAX_TICKS];
  gauge_scale_cfg_t cfg{};
  cfg.ticks = text.c_str();
  cfg.tick_mode = data[1] & 7;
  cfg.subsections = data[2];
  cfg.angle_start = 135;
  cfg.angle_span = (data[1] & 8) ? -270.0f : 270.0f;
  cfg.value_min = 0;
  cfg.value_max = 100;
  cfg.upper_limit = 1;
  cfg.upper_value = 80;
  gauge_scale_t s{};
  gauge_update_limits(&s, &cfg, 1);
  gauge_geom_t g = {220, 195, 210, 195, 202.5f, 180};
  if (gauge_update_tick_data(&s, &cfg, &g, scratch, nullptr, "Fuzz: ") == 0) {
    gauge_update_num_points_in_area(&s, &cfg);
    int total = s.lines_per_area[0] + s.lines_per_area[1] + s.lines_per_area[2];
    int sub = cfg.subsections > 1 ? cfg.subsections : 1;
    if (s.tick_count > GAUGE_MAX_TICKS) abort();
    if (s.tick_count && total != 1 + (s.tick_count - 1) * sub) abort();
    for (int i = 1; i < s.tick_count; i++)
      if (!(s.ticks[i - 1].value < s.ticks[i].value)) abort();
    const float probes[] = {-1, 0, 33.3f, 80, 100, 101, NAN, INFINITY, -INFINITY};
    for (float v : probes) (void)gauge_find_angle_of_value(&s, &cfg, v);
  }
  gauge_free_ticks(&s);
  return 0;
}
