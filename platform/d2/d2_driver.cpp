// Device, contexts, render buffers and command recording of the 2D GPU driver.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/board/board_gpu.h"
#include "platform/d2/d1.h"
#include "platform/d2/d2.h"
#include "platform/d2/d2_core.h"

// Records 2D drawing calls as self-contained commands in blocks of video memory and starts the GPU
// on them. Setters change the selected context or the device; record then copies the whole drawing
// state into each command, so later setter calls affect only later commands. A caller opens the
// device, calls d2_inithw for the two default buffers, sets a target with d2_framebuffer, draws
// into the current buffer and passes it to d2_executerenderbuffer. Selecting a buffer empties it
// but keeps its blocks for the next frame. Most calls store their result in the device, where
// d2_geterror reads it.
struct d2_context {
  d2_device* dev;
  uint8_t blendColor[2];
  uint8_t blendAlpha[2];
  uint8_t alphaMode;
  uint8_t alpha;
  uint8_t antialias;
  uint8_t fillMode;
  int32_t outlineWidth;
  uint32_t color[2];
  d2c_surface texture;
  uint32_t textureMode;
  uint8_t textureOp[4];
  int32_t mapping[8];
};

// The blocks up to and including cur belong to the present recording; those after it are left from
// longer recordings and wait for reuse. The array of pointers lives on the host heap, while the
// blocks and the address list come from the d0_ heap, because the GPU reads them.
struct d2_renderbuffer {
  d2_device* dev;
  uint32_t blockBytes;
  d2c_block** blocks;  // host array of the blocks taken so far
  uint32_t nBlocks, capBlocks;
  uint32_t cur;        // block being filled
  uint32_t commands;
  uint32_t* addresses;  // null-terminated block addresses, in video memory
  uint32_t capAddresses;
};

// Target, clip, render mode and blit source belong to the device, so switching contexts leaves
// them alone. The solid and outline slots may be null, in which case drawing falls back to
// selected, which d2_opendevice points at base and which is never null afterwards.
struct d2_device {
  d1_device* d1;
  int error;
  bool hw;
  bool listMode;
  d2_context base;  // selected until the caller makes its own
  d2_context* selected;
  d2_context* solid;
  d2_context* outline;
  uint32_t renderMode;
  d2c_surface target;
  int32_t clip[4];
  d2c_surface blitSource;
  d2_renderbuffer* pair[2];
  d2_renderbuffer* current;
};

