// The render manager "dave2d": every frame of the GUI engine is one display list on
// the 2D GPU. display_start selects the render buffer to fill, the drawing
// operations append to it, display_update executes it, waits for the GPU's
// completion (at most gpu.done_timeout_ms), gives "/SemDispSync", publishes the frame
// times for the warning supervisor and has the screen driver flush the frame. A
// software render-manager state is kept beside it with the same clip, translation,
// attributes and layer.
//
// Video memory that a list may still read (a surface, image or glyph freed during a
// frame, possibly by the resource loader thread) is given back only once that list
// has run or been discarded. The counters of video memory in use change under the
// manager's lock, which the loader thread shares.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gui/backend/dave2d_internal.h"
#include "modules/display/display.h"
#include "modules/time/time_util.h"
#include "platform/board/board_gpu.h"
#include "platform/rtos/rtos.h"

// Holds the blocks whose release has to wait for the GPU. The manager itself is calloc memory in
// which no constructor runs, so the vector lives in this separate object, created at the first
// deferred free and deleted by d_fini.
struct pending_free {
  std::vector<void*> blocks;
};

namespace {

// A display line is 1024 pixels long in memory though 800 are shown; kStride is the same distance
// in bytes, 1024 x 4 = 4096.
constexpr int kWidth = 800, kHeight = 480, kStride = 4096, kBpp = 4, kPitch = 1024;
constexpr uint32_t kFbAddress = BOARD_FB_BASE;

// Process-wide objects of the manager.
SEM_ID g_monitor = nullptr;
// Given by the GPU interrupt for each finished list and taken by wait_done.
SEM_ID g_done = nullptr;
SEM_ID g_sync = nullptr;
// Frames still to be skipped; set from outside and counted down by d_display_update.
uint32_t g_skip = 0;
uint32_t g_frames = 0;
d1_device* g_d1 = nullptr;
d2_device* g_dev = nullptr;  // stays open for the process once opened
// Times of the frame in progress. They are copied to the g_pub_ variables under g_monitor only
// once the frame has completed, so a reader never gets half a frame's times.
uint32_t g_prep_start = 0, g_render_start = 0;
uint32_t g_pub_prep = 0, g_pub_render = 0, g_pub_finish = 0;
int g_timeout_flood = 0;

// A function-local static is constructed on first use, so the lock works whatever the order in
// which globals are initialised.
std::mutex& vid_lock() {
  static std::mutex m;
  return m;
}

// The 32-bit value wraps after about 71.6 minutes; an unsigned difference of two stamps stays
// right across one wrap.
uint32_t now_us() { return (uint32_t)time_get_time_us(); }

// Test seam: a named fail point stops a step of the display set-up.
bool step_fails(const char* name) { return rtosFailPoint(name); }

const char* errtext(dave2d_mgr* m) { return d2_geterrorstring(m->dev); }

// Gives back the queued blocks. The use counter is left alone because dave2d_freevidmem already
// lowered it when it queued them. Callers first make sure that no list can still read the blocks.
void release_pending(dave2d_mgr* m) {
  std::vector<void*> blocks;
  {
    std::lock_guard<std::mutex> g(vid_lock());
    if (!m->pending) return;
    // The swap empties the shared queue in one step, so a block queued after it waits for the next
    // release.
    blocks.swap(m->pending->blocks);
  }
  for (void* p : blocks) d1_freevidmem(m->d1, 2, p);
}

}  // namespace

// Returns null, with a log entry, before the device is open, for size 0, for sizes beyond 32 bits
// and when the heap is full. Only a successful allocation is counted.
void* dave2d_allocvidmem(dave2d_mgr* m, size_t size) {
  void* p = nullptr;
  if (m->d1 && size > 0 && size <= UINT32_MAX) {
    std::lock_guard<std::mutex> g(vid_lock());
    p = d1_allocvidmem(m->d1, 2, size);
    if (p) m->vidmem_used += (uint32_t)size;
  }
  if (!p) gre_app_log(m->app, 0, "DAVE2D: failed to allocate video memory");
  return p;
}

