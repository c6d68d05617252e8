// File and platform utilities shared by many modules.
//
// Whole-file reads and sizes, path splitting, directory syncs and removals, bounded
// string helpers, drive availability, extra subnets and the default gateway of the
// network interface, the real-time clock and the heap statistics. Paths are volume
// paths ("cfg:/x") or host paths and always go through the rtos layer. A path that
// does not fit the PATH_MAX buffers of these helpers is refused rather than cut,
// because a cut path names a different file or directory.
//
// The bounded length of a text is libc's strnlen (declared in <cstring>), which does
// what this module's own would do; it is not defined again here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct timeDate_t;

// ---------------------------------------------------------------- files
int fexist(const char* path);     // 1 when the file opens for reading
uint32_t fsize(const char* path);  // bytes, 0 on failure
// Reads the whole file into a new zero-terminated buffer (size + 1 bytes) that the
// caller frees; null on failure. *len (optional) gets the bytes read.
char* fload(const char* path, uint32_t* len);

// ---------------------------------------------------------------- paths
// The last '/' or '\\', or null.
const char* pathSlashRindex(const char* path);
// Splits at the last separator; dir and file each get at most n characters and a
// terminator (n + 1 bytes each).
void pathSplitn(const char* path, char* dir, char* file, size_t n);
// As pathSplitn, but without a separator the last ':' within the first n characters
// ends the directory ("meas:file.dat" -> "meas:", "file.dat").
void measPathSplitn(const char* path, char* dir, char* file, size_t n);

// ---------------------------------------------------------------- syncing, removal
int flushDir(const char* path);      // syncs the directory of path; 0 or -1
int measFlushDir(const char* path);  // the same with measPathSplitn
void flushDirViaFile(const char* path);
int removeFile(const char* path);  // 0 when the unlink request succeeded, else -1
// Deletes every entry of dir whose text after its last '.' starts with the first
// three characters of ext.
void removeFileExt(const char* dir, const char* ext);

// ---------------------------------------------------------------- strings
// The last c before the terminator within n characters; null when absent or when no
// terminator lies within n characters.
const char* strnrchr(const char* s, int c, size_t n);
// Copies the last size - 1 characters of src (all when shorter), terminated.
char* strncpy_tail(char* dst, const char* src, size_t size);

// ---------------------------------------------------------------- drives, network
int driveAvailable(const char* drive);  // 0 when mounted, else -1
#define UTIL_MAX_SUBNETS 10
int add_subnet(uint32_t ipv4);
int setDefaultGateway(uint32_t ipv4);
// Test seam: forgets the subnets and the gateway.
void util_testResetNet(void);

// ---------------------------------------------------------------- real-time clock
int rtc_init(void);  // 1 when the kernel's clock group is compatible, else 0
uint8_t rtc_writeAndSetSystemTime(const timeDate_t* date);
void rtc_shutdown(void);

// ---------------------------------------------------------------- memory
// Megabytes (of 1048576 bytes) free in the heap and in its biggest free block.
extern float mem_free_mb;
extern float mem_biggest_free_blk_mb;
void mem_usage_1s(void);  // hook of the 1000 ms raster