namespace {

constexpr uint32_t kDefaultBlock = 32 * 1024;
constexpr uint32_t kMinBlock = 1024;
// At 4 bytes a pair this allows 256 KiB of points, far more than a default block; reserve then
// takes a block sized for that one command.
constexpr uint32_t kMaxPoints = 65536;  // point pairs in one command
constexpr int kMaxSide = 32767;

// Indexed directly by error code, so the order of the strings has to follow the D2_ error
// constants.
const char* const kErrors[D2_ERRORCOUNT] = {
    "no error",
    "out of memory",
    "invalid device",
    "invalid context",
    "invalid render buffer",
    "no hardware (device layer not open or not initialised)",
    "illegal mode",
    "invalid index",
    "value out of range",
    "invalid size",
    "device in use",
};

int fail(d2_device* dev, int err) {
  if (dev) dev->error = err;
  return err;
}
// Success clears the stored error, so d2_geterror tells about the latest call that set it and not
// about an earlier failure in a sequence. Unlike fail, it needs a non-null device.
int ok(d2_device* dev) {
  dev->error = D2_OK;
  return D2_OK;
}

void contextDefaults(d2_context* c, d2_device* dev) {
  memset(c, 0, sizeof(*c));
  c->dev = dev;
  c->blendColor[0] = c->blendAlpha[0] = D2_BM_ALPHA;
  c->blendColor[1] = c->blendAlpha[1] = D2_BM_ONE_MINUS_ALPHA;
  c->alphaMode = D2_AM_CONSTANT;
  c->alpha = 255;
  c->antialias = 1;
  c->fillMode = D2_FM_COLOR;
  c->textureOp[0] = c->textureOp[1] = c->textureOp[2] = c->textureOp[3] = D2_TO_COPY;
  // Slots 4 and 7 are dxu and dyv in 16.16, so 1 << 16 is a step of 1.0: one texel right per pixel
  // right, one texel down per pixel down, with no shear.
  c->mapping[4] = c->mapping[7] = 1 << 16;
}

// Pitch counts pixels, not bytes, and may exceed the width for padded lines but never fall below
// it. Only the numbers are checked; the caller answers for the memory behind the pointer being
// large enough.
bool validSurface(const void* ptr, d2_s32 pitch, d2_s32 w, d2_s32 h) {
  return ptr != nullptr && w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && pitch >= w && pitch <= 65536;
}

// ------------------------------------------------------------ render buffers
d2c_block* newBlock(uint32_t capacity) {
  // Capacity counts command bytes only, so the header is added on top and commands start right
  // behind it, at b + 1.
  void* m = d0_allocvidmem(2, sizeof(d2c_block) + capacity);
  if (m == nullptr) return nullptr;
  d2c_block* b = static_cast<d2c_block*>(m);
  b->magic = D2C_BLOCK_MAGIC;
  b->used = 0;
  b->capacity = capacity;
  b->commands = 0;
  return b;
}

// Grows the list without copying the old entries, since d2_executerenderbuffer rewrites every
// entry it uses. Doubling keeps this rare: asking for 9 entries when there are 8 gives 18.
bool ensureAddresses(d2_renderbuffer* rb, uint32_t n) {
  if (rb->capAddresses >= n) return true;
  uint32_t cap = n < 8 ? 8 : n * 2;
  uint32_t* a = static_cast<uint32_t*>(d0_allocvidmem(2, cap * sizeof(uint32_t)));
  if (a == nullptr) return false;
  // The old list goes only after the new one exists, so a failed allocation leaves the buffer as
  // it was. On the first call the old list is null, which d0_freevidmem ignores.
  d0_freevidmem(2, rb->addresses);
  rb->addresses = a;
  rb->capAddresses = cap;
  return true;
}

// Room for `bytes` in the buffer: the current block, the next one already taken, or
// a new block (bigger than the usual size for a long point list).
void* reserve(d2_renderbuffer* rb, uint32_t bytes) {
  d2c_block* b = rb->blocks[rb->cur];
  // Used never exceeds capacity, so the unsigned difference cannot wrap. The space is only offered
  // here; record advances used once the command is written.
  if (b->capacity - b->used >= bytes) return reinterpret_cast<uint8_t*>(b + 1) + b->used;
  // A block that holds commands is closed; an empty one that is too small is replaced.
  bool advanced = b->commands != 0;
  // Each failure path below takes this step back, so cur still names the last block with commands
  // and the buffer can be executed without the command that did not fit.
  if (advanced) rb->cur++;
  if (rb->cur < rb->nBlocks && rb->blocks[rb->cur]->capacity >= bytes) {
    b = rb->blocks[rb->cur];
    b->used = b->commands = 0;
    return b + 1;
  }
  // Only appending past the last block needs a new slot in the array; replacing a block reuses its
  // slot.
  if (rb->cur == rb->nBlocks && rb->nBlocks == rb->capBlocks) {
    uint32_t cap2 = rb->capBlocks * 2;
    void* n = realloc(rb->blocks, cap2 * sizeof(d2c_block*));
    if (n == nullptr) {
      if (advanced) rb->cur--;
      return nullptr;
    }
    rb->blocks = static_cast<d2c_block**>(n);
    rb->capBlocks = cap2;
  }
  d2c_block* nb = newBlock(bytes > rb->blockBytes ? bytes : rb->blockBytes);
  if (nb == nullptr) {
    if (advanced) rb->cur--;
    return nullptr;
  }
  // Here cur names either an empty block or a leftover one that is too small. It holds no commands
  // of this recording, so it can be freed and its slot given to the new block. It is freed after
  // the allocation succeeded, so failure loses nothing.
  if (rb->cur < rb->nBlocks)
    d0_freevidmem(2, rb->blocks[rb->cur]);
  else
    rb->nBlocks++;
  rb->blocks[rb->cur] = nb;
  return nb + 1;
}

// Blocks stay allocated, so a frame of similar size records without touching the video heap.
void resetBuffer(d2_renderbuffer* rb) {
  for (uint32_t i = 0; i < rb->nBlocks; i++) rb->blocks[i]->used = rb->blocks[i]->commands = 0;
  rb->cur = 0;
  rb->commands = 0;
}

// ------------------------------------------------------------ recording
d2_context* drawContext(d2_device* dev) {
  d2_context* c = dev->renderMode == D2_RM_OUTLINE ? dev->outline : dev->solid;
  return c ? c : dev->selected;
}

// Surfaces are copied as address and layout, not as pixels. Texture, blit source and target memory
// must therefore stay valid until the command has run.
void snapshot(d2_device* dev, d2c_state* st) {
  const d2_context* c = drawContext(dev);
  memset(st, 0, sizeof(*st));
  st->target = dev->target;
  memcpy(st->clip, dev->clip, sizeof(st->clip));
  memcpy(st->blendColor, c->blendColor, 2);
  memcpy(st->blendAlpha, c->blendAlpha, 2);
  st->alpha = c->alpha;
  st->antialias = c->antialias;
  st->fillMode = c->fillMode;
  st->renderMode = (uint8_t)dev->renderMode;
  st->outlineWidth = c->outlineWidth;
  memcpy(st->color, c->color, sizeof(st->color));
  st->texture = c->texture;
  st->textureMode = c->textureMode;
  memcpy(st->textureOp, c->textureOp, 4);
  memcpy(st->mapping, c->mapping, sizeof(st->mapping));
  st->blitSource = dev->blitSource;
}

// Checks come before reserve, so a refused call leaves the buffer unchanged. The parameter list
// must fit the 12 slots of d2c_cmd; the longest lists used here have 9.
int record(d2_device* dev, uint32_t kind, std::initializer_list<int32_t> params, const d2_point* xy = nullptr,
           uint32_t points = 0) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  d2_renderbuffer* rb = dev->current;
  if (rb == nullptr) return fail(dev, D2_INVALIDBUFFER);
  if (dev->target.ptr == 0) return fail(dev, D2_NOHARDWARE);
  // Each point pair takes 4 bytes and the total is rounded up to 8, which keeps the next command
  // aligned for its 64-bit fields. Three pairs take 12 bytes and make the command 16 bytes longer.
  uint32_t bytes = (uint32_t)((sizeof(d2c_cmd) + (size_t)points * 4 + 7) & ~(size_t)7);
  void* at = reserve(rb, bytes);
  if (at == nullptr) return fail(dev, D2_NOMEMORY);
  d2c_cmd* cmd = static_cast<d2c_cmd*>(at);
  memset(cmd, 0, sizeof(*cmd));
  cmd->kind = kind;
  cmd->bytes = bytes;
  snapshot(dev, &cmd->st);
  int i = 0;
  for (int32_t v : params) cmd->p[i++] = v;
  cmd->points = points;
  if (points) memcpy(cmd + 1, xy, (size_t)points * 4);
  // Looked up again after reserve, which may have moved to another block or reallocated the array.
  d2c_block* b = rb->blocks[rb->cur];
  b->used += bytes;
  b->commands++;
  rb->commands++;
  return ok(dev);
}

