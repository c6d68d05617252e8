// Minimal plugins until the render back end, the engine plugins and the widgets
// exist: each reports its name and version 5.0.0.0 and does nothing. Whoever
// implements a plugin deletes its line here.
#include <cstring>

#include "gui/engine/engine.h"

namespace {
int standin_init(gr_application_t*, const char*, void*) { return 0; }
void standin_fini(gr_application_t*, void*) {}
int standin_info(gr_plugin_info_t* info, const char* name) {
  memset(info, 0, sizeof *info);
  info->name = strdup(name);
  info->init = standin_init;
  info->fini = standin_fini;
  info->version[0] = 5;
  return info->name ? 0 : -1;
}
}  // namespace

extern "C" {
int gre_plugin_script_lua(gr_plugin_info_t* info) { return standin_info(info, "lua"); }
int gre_plugin_classic_gauge_large(gr_plugin_info_t* info) { return standin_info(info, "Classic Gauge Large"); }
int gre_plugin_classic_gauge_small(gr_plugin_info_t* info) { return standin_info(info, "Classic Gauge Small"); }
int gre_plugin_common_bar_horz(gr_plugin_info_t* info) { return standin_info(info, "Common Horizontal Bar"); }
int gre_plugin_common_bar_vert(gr_plugin_info_t* info) { return standin_info(info, "Common Vertical Bar"); }
int gre_plugin_modern_gauge_large(gr_plugin_info_t* info) { return standin_info(info, "Modern Gauge Large"); }
int gre_plugin_modern_gauge_small(gr_plugin_info_t* info) { return standin_info(info, "Modern Gauge Small"); }
}  // extern "C"