void dave2d_freevidmem(dave2d_mgr* m, void* p) {
  if (!p || !m->d1) return;
  std::lock_guard<std::mutex> g(vid_lock());
  // The size has to be asked while the block is still allocated, since callers pass only the
  // pointer.
  size_t size = d0_vidmemsize(2, p);
  // A block counts as free from here even if it is only queued below, so this counter can be lower
  // than the device layer's own figure until the queue is released.
  m->vidmem_used -= (uint32_t)size;
  // A list under way may still read the block.
  if (m->frame_open || m->stalled) {
    if (!m->pending) m->pending = new pending_free;
    m->pending->blocks.push_back(p);
    return;
  }
  d1_freevidmem(m->d1, 2, p);
}

// Points the drawing commands back at the visible frame buffer, for use after an off-screen
// surface. A failure is only logged; callers get no result.
void dave2d_point_at_display(dave2d_mgr* m) {
  if (d2_framebuffer(m->dev, m->fb, kPitch, kWidth, kHeight, D2_MODE_ARGB8888) != 0)
    gre_app_log(m->app, 0, "D/AVE2D: d2_framebuffer failed, error: %s", errtext(m));
}

extern "C" {

void daveFinishedIRQ(int, void*, void*) {
  // The handler is installed before d_display_init creates the semaphore, hence the test.
  if (g_done) semGive(g_done);
}

// A plain count that guards no other data, so relaxed ordering is enough.
void dave2d_skipframe(uint32_t count) { __atomic_store_n(&g_skip, count, __ATOMIC_RELAXED); }

void dave2d_getMonitorTimes(uint32_t* prep_start, uint32_t* render_start, uint32_t* render_finish,
                            uint32_t* frames) {
  // Without the monitor semaphore the outputs stay untouched, so callers should set them
  // beforehand. With it, the values are read under the same mutex that d_display_update holds
  // while publishing.
  SEM_ID mon = __atomic_load_n(&g_monitor, __ATOMIC_ACQUIRE);
  if (!mon) return;
  semTake(mon, WAIT_FOREVER);
  if (prep_start) *prep_start = g_pub_prep;
  if (render_start) *render_start = g_pub_render;
  if (render_finish) *render_finish = g_pub_finish;
  if (frames) *frames = g_frames;
  semGive(mon);
}

void dave2d_getMonitorMem(uint32_t* out) {
  if (!out) return;
  // Pairs with the release store in d_display_init: whoever sees the pointer also sees the opened
  // device behind it.
  d1_device* d = __atomic_load_n(&g_d1, __ATOMIC_ACQUIRE);
  if (!d) {
    *out = 0;
    return;
  }
  std::lock_guard<std::mutex> g(vid_lock());
  *out = (uint32_t)d1_queryvidmem(d);
}

uint32_t dave2d_vidmem_in_use(gr_rendermgr_t* r) {
  std::lock_guard<std::mutex> g(vid_lock());
  return D(r)->vidmem_used;
}

// Returns the FreeType load target as a flag value: 0x10000 for light hinting, 0 for normal. An
// unset or unknown QV_FONT_HINT means normal, and a null manager is accepted.
int dave2d_get_font_hint(gr_rendermgr_t* r) {
  gr_application_t* app = r ? D(r)->app : nullptr;
  const char* hint = getenv("QV_FONT_HINT");
  if (hint && !strcmp(hint, "normal")) {
    gre_app_log(app, 5, "Freetype render mode is: FT_LOAD_TARGET_NORMAL");
    return 0;
  }
  if (hint && !strcmp(hint, "light")) {
    gre_app_log(app, 5, "Freetype render mode is: FT_LOAD_TARGET_LIGHT");
    return 0x10000;
  }
  gre_app_log(app, 5, "Freetype render mode is (default): FT_LOAD_TARGET_NORMAL");
  return 0;
}

int dave2d_font_init(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  // Called for its log line only; the returned value is not used here.
  dave2d_get_font_hint(r);
  // d_display_init may have created the font context already, and the other way round, so
  // whichever runs second leaves it as it is.
  if (m->fonts) return 0;
  return qvfreetype_init(m->app, &m->fonts) == 0 ? 0 : -1;
}

}  // extern "C"