// The points are copied into the command, so the caller may reuse its array as soon as the call
// returns.
int recordPoints(d2_device* dev, uint32_t kind, const d2_point* data, uint32_t points, int32_t p0, int32_t p1,
                 int32_t p2) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (data == nullptr || points == 0 || points > kMaxPoints) return fail(dev, D2_VALUEOUTOFRANGE);
  return record(dev, kind, {p0, p1, p2}, data, points);
}

}  // namespace

// ------------------------------------------------------------ device
d2_device* d2_opendevice(d2_u32) {
  // Zeroed memory leaves the target address at 0 and the current buffer null, and record refuses
  // to draw in either state until d2_inithw and d2_framebuffer have been called.
  d2_device* dev = static_cast<d2_device*>(calloc(1, sizeof(d2_device)));
  if (dev == nullptr) return nullptr;
  contextDefaults(&dev->base, dev);
  dev->selected = &dev->base;
  dev->renderMode = D2_RM_SOLID;
  dev->d1 = d1_opendevice(0);
  board_gpuSetExecutor(d2core_runBlock);
  return dev;
}

// Frees the default pair only. Contexts and further buffers made by the caller point back to the
// device and need it for their own release, so they have to be freed before this call.
int d2_closedevice(d2_device* dev) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  for (d2_renderbuffer* rb : dev->pair)
    if (rb) d2_freerenderbuffer(dev, rb);
  if (dev->d1) d1_closedevice(dev->d1);
  free(dev);
  return D2_OK;
}

