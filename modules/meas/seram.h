// Calibration RAM: one fixed area that holds every calibration parameter and every
// measurable signal at a fixed virtual address (the offset from the area's start).
//
//   0x00000 reference page   the calibration data set, loaded from the kernel's media at
//                            start and checked against the built-in EPK and its CRC;
//                            the only page that is ever stored back
//   0x20000 working page     the same layout, changed online by a PC tool
//   0x40000 signal page      values the modules write
//   0x50000 volatile adapt page  sensor adjustment records
//   0x60000 end of the area
//
// The layout, the built-in values and the label rows come from one table,
// modules/meas/gen/calram.tbl, from which modules/meas/seram_pages.h is generated: a
// module reads a parameter as seramDataPage.NAME (start-up configuration) or, when it
// follows online calibration, at that address plus seramActiveOffset (seramActivePage
// gives the page the offset names); it writes a signal as seramSignalPage.NAME.
//
// The same module turns signal addresses into measurement handles that copy values fast
// (seramMeas*), stores and loads data set files, builds the dataset identification
// (Data ID) and writes the scrutineering record.
//
// On this 64-bit host memory addresses do not fit 32 bits, so the memory fields of the
// descriptor and of a measurement handle are uintptr_t; virtual addresses stay u32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/meas/seram_pages.h"

// ------------------------------------------------------------ addresses
// Network-wide signal address: bits 31..24 the owning node's PID low byte, bits 23..0
// the virtual address; 0x7C0000..0x7FFFFF name an AWM virtual channel, 0x800000 and up
// a virtual measurement page.
typedef uint32_t meas_addr_t;

#define SERAM_AREA_SIZE 0x60000u
#define SERAM_PAGE_SIZE 0x20000u
#define SERAM_IMAGE_SIZE (SERAM_PAYLOAD_SIZE + 4u)  // stored data set: payload + CRC field
#define SERAM_EPK_OFFSET 32u
#define SERAM_EPK_LEN 32u  // characters of the EPK field (the 33rd byte is its NUL)
#define SERAM_START_TEXT "SERAM_START_AREA_DUMMY"

// Offset of the active page: 0 (reference page) or 0x20000 (working page).
extern volatile uint32_t seramActiveOffset;
// Flipped between 0 and 0x7F7F7F7F once a second; unresolvable measurements read it.
extern volatile uint32_t seramErrorToggle;

// The active page as a structure: the reference page or the working page.
seram_dataPage_t& seramActivePage(void);

// One address record of the descriptor.
struct seram_range_t {
  uintptr_t start;     // memory
  uintptr_t end;       // memory, exclusive
  uint32_t virtStart;  // virtual
  uint32_t virtEnd;    // virtual, exclusive
  uint32_t size;
};

// The area descriptor, filled by seramInitializeOffsets.
struct SeramInfo_t {
  const char* epk;          // the built-in EPK text
  uint32_t workpageOffset;  // 0x20000
  uintptr_t virtDelta;      // memory address + virtDelta (mod 2^N) = virtual address
  uint32_t epkOffset;       // 32
  seram_range_t area, refPage, refPayload, workPage, workPayload, signalPage, adaptPage,
      adaptVolatilePage;
  uint16_t initialCrc;      // CRC of the stored data set at start
};
extern SeramInfo_t SeramInfo;

// ------------------------------------------------------------ pages
void seramInitializeOffsets(void);
// Start-up: load, check and activate the stored data set; 1, or 0 (the process ends).
int seramInitialize(void);
void seramSetRefpageActive(void);
void seramSetWorkpageActive(void);
uint8_t* seramGetActivePage(void);
int seramGetRefPageActive(void);
int seramCopyWorkToRefpage(void);
int seramCopyRefToWorkpage(void);
// Checked copy inside the area (may write the reference page); 1 or 0.
int seramCopyPage(uint32_t virtDst, uint32_t virtSrc, uint32_t count);
// Checked write from outside (never into the reference page); 1 or 0.
int seramDownload(uint32_t virtDst, const void* src, uint32_t count);
int seramReadMemory(void* dst, uint32_t virtSrc, uint32_t count);
int seramVirtualAddrRangeIsReadAccessAllowed(uint32_t virtStart, uint32_t count);
uint16_t seramBuildChksum(uint32_t virtStart, uint32_t count);      // CRC-16/CCITT-FALSE
uint16_t seramChksumM16byAdd8(uint32_t virtStart, uint32_t count);  // byte sum mod 65536
int seramVirtualAddrIsRefpage(uint32_t virt);
int seramVirtualAddrIsWorkpage(uint32_t virt);
int seramVirtualAddrIsSignalpage(uint32_t virt);
int seramVirtualAddrIsAdaptpage(uint32_t virt);
int seramVirtualAddrIsAdaptVolatilepage(uint32_t virt);
uint32_t seramGetVirtualRefpageAddr(void);
uint32_t seramGetRefpageSize(void);
uint32_t seramGetVirtualWorkpageAddr(void);
uint32_t seramGetWorkpageSize(void);
uint32_t seramGetVirtualAdaptAddr(void);
uintptr_t seramGetAdaptAddr(void);
uint32_t seramGetAdaptSize(void);
uint32_t seramGetVirtualAdaptVolatileAddr(void);
uintptr_t seramGetAdaptVolatileAddr(void);
uint32_t seramGetAdaptVolatileSize(void);
uint32_t seramGetVirtualSignalpageAddr(void);
uintptr_t seramGetSignalpageAddr(void);
uint32_t seramGetSignalpageSize(void);
const char* seramGetEPKPtr(void);  // the built-in EPK text
uint32_t seramGetEPKOffset(void);
void seramGetCARID(void* dst);  // 16 bytes from the active page
void seramGetENGID(void* dst);
uint16_t seramGetRefPageInitialCrc(void);
uint16_t seramGetRefPageActCrc(void);
// Checks a data set image: 0, -1 null, -2 size, -3 EPK, -4 CRC.
int seram_CheckDataValidity(const void* image, uint32_t imageLen, uint32_t payloadLen);
// Starts the calibration store on the task "r_seram"; the callback gets 0 or -1.
typedef void (*seramStoreCallback_t)(int status, void* arg);
int seramCopyRefToFlashpage(seramStoreCallback_t callback, void* arg);
void seram_1s(void);
meas_addr_t seramConvertAddr2SeramAddr(const void* mem);
int seramWriteProtectPage(void* page, uint32_t size);
int seramWriteUnProtectPage(void* page, uint32_t size);
int seram_nvwp_init(void);
int seramLoadRefPageFromMedia(void* dst, uint32_t count);       // 0 or -1
int seramWriteRefPageToMedia(const void* src, uint32_t count);  // 0 or -1
int seram_registerShell(void);