namespace {

// Sets up only the software state and the drawing defaults; the GPU is first touched in
// d_display_init. That function uses m->swr without testing it, so it may run only after this one
// has succeeded.
int d_init(gr_rendermgr_t* r, gr_application_t* app, const char* opts) {
  dave2d_mgr* m = D(r);
  gre_app_log(app, 2, "dave_2d_init()");
  m->app = app;
  m->swr = swrmgr_init(app, opts);
  if (!m->swr) {
    gre_app_log(app, 0, "Unable to allocate software render manager");
    return -1;
  }
  m->alpha = 255;
  m->rotation = 0.0f;
  m->line_width = 1;
  return 0;
}

void d_fini(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  // The attached layer came from the software state, so the pointer to it is dropped along with
  // that state.
  swrmgr_fini(m->swr);
  m->swr = nullptr;
  m->layer = nullptr;
  if (m->ctx && d2_freecontext(m->dev, m->ctx) != 0)
    gre_app_log(m->app, 0, "d2_freecontext failed, error: %s", errtext(m));
  m->ctx = nullptr;
  // The engine forgets its render manager after fini: the glyph cache, the font
  // context and the block go with it (the device stays open).
  for (dave2d_glyph* g = m->glyph_head; g;) {
    // The link is read before the entry that holds it is freed.
    dave2d_glyph* next = g->next;
    dave2d_freevidmem(m, g->pixels);
    free(g);
    g = next;
  }
  // If a frame was open or stalled, the glyph blocks above were only queued. They are given back
  // here, before the queue object itself is deleted.
  m->frame_open = 0;
  m->stalled = 0;
  release_pending(m);
  delete m->pending;
  qvfreetype_fini(m->fonts);
  // The name is the copy made by dave2d_create; the cast only removes the const of the table
  // field.
  free((void*)m->table.name);
  free(m);
}

int d_get_native_info(gr_rendermgr_t*, void*) { return 0; }

// Prepares fonts, device, semaphores and drawing context, in that order. What already exists is
// kept, so a call after a failed one goes on with what is left. The requested size and format
// reach only the software state; the GPU side uses the fixed 800 x 480 ARGB layout.
int d_display_init(gr_rendermgr_t* r, int w, int h, int fmt, int flags) {
  dave2d_mgr* m = D(r);
  gr_application_t* app = m->app;
  m->format = GR_FMT_ARGB8888;
  m->width = kWidth;
  m->height = kHeight;
  m->stride = kStride;
  m->bpp = kBpp;
  gre_app_log(app, 2, "D/AVE2D: Initialize display");
  swrmgr_display_init(&m->swr->table, w, h, fmt, flags);
  if (!m->fonts) {
    int rc = step_fails("dave2d.freetype") ? -1 : qvfreetype_init(app, &m->fonts);
    if (rc != 0) {
      gre_app_log(app, 0, "D/AVE2D: Unable to init freetype: %d\n", rc);
      return -1;
    }
  }
  m->fb = reinterpret_cast<uint8_t*>(board_frameBuffer());
  (void)kFbAddress;
  if (!g_dev) {
    // The device stays open for the process and keeps its display lists in video
    // memory: the heap is set up once with it. Set up again for a later display, it
    // would hand out the blocks the open device still runs its lists from.
    d0_initheapmanager(reinterpret_cast<void*>((uintptr_t)BOARD_VIDMEM_BASE), BOARD_VIDMEM_SIZE, 0, 0, 0, 0, 0, 0);
    d2_device* dev = step_fails("dave2d.d2_opendevice") ? nullptr : d2_opendevice(0);
    if (!dev) {
      gre_app_log(app, 0, "D/AVE2D: d2_opendevice failed");
      return -1;
    }
    if (step_fails("dave2d.d2_inithw") || d2_inithw(dev, 0) != 0) {
      gre_app_log(app, 0, "D/AVE2D:  d2_inithw failed");
      // g_dev is still null here, so the next call opens a device again.
      d2_closedevice(dev);
      return -1;
    }
    g_dev = dev;
  }
  m->dev = g_dev;
  m->d1 = d2_level1interface(m->dev);
  // Makes the device visible to dave2d_getMonitorMem, which may run on another thread.
  __atomic_store_n(&g_d1, m->d1, __ATOMIC_RELEASE);
  d1_setirqhandler(m->d1, D1_INT_DLIST, daveFinishedIRQ, m);
  if (step_fails("dave2d.d2_framebuffer") || d2_framebuffer(m->dev, m->fb, kPitch, kWidth, kHeight, D2_MODE_ARGB8888) != 0) {
    gre_app_log(app, 0, "D/AVE2D: d2_framebuffer failed, error: %s", errtext(m));
    return -1;
  }
  if (!g_done) {
    // A counting semaphore starting at 0: completions that nobody waited for pile up in it, which
    // is why d_display_update drains it before starting a list.
    g_done = step_fails("dave2d.semWaitDave") ? nullptr : semCCreate(SEM_Q_FIFO, 0);
    if (!g_done) {
      // When the failed call left errno at 0, the message falls back to a fitting reason instead
      // of reporting success.
      gre_app_log(app, 0, "D/AVE2D: could not create semaphore semWaitDave (%s)", strerror(errno ? errno : ENOMEM));
      return -1;
    }
  }
  if (!g_sync) {
    // A named semaphore, so code elsewhere can open it and wait for frames. Its absence is not
    // fatal: d_display_update tests the handle before giving it.
    g_sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, OM_CREATE | OM_DELETE_ON_LAST_CLOSE, nullptr);
    if (!g_sync)
      gre_app_log(app, 0, "D/AVE2D: could not open semaphore semDispRateSync (%s) - continuing with minimum FPS",
                  strerror(errno ? errno : ENOENT));
  }
  if (!__atomic_load_n(&g_monitor, __ATOMIC_ACQUIRE)) {
    // Inversion-safe, so a low-priority reader of the times that holds the mutex is raised while
    // the render thread waits for it.
    SEM_ID mon = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!mon)
      gre_app_log(app, 0, "D/AVE2D: could not create semaphore semOutMon (%s) - monitoring may fail",
                  strerror(errno ? errno : ENOMEM));
    // Null is stored on failure too; frames then run without the lock and dave2d_getMonitorTimes
    // delivers nothing.
    __atomic_store_n(&g_monitor, mon, __ATOMIC_RELEASE);
  }
  m->arch = (uint32_t)d1_queryarchitecture(m->d1);
  // The context survives a second display_init and is freed in d_fini.
  if (!m->ctx) {
    m->ctx = step_fails("dave2d.d2_newcontext") ? nullptr : d2_newcontext(m->dev);
    if (!m->ctx) {
      gre_app_log(app, 0, "D/AVE2D: d2_newcontext failed");
      return -1;
    }
  }
  // One row per GPU setting: its fail point, the log format with a single %s for the device's
  // error text, and the call itself.
  struct step {
    const char* point;
    const char* message;
    int (*run)(dave2d_mgr*);
  };
  // The order counts: the context is selected before the blend and alpha modes so that they apply
  // to it, and selected once more after it has been made the solid and the outline context.
  static const step steps[] = {
      {"dave2d.d2_selectcontext", "D/AVE2D: d2_selectcontext failed, error: %s",
       [](dave2d_mgr* x) { return d2_selectcontext(x->dev, x->ctx); }},
      {"dave2d.d2_setalphablendmode",
       "D/AVE2D: d2_setalphablendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s",
       [](dave2d_mgr* x) { return d2_setalphablendmode(x->dev, D2_BM_ALPHA, D2_BM_ONE_MINUS_ALPHA); }},
      {"dave2d.d2_setblendmode", "D/AVE2D: d2_setblendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed, error: %s",
       [](dave2d_mgr* x) { return d2_setblendmode(x->dev, D2_BM_ALPHA, D2_BM_ONE_MINUS_ALPHA); }},
      {"dave2d.d2_setalphamode", "D/AVE2D: d2_setalphamode(d2_am_constant) failed, error: %s",
       [](dave2d_mgr* x) { return d2_setalphamode(x->dev, D2_AM_CONSTANT); }},
      {"dave2d.d2_solidcontext", "D/AVE2D: d2_solidcontext failed, error: %s",
       [](dave2d_mgr* x) { return d2_solidcontext(x->dev, x->ctx); }},
      {"dave2d.d2_outlinecontext", "D/AVE2D: d2_outlinecontext failed, error: %s",
       [](dave2d_mgr* x) { return d2_outlinecontext(x->dev, x->ctx); }},
      {"dave2d.d2_selectcontext", "D/AVE2D: d2_selectcontext failed, error: %s",
       [](dave2d_mgr* x) { return d2_selectcontext(x->dev, x->ctx); }},
  };
  // Stops at the first row that fails, so later settings are not made on a half-configured
  // context.
  for (const step& s : steps) {
    if (step_fails(s.point) || s.run(m) != 0) {
      gre_app_log(app, 0, s.message, errtext(m));
      return -1;
    }
  }
  // The first frame's buffer, then the whole display cleared.
  d2_selectrenderbuffer(m->dev, d2_renderbufferpair(m->dev)[0]);
  // Goes through the operation table, so the drawing slots must have been filled by dave2d_create.
  r->clear(r, nullptr);
  gre_app_log(app, 2, "D/AVE2D: Display initialization complete");
  return 0;
}

