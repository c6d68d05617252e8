// The GPU device layer in a test process: the whole path from the driver's open to a
// drawn frame buffer (interrupt through the kernel, "/IsrQ_Dave2D" and "r_irqD2D"),
// list chaining, the table of the layer's operations, and its failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "modules/fpga_gpu/fpga_gpu.h"
#include "modules/raster/tests/logtap.h"
#include "platform/board/board_gpu.h"
#include "platform/d2/d2.h"
#include "platform/d2/d2_core.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Checks the GPU layer with the driver, the kernel's interrupt delivery, the RTOS and the board's
// GPU all at work in the test process. The drawing tests open a driver device, install finished
// for interrupt kind 4, record commands into a render buffer, execute it and wait on the semaphore
// that finished gives before they look at pixels, counters or the trace. The others call the d1_
// operations directly or provoke failures through fail points. The namespace is joined while
// globals are initialised, so before a test opens a queue.
const bool g_env = [] {
  woxJoinNamespace("fpgagpu");
  return true;
}();

std::string refDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/ref";
}

void setUp() {
  ASSERT_TRUE(g_env);
  static std::string dir = woxMakeDeviceDir("fpgagpu");
  logtapInit();
  // Older log records are thrown away so that the counts in the failure tests cover their own
  // messages only.
  logtapDrain();
  // The heap must exist before a device is opened or d1_allocvidmem is called, as video memory
  // comes from it.
  d0_initheapmanager(reinterpret_cast<void*>((uintptr_t)BOARD_VIDMEM_BASE), BOARD_VIDMEM_SIZE, 0, 0, 0, 0, 0, 0);
}

// Counts from the start of the process, as nothing sets it back; a test that expects exactly 1
// needs a process without earlier handler calls.
std::atomic<int> g_irqCalls{0};
// Runs in the interrupt task, or in the caller for d1_callirqhandler. The user pointer has to be a
// semaphore; the count goes up before the give, so whoever takes the semaphore sees it.
void finished(int kind, void*, void* user) {
  EXPECT_EQ(kind, 4);
  g_irqCalls++;
  semGive(static_cast<SEM_ID>(user));
}

// Driver coordinates count sixteenths of a pixel: 20 * S = 320 is pixel 20.
constexpr int16_t S = 16;

