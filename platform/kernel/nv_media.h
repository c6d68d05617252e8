// The kernel's NV media: system calls 2692, 2693 and 2701 on a file of the device folder.
//
// NV memory is one file, "<device folder>/nvram.bin" (setting nv.file), 512 KiB long
// (0x80000, setting nv.size); bytes never written read as 0xFF, like erased flash, so a
// fresh medium holds no valid entry. A store writes exactly the given range with pwrite
// and then, unless the setting nv.sync is 0, waits for it with fdatasync before it
// returns. The NV store keeps its two copies of an instance in different ranges and
// stores one copy per call, so a process or machine crash in the middle of a store can
// damage only the copy being written; the other one stays as it was.
//
//   2693 (mirror pointer, bytes, NV offset, 0...): fills the mirror from the medium.
//   2692 / 2701 (pointer, bytes, NV offset, 0...): stores the bytes at the offset.
// Each returns 0 on success, -1 with errno EINVAL for a null pointer or a range outside
// the medium, ENODEV when the medium file cannot be opened (said once on stderr, "kernel:
// NV medium <path> (setting nv.file) cannot be used: <reason>"), EIO when it cannot be
// read or written.
#pragma once

#include <cstdint>

void nv_media_register(void);

// Closes the medium file; the next call opens it again (tests that swap the device
// folder or edit the file from outside).
void nvMediaClose(void);
// Host path of the medium file.
const char* nvMediaPath(void);
// Stores made so far (2692 and 2701 together) and how many of them were synced.
uint64_t nvMediaStoreCount(void);
uint64_t nvMediaSyncCount(void);
