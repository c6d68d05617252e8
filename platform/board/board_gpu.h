// The board's graphics side: device memory at the device's addresses, the 2D GPU core
// and the display controller's layer registers.
//
// Memory: the video heap (BOARD_VIDMEM_BASE, BOARD_VIDMEM_SIZE) and the display frame
// buffer (BOARD_FB_BASE, 480 lines of 4096 bytes) are mapped at exactly those
// addresses into the process on first use, so the 32-bit addresses the GPU's
// registers carry are valid pointers. A mapping that cannot be made there stops the
// process with a message naming the address.
//
// GPU core (on the FPGA bus at BOARD_GPU_BASE, register n at base + 4n): register 48
// is interrupt control (reading gives the status: bit 4 and bit 5, display list
// finished; writing 14 acknowledges and re-arms), register 50 starts the display-list
// block at the address written. A worker thread of the board (not a task of the
// program) runs the blocks in order with the executor the driver layer installs,
// then sets status bit 5 and raises interrupt BOARD_GPU_IRQ with kernelPostInterrupt:
// the word posted is the status ANDed with the connection's mask word (the third
// acknowledgement word of 2695). A completion while the previous interrupt is not yet
// acknowledged waits for the acknowledge.
//
// Fail points: "board.gpu.dropirq" drops the interrupt of a completion (the status
// bit is still set); "board.gpu.delay" delays a completion by the setting
// board.gpu.delay_ms (default 50).
//
// Display controller: five layer registers at BOARD_DISP_LAYER(n), n = 0..4, that read
// back what was written (3 on, 0 off).
#pragma once

#include <cstddef>
#include <cstdint>

#define BOARD_VIDMEM_BASE 0x38000000u
#define BOARD_VIDMEM_SIZE 0x7400000u
#define BOARD_FB_BASE 0x3FA00000u
#define BOARD_FB_STRIDE 4096u
#define BOARD_FB_LINES 480u
#define BOARD_FB_WIDTH 800u
#define BOARD_FB_SIZE (BOARD_FB_STRIDE * BOARD_FB_LINES)

#define BOARD_GPU_BASE 0x80000000u
#define BOARD_GPU_IRQ 91
#define BOARD_GPU_REG_IRQCTL 48
#define BOARD_GPU_REG_DLSTART 50

#define BOARD_DISP_BASE 0x40010000u
#define BOARD_DISP_LAYER(n) (0x40010138u + 0x80u * (uint32_t)(n))
#define BOARD_DISP_LAYERS 5

// Maps the video heap and the frame buffer (once per process, thread-safe) and gives
// the address of the frame buffer, or of the video heap.
uint32_t* board_frameBuffer(void);
void* board_videoMemory(void);

// The executor of one display-list block (installed by the driver layer); it runs on
// the GPU worker thread.
typedef void (*board_gpuExec_fn)(uint32_t blockAddress);
void board_gpuSetExecutor(board_gpuExec_fn fn);
// Puts the GPU core and the display controller on the bus (idempotent).
void board_gpuInit(void);
// Blocks started and interrupts posted and dropped since start.
struct board_gpuStats_t {
  uint64_t blocks;
  uint64_t irqPosted;
  uint64_t irqDropped;
};
void board_gpuStats(board_gpuStats_t* out);
// Waits until every started block has run (ms time-out); true when idle.
bool board_gpuWaitIdle(int timeoutMs);

// Layer register n as last written (0 for n outside 0..4).
uint32_t board_displayLayer(int n);
