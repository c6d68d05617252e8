// The GPU core's side of the driver: the display-list command format, the executor
// that the board's GPU worker runs block by block, and a trace of executed commands.
//
// A block (in video memory) is a header followed by commands. Every drawing command
// carries a copy of the state it draws with (target, clip, blend, colours, alpha,
// antialiasing, fill and render mode, texture and blit source), its parameters and,
// for point primitives, a copy of the points; so the executor needs nothing but the
// block, and the trace shows each command with its state.
//
// Rendering is one span-and-blend core (d2_raster.cpp) fed by one coverage generator
// per primitive; fast paths (opaque fills, 1:1 copies) give the core's pixels.
#pragma once

#include <cstdint>

#include "platform/d2/d2.h"

enum d2c_kind : uint32_t {
  D2C_CLEAR = 1,
  D2C_BOX,
  D2C_LINE,
  D2C_CIRCLE,
  D2C_WEDGE,
  D2C_POLYLINE,
  D2C_TRILIST,
  D2C_TRIFAN,
  D2C_TRISTRIP,
  D2C_QUAD,
  D2C_BLIT,
};

struct d2c_surface {
  uint64_t ptr;  // host address of pixel (0, 0)
  int32_t pitch;  // pixels per line
  int32_t width, height;
  uint32_t format;  // D2_MODE_*
};

struct d2c_state {
  d2c_surface target;
  int32_t clip[4];          // x1, y1, x2, y2 inclusive, as set
  uint8_t blendColor[2];    // source, destination factor
  uint8_t blendAlpha[2];
  uint8_t alpha;
  uint8_t antialias;
  uint8_t fillMode;
  uint8_t renderMode;
  int32_t outlineWidth;     // 1/16 pixel
  uint32_t color[2];
  d2c_surface texture;
  uint32_t textureMode;
  uint8_t textureOp[4];     // a, r, g, b
  int32_t mapping[8];       // x, y (1/16 pixel), u0, v0, dxu, dyu, dxv, dyv (16.16)
  d2c_surface blitSource;
};

struct d2c_cmd {
  uint32_t kind;   // d2c_kind
  uint32_t bytes;  // of this command, points included, a multiple of 8
  d2c_state st;
  int32_t p[12];   // parameters of the call, in its order
  uint32_t points;  // point pairs that follow the command
  uint32_t pad;
  // int16_t xy[2 * points] follows
};

struct d2c_block {
  uint32_t magic;  // D2C_BLOCK_MAGIC
  uint32_t used;   // bytes of commands after the header
  uint32_t capacity;
  uint32_t commands;
};
#define D2C_BLOCK_MAGIC 0x4C423244u  // "D2BL"

// Runs one command into its target; runs every command of a block.
void d2core_run(const d2c_cmd* cmd);
void d2core_runBlock(uint32_t blockAddress);
void d2core_runBlockAt(const d2c_block* block);
// Runs a render buffer's blocks on the calling thread, without the GPU core and its
// interrupt (tests of the drawing itself and the fuzz target).
int d2core_runBuffer(d2_renderbuffer* rb);

// Trace of executed commands (off until enabled): the last `capacity` commands with
// their state and parameters (points are not kept).
struct d2_trace_t {
  uint32_t kind;
  d2c_state st;
  int32_t p[12];
  uint32_t points;
};
void d2core_traceEnable(int capacity);  // 0 switches it off and forgets the trace
int d2core_traceCount(void);            // entries kept
bool d2core_traceGet(int i, d2_trace_t* out);  // i = 0 the oldest kept