// Fills out (SERAM_IMAGE_SIZE bytes) with the stored form of the built-in data set:
// the reference page's built-in payload and its CRC-16/ARC, little-endian. Meant for
// provisioning, before seramInitialize has replaced the built-in values.
void seramBuildDefaultImage(uint8_t* out);

// ------------------------------------------------------------ measurement handles
struct seram_meas_handle_t {
  uintptr_t address;  // memory address (kinds 1, 3) or virtual page address (kind 2)
  uint32_t kind;      // 0 cleared, 1 memory, 2 virtual measurement page, 3 AWM channel
  uintptr_t awmHandle;
};
#define SERAM_MEAS_CLEARED 0u
#define SERAM_MEAS_MEMORY 1u
#define SERAM_MEAS_CONV 2u
#define SERAM_MEAS_AWM 3u

// Resolves address once. elemSize is the size of the element the caller will copy
// (0 when unknown): [address, address + elemSize) must lie inside the area, else the
// handle reads the error toggle.
void seramMeasSetupMeas(meas_addr_t addr, uint16_t raster, seram_meas_handle_t* h, uint32_t elemSize = 1);
// Copies count bytes through the handle: a cleared handle gives zeros, the error
// toggle fills the destination with its repeated 4-byte pattern.
void seramMeasCopy(void* dst, uint32_t count, const seram_meas_handle_t* h);
void seramMeasCopy_bigEndian(void* dst, uint32_t count, const seram_meas_handle_t* h);
void seramMeasClearHandle(seram_meas_handle_t* h);
void seramMeasFreeMeas(seram_meas_handle_t* h);
uint16_t seramMeasGetLatency(const seram_meas_handle_t* h);
uintptr_t seramMeasGetAddr(const seram_meas_handle_t* h);
// Fills count bytes with the error toggle's pattern (its four bytes repeated).
void seramFillErrorToggle(void* dst, uint32_t count);

// ------------------------------------------------------------ data set files
int seram_StoreToFile(const char* path, const void* data, uint32_t length);
int seram_LoadFromFile(const char* path, void* buffer, uint32_t length, uint8_t* refresh);

// ------------------------------------------------------------ dataset identification
#define SERAM_DATAID_LIST_MAX 8192
struct seram_dataid_entry_t {
  uint32_t offset;
  uint32_t length;
};
struct seram_dataid_list_t {
  seram_dataid_entry_t entry[SERAM_DATAID_LIST_MAX + 1];  // one more: see the inclusions
  uint32_t count;
};
void seramDataIdInitializeList(seram_dataid_list_t* list);
void seramDataIdAddExclude(uint32_t length, const void* mem, int portIndex);
void seramDataIdSortList(void);
void seramDataIdGenerateIncludeList(void);
void seramDataIdSetDefaultExclude(void);
int seramDataIdGet(uint8_t out[20]);  // 0, or 1 on a SHA-1 error
// Forgets exclusions, inclusions and the ready and error flags (tests).
void seramDataIdReset(void);
const seram_dataid_list_t* seramDataIdIncludeList(void);
int seramDataIdReady(void);
int seramDataIdError(void);
// "scrutInfo_RTP<n>": writes "c:/vrkt/upload/scrutineering.xml"; 0 or -1.
int cmdFuncGetScrutInfo(int argc, char** argv);

// ------------------------------------------------------------ provisioning
// Stored images a device can be given: the valid built-in data set, and corrupt forms
// for tests (another EPK, a wrong CRC, one byte short).
enum seram_image_kind_t { SERAM_IMAGE_VALID, SERAM_IMAGE_WRONG_EPK, SERAM_IMAGE_WRONG_CRC, SERAM_IMAGE_WRONG_SIZE };
// Writes the image of that kind to the host file path, atomically; 0 or -1 (errno).
int seramProvisionFile(const char* path, seram_image_kind_t kind);
