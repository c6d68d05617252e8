// Measurement file queue: decides into which measurement file a block's records go.
//
// One record (MeasAppStore_FileInfo_s) per open file of kinds 0 and 2 sits in a queue
// in creation order, guarded by one recursive mutex (the store's close action leaves the
// queue from inside the flush check). A block keeps its current file and a frame
// buffer; its records are appended to the frame, and a full frame, a frame older than
// 1 s or a leaving block hands the packed frame to the kind's store. When the counters
// move on (lap, outing or fragment trigger) a block leaves its file; records stamped at
// or before the trigger still go to the old file while its close time stamp does not
// precede them. The last block to leave has the status block requested and the file
// closed. Only the oldest file of a kind may close, so files close in creation order;
// a file whose blocks stopped is closed 3 s after its close time stamp.
//
// Also here: the directory flushes of the kinds' drives, the D-flag clean-up of a
// drive (deletes the regular files without the archive bit 0x20), the BCD date of the
// file headers and the logger id (CRC-32 of the 1-Wire ROM id).
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/logger/lapoutfra.h"
#include "modules/logger/store/store.h"

struct MeasFrame_t;
struct MeasBlock_t;

// Store data of a block: membership in its file's block list, the current file.
struct MeasAppStore_BlockData_s {
  MeasBlock_t* next;            // block list of the file
  MeasBlock_t* prev;
  MeasAppStore_FileInfo_s* file;  // null: none
  uint32_t fileStartTs;         // start time stamp of that file
  MeasFrame_t* frame;
};

// Type bits of a block (MeasBlock_t, modules/logger/meas_app.h).
enum : uint8_t {
  MEASBLK_TELE = 1u << 0,
  MEASBLK_COND = 1u << 1,
  MEASBLK_FIFOCOND = 1u << 2,
  MEASBLK_DATA = 1u << 3,
  MEASBLK_SB = 1u << 4,
  MEASBLK_REFUSED = 1u << 5,  // could not be built: never started, the rest of its kind records
};

// Heads of the logging application's raster lists (indexes 0 to 19).
extern MeasBlock_t* meas_blockList[20];

// Status-block request record.
struct MeasAppStore_SbRequest_s {
  uint32_t vfIdx;
  uint32_t gwHandle;
  uint32_t storeHandle;
  uint8_t created[6];
  uint8_t requested[6];
  char fileName[80];
  char projectFile[80];
  char syslogFile[80];
  char userInfo[80];
  void* store;  // the store itself (storeHandle keeps only its low 32 bits)
};
// Status block: 3 = it will not be collected (the caller closes the file itself).
int sb_create(const MeasAppStore_SbRequest_s* req, uint32_t reason, uint32_t kind);

// Set to 1 by the logging application when it forces a new fragment of the kind; the
// next file the kind's blocks leave is then closed as periodic (and the word cleared).
extern std::atomic<uint32_t> meas_app_forcedFragment[3];
// Records the file queue dropped per kind (counters not valid, no file, a frame
// refused or not handed over).
extern std::atomic<uint32_t> meas_app_fq_dropped[3];

#define MEAS_CLOSE_LAPTRIG 0u
#define MEAS_CLOSE_PERIOD 1u

int MeasAppStore_init(void);  // 0, or 1 when the mutex cannot be made
int MeasAppStore_initData(MeasAppStore_BlockData_s* d, uint32_t records, uint32_t limit, uint32_t recordSize,
                          uint32_t multiplier, uint16_t n4, uint16_t n2, uint16_t n1);
int MeasAppStore_deinitData(MeasAppStore_BlockData_s* d);
void meas_app_store_block(MeasBlock_t* b, const uint8_t* record);
void meas_app_store_block_close_check_only(MeasBlock_t* b);
void meas_app_store_frame(MeasBlock_t* b);
int meas_app_open_file(MeasBlock_t* b, uint32_t t, const LapOutFraState_t* counters);
void meas_app_close_file(MeasBlock_t* b, uint32_t reason);
void meas_app_req_sb_and_unlink_file(MeasAppStore_FileInfo_s* f, uint32_t reason);
// A new measurement may open files of any name again (see meas_app_open_file: a record
// that comes after the close of its kind's file of the same name is not stored).
void MeasAppStore_forgetClosedNames(void);
void meas_app_store_statusblock_close(MeasAppStore_FileInfo_s* f, uint32_t reason);
void MeasAppStore_checkForFlush(void);  // every step of the storing raster
// A re-arm of a pretrigger asks for the check of its kind; the next step does it, so
// only the storing raster touches the blocks' frames.
void MeasAppStore_requestFlushIdx(uint8_t kindMask);
// Fast stop: every block leaves its file (periodic close); directory flushes of kinds 0
// and 2.
void MeasAppStore_closeAllFilesFast(void);
// Lap-related (raster 11) and status-block channel (raster 12) records of the kind into
// the file vfIdx, for lap time stamp t (0: periodic status block): frames handed over.
int meas_app_store_frame_lr_dyn(int vfIdx, uint32_t kind, uint32_t t);
int meas_app_store_frame_sb_dyn(int vfIdx, uint32_t kind, uint32_t t);
uint32_t MeasAppStore_getFCloseType(const MeasBlock_t* b);
uint32_t MeasAppStore_getFilesize(const MeasBlock_t* b);
void meas_app_fsflush(int kind);
void meas_app_fsflush_drive(const char* drive);
// -1 drive not opened, 0 attribute error, 1 done.
int MeasAppStore_driveCheckDirectoryFlags(const char* drive);
// Files deleted, or -1 when the drive cannot be opened; fd -1 opens it here.
int MeasAppStore_cleanup_old_measfiles(const char* drive, int fd);
// Files of the queue (all kinds), for tests and the shell.
int MeasAppStore_queueCount(void);
// Empties the queue (records are the store's once queued) and the counters, for tests.
void MeasAppStore_resetForTest(void);