int d_display_get_info(gr_rendermgr_t*, uint32_t out[7]) {
  if (!out) return -1;
  // The fixed size of the display, not the one passed to display_init.
  const uint32_t v[7] = {1, kWidth, kHeight, kWidth, kHeight, 0, 0};
  memcpy(out, v, sizeof v);
  return 0;
}

// Opens a frame. While frames are being skipped the render buffer is not selected again and the
// start time stays as it was, but the frame still counts as open, so that blocks freed meanwhile
// are queued.
int d_display_start(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  if (!m->dev) return -1;
  if (__atomic_load_n(&g_skip, __ATOMIC_RELAXED) == 0) {
    // The previous frame's list has run, or (after a skipped frame) is discarded now.
    if (!m->stalled) release_pending(m);
    g_prep_start = now_us();
    d2_selectrenderbuffer(m->dev, d2_renderbufferpair(m->dev)[0]);
  }
  std::lock_guard<std::mutex> g(vid_lock());
  // Set under the lock because dave2d_freevidmem, possibly on the loader thread, tests it to
  // choose between freeing and queueing.
  m->frame_open = 1;
  return 0;
}

// Waits for the GPU's completion of the list just started; false on time-out.
bool wait_done(dave2d_mgr* m) {
  long ms = rtosSettingRange("render", "gpu.done_timeout_ms", 1000, 1, 600000);
  // Rounded up to whole ticks: at 60 ticks per second, 1 ms gives (60 + 999) / 1000 = 1 tick.
  // Rounding down would give 0, which does not wait at all.
  long ticks = (ms * sysClkRateGet() + 999) / 1000;
  if (semTake(g_done, (_Vx_ticks_t)ticks) == OK) return true;
  // Thirteen time-outs are logged, the next one logs the closing notice, and after that the log
  // stays quiet. The count is not reset when the GPU recovers.
  if (g_timeout_flood < 13) {
    g_timeout_flood++;
    gre_app_log(m->app, 0, "D/AVE2D: GPU did not finish the display list within %ld ms", ms);
  } else if (g_timeout_flood == 13) {
    g_timeout_flood++;
    gre_app_log(m->app, 0, "D/AVE2D: further GPU time-outs are not logged");
  }
  return false;
}

