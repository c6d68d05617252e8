// The device layer under the 2D GPU driver: the d1_ operations the driver calls to
// reach the graphics core (registers, display-list start and chaining, interrupts,
// memory, timer). This system's device layer is modules/fpga_gpu, which implements
// every operation declared here.
#pragma once

#include <cstddef>
#include <cstdint>

struct d1_device;

// Interrupt kinds; a handler is called with (kind, data, registered data).
#define D1_INT_KIND_1 1
#define D1_INT_KIND_2 2
#define D1_INT_DLIST 4
typedef void (*d1_irqhandler_fn)(int kind, void* data, void* userData);

// Register spaces.
#define D1_SPACE_GPU 1
#define D1_SPACE_LISTMODE 10
// Features for d1_devicesupported.
#define D1_FEATURE_REGISTERS 1
#define D1_FEATURE_LIST2 2
#define D1_FEATURE_LISTMODE 10

long d1_getversion(void);
const char* d1_getversionstring(void);
d1_device* d1_opendevice(long flags);
int d1_closedevice(d1_device* handle);
int d1_devicesupported(d1_device* handle, int feature);
long d1_deviceclkfreq(d1_device* handle);
void d1_setregister(d1_device* handle, int space, int reg, long value);
long d1_getregister(d1_device* handle, int space, int reg);
int d1_setirqhandler(d1_device* handle, int kind, d1_irqhandler_fn handler, void* data);
d1_irqhandler_fn d1_getirqhandler(d1_device* handle, int kind);
void* d1_getirqdata(d1_device* handle, int kind);
int d1_callirqhandler(d1_device* handle, int kind, void* data);
int d1_queryirq(d1_device* handle, int mask, int wait);
void* d1_allocmem(size_t size);
void d1_freemem(void* ptr);
size_t d1_memsize(void* ptr);
void* d1_allocvidmem(d1_device* handle, int memtype, size_t size);
void d1_freevidmem(d1_device* handle, int memtype, void* address);
long d1_queryvidmem(d1_device* handle);
int d1_queryarchitecture(d1_device* handle);
void* d1_maptovidmem(d1_device* handle, void* address);
void* d1_mapfromvidmem(d1_device* handle, void* address);
int d1_copytovidmem(d1_device* handle, void* dst, const void* src, size_t size, int flags);
int d1_copyfromvidmem(d1_device* handle, void* dst, const void* src, size_t size);
int d1_cacheblockflush(d1_device* handle, int memtype, const void* address, size_t size);
long d1_timerres(d1_device* handle);
unsigned long d1_timerlimit(d1_device* handle);
unsigned long d1_timerreset(d1_device* handle);
unsigned long d1_timervalue(d1_device* handle);