void drawEveryPrimitive(d2_device* d) {
  // Static, because the recorded commands are executed only after this function has returned and
  // still refer to the pixels.
  static uint32_t tex[16 * 16];
  static uint8_t glyph[8 * 8];
  for (int i = 0; i < 256; i++) tex[i] = 0xFF000000u | (uint32_t)(i * 0x010203);
  for (int i = 0; i < 64; i++) glyph[i] = (uint8_t)(i * 4);
  d2_cliprect(d, 0, 0, 799, 479);
  d2_clear(d, 0xFF000020u);
  d2_setalphablendmode(d, 2, 3);
  d2_setblendmode(d, 2, 3);
  d2_setantialiasing(d, 1);
  d2_setalpha(d, 255);
  d2_setcolor(d, 0, 0xE03030u);
  d2_renderbox(d, 20 * S, 20 * S, 100 * S, 60 * S);
  d2_selectrendermode(d, D2_RM_OUTLINE);
  d2_outlinewidth(d, 3 * S);
  d2_setcolor(d, 0, 0xFFFFFFu);
  d2_renderbox(d, 20 * S, 20 * S, 100 * S, 60 * S);
  d2_selectrendermode(d, D2_RM_SOLID);
  d2_setalpha(d, 180);
  d2_setcolor(d, 0, 0x30E030u);
  d2_renderline(d, 150 * S, 20 * S, 300 * S, 90 * S, 6 * S, 0);
  d2_rendercircle(d, 400 * S, 60 * S, 40 * S, 0);
  d2_setcolor(d, 0, 0x3030E0u);
  d2_rendercircle(d, 520 * S, 60 * S, 40 * S, 8 * S);
  d2_renderwedge(d, 640 * S, 60 * S, 45 * S, 0, 0, 65536, 65536, 0, 0);
  d2_renderwedge(d, 740 * S, 60 * S, 45 * S, 10 * S, 0, 65536, 65536, 0, D2_WF_CONCAVE);
  const d2_point poly[] = {40 * S, 200 * S, 120 * S, 150 * S, 200 * S, 220 * S, 260 * S, 160 * S};
  d2_setcolor(d, 0, 0xE0E030u);
  d2_renderpolyline(d, poly, 4, 5 * S, 0);
  d2_renderpolyline(d, poly, 4, 2 * S, D2_LE_CLOSED);
  const d2_point tris[] = {300 * S, 150 * S, 380 * S, 150 * S, 300 * S, 230 * S};
  d2_rendertrilist(d, tris, nullptr, 1);
  const d2_point fan[] = {450 * S, 190 * S, 500 * S, 150 * S, 520 * S, 200 * S, 480 * S, 240 * S};
  d2_rendertrifan(d, fan, nullptr, 2);
  const d2_point strip[] = {560 * S, 150 * S, 640 * S, 150 * S, 560 * S, 230 * S, 640 * S, 230 * S};
  d2_rendertristrip(d, strip, nullptr, 2);
  d2_setalpha(d, 255);
  d2_setfillmode(d, D2_FM_TEXTURE);
  d2_settexture(d, tex, 16, 16, 16, D2_MODE_ARGB8888);
  d2_settexturemode(d, D2_TM_FILTERX | D2_TM_FILTERY);
  d2_settextureoperation(d, 3, 3, 3, 3);
  // With 16 fraction bits a step of 1 << 14 is a quarter texel per pixel, so the 16 texels stretch
  // over the 64 pixels from 40 to 104.
  d2_settexturemapping(d, 40 * S, 280 * S, 0, 0, 1 << 14, 0, 0, 1 << 14);
  d2_renderquad(d, 40 * S, 280 * S, 104 * S, 280 * S, 104 * S, 344 * S, 40 * S, 344 * S, 0);
  d2_setfillmode(d, D2_FM_COLOR);
  d2_setblitsrc(d, tex, 16, 16, 16, D2_MODE_ARGB8888);
  d2_blitcopy(d, 16, 16, 0, 0, 48 * S, 48 * S, 150 * S, 280 * S, 0x0C);
  d2_blitcopy(d, 16, 16, 0, 0, 16 * S, 16 * S, 220 * S, 280 * S, 0x2C);
  d2_setblitsrc(d, glyph, 8, 8, 8, D2_MODE_ALPHA8);
  d2_setcolor(d, 0, 0x00FFFFu);
  d2_blitcopy(d, 8, 8, 0, 0, 32 * S, 32 * S, 260 * S, 280 * S, 0x30);
}

TEST(FpgaGpu, WholePathFromOpenToTheDrawnFrameBuffer) {
  setUp();
  d2_device* d = d2_opendevice(0);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d2_level1interface(d), nullptr);
  // The interrupt connection and the task.
  ASSERT_NE(kernelInterruptQueue(91), nullptr);
  EXPECT_STREQ(kernelInterruptQueue(91), "/IsrQ_Dave2D");
  // Receives what the layer passed on connecting: register base, control register (0x80000000 + 4
  // * 48 = 0x800000C0), status mask and the value to write.
  uint32_t ack[4];
  ASSERT_TRUE(kernelInterruptAck(91, ack));
  EXPECT_EQ(ack[0], 0x80000000u);
  EXPECT_EQ(ack[1], 0x800000C0u);
  EXPECT_EQ(ack[2], 0x30u);
  EXPECT_EQ(ack[3], 14u);
  TASK_ID t = taskNameToId("r_irqD2D");
  ASSERT_NE(t, TASK_ID_NULL);
  int prio = 0;
  taskPriorityGet(t, &prio);
  EXPECT_EQ(prio, 30);

  ASSERT_EQ(d2_inithw(d, 0), 0);
  SEM_ID sem = semCCreate(0, 0);
  EXPECT_EQ(d1_setirqhandler(d2_level1interface(d), 4, finished, sem), 2);
  uint32_t* fb = board_frameBuffer();
  ASSERT_EQ(d2_framebuffer(d, fb, 1024, 800, 480, D2_MODE_ARGB8888), 0);
  d2_renderbuffer** pair = d2_renderbufferpair(d);
  ASSERT_NE(pair[0], nullptr);
  ASSERT_NE(pair[1], nullptr);
  drawEveryPrimitive(d);
  ASSERT_EQ(d2_executerenderbuffer(d, pair[0], 0), 0);
  ASSERT_EQ(semTake(sem, 20000), OK) << "no display-list interrupt";
  EXPECT_EQ(g_irqCalls.load(), 1);
  std::vector<uint32_t> shown(800 * 480);
  // The frame buffer has 1024 pixels a row and shows 800, so each row is copied alone and its last
  // 224 pixels are left out.
  for (int y = 0; y < 480; y++) memcpy(&shown[(size_t)y * 800], fb + (size_t)y * 1024, 800 * 4);
  std::string why = woxCheckReference(refDir(), "whole_path", 800, 480, shown.data());
  EXPECT_EQ(why, "");
  // The device goes before the semaphore, because the installed handler still points at it.
  d2_closedevice(d);
  semDelete(sem);
}