// Ends a frame: runs the filled list and waits for it, releases the queued memory, publishes the
// times and flushes the screen. A list that fails or times out returns -1 before the sync, the
// count and the flush.
int d_display_update(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  gre_app_log(m->app, 8, "D/AVE2D: Display update");
  if (!m->dev) return -1;
  bool counted = true;
  uint32_t skip = __atomic_load_n(&g_skip, __ATOMIC_RELAXED);
  if (skip != 0) {
    // After dave2d_skipframe(2) two updates come through here and the third runs its list. A
    // skipped frame still gives the sync, is counted and is flushed, because counted stays true.
    __atomic_store_n(&g_skip, skip - 1, __ATOMIC_RELAXED);
  } else {
    // The swap comes before execution, so the next frame fills the other buffer while this one
    // belongs to the GPU.
    d2_renderbuffer** pair = d2_renderbufferpair(m->dev);
    d2_renderbuffer* filled = pair[0];
    pair[0] = pair[1];
    pair[1] = filled;
    // A late completion of an earlier list must not end this one.
    while (semTake(g_done, NO_WAIT) == OK) {
    }
    // Taken after the old completions have been drained, so it marks the moment just before the
    // list starts.
    g_render_start = now_us();
    if (d2_executerenderbuffer(m->dev, filled, 0) != 0) {
      gre_app_log(m->app, 0, "D/AVE2D: d2_executerenderbuffer failed, error: %s", errtext(m));
      counted = false;
    } else if (!wait_done(m)) {
      counted = false;
      std::lock_guard<std::mutex> g(vid_lock());
      // The GPU may still be reading this list. Until a later list completes, freed blocks are
      // queued and the queue is kept.
      m->stalled = 1;
    } else {
      std::lock_guard<std::mutex> g(vid_lock());
      m->stalled = 0;
    }
  }
  {
    std::lock_guard<std::mutex> g(vid_lock());
    // Cleared on failure as well, so a bad frame does not leave later frees queued for good; a
    // stall is tracked by its own flag.
    m->frame_open = 0;
  }
  // Comes after the frame is closed, so from here on other frees go straight to the heap unless
  // the GPU is stalled.
  if (!m->stalled) release_pending(m);
  if (!counted) return -1;  // the monitor shows the stall: no sync, no count
  if (g_sync) semGive(g_sync);
  SEM_ID mon = __atomic_load_n(&g_monitor, __ATOMIC_ACQUIRE);
  if (mon) semTake(mon, WAIT_FOREVER);
  // A skipped frame ran no list, so the start times of the last executed one stay, while the
  // finish time and the count move on.
  if (skip == 0) {
    g_pub_prep = g_prep_start;
    g_pub_render = g_render_start;
  }
  g_pub_finish = now_us();
  g_frames++;
  if (mon) semGive(mon);
  // Done between frames, when no list under construction can refer to the glyphs.
  if (m->purge == 1) dave2d_purge_glyphs(m);
  scrndrvFlush();
  // A failed flush returns -1 although the frame has been counted and its times published.
  return scrndrvWaitFlush() == 0 ? 0 : -1;
}