int d2_inithw(d2_device* dev, d2_u32) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (dev->d1 == nullptr) return fail(dev, D2_NOHARDWARE);
  if (dev->hw) return fail(dev, D2_DEVICEINUSE);
  d1_setregister(dev->d1, D1_SPACE_LISTMODE, 0, 255);
  // List mode is detected by writing 255 and reading it back; any other value means that
  // d2_executerenderbuffer can start just one block at a time.
  dev->listMode = d1_getregister(dev->d1, D1_SPACE_LISTMODE, 0) == 255;
  for (int i = 0; i < 2; i++) {
    dev->pair[i] = d2_newrenderbuffer(dev, kDefaultBlock, 0);
    if (dev->pair[i] == nullptr) {
      if (i == 1) d2_freerenderbuffer(dev, dev->pair[0]);
      dev->pair[0] = nullptr;
      // Set last, because freeing the first buffer ends in ok and would otherwise clear the error.
      // As hw stays false, d2_inithw can be tried again.
      return fail(dev, D2_NOMEMORY);
    }
  }
  dev->current = dev->pair[0];
  dev->hw = true;
  return ok(dev);
}

d1_device* d2_level1interface(d2_device* dev) { return dev ? dev->d1 : nullptr; }
int d2_geterror(d2_device* dev) { return dev ? dev->error : D2_INVALIDDEVICE; }
const char* d2_geterrorstring(d2_device* dev) {
  int e = dev ? dev->error : D2_INVALIDDEVICE;
  return e >= 0 && e < D2_ERRORCOUNT ? kErrors[e] : "unknown error";
}
d2_renderbuffer** d2_renderbufferpair(d2_device* dev) { return dev ? dev->pair : nullptr; }

int d2_framebuffer(d2_device* dev, void* ptr, d2_s32 pitch, d2_u32 width, d2_u32 height, d2_s32 format) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (width > (d2_u32)kMaxSide || height > (d2_u32)kMaxSide || !validSurface(ptr, pitch, (d2_s32)width, (d2_s32)height))
    return fail(dev, D2_INVALIDSIZE);
  // A target must be one of these two formats, while textures and blit sources may use any format
  // value up to D2_MODE_ARGB8888.
  if (format != D2_MODE_RGB565 && format != D2_MODE_ARGB8888) return fail(dev, D2_ILLEGALMODE);
  dev->target = d2c_surface{reinterpret_cast<uintptr_t>(ptr), pitch, (int32_t)width, (int32_t)height, (uint32_t)format};
  // A new target starts without a clip.
  dev->clip[0] = dev->clip[1] = 0;
  dev->clip[2] = (int32_t)width - 1;
  dev->clip[3] = (int32_t)height - 1;
  return ok(dev);
}

