// The static plugin table: the engine loads no plugin modules at run time; these
// are the plugins of the program, initialised in this order. This file holds only
// the table so that a test program can link its own table in its place.
#include "gui/engine/engine.h"

extern "C" {

gr_plugin_info_fn gre_static_plugins[] = {
    gre_plugin_animate,
    gre_plugin_circle,
    gre_plugin_greio,
    gre_plugin_logger,
    gre_plugin_poly,
    gre_plugin_script_lua,
    gre_plugin_timer,
    gre_plugin_tbg,
    gre_plugin_bootlogo,
    gre_plugin_basic_box,
    gre_plugin_basic_label,
    gre_plugin_classic_alarm,
    gre_plugin_classic_box,
    gre_plugin_classic_gauge_large,
    gre_plugin_classic_gauge_small,
    gre_plugin_common_bar_horz,
    gre_plugin_common_bar_vert,
    gre_plugin_menu_label,
    gre_plugin_modern_alarm,
    gre_plugin_modern_box,
    gre_plugin_modern_gauge_large,
    gre_plugin_modern_gauge_small,
    gre_plugin_scroll_label,
    nullptr,
};

}  // extern "C"