// Delivers no picture: the result is 0 but the output pointer is set to null, so callers must test
// the pointer.
int d_display_dump(gr_rendermgr_t* r, void** out, int fmt) {
  gre_app_log(D(r)->app, 2, "dave2d_display_dump(), format:%d", fmt);
  if (out) *out = nullptr;
  return 0;
}

// The handle is the address of m->layer, not the layer itself, and the other layer operations
// dereference it once. There is a single layer: after the first successful attach, a different
// index gives the same handle.
void* d_layer_attach(gr_rendermgr_t* r, int index) {
  dave2d_mgr* m = D(r);
  if (!m->layer && m->swr) m->layer = swrmgr_layer_attach(&m->swr->table, index);
  return &m->layer;
}

int d_layer_config(gr_rendermgr_t* r, void* layer, int16_t x1, int16_t y1, int16_t x2, int16_t y2, int fmt,
                   int mode) {
  dave2d_mgr* m = D(r);
  void* l = layer ? *(void**)layer : nullptr;
  return m->swr ? swrmgr_layer_config(&m->swr->table, l, x1, y1, x2, y2, fmt, mode) : -1;
}

// Moves no pixels; it only records which part of the layer is shown. Without a rectangle that is
// the whole configured area.
int d_layer_flip(gr_rendermgr_t*, void* layer, gr_rect_t* rect) {
  swr_layer_t* l = layer ? *(swr_layer_t**)layer : nullptr;
  if (!l) return 0;
  l->shown = rect ? *rect : l->config;
  return 0;
}

// The layer stays attached until d_fini, so a later attach returns the same one.
void d_layer_detach(gr_rendermgr_t*, void*) {}

int d_layer_set_attr(gr_rendermgr_t* r, void* layer, int attr, void* value, int size) {
  dave2d_mgr* m = D(r);
  return swrmgr_layer_set_attr(m->swr ? &m->swr->table : nullptr, layer ? *(void**)layer : nullptr, attr, value,
                               size);
}

int d_layer_get_attr(gr_rendermgr_t* r, void* layer, int attr, void* out, int size) {
  dave2d_mgr* m = D(r);
  return swrmgr_layer_get_attr(m->swr ? &m->swr->table : nullptr, layer ? *(void**)layer : nullptr, attr, out,
                               size);
}