// ------------------------------------------------------------ contexts
d2_context* d2_newcontext(d2_device* dev) {
  if (dev == nullptr) return nullptr;
  d2_context* c = static_cast<d2_context*>(malloc(sizeof(d2_context)));
  if (c == nullptr) {
    fail(dev, D2_NOMEMORY);
    return nullptr;
  }
  contextDefaults(c, dev);
  ok(dev);
  return c;
}

// The built-in base context is refused, as it is part of the device's own allocation. Slots that
// name the freed context are reset first: selected returns to base, solid and outline to null,
// which makes drawContext fall back to selected. Commands already recorded hold copies and are
// unaffected.
int d2_freecontext(d2_device* dev, d2_context* ctx) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (ctx == nullptr || ctx == &dev->base || ctx->dev != dev) return fail(dev, D2_INVALIDCONTEXT);
  if (dev->selected == ctx) dev->selected = &dev->base;
  if (dev->solid == ctx) dev->solid = nullptr;
  if (dev->outline == ctx) dev->outline = nullptr;
  free(ctx);
  return ok(dev);
}

static int setContextSlot(d2_device* dev, d2_context* ctx, d2_context** slot) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (ctx == nullptr || ctx->dev != dev) return fail(dev, D2_INVALIDCONTEXT);
  *slot = ctx;
  return ok(dev);
}
int d2_selectcontext(d2_device* dev, d2_context* ctx) { return setContextSlot(dev, ctx, dev ? &dev->selected : nullptr); }
int d2_solidcontext(d2_device* dev, d2_context* ctx) { return setContextSlot(dev, ctx, dev ? &dev->solid : nullptr); }
int d2_outlinecontext(d2_device* dev, d2_context* ctx) { return setContextSlot(dev, ctx, dev ? &dev->outline : nullptr); }

// Declares c in the calling function, so it has to stand as a statement of its own at the start of
// a setter and not under an if.
#define WITH_CONTEXT(dev)                   \
  if ((dev) == nullptr) return D2_INVALIDDEVICE; \
  d2_context* c = (dev)->selected

