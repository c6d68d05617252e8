// The engine's built-in render extensions drawn on the memory render manager: the
// operations each case asks of the render manager, as one table, plus the text
// layout cases that used to loop or split characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

namespace {

// One control per case, each 100 x 100 at the origin unless it says otherwise.
std::string model() {
  // Each row becomes one control of layer L. The args text goes as it stands into a double-quoted
  // XML attribute, so a new row must not contain a double quote, "<" or "&". The controls may all
  // lie over each other at the origin because render() draws one of them at a time.
  struct {
    const char* name;
    const char* size;
    const char* handler;
    const char* args;
  } controls[] = {
      {"r90", "100 100", "rectangle", "width=40,height=10,rotation=90,color=0xff0000ff"},
      {"r45", "100 100", "rectangle", "width=40,height=10,rotation=45,color=1"},
      {"r45w", "100 100", "rectangle", "width=40,height=10,rotation=45,linewidth=3,color=1"},
      {"f0", "100 100", "fill", "width=0,color=1"},
      {"f", "100 100", "fill", "color=0xff00ff00"},
      {"nine", "100 50", "image", "name=b.9.PNG,width=100,height=50"},
      {"plain9", "100 50", "image", "name=plain.9.png"},
      {"flag9", "100 50", "image", "name=noflag.9.png"},
      {"bad9", "100 50", "image", "name=bad.9.png"},
      {"png", "100 50", "image", "name=b.png"},
      {"aspect", "100 100", "image", "name=wide.png,scale=1,aspect=1,valign=2"},
      {"tile", "100 70", "image", "name=t.png,tile=1"},
      {"loadscaled", "100 100", "image", "name=wide.png,scale=1,loadscaled=1"},
      {"centre", "100 100", "image", "name=b.png,x=10,y=10,rot_center_x=15,rot_center_y=20,halign=2"},
      {"noimg", "100 100", "image", "name=missing.png"},
      {"text", "100 100", "text", "font=f.ttf,size=20"},
      {"wrap", "100 100", "text", "font=f.ttf,size=20,wrap=1"},
      {"lh150", "100 100", "text", "font=f.ttf,size=20,line-height=150"},
      {"lh0", "100 100", "text", "font=f.ttf,size=20,line-height=0"},
      {"t45", "100 100", "text", "font=f.ttf,size=20,rotation=45"},
      {"t905", "100 100", "text", "font=f.ttf,size=20,rotation=90.5"},
      {"t90", "100 100", "text", "font=f.ttf,size=20,rotation=90"},
      {"t180", "100 100", "text", "font=f.ttf,size=20,rotation=180"},
      {"t270", "100 100", "text", "font=f.ttf,size=20,rotation=270"},
      {"cursor", "100 40", "text", "font=f.ttf,size=20,cursor=1"},
      {"narrow", "5 100", "text", "font=f.ttf,size=20,wrap=1"},
      {"narrow90", "100 5", "text", "font=f.ttf,size=20,wrap=1,rotation=90"},
      {"nofont", "100 100", "text", "font=none.ttf,size=20"},
  };
  std::string out =
      "<model version=\"2.0\"><dimension width=\"400\" height=\"400\"/><layers><layer name=\"L\" width=\"400\" "
      "height=\"400\">";
  for (auto& c : controls) {
    std::string size = c.size;
    // The size is cut at its single space: "100 50" gives the width "100" and the height "50".
    std::string w = size.substr(0, size.find(' ')), h = size.substr(size.find(' ') + 1);
    out += std::string("<control name=\"") + c.name + "\" x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
           "\"><render handler=\"" + c.handler + "\" static-args=\"" + c.args + "\"/></control>";
  }
  return out + "</layer></layers><screens><screen name=\"main\" default=\"1\"><instance layer=\"L\"/></screen>"
               "</screens></model>";
}

// Owns one application holding all the controls. The images and the font are registered in the
// constructor, before render() realises a control that names them; "missing.png" and "none.ttf"
// are left out on purpose for the noimg and nofont cases.
struct Scene {
  gr_application_t* app;
  gr_rendermgr_t* rm;
  gr_layer_t* l;
  Scene() {
    std::string m = model();
    app = gr_application_create_args(m.c_str(), GR_SOURCE_TEXT, nullptr, 0);
    rm = app->managers->render;
    l = (gr_layer_t*)gr_application_find_layer(app, "L");
    // Cuts the 40 x 20 image into nine parts: columns of 10, 20 and 10 pixels, rows of 5, 10 and
    // 5. Drawn at 100 x 50 the outer parts keep their size and the middle takes the rest, 100 - 20
    // = 80 columns (10..89) and 50 - 10 = 40 rows (5..44), which are the targets the "nine" case
    // expects.
    gr_ninepatch_guide_t g = {};
    g.w[0] = 0x0101;
    g.w[1] = 10;  // columns 10..29 stretch
    g.w[2] = 20;
    g.w[5] = 5;  // rows 5..14 stretch
    g.w[6] = 10;
    gr_memrender_add_image9(rm, "b.9.PNG", 40, 20, 0xff0000ff, &g);
    gr_memrender_add_image(rm, "plain.9.png", 40, 20, 0xff0000ff);
    // An all-zero guide stands for an image without guidelines: the flag9 case expects one plain
    // draw_image at 40 x 20.
    gr_ninepatch_guide_t none = {};
    gr_memrender_add_image9(rm, "noflag.9.png", 40, 20, 0xff0000ff, &none);
    // Differs from the good guide only in its first column, 50 in an image 40 wide. The bad9 case
    // expects the image to be drawn whole and no part of it to be blitted.
    gr_ninepatch_guide_t bad = g;
    bad.w[1] = 50;  // starts past the image
    gr_memrender_add_image9(rm, "bad.9.png", 40, 20, 0xff0000ff, &bad);
    gr_memrender_add_image(rm, "b.png", 40, 20, 0xff00ff00);
    gr_memrender_add_image(rm, "wide.png", 200, 100, 0xff00ff00);
    gr_memrender_add_image(rm, "t.png", 30, 30, 0xff00ff00);
    gr_memrender_add_font(rm, "f.ttf");
  }
  // The render manager, the layer and the controls are reached through the application, so no
  // pointer taken from a Scene may be used after this.
  ~Scene() { gr_application_free(app); }
  gr_control_t* c(const char* name) { return gr_layer_find_control(l, name); }
  // Renders one control as the screen manager does and returns the operations.
  std::vector<std::string> render(const char* name, const char* text = nullptr) {
    gr_control_t* k = c(name);
    EXPECT_NE(k, nullptr) << name;
    // EXPECT_NE only records the failure and goes on, and the ASSERT macros can't be used in a
    // function that returns a value, so a missing control has to leave here before it is
    // dereferenced.
    if (!k) return {};
    gr_control_realize(rm, k);
    // Hands the text straight to the control's first render extension under id 12, with no data
    // binding between. A null text skips the step and leaves the extension as it was, while the
    // empty string of the cursor case is still passed on.
    if (text) k->rexts->handler->parse(12, (void*)text, k->rexts);
    // Cleared after realising and parsing, so the list holds only what the render call asks for.
    // The image_create expected of "loadscaled" therefore has to come from rendering itself.
    gr_memrender_clear_ops(rm);
    gr_control_render(rm, 0, k, &k->rect);
    std::vector<std::string> ops;
    // Stored as strings, so a result stays valid when the next render() clears the operations.
    for (int i = 0; i < gr_memrender_op_count(rm); ++i) ops.push_back(gr_memrender_op(rm, i));
    return ops;
  }
  // Keeps the operations that start with the prefix, in their order. A prefix may include
  // arguments, as "draw_disable 3" does, and "draw_" takes in every drawing operation at once,
  // which suits the cases that expect nothing to be drawn.
  static std::vector<std::string> only(const std::vector<std::string>& ops, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& o : ops)
      if (o.rfind(prefix, 0) == 0) out.push_back(o);
    return out;
  }
};

