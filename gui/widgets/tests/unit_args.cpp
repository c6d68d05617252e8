// The argument tables of every widget as the model sees them: ids, names and formats
// in table order after the twelve common arguments. Models name arguments by these
// names, so a row that moves or is renamed breaks every model that uses it.
#include <gtest/gtest.h>

#include <string>

#include "gui/widgets/tests/rig.h"

namespace {

const char* const BOX_HEAD =
    "12 value 4f1|13 render_title 1s0|14 render_text 1s0|15 font_size 4s1|16 cfg 4s1|17 font 1s0|18 alignment 4s1|"
    "19 lower_text 4s1|20 color_text 4s1|21 upper_text 4s1|22 lower_title 4s1|23 color_title 4s1|24 upper_title 4s1|"
    "25 lower_box 4s1|26 color_box 4s1|27 upper_box 4s1|";
const char* const IMAGE_BOX_TAIL =
    "28 lower_limit 1u1|29 upper_limit 1u1|30 lower_value 4f1|31 upper_value 4f1|32 lower_hyst 4f1|"
    "33 upper_hyst 4f1|34 title_size 4s1|";
const char* const ALARM =
    "12 value 4f1|13 render_text 1s0|14 cfg 4s1|18 icon_idx 4s1|19 icon_color 4s1|15 font 1s0|16 font_size 4s1|"
    "17 text_alignment 4s1|20 lower_text 4s1|21 color_text 4s1|22 upper_text 4s1|23 lower_box 4s1|24 color_box 4s1|"
    "25 upper_box 4s1|26 lower_limit 1u1|27 upper_limit 1u1|28 lower_value 4f1|29 upper_value 4f1|30 lower_hyst 4f1|"
    "31 upper_hyst 4f1|32 reset_mode 1u1|";

// The rows after the common ones, each "id name format|" ("" for none), or "no common
// rows" when the table does not begin with the twelve common arguments.
std::string own_rows(const gr_renderext_handler_t* h) {
  const char* common[] = {"x",        "y",         "width", "height",       "color",       "valign",
                          "halign",   "rotation",  "linewidth", "alpha", "rot_center_x", "rot_center_y"};
  const gr_arg_def_t* a = h->args;
  for (uint32_t i = 0; i < 12; ++i, ++a)
    if (!a->name || a->id != i || std::string(a->name) != common[i]) return "no common rows";
  std::string s;
  for (; a->name; ++a) s += std::to_string(a->id) + " " + a->name + " " + a->format + "|";
  return s;
}

TEST(WidgetArgs, TablesNameEveryArgumentInOrder) {
  struct row {
    const char* widget;
    std::string rows;
  } rows[] = {
      {"Basic Box", std::string(BOX_HEAD) +
                        "28 lower_bg 4s1|29 color_bg 4s1|30 upper_bg 4s1|31 lower_limit 1u1|32 upper_limit 1u1|"
                        "33 lower_value 4f1|34 upper_value 4f1|35 lower_hyst 4f1|36 upper_hyst 4f1|37 title_size 4s1|"},
      {"Classic Box", std::string(BOX_HEAD) + IMAGE_BOX_TAIL},
      {"Modern Box", std::string(BOX_HEAD) + IMAGE_BOX_TAIL},
      {"Classic Alarm", ALARM},
      {"Modern Alarm", ALARM},
      {"Label",
       "12 value 4f1|13 render_text 1s0|14 cfg 4s1|15 font 1s0|16 font_size 4s1|17 alignment 4s1|18 lower_text 4s1|"
       "19 color_text 4s1|20 upper_text 4s1|21 lower_limit 1u1|22 upper_limit 1u1|23 lower_value 4f1|"
       "24 upper_value 4f1|25 lower_hyst 4f1|26 upper_hyst 4f1|27 orientation 4s1|"},
      {"Menu Label", "12 text 1s0|13 font 1s0|14 font_size 4s1|15 alignment 4s1|"},
      {"Scroll Label", "12 text 1s0|13 font 1s0|14 font_size 4s1|15 alignment 4s1|16 offset 4s1|"},
      {"BootLogo", ""},
      {"tbg", ""},
  };
  gr_modelmgr_t* mm = rig::app().app()->managers->model;
  for (auto& r : rows) {
    const gr_renderext_handler_t* h = mm->rext_find(mm, r.widget);
    ASSERT_NE(h, nullptr) << r.widget;
    EXPECT_STREQ(h->name, r.widget);
    EXPECT_EQ(own_rows(h), r.rows) << r.widget;
  }
}

}  // namespace
