// A test fixture that opens one model of gui/plugins/tests/data through the engine
// harness on the render manager "dave2d" (the simulated GPU), in the test process's
// own name scope, and waits until it has settled.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"
#include "gui/plugins/tests/dave2d_scope.h"

struct Dave2dModelTest : ::testing::Test {
  std::unique_ptr<gui_harness::Harness> h;
  // The model's file name in gui/plugins/tests/data.
  virtual const char* model() const = 0;
  void SetUp() override {
    plugins_dave2d_scope();
    gui_harness::Options o;
    std::string err;
    h = gui_harness::Harness::create(wox_test::source_path(std::string("gui/plugins/tests/data/") + model()), o,
                                     &err);
    ASSERT_TRUE(h) << err;
    ASSERT_TRUE(h->settle());
    ASSERT_FALSE(h->memory_render());
  }
  // The pixel without its alpha.
  uint32_t px(int x, int y) { return h->pixel(x, y) & 0xffffff; }
};