// The lookup goes through the model manager by handler name; a null result means that the
// extension was never registered.
TEST(Builtins, RegisteredInOrder) {
  Scene s;
  gr_modelmgr_t* mm = s.app->managers->model;
  for (const char* n : {"rectangle", "fill", "image", "text"}) EXPECT_NE(mm->rext_find(mm, n), nullptr) << n;
}

TEST(Builtins, DrawingOperations) {
  Scene s;
  wox_test::LogCapture log;
  wox_test::LevelGuard level(9);
  // An empty want demands that no such operation occurs. Rectangles are inclusive: r90 turns 40 x
  // 10 into 10 x 40, hence 0 0 9 39. A line width of 3 makes r45w four bars, the bottom one from 7
  // to 9 and the right one from 37 to 39. "aspect" fits 200 x 100 into 100 x 100 as 100 x 50 and
  // centres it at (100 - 50) / 2 = 25. "centre" gives its rotation centre relative to the image:
  // 15 - 10 = 5 and 20 - 10 = 10.
  struct Case {
    const char* control;
    const char* text;
    const char* prefix;  // the operations compared
    std::vector<std::string> want;
  } cases[] = {
      {"r90", nullptr, "draw_rect", {"draw_rect 0 0 9 39 0xff0000ff"}},
      {"r45", nullptr, "path_create", {"path_create 4 5 0.0 0.0 39.0 0.0 39.0 9.0 0.0 9.0"}},
      {"r45", nullptr, "add_translation", {"add_translation -2 13"}},
      {"r45w", nullptr, "path_create",
       {"path_create 4 3 0.0 0.0 39.0 0.0 39.0 2.0 0.0 2.0", "path_create 4 3 0.0 7.0 39.0 7.0 39.0 9.0 0.0 9.0",
        "path_create 4 3 0.0 0.0 2.0 0.0 2.0 9.0 0.0 9.0", "path_create 4 3 37.0 0.0 39.0 0.0 39.0 9.0 37.0 9.0"}},
      {"f0", nullptr, "draw_fill", {}},
      {"f", nullptr, "draw_fill", {"draw_fill 0 0 99 99 0xff00ff00"}},
      {"nine", nullptr, "draw_blit",
       {"draw_blit 0 0 9 4 -> 0 0 9 4", "draw_blit 10 0 29 4 -> 10 0 89 4", "draw_blit 30 0 39 4 -> 90 0 99 4",
        "draw_blit 0 5 9 14 -> 0 5 9 44", "draw_blit 10 5 29 14 -> 10 5 89 44", "draw_blit 30 5 39 14 -> 90 5 99 44",
        "draw_blit 0 15 9 19 -> 0 45 9 49", "draw_blit 10 15 29 19 -> 10 45 89 49",
        "draw_blit 30 15 39 19 -> 90 45 99 49"}},
      {"nine", nullptr, "draw_image", {}},
      {"png", nullptr, "draw_blit", {}},
      {"png", nullptr, "draw_image", {"draw_image 0.0 0.0 40 20"}},
      {"plain9", nullptr, "draw_image", {"draw_image 0.0 0.0 40 20"}},
      {"flag9", nullptr, "draw_image", {"draw_image 0.0 0.0 40 20"}},
      {"bad9", nullptr, "draw_image", {"draw_image 0.0 0.0 40 20"}},
      {"bad9", nullptr, "draw_blit", {}},
      {"aspect", nullptr, "draw_image", {"draw_image 0.0 25.0 100 50"}},
      {"tile", nullptr, "add_clip", {"add_clip 0 0 99 69"}},
      {"loadscaled", nullptr, "image_create", {"image_create wide.png"}},
      {"centre", nullptr, "draw_image", {"draw_image 10.0 10.0 40 20 centre 5.0 10.0"}},
      {"noimg", nullptr, "draw_", {}},
      {"text", "a\r\nb", "draw_text", {"draw_text 0 0 a", "draw_text 0 20 b"}},
      {"text", "a\n\nb", "draw_text", {"draw_text 0 0 a", "draw_text 0 20 ", "draw_text 0 40 b"}},
      {"wrap", "aaaa bbbb cccc", "draw_text", {"draw_text 0 0 aaaa bbbb", "draw_text 0 20 cccc"}},
      {"wrap", "abcdefghijklmno", "draw_text", {"draw_text 0 0 abcdefghij", "draw_text 0 20 klmno"}},
      {"lh150", "a\nb\nc", "draw_text", {"draw_text 0 0 a", "draw_text 0 30 b", "draw_text 0 60 c"}},
      {"lh0", "a\nb", "draw_text", {"draw_text 0 0 a", "draw_text 0 20 b"}},
      {"t45", "ab", "draw_text", {"draw_text 0 0 ab"}},
      {"t45", "ab", "draw_disable 3", {"draw_disable 3", "draw_disable 3"}},
      {"t905", "ab", "draw_enable 3", {"draw_enable 3 4", "draw_enable 3 4"}},
      {"t90", "ab\ncd", "draw_text", {"draw_text 20 0 ab", "draw_text 0 0 cd"}},
      {"t180", "ab\ncd", "draw_text", {"draw_text 20 20 ab", "draw_text 20 0 cd"}},
      {"t270", "ab\ncd", "draw_text", {"draw_text 0 20 ab", "draw_text 20 20 cd"}},
      {"cursor", "", "draw_", {"draw_fill 0 39 5 40 0x00000000"}},
      {"narrow", "abc", "draw_text", {"draw_text 0 0 a", "draw_text 0 20 b", "draw_text 0 40 c"}},
      {"narrow90", "abc", "draw_text", {"draw_text 40 0 a", "draw_text 20 0 b", "draw_text 0 0 c"}},
      {"nofont", "ab", "draw_", {}},
  };
  for (auto& c : cases) {
    auto ops = s.render(c.control, c.text);
    // The whole filtered list is compared, so a missing, additional or reordered operation fails.
    // The message adds the text because several cases share a control.
    EXPECT_EQ(Scene::only(ops, c.prefix), c.want) << c.control << " " << (c.text ? c.text : "");
  }
  // Tiles of 30 x 30 over 100 x 70 need 4 columns and 3 rows, both rounded up; the clip 0 0 99 69
  // checked in the table cuts off what sticks out.
  EXPECT_EQ(Scene::only(s.render("tile"), "draw_image").size(), 12u);  // 3 rows of 4 columns
  // The capture spans the whole loop above, so these checks cover the messages of all the cases
  // together.
  EXPECT_TRUE(log.has("Invalid ninepath data"));
  EXPECT_TRUE(log.has("9 patch guidelines not present.  Scaling without use of guidelines"));
  EXPECT_EQ(log.count("ninepatch"), 0);
  // The bounding-box key of the scaled load.
  std::vector<std::string> keys;
  gr_resourcemgr_t* res = s.app->managers->resource;
  res->walk_pool(
      res, "image",
      [](gr_resourcemgr_t*, const char* key, int, void* u) {
        ((std::vector<std::string>*)u)->push_back(key);
        return 0;
      },
      &keys);
  // The key carries the control's box of 100 x 100, neither the image's own 200 x 100 nor the 100
  // x 50 it would have with its aspect kept. It is searched for because the other cases use images
  // too.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "wide.png:100x100"), keys.end());
}