// An initialised device drawing into a square target, whose display-list handler
// gives sem; null when the hardware init failed.
d2_device* openDrawingInto(uint32_t* target, int side, SEM_ID sem) {
  d2_device* d = d2_opendevice(0);
  if (d2_inithw(d, 0) != 0) {
    d2_closedevice(d);
    return nullptr;
  }
  d1_setirqhandler(d2_level1interface(d), 4, finished, sem);
  d2_framebuffer(d, target, side, side, side, D2_MODE_ARGB8888);
  return d;
}

TEST(FpgaGpu, ChainedBlocksRunOnSuccessiveInterruptsAndTheHandlerOnceAfterTheLast) {
  setUp();
  static uint32_t target[64 * 64];
  SEM_ID sem = semCCreate(0, 0);
  d2_device* d = openDrawingInto(target, 64, sem);
  ASSERT_NE(d, nullptr);
  d2_renderbuffer* rb = d2_newrenderbuffer(d, 1024, 0);
  d2_selectrenderbuffer(d, rb);
  // Source factor one and target factor zero make a box replace what lies under it, so the last
  // box can be checked by its exact colour.
  d2_setblendmode(d, 1, 0);
  d2_setalphablendmode(d, 1, 0);
  int i = 0;
  // Adds boxes until the commands span three blocks and their number leaves 1 when divided by 4.
  // The boxes fill a grid of 8 by 8 squares and start over after 64, so box 9 lies at pixel (8,
  // 8).
  while (d2_renderbufferblocks(rb) < 3 || d2_renderbuffercommands(rb) % 4 != 1) {
    d2_setcolor(d, 0, (uint32_t)(0x10 + i));
    d2_renderbox(d, (d2_point)((i % 8) * 8 * S), (d2_point)((i / 8 % 8) * 8 * S), 8 * S, 8 * S);
    i++;
  }
  ASSERT_EQ(d2_renderbufferblocks(rb), 3u);
  board_gpuStats_t before, after;
  board_gpuStats(&before);
  d2core_traceEnable(1024);
  ASSERT_EQ(d2_executerenderbuffer(d, rb, 0), 0);
  ASSERT_EQ(semTake(sem, 20000), OK);
  // The worker counts a posted interrupt after the post, which may be after the handler.
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        board_gpuStats(&after);
        return after.irqPosted - before.irqPosted >= 3;
      },
      10000));
  // Each block raises its own interrupt: the register write starts the first, the task the other
  // two, and finished is called once at the end.
  EXPECT_EQ(after.blocks - before.blocks, 3u);
  EXPECT_EQ(after.irqPosted - before.irqPosted, 3u);
  EXPECT_EQ(g_irqCalls.load(), 1);
  EXPECT_EQ(d2core_traceCount(), i);
  d2_trace_t last;
  ASSERT_TRUE(d2core_traceGet(i - 1, &last));
  EXPECT_EQ(last.kind, (uint32_t)D2C_BOX);
  EXPECT_EQ(last.st.color[0], (uint32_t)(0x10 + i - 1));
  // Top left pixel of the last box: for i - 1 = 9 that is row 8, column 8, thus 8 * 64 + 8 = 520.
  EXPECT_EQ(target[((i - 1) / 8 % 8) * 8 * 64 + ((i - 1) % 8) * 8], 0xFF000000u | (uint32_t)(0x10 + i - 1));
  // No further handler call comes.
  EXPECT_NE(semTake(sem, 100), OK);
  EXPECT_EQ(g_irqCalls.load(), 1);
  d2core_traceEnable(0);
  d2_freerenderbuffer(d, rb);
  d2_closedevice(d);
  semDelete(sem);
}