static int setFactors(d2_device* dev, uint8_t* factors, d2_u32 src, d2_u32 dst) {
  if (src > 3 || dst > 3) return fail(dev, D2_ILLEGALMODE);
  factors[0] = (uint8_t)src;
  factors[1] = (uint8_t)dst;
  return ok(dev);
}
int d2_setblendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
  WITH_CONTEXT(dev);
  return setFactors(dev, c->blendColor, src, dst);
}
int d2_setalphablendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
  WITH_CONTEXT(dev);
  return setFactors(dev, c->blendAlpha, src, dst);
}
int d2_setalphamode(d2_device* dev, d2_u32 mode) {
  WITH_CONTEXT(dev);
  if (mode != D2_AM_CONSTANT) return fail(dev, D2_ILLEGALMODE);
  c->alphaMode = (uint8_t)mode;
  return ok(dev);
}
int d2_setfillmode(d2_device* dev, d2_u32 mode) {
  WITH_CONTEXT(dev);
  if (mode != D2_FM_COLOR && mode != D2_FM_TEXTURE) return fail(dev, D2_ILLEGALMODE);
  c->fillMode = (uint8_t)mode;
  return ok(dev);
}
int d2_selectrendermode(d2_device* dev, d2_u32 mode) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (mode != D2_RM_SOLID && mode != D2_RM_OUTLINE) return fail(dev, D2_ILLEGALMODE);
  dev->renderMode = mode;
  return ok(dev);
}
int d2_setcolor(d2_device* dev, d2_s32 index, d2_color color) {
  WITH_CONTEXT(dev);
  if (index < 0 || index > 1) return fail(dev, D2_INVALIDINDEX);
  // The top byte is dropped, so 0xFF102030 is stored as 0x00102030; opacity comes from d2_setalpha
  // instead.
  c->color[index] = color & 0x00FFFFFFu;
  return ok(dev);
}
int d2_setalpha(d2_device* dev, d2_alpha alpha) {
  WITH_CONTEXT(dev);
  c->alpha = alpha;
  return ok(dev);
}
int d2_setantialiasing(d2_device* dev, d2_s32 enable) {
  WITH_CONTEXT(dev);
  c->antialias = enable != 0;
  return ok(dev);
}
int d2_outlinewidth(d2_device* dev, d2_width width) {
  WITH_CONTEXT(dev);
  if (width < 0) return fail(dev, D2_VALUEOUTOFRANGE);
  c->outlineWidth = width;
  return ok(dev);
}
int d2_settexture(d2_device* dev, void* ptr, d2_s32 pitch, d2_s32 width, d2_s32 height, d2_u32 format) {
  WITH_CONTEXT(dev);
  if (!validSurface(ptr, pitch, width, height)) return fail(dev, D2_INVALIDSIZE);
  if (format > D2_MODE_ARGB8888) return fail(dev, D2_ILLEGALMODE);
  c->texture = d2c_surface{reinterpret_cast<uintptr_t>(ptr), pitch, width, height, format};
  return ok(dev);
}
int d2_settexturemode(d2_device* dev, d2_u32 mode) {
  WITH_CONTEXT(dev);
  c->textureMode = mode;
  return ok(dev);
}
int d2_settextureoperation(d2_device* dev, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  WITH_CONTEXT(dev);
  c->textureOp[0] = a;
  c->textureOp[1] = r;
  c->textureOp[2] = g;
  c->textureOp[3] = b;
  return ok(dev);
}
int d2_settexturemapping(d2_device* dev, d2_point x, d2_point y, d2_s32 u0, d2_s32 v0, d2_s32 dxu, d2_s32 dyu,
                         d2_s32 dxv, d2_s32 dyv) {
  WITH_CONTEXT(dev);
  const int32_t m[8] = {x, y, u0, v0, dxu, dyu, dxv, dyv};
  memcpy(c->mapping, m, sizeof(m));
  return ok(dev);
}

// ------------------------------------------------------------ render buffers
d2_renderbuffer* d2_newrenderbuffer(d2_device* dev, d2_u32 blockBytes, d2_u32) {
  if (dev == nullptr) return nullptr;
  d2_renderbuffer* rb = static_cast<d2_renderbuffer*>(calloc(1, sizeof(d2_renderbuffer)));
  if (rb == nullptr) {
    fail(dev, D2_NOMEMORY);
    return nullptr;
  }
  rb->dev = dev;
  // Clamped to between 1 KiB and 64 MiB. This is the usual block size, not a limit on a command,
  // since reserve takes a larger block when one is needed.
  rb->blockBytes = blockBytes < kMinBlock ? kMinBlock : (blockBytes > (64u << 20) ? (64u << 20) : blockBytes);
  rb->blocks = static_cast<d2c_block**>(malloc(8 * sizeof(d2c_block*)));
  rb->capBlocks = 8;
  d2c_block* first = newBlock(rb->blockBytes);
  // Either pointer may be null in this branch; both free functions accept that. The address list
  // needs no release, because it is the last step and its failure leaves nothing allocated.
  if (rb->blocks == nullptr || first == nullptr || !ensureAddresses(rb, 8)) {
    d0_freevidmem(2, first);
    free(rb->blocks);
    free(rb);
    fail(dev, D2_NOMEMORY);
    return nullptr;
  }
  rb->blocks[0] = first;
  rb->nBlocks = 1;
  ok(dev);
  return rb;
}