TEST(Builtins, TextBreaksOnlyOnCharacterBoundariesAndCutsHugeTexts) {
  Scene s;
  // Glyphs of 10 pixels in a 25 pixel box: two bytes fit, which would split "é".
  gr_control_t* w = s.c("wrap");
  // Width and rectangle must change together: x2 is inclusive, so a width of 25 from x1 = 0 ends
  // at 24.
  w->size.width = 25;
  w->rect.x2 = 24;
  // The "z" also ends the hex escape before it, as it is no hex digit; a letter from a to f would
  // be read as part of the escape.
  auto ops = Scene::only(s.render("wrap", "a\xc3\xa9z"), "draw_text");
  EXPECT_EQ(ops, (std::vector<std::string>{"draw_text 0 0 a", "draw_text 0 20 \xc3\xa9", "draw_text 0 40 z"}));

  // A text beyond the 16-bit fields is cut before the character that crosses the limit.
  wox_test::LogCapture log;
  wox_test::LevelGuard level(9);
  std::string huge(70000, 'x');
  // The two bytes of "é" lie at offsets 65533 and 65534. Keeping 65534 bytes would leave its first
  // byte alone at the end, so the cut moves back to 65533.
  huge[65533] = '\xc3';
  huge[65534] = '\xa9';
  auto ops2 = Scene::only(s.render("text", huge.c_str()), "draw_text");
  ASSERT_EQ(ops2.size(), 1u);
  EXPECT_TRUE(log.has("Text of text cut to 65533 bytes"));
}

}  // namespace