// Creates a surface in video memory and fills it. The two unnamed parameters are ignored. Null is
// returned for an empty or oversized request as well as when memory runs out, and the record is
// freed in each case.
void* d_surface_create(gr_rendermgr_t* r, int fmt, int w, int h, int, int, int fill, int flags) {
  dave2d_mgr* m = D(r);
  int bpp = 0;
  uint32_t format = gr_backend_surface_format(fmt, &bpp);
  dave2d_surface* s = (dave2d_surface*)calloc(1, sizeof *s);
  if (!s) return nullptr;
  // Width x height x bytes per pixel within the GPU's limits and 32 bits.
  uint64_t bytes = (uint64_t)(w > 0 ? w : 0) * (uint64_t)(h > 0 ? h : 0) * (uint64_t)bpp;
  // The largest surface, 8192 x 8192 at 4 bytes, takes 268,435,456 bytes, well within 32 bits.
  s->pixels = w > 0 && h > 0 && w <= 8192 && h <= 8192 ? (uint8_t*)dave2d_allocvidmem(m, (size_t)bytes) : nullptr;
  if (!s->pixels) {
    gre_app_log(m->app, 0, "surface creation OOM (GPU)");
    free(s);
    return nullptr;
  }
  s->width = w;
  s->height = h;
  s->bpp = bpp;
  s->stride = w * bpp;
  s->format = format;
  // The caller-owned bit is removed even if passed in, because d_surface_free would otherwise
  // leave these pixels allocated.
  s->flags = (uint32_t)flags & ~DAVE2D_SURFACE_CALLER;
  s->fill = (uint32_t)fill;
  uint32_t v = (uint32_t)fill;
  // Without a fill request the surface is still zeroed, since a block from the heap may hold old
  // contents.
  if (!(flags & DAVE2D_SURFACE_FILL) || v == 0) {
    memset(s->pixels, 0, (size_t)bytes);
  } else if (v == 0xFFFFFFFFu) {
    // All bytes are equal, so one memset serves both pixel depths.
    memset(s->pixels, 0xFF, (size_t)bytes);
  } else if (bpp == 4) {
    for (size_t i = 0; i < (size_t)w * (size_t)h; i++) memcpy(s->pixels + 4 * i, &v, 4);
  } else {
    // A 16-bit surface gets the value's RGB565 form, one 16-bit word per pixel.
    uint16_t p = (uint16_t)(((v >> 19) & 0x1F) << 11 | ((v >> 10) & 0x3F) << 5 | ((v >> 3) & 0x1F));
    // For example 0xFF3080C0 has red 0x30, green 0x80 and blue 0xC0, which become 6, 32 and 24 and
    // pack to 0x3418; the alpha byte is dropped.
    for (size_t i = 0; i < (size_t)w * (size_t)h; i++) memcpy(s->pixels + 2 * i, &p, 2);
  }
  return s;
}

// Wraps pixels that the caller keeps owning: they must outlive the surface and any list that draws
// from it, and freeing the surface releases the record only.
void* d_surface_create_from(gr_rendermgr_t*, void* pixels, int w, int h, int stride, int fmt) {
  if (!pixels) return nullptr;
  dave2d_surface* s = (dave2d_surface*)calloc(1, sizeof *s);
  if (!s) return nullptr;
  int bpp = 0;
  s->format = gr_backend_surface_format(fmt, &bpp);
  s->pixels = (uint8_t*)pixels;
  s->width = w;
  s->height = h;
  // The low byte of the format code is its bits per pixel, rounded up to bytes: 0x20 gives (32 +
  // 7) / 8 = 4 and 0x10 gives 2.
  s->bpp = ((fmt & 0xFF) + 7) / 8;
  s->stride = stride;
  s->flags = DAVE2D_SURFACE_CALLER;
  return s;
}

void d_surface_free(gr_rendermgr_t* r, void* surface) {
  dave2d_mgr* m = D(r);
  gre_app_log(m->app, 2, "dave2d_surface_free()");
  dave2d_surface* s = (dave2d_surface*)surface;
  if (!s) return;
  // During an open frame this only queues the pixels. The record can go at once, because the GPU
  // reads the pixel memory and not the record.
  if (!(s->flags & DAVE2D_SURFACE_CALLER)) dave2d_freevidmem(m, s->pixels);
  free(s);
}

int d_surface_set_attr(gr_rendermgr_t*, void*, int, void*, int) { return 0; }

// Only attribute 0 with a large enough buffer delivers anything; other requests return 0 and leave
// out as it was.
int d_surface_get_attr(gr_rendermgr_t* r, void* surface, int attr, void* out, int size) {
  dave2d_surface* s = (dave2d_surface*)surface;
  if (!s || !out) return -1;
  if (attr == 0 && size >= (int)sizeof(gr_surface_attr0_t)) {
    // The caller's whole buffer is cleared first, so bytes beyond the record are defined too.
    memset(out, 0, (size_t)size);
    gr_surface_attr0_t a = {s->pixels, s->stride, s->width, s->height, 0, s->format};
    memcpy(out, &a, sizeof a);
    gre_app_log(D(r)->app, 2, "dave2d_surface_get_attr, format: %d", (int)s->format);
  }
  return 0;
}