int d2_freerenderbuffer(d2_device* dev, d2_renderbuffer* rb) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (rb == nullptr || rb->dev != dev) return fail(dev, D2_INVALIDBUFFER);
  for (uint32_t i = 0; i < rb->nBlocks; i++) d0_freevidmem(2, rb->blocks[i]);
  d0_freevidmem(2, rb->addresses);
  free(rb->blocks);
  // After this, drawing fails with D2_INVALIDBUFFER until another buffer is selected. Clearing the
  // pair entry also keeps d2_closedevice from freeing the buffer twice.
  if (dev->current == rb) dev->current = nullptr;
  for (d2_renderbuffer*& p : dev->pair)
    if (p == rb) p = nullptr;
  free(rb);
  return ok(dev);
}

// Discards whatever the buffer holds, even when it is already the current one, so its recorded
// commands must no longer be needed.
int d2_selectrenderbuffer(d2_device* dev, d2_renderbuffer* rb) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (rb == nullptr || rb->dev != dev) return fail(dev, D2_INVALIDBUFFER);
  resetBuffer(rb);
  dev->current = rb;
  return ok(dev);
}

int d2_executerenderbuffer(d2_device* dev, d2_renderbuffer* rb, d2_u32) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (rb == nullptr || rb->dev != dev) return fail(dev, D2_INVALIDBUFFER);
  if (!dev->hw || dev->d1 == nullptr) return fail(dev, D2_NOHARDWARE);
  // Leftover blocks after cur are not started. One more entry is reserved for the terminating
  // zero: with cur at 2, three addresses and a zero need four entries.
  uint32_t n = rb->cur + 1;
  if (!ensureAddresses(rb, n + 1)) return fail(dev, D2_NOMEMORY);
  // The GPU takes 32-bit addresses: a heap outside the board's video memory cannot run.
  if (reinterpret_cast<uintptr_t>(rb->addresses) > UINT32_MAX) return fail(dev, D2_INVALIDBUFFER);
  for (uint32_t i = 0; i < n; i++) {
    if (reinterpret_cast<uintptr_t>(rb->blocks[i]) > UINT32_MAX) return fail(dev, D2_INVALIDBUFFER);
    rb->addresses[i] = (uint32_t)reinterpret_cast<uintptr_t>(rb->blocks[i]);
  }
  rb->addresses[n] = 0;
  if (dev->listMode) {
    // The register takes the address of the list here, but the address of the block itself in the
    // branch without list mode.
    d1_setregister(dev->d1, D1_SPACE_GPU, BOARD_GPU_REG_DLSTART, (long)reinterpret_cast<uintptr_t>(rb->addresses));
  } else {
    // Without list mode only single blocks can be started.
    if (n > 1) return fail(dev, D2_INVALIDBUFFER);
    d1_setregister(dev->d1, D1_SPACE_GPU, BOARD_GPU_REG_DLSTART, (long)rb->addresses[0]);
  }
  return ok(dev);
}

d2_u32 d2_renderbuffercommands(d2_renderbuffer* rb) { return rb ? rb->commands : 0; }
d2_u32 d2_renderbufferblocks(d2_renderbuffer* rb) { return rb ? rb->cur + 1 : 0; }

int d2core_runBuffer(d2_renderbuffer* rb) {
  if (rb == nullptr) return D2_INVALIDBUFFER;
  for (uint32_t i = 0; i <= rb->cur && i < rb->nBlocks; i++)
    d2core_runBlockAt(rb->blocks[i]);
  return D2_OK;
}

// ------------------------------------------------------------ drawing
int d2_cliprect(d2_device* dev, d2_border x1, d2_border y1, d2_border x2, d2_border y2) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  dev->clip[0] = x1;
  dev->clip[1] = y1;
  dev->clip[2] = x2;
  dev->clip[3] = y2;
  return ok(dev);
}

int d2_clear(d2_device* dev, d2_color color) { return record(dev, D2C_CLEAR, {(int32_t)color}); }

