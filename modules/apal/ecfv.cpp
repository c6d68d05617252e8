// FPGA identification block and the core compatibility check.
#include "modules/apal/ecfv.h"

#include <cstdio>
#include <cstring>

#include "modules/syslog/syslog.h"
#include "platform/board/fpga_bus.h"

// Checks that an FPGA core has the expected identifier and a compatible version, and collects
// texts about the cores that passed. ecfv_init reads both registers and passes them through the
// single-version check to the list check, which tries each accepted version until one fits. Each
// match appends one item to both rows of FPGA_MODULE_NAMES. Nothing here clears these rows, so
// they grow with every successful check.
#define APAL_PRIO (SYSLOG_LOCAL2 + SYSLOG_ERR)  // 147

// Row 0 collects the expected versions, row 1 the versions found.
char FPGA_MODULE_NAMES[2][FPGA_MODULE_NAMES_LEN];

namespace {

// The mask leaves out bit 31, the dirty mark. For example 0x12345678 splits into major 1, minor
// 0x23 and patch 0x45, with 0x678 left as the hash.
inline uint32_t verMajor(uint32_t v) { return (v >> 28) & 0x7u; }
inline uint32_t verMinor(uint32_t v) { return (v >> 20) & 0xFFu; }
inline uint32_t verPatch(uint32_t v) { return (v >> 12) & 0xFFu; }

// Appends " <id>:<major>.<minor>.<patch>" to a list, cut at the list's size. The old
// form printed the list into itself, which is undefined; this appends in place.
void appendItem(char* list, const char* idText, uint32_t version) {
  // In a full row len is the last index, so snprintf has room for the terminator only and the text
  // stays as it is.
  size_t len = strnlen(list, FPGA_MODULE_NAMES_LEN - 1);
  snprintf(list + len, FPGA_MODULE_NAMES_LEN - len, " %4s:%01X.%02X.%02x", idText, verMajor(version),
           verMinor(version), verPatch(version));
}

}  // namespace

// The highest byte comes first: 0x41424344 gives "ABCD".
void fpga_idText(uint32_t id, char out[5]) {
  out[0] = (char)(id >> 24);
  out[1] = (char)(id >> 16);
  out[2] = (char)(id >> 8);
  out[3] = (char)id;
  out[4] = '\0';
}

uint8_t fpga_IPCoreCompatibilityCheckInt(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                         ipCoreVersion_t expectedVersion, char* text, size_t textSize) {
  char dummy[1];
  // A caller that wants no text may pass null or size 0; the one-byte buffer lets the snprintf
  // calls below run unchanged.
  if (text == nullptr || textSize == 0) {
    text = dummy;
    textSize = sizeof dummy;
  }
  snprintf(text, textSize, "APAL compatibility check OK");
  char expText[5], foundText[5];
  fpga_idText(expectedId, expText);
  fpga_idText(foundId, foundText);
  if (foundId != expectedId) {
    snprintf(text, textSize, "APAL Wrong MODULE ID, exp: '%4s', found '%4s'", expText, foundText);
    return 0;
  }
  // Major and minor must be equal. Patch, hash and the dirty bit may differ.
  if (verMajor(foundVersion) != verMajor(expectedVersion) || verMinor(foundVersion) != verMinor(expectedVersion)) {
    snprintf(text, textSize, "APAL: Module ID '%4s': Incompatible version, exp: %08X, found: %08X", foundText,
             expectedVersion, foundVersion);
    return 0;
  }
  return 1;
}

// The list must end with 0. A null or empty list accepts nothing and returns 0 with an empty
// verdict in the log.
uint8_t fpga_IPCoreCompatibilityCheckMult(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                          const uint32_t* expectedVersionsShifted) {
  char verdict[130] = "";
  if (expectedVersionsShifted != nullptr) {
    for (const uint32_t* e = expectedVersionsShifted; *e != 0; e++) {
      // List entries leave out the 12 hash bits: 0x10203 becomes 0x10203000, version 1.02.03.
      uint32_t expectedVersion = *e << 12;
      char text[128];
      uint8_t ok = fpga_IPCoreCompatibilityCheckInt(foundId, expectedId, foundVersion, expectedVersion, text,
                                                    sizeof text);
      // Each pass overwrites the verdict, so after a failure only the one for the last entry is
      // logged.
      snprintf(verdict, sizeof verdict, "%s ", text);
      if (!ok) continue;
      char expText[5], foundText[5];
      fpga_idText(expectedId, expText);
      fpga_idText(foundId, foundText);
      appendItem(FPGA_MODULE_NAMES[0], expText, expectedVersion);
      appendItem(FPGA_MODULE_NAMES[1], foundText, foundVersion);
      // A dirty core is logged but still accepted.
      if (foundVersion & 0x80000000u) {
        syslogx(APAL_PRIO, "APAL: Module ID '%4s': is dirty!  ip: %d, Ver %01X.%02X.%01X Hash:  %03X", foundText, 1,
                verMajor(foundVersion), verMinor(foundVersion), verPatch(foundVersion), foundVersion & 0xFFFu);
      }
      return 1;
    }
  }
  syslogx(APAL_PRIO, "fpga_IPCoreCompatibilityCheckMult: %s", verdict);
  return 0;
}

// An expected version of 0 makes the list empty, so the check fails.
uint8_t fpga_IPCoreCompatibilityCheck(uint32_t foundId, uint32_t expectedId, ipCoreVersion_t foundVersion,
                                      uint32_t expectedVersionShifted) {
  const uint32_t list[2] = {expectedVersionShifted, 0};
  return fpga_IPCoreCompatibilityCheckMult(foundId, expectedId, foundVersion, list);
}

// Any number other than 1 yields row 0; those above 1 are also logged.
const char* fpga_getIPCoreVersionInfo(uint32_t which) {
  if (which == 1) return FPGA_MODULE_NAMES[1];
  if (which != 0) SYSLOGX_FLOOD(APAL_PRIO, "APAL: Bad Info Request!");
  return FPGA_MODULE_NAMES[0];
}

uint32_t ecfv_getID(void) { return fpga_rd32(ECFV_BASE_ADDR + 0x0); }
uint32_t ecfv_getVersion(void) { return fpga_rd32(ECFV_BASE_ADDR + 0x4); }
uint32_t ecfv_getIdentNumber(void) { return fpga_rd32(ECFV_BASE_ADDR + 0x8); }

uint32_t ecfv_init(void) {
  uint32_t version = ecfv_getVersion();
  uint32_t id = ecfv_getID();
  return fpga_IPCoreCompatibilityCheck(id, ECFV_EXPECTED_ID, version, ECFV_EXPECTED_VERSION) ? 1u : 0u;
}