int d_surface_lock(gr_rendermgr_t*, void*, void**) { return 0; }
void d_surface_unlock(gr_rendermgr_t*, void*) {}

int d_draw_begin(gr_rendermgr_t* r, void* surface, void* target) {
  dave2d_mgr* m = D(r);
  m->target = surface;
  m->target_arg = target;
  // An off-screen surface of this manager: the commands that follow draw into it.
  dave2d_surface* s = (dave2d_surface*)surface;
  if (s && m->dev) {
    // The GPU takes the line length in pixels: a 16-bit surface with a stride of 800 bytes has a
    // pitch of 400. A pixel size of 0 is replaced by 4 to avoid dividing by zero.
    if (d2_framebuffer(m->dev, s->pixels, s->stride / (s->bpp > 0 ? s->bpp : 4), (d2_u32)s->width,
                       (d2_u32)s->height, s->bpp == 4 ? D2_MODE_ARGB8888 : D2_MODE_RGB565) != 0) {
      gre_app_log(m->app, 0, "D/AVE2D: d2_framebuffer failed, error: %s", errtext(m));
      return -1;
    }
    // Remembers that the display is no longer the target, so the switch back is issued only when
    // it is needed, here on a null surface or in d_draw_end.
    m->on_surface = 1;
  } else if (m->on_surface && m->dev) {
    dave2d_point_at_display(m);
    m->on_surface = 0;
  }
  return 0;
}

// Returns drawing to the display if it was off-screen. The recorded target is not cleared, so
// d_get_render_target keeps reporting the surface of the last draw_begin.
int d_draw_end(gr_rendermgr_t* r) {
  dave2d_mgr* m = D(r);
  if (m->swr) swrmgr_draw_end(&m->swr->table);
  if (m->on_surface && m->dev) {
    dave2d_point_at_display(m);
    m->on_surface = 0;
  }
  return 0;
}

int d_get_render_target(gr_rendermgr_t* r, void* out[2]) {
  if (!out) return -1;
  out[0] = D(r)->target;
  out[1] = D(r)->target_arg;
  return 0;
}

void* d_get_extension(gr_rendermgr_t*, const char*) { return nullptr; }

}  // namespace

extern "C" gr_rendermgr_t* dave2d_create(void) {
  gre_app_log(nullptr, 2, "gr_rendermgr_create()");
  // Zeroed memory is relied on: the tests for a missing font context, drawing context, layer or
  // pending queue all expect null at the start.
  dave2d_mgr* m = (dave2d_mgr*)calloc(1, sizeof *m);
  if (!m) return nullptr;
  gr_rendermgr_t* t = &m->table;
  // Counts the operation table alone, although the block behind it is larger.
  t->size = sizeof(gr_rendermgr_t);
  // A heap copy, because d_fini frees the name.
  t->name = strdup("dave2d");
  if (!t->name) {
    free(m);
    return nullptr;
  }
  t->init = d_init;
  t->fini = d_fini;
  t->get_native_info = d_get_native_info;
  t->display_init = d_display_init;
  t->display_get_info = d_display_get_info;
  t->display_update = d_display_update;
  t->display_dump = d_display_dump;
  t->layer_attach = d_layer_attach;
  t->layer_config = d_layer_config;
  t->layer_flip = d_layer_flip;
  t->layer_detach = d_layer_detach;
  t->layer_set_attr = d_layer_set_attr;
  t->layer_get_attr = d_layer_get_attr;
  t->surface_create = d_surface_create;
  t->surface_create_from = d_surface_create_from;
  t->surface_free = d_surface_free;
  t->surface_set_attr = d_surface_set_attr;
  t->surface_get_attr = d_surface_get_attr;
  t->surface_lock = d_surface_lock;
  t->surface_unlock = d_surface_unlock;
  t->draw_begin = d_draw_begin;
  t->draw_end = d_draw_end;
  t->get_extension = d_get_extension;
  t->display_start = d_display_start;
  t->get_render_target = d_get_render_target;
  // Supplies the drawing operations not assigned above, among them clear, which d_display_init
  // calls as its last step.
  dave2d_fill_draw_slots(t);
  return t;
}