int d2_renderbox(d2_device* dev, d2_point x, d2_point y, d2_width w, d2_width h) {
  return record(dev, D2C_BOX, {x, y, w, h});
}
int d2_renderline(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_width w, d2_u32 flags) {
  return record(dev, D2C_LINE, {x1, y1, x2, y2, w, (int32_t)flags});
}
int d2_rendercircle(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w) {
  return record(dev, D2C_CIRCLE, {x, y, r, w});
}
int d2_renderwedge(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w, d2_s32 nx1, d2_s32 ny1,
                   d2_s32 nx2, d2_s32 ny2, d2_u32 flags) {
  return record(dev, D2C_WEDGE, {x, y, r, w, nx1, ny1, nx2, ny2, (int32_t)flags});
}
int d2_renderpolyline(d2_device* dev, const d2_point* data, d2_u32 count, d2_width w, d2_u32 flags) {
  // A null device skips this check and gets D2_INVALIDDEVICE from recordPoints, as in the triangle
  // calls below.
  if (dev != nullptr && count < 2) return fail(dev, D2_VALUEOUTOFRANGE);
  return recordPoints(dev, D2C_POLYLINE, data, count, (int32_t)count, w, (int32_t)flags);
}
int d2_rendertrilist(d2_device* dev, const d2_point* data, const uint8_t*, d2_u32 count) {
  // Tested before multiplying, so count * 3 cannot overflow: the largest count, 21845, gives 65535
  // points. Separate triangles share no points, hence three for each.
  if (dev != nullptr && (count == 0 || count > kMaxPoints / 3)) return fail(dev, D2_VALUEOUTOFRANGE);
  return recordPoints(dev, D2C_TRILIST, data, count * 3, (int32_t)count, 0, 0);
}
int d2_rendertrifan(d2_device* dev, const d2_point* data, const uint8_t*, d2_u32 count) {
  // In a fan or strip each triangle after the first adds one point, so count triangles need count
  // + 2 points; 4 triangles read 6 points from data.
  if (dev != nullptr && (count == 0 || count > kMaxPoints - 2)) return fail(dev, D2_VALUEOUTOFRANGE);
  return recordPoints(dev, D2C_TRIFAN, data, count + 2, (int32_t)count, 0, 0);
}
int d2_rendertristrip(d2_device* dev, const d2_point* data, const uint8_t*, d2_u32 count) {
  if (dev != nullptr && (count == 0 || count > kMaxPoints - 2)) return fail(dev, D2_VALUEOUTOFRANGE);
  return recordPoints(dev, D2C_TRISTRIP, data, count + 2, (int32_t)count, 0, 0);
}
int d2_renderquad(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_point x3, d2_point y3,
                  d2_point x4, d2_point y4, d2_u32 flags) {
  return record(dev, D2C_QUAD, {x1, y1, x2, y2, x3, y3, x4, y4, (int32_t)flags});
}
int d2_setblitsrc(d2_device* dev, void* ptr, d2_s32 pitch, d2_s32 width, d2_s32 height, d2_u32 format) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  if (!validSurface(ptr, pitch, width, height)) return fail(dev, D2_INVALIDSIZE);
  if (format > D2_MODE_ARGB8888) return fail(dev, D2_ILLEGALMODE);
  dev->blitSource = d2c_surface{reinterpret_cast<uintptr_t>(ptr), pitch, width, height, format};
  return ok(dev);
}
int d2_blitcopy(d2_device* dev, d2_s32 srcWidth, d2_s32 srcHeight, d2_s32 srcX, d2_s32 srcY, d2_width dstWidth,
                d2_width dstHeight, d2_point dstX, d2_point dstY, d2_u32 flags) {
  if (dev == nullptr) return D2_INVALIDDEVICE;
  // Checked while recording, so a blit without a source is reported to the caller at once and
  // never reaches a block.
  if (dev->blitSource.ptr == 0) return fail(dev, D2_INVALIDBUFFER);
  return record(dev, D2C_BLIT, {srcWidth, srcHeight, srcX, srcY, dstWidth, dstHeight, dstX, dstY, (int32_t)flags});
}
