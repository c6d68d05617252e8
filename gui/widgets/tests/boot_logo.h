// The boot logo as the screen driver draws it (800 x 480 pixels, 0xAARRGGBB), for
// tests that check a screen which keeps the logo on the display. Call it in a test
// process that has joined a name scope and has a device folder of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/display/display.h"
#include "platform/board/board_gpu.h"

inline std::vector<uint32_t> drawnBootLogo() {
  scrndrvInit();
  scrndrvLoadObj();
  std::vector<uint32_t> logo(800 * 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 800; ++x) logo[(size_t)y * 800 + x] = board_frameBuffer()[(size_t)y * 1024 + x];
  return logo;
}