// Cells made from a template copy its text and image arguments over their own:
// what the cell's own arguments gave it is freed (AddressSanitizer finds a leak).
TEST(Builtins, CellsCopyTextAndImageFromTheirTemplateWithoutLeaking) {
  // The cell carries a text and an image extension, so both kinds of argument are copied. The 2 x
  // 2 cells of 30 x 10 fill the table of 60 x 20 exactly.
  const char* model = R"(<model version="2.0"><dimension width="100" height="100"/>
<layers><layer name="L" width="100" height="100">
  <table name="T" x="0" y="0" width="60" height="20" rows="2" cols="2">
    <templates><control name="cell" width="30" height="10">
      <render handler="text" static-args="text=hello,font=a.ttf,size=10"/>
      <render handler="image" static-args="name=a.png"/>
    </control></templates>
  </table>
</layer></layers>
<screens><screen name="main" default="1"><instance layer="L"/></screen></screens></model>)";
  gr_application_t* app = gr_application_create_args(model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_layer_instance_t* li = gr_application_find_layer_instance(app, "main.L");
  ASSERT_NE(nullptr, li);
  gr_control_t* t = gr_layer_find_control(li->layer, "T");
  ASSERT_NE(nullptr, t);
  // Shows that the four cells were really made from the template; without them the leak check
  // would prove nothing.
  EXPECT_EQ(4, gr_table_cell_count(t));
  // There is no Scene here to free the application, and the leak check depends on this call:
  // whatever is still allocated afterwards counts as lost.
  gr_application_free(app);
}
