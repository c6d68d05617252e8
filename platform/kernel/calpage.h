// The kernel's calibration page store: system calls 2688 (store) and 2689 (load) on an
// image file of the device folder.
//
// The image is "<device folder>/calpage.bin" (setting calpage.file; an absolute path is
// used as it stands). A store writes the bytes to a temporary file beside it, syncs it
// and renames it over the image, so a crash in the middle of a store leaves either the
// old image or the new one, never half of one. A load reads the whole image; it fails
// when there is none ("image missing", errno ENOENT) or when the image's size is not
// the count asked for (EIO): the kernel hands out only what it stored in full.
//
//   2688 (1, source, count, 0...): stores count bytes (1..131072) -> 0
//   2689 (1, destination, count, 0...): loads the image of exactly count bytes -> 0
// Each returns -1 with errno EINVAL for a first argument other than 1, a null buffer
// or a count outside 1..131072. Both calls fail on request through the kernel's fail
// points "syscall.2688" and "syscall.2689".
#pragma once

#include <cstddef>
#include <cstdint>

void calpage_register(void);

#define CALPAGE_MAX_BYTES 0x20000u

// Host path of the image file of the current device folder.
const char* calPagePath(void);
// Host path of the image file in a given device folder (the default file name unless
// the setting calpage.file names another); false when it does not fit.
bool calPagePathFor(const char* deviceDir, char* out, size_t size);
// Writes an image file atomically (temporary file, sync, rename); 0 or -1 with errno.
int calPageWriteFile(const char* path, const void* data, size_t length);
// Stores (2688) and loads (2689) served so far, and the size of the last store.
uint64_t calPageStoreCount(void);
uint64_t calPageLoadCount(void);
uint32_t calPageLastStoreSize(void);
