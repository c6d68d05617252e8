// A widget instance on a control of its own, in an application made from the
// widget test bundle (its loop not running) on the memory render manager: tests set
// arguments by id, render, and read the recorded operations and pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/harness/harness.h"
#include "gui/widgets/widgets.h"

namespace rig {

inline std::string bundle() {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/gui/testbundle/widgets.gapp";
}

struct App {
  std::unique_ptr<gui_harness::Harness> h;
  App() {
    gui_harness::Options o;
    o.start = false;
    std::string err;
    h = gui_harness::Harness::create(bundle(), o, &err);
    EXPECT_TRUE(h) << err;
  }
  gr_application_t* app() const { return h ? h->app() : nullptr; }
  gr_rendermgr_t* r() const { return h ? h->render() : nullptr; }
};

// One shared application for a test program (plugins and shared images live as
// long as it does).
inline App& app() {
  static App* a = new App();
  return *a;
}

struct Widget {
  gr_layer_t layer{};
  gr_control_t c{};
  gr_renderext_t* e = nullptr;
  gr_rendermgr_t* r = nullptr;

  Widget(const char* handler, int x, int y, int w, int h, int layer_w = 800, int layer_h = 480) {
    App& a = app();
    r = a.r();
    layer.size = {(int16_t)layer_w, (int16_t)layer_h};
    c.layer = &layer;
    c.app = a.app();
    c.rect = {(int16_t)x, (int16_t)y, (int16_t)(x + w - 1), (int16_t)(y + h - 1)};
    c.size = {(int16_t)w, (int16_t)h};
    e = gr_renderext_create(&c, handler, nullptr);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(gr_renderext_validate(e), 0) << handler;
  }
  ~Widget() {
    if (e) gr_renderext_free(e);
  }
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  void resize(int w, int h) {
    c.size = {(int16_t)w, (int16_t)h};
    c.rect.x2 = (int16_t)(c.rect.x1 + w - 1);
    c.rect.y2 = (int16_t)(c.rect.y1 + h - 1);
  }
  void s32(uint32_t id, int32_t v) { e->handler->parse(id, &v, e); }
  void u8(uint32_t id, uint8_t v) { e->handler->parse(id, &v, e); }
  void f32(uint32_t id, float v) { e->handler->parse(id, &v, e); }
  void str(uint32_t id, const char* v) { e->handler->parse(id, (void*)v, e); }
  int render() {
    gr_memrender_clear_ops(r);
    return e->handler->render(r, &c, e);
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> v;
    for (int i = 0; i < gr_memrender_op_count(r); ++i) v.push_back(gr_memrender_op(r, i));
    return v;
  }
  // Recorded lines that begin with prefix.
  std::vector<std::string> ops(const std::string& prefix) const {
    std::vector<std::string> v;
    for (auto& l : ops())
      if (l.compare(0, prefix.size(), prefix) == 0) v.push_back(l);
    return v;
  }
  bool has(const std::string& line) const {
    for (auto& l : ops())
      if (l == line) return true;
    return false;
  }
  uint32_t pixel(int x, int y) const { return gr_memrender_pixel(r, x, y) & 0xFFFFFF; }
};

inline std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

}  // namespace rig