TEST(FpgaGpu, ADroppedInterruptNeverArrivesAndADelayedOneDoes) {
  setUp();
  static uint32_t target[16 * 16];
  SEM_ID sem = semCCreate(0, 0);
  d2_device* d = openDrawingInto(target, 16, sem);
  ASSERT_NE(d, nullptr);
  d2_renderbuffer* rb = d2_renderbufferpair(d)[0];
  d2_clear(d, 0xFF00FF00u);
  rtosFailPointArm("board.gpu.dropirq", 1);
  ASSERT_EQ(d2_executerenderbuffer(d, rb, 0), 0);
  // Waits for the GPU itself, since the semaphore would never be given.
  ASSERT_TRUE(board_gpuWaitIdle(20000));
  EXPECT_EQ(target[0], 0xFF00FF00u);  // the list ran
  EXPECT_NE(semTake(sem, 200), OK);   // but its interrupt was lost
  setenv("WOX_BOARD_GPU_DELAY_MS", "20", 1);
  // The delay comes from the environment and takes effect on a reload, so the variable is set
  // first and the fail point armed last.
  rtosSettingsReload();
  rtosFailPointArm("board.gpu.delay", 1);
  ASSERT_EQ(d2_executerenderbuffer(d, rb, 0), 0);
  EXPECT_EQ(semTake(sem, 20000), OK);
  unsetenv("WOX_BOARD_GPU_DELAY_MS");
  d2_closedevice(d);
  semDelete(sem);
}

uint64_t g_fakeUs;
uint64_t fakeClock() { return g_fakeUs; }

TEST(FpgaGpu, OperationsTable) {
  setUp();
  EXPECT_EQ(d1_getversion(), 0x10004);
  EXPECT_STREQ(d1_getversionstring(), "V1.4");
  d1_device* h = d1_opendevice(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(d1_devicesupported(h, 1), 1);
  EXPECT_EQ(d1_devicesupported(h, 2), 1);
  EXPECT_EQ(d1_devicesupported(h, 10), 1);
  EXPECT_EQ(d1_devicesupported(h, 3), 0);
  EXPECT_EQ(d1_deviceclkfreq(h), 100000000);
  EXPECT_EQ(d1_queryarchitecture(h), 1);
  // List mode reads back.
  d1_setregister(h, 10, 0, 255);
  EXPECT_EQ(d1_getregister(h, 10, 0), 255);
  EXPECT_EQ(d1_getregister(h, 7, 0), 0);
  // Interrupt slots: kinds 1, 2, 4; kind 3 has none and stores nothing.
  int data = 0;
  EXPECT_EQ(d1_setirqhandler(h, 1, finished, &data), 0);
  EXPECT_EQ(d1_setirqhandler(h, 2, finished, &data), 1);
  EXPECT_EQ(d1_setirqhandler(h, 4, nullptr, &data), 2);
  EXPECT_EQ(d1_setirqhandler(h, 3, finished, &data), -1);
  EXPECT_EQ(d1_getirqhandler(h, 3), nullptr);
  EXPECT_EQ(d1_getirqdata(h, 3), nullptr);
  EXPECT_EQ(d1_getirqhandler(h, 1), finished);
  EXPECT_EQ(d1_getirqdata(h, 2), &data);
  EXPECT_EQ(d1_callirqhandler(h, 3, nullptr), 0);
  EXPECT_EQ(d1_callirqhandler(h, 4, nullptr), 1);  // no handler
  SEM_ID sem = semCCreate(0, 0);
  d1_setirqhandler(h, 4, finished, sem);
  EXPECT_EQ(d1_callirqhandler(h, 4, nullptr), 1);
  // A timeout of 0 is enough, as d1_callirqhandler runs the handler in the calling task before it
  // returns.
  EXPECT_EQ(semTake(sem, 0), OK);
  semDelete(sem);
  // Masks without kinds 2 or 4 answer at once, even with wait.
  EXPECT_EQ(d1_queryirq(h, 1, 1), 0);
  EXPECT_EQ(d1_queryirq(h, 8, 1), 0);
  EXPECT_EQ(d1_queryirq(h, 9, 1), 0);
  EXPECT_EQ(d1_queryirq(h, 6, 0), 0);
  // Memory: the size before an aligned block; overflowing sizes are refused.
  void* m = d1_allocmem(24);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 16, 0u);
  EXPECT_EQ(d1_memsize(m), 24u);
  EXPECT_EQ(d1_memsize(nullptr), 0u);
  d1_freemem(m);
  d1_freemem(nullptr);
  // SIZE_MAX - 4 plus the 16-byte header would wrap to 11, so the layer refuses before it adds.
  EXPECT_EQ(d1_allocmem(SIZE_MAX - 4), nullptr);
  // Video memory counter: 8 at start, + size + 8; a failed allocation and a null free
  // leave it.
  EXPECT_EQ(d1_queryvidmem(h), 8);
  void* v = d1_allocvidmem(h, 2, 100);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(d1_queryvidmem(h), 116);
  EXPECT_EQ(d1_allocvidmem(h, 2, BOARD_VIDMEM_SIZE * 2ul), nullptr);
  EXPECT_EQ(d1_queryvidmem(h), 116);
  d1_freevidmem(h, 2, nullptr);
  EXPECT_EQ(d1_queryvidmem(h), 116);
  d1_freevidmem(h, 2, v);
  EXPECT_EQ(d1_queryvidmem(h), 8);
  // Identity maps and copies.
  char a[8] = "abcdefg", b[8] = {};
  EXPECT_EQ(d1_maptovidmem(h, a), a);
  EXPECT_EQ(d1_mapfromvidmem(h, a), a);
  EXPECT_EQ(d1_copytovidmem(h, b, a, 8, 0), 1);
  EXPECT_STREQ(b, "abcdefg");
  memset(b, 0, 8);
  EXPECT_EQ(d1_copyfromvidmem(h, b, a, 8), 1);
  EXPECT_STREQ(b, "abcdefg");
  EXPECT_EQ(d1_cacheblockflush(h, 2, a, 8), 1);
  // Timer: microseconds since the reset, wrapping at 2^32.
  EXPECT_EQ(d1_timerres(h), 1);
  EXPECT_EQ(d1_timerlimit(h), 0xFFFFFFFFul);
  fpga_gpuSetClock(fakeClock);
  g_fakeUs = 0xFFFFFF00ull;
  EXPECT_EQ(d1_timerreset(h), 0xFFFFFF00ul);
  EXPECT_EQ(d1_timervalue(h), 0u);
  g_fakeUs += 0x200;
  EXPECT_EQ(d1_timervalue(h), 0x200u);
  fpga_gpuSetClock(nullptr);
  // The base still comes from the fake clock, so the timer is reset before the real one is read.
  d1_timerreset(h);
  EXPECT_LT(d1_timervalue(h), 1000000u);
  EXPECT_EQ(d1_closedevice(h), 1);
  EXPECT_EQ(d1_closedevice(nullptr), 0);
}

