// The kernel's NV media: system calls 2692, 2693 and 2701 on a file of the device folder.
//
// NV memory is one file, "<device folder>/nvram.bin" (setting nv.file), 512 KiB long
// (0x80000, setting nv.size); bytes never written read as 0xFF, like erased flash, so a
// fresh medium holds no valid entry. Like the device's NV memory, a store returns in
// microseconds and is kept when the process dies: it copies exactly the given range
// into the kernel's image of the medium, a file in the shared-memory folder of named
// objects that every process opening the same medium maps, and that outlives a killed
// process (the next opening takes it over). The kernel's flusher thread writes the
// stored pages into the medium file right after, and with nv.sync = 1 (the default)
// syncs them (fdatasync), off the caller's path; a host crash or power loss of the
// machine can lose only the last round. platform/kernel/SETTINGS.md tells the rules in
// full. The NV store keeps its two copies of an instance in different ranges and stores
// one copy per call, so a crash in the middle of a store can damage only the copy being
// written; the other one stays as it was.
//
//   2693 (mirror pointer, bytes, NV offset, 0...): fills the mirror from the medium.
//   2692 / 2701 (pointer, bytes, NV offset, 0...): stores the bytes at the offset.
// Each returns 0 on success, -1 with errno EINVAL for a null pointer or a range outside
// the medium, ENODEV when the medium file cannot be opened (said once on stderr, "kernel:
// NV medium <path> (setting nv.file) cannot be used: <reason>"), EIO when it cannot be
// read or written. A failed write-back or sync of the flusher is said once on stderr
// and in the kernel log ("kernel: NV medium <path>: fdatasync failed: <reason>").
#pragma once

#include <cstdint>

void nv_media_register(void);

// Closes the medium: writes back what is left (synced with nv.sync = 1); the last user
// of the image removes it. The next call opens the medium again (tests that swap the
// device folder or edit the file from outside).
void nvMediaClose(void);
// Waits until every store made before the call is in the medium file and synced to the
// disk, whatever nv.sync says; false when there is no medium or that failed.
bool nvMediaFlush(void);
// Host path of the medium file.
const char* nvMediaPath(void);
// Stores made so far (2692 and 2701 together) and how many fdatasync calls of the
// flusher have completed.
uint64_t nvMediaStoreCount(void);
uint64_t nvMediaSyncCount(void);
