// FPGA identification and core compatibility.
//
// Every FPGA core carries a 4-character identifier word and a version word. Before a
// driver touches a core it checks both: the identifier must be the one the driver was
// written for, and major and minor version must equal one of the versions the driver
// accepts (patch level, build hash and the dirty bit do not count). Each passed check
// appends the expected and the found identity to two lists (FPGA_MODULE_NAMES) that
// can be queried later. The top-level identification block "yeb1" at 0x40000000 is
// checked first at the hardware start (ecfv_init).
#pragma once

#include <cstddef>
#include <cstdint>

// Version word of a core: bit 31 dirty build, 28..30 major, 20..27 minor, 12..19 patch,
// 0..11 build hash. Expected versions are written shifted right by 12 (0x10204 for
// 1.02.04); a list of expected versions ends with 0.
typedef uint32_t ipCoreVersion_t;

#define FPGA_MODULE_NAMES_LEN 576
#define ECFV_BASE_ADDR 0x40000000u
#define ECFV_EXPECTED_ID 0x79656231u  // "yeb1"
#define ECFV_EXPECTED_VERSION 0x10204u

// [0] expected identities of the cores that passed, [1] the identities found.
extern char FPGA_MODULE_NAMES[2][FPGA_MODULE_NAMES_LEN];

uint8_t fpga_IPCoreCompatibilityCheck(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                      uint32_t expectedVersionShifted);
uint8_t fpga_IPCoreCompatibilityCheckMult(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                          const uint32_t* expectedVersionsShifted);
// One comparison against a full expected version word; writes the verdict into text.
uint8_t fpga_IPCoreCompatibilityCheckInt(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                         ipCoreVersion_t expectedVersion, char* text, size_t textSize);
// 0: the expected list, 1: the found list; anything else logs and gives the expected list.
const char* fpga_getIPCoreVersionInfo(uint32_t which);
// Identifier word as a 4-character text (first character from bits 24..31).
void fpga_idText(uint32_t id, char out[5]);

uint32_t ecfv_init(void);  // 1 when the identification block is compatible
uint32_t ecfv_getID(void);
uint32_t ecfv_getVersion(void);
uint32_t ecfv_getIdentNumber(void);