TEST(FpgaGpu, QueueOpenFailureFailsTheOpenAndTheDriversHardwareInit) {
  setUp();
  // Only the open is to meet the failing queue, hence the clear right after it. The driver still
  // returns a device, but one without a level 1 interface, and the failure shows again in
  // d2_inithw.
  rtosFailPointArm("rtos.msgq", 1);
  d2_device* d = d2_opendevice(0);
  rtosFailPointClear();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d2_level1interface(d), nullptr);
  EXPECT_NE(d2_inithw(d, 0), 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "d1_initirq_intern(): msgQOpen failed : "), 1);
  d2_closedevice(d);
}

TEST(FpgaGpu, FailedTaskSpawnIsLoggedAndTheOpenGoesOn) {
  setUp();
  rtosFailPointArm("rtos.task.r_irqD2D", 1);
  d1_device* h = d1_opendevice(0);
  rtosFailPointClear();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(logtapCount(logtapDrain(), "d1_initirq_intern(): create /IsrQ_Dave2D failed"), 1);
  d1_closedevice(h);
}

TEST(FpgaGpu, AReceiveErrorEndsTheInterruptTask) {
  setUp();
  d1_device* h = d1_opendevice(0);
  ASSERT_NE(h, nullptr);
  TASK_ID t = taskNameToId("r_irqD2D");
  ASSERT_NE(t, TASK_ID_NULL);
  // The task must be waiting first: if the reset came before it had read the queue id, it would
  // find null and end without the log line counted below.
  ASSERT_TRUE(woxWaitUntil([&] { return taskIsPended(t); }, 10000));  // waiting on the queue
  fpga_gpuResetForTest();  // the queue goes away under the waiting task
  // The task logs before it returns, so once its name is gone the message is there to be counted.
  EXPECT_TRUE(woxWaitUntil([] { return taskNameToId("r_irqD2D") == TASK_ID_NULL; }, 10000));
  EXPECT_EQ(logtapCount(logtapDrain(), "d1_dave2d_isrTask, error receiving from queue, exiting: "), 1);
  // The reset has already forgotten the device, so this only frees it.
  d1_closedevice(h);
}

}  // namespace
