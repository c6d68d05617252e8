// Shared by the logger's end-to-end tests: the XCP address of a signal and its label row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "platform/testsupport/wox_proc.h"

namespace loggere2e {

constexpr uint32_t kPid = 0x22;  // WOX_APPPARAM_PID of the tests' program
constexpr uint32_t A(uint32_t virt) { return (kPid << 24) | virt; }

// The label row of a generated name, from this build's table.
inline const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

// A block of the configuration XML: `count` four-byte signals of the tests' program from the
// signal's address on, at a raster ("R10ms").
inline std::string block(int idx, const char* raster, const char* signal, int count = 1) {
  const meascalinfo_t* l = label(signal);
  std::string adrs;
  for (int i = 0; i < count; i++) {
    char adr[16];
    snprintf(adr, sizeof adr, "%X", (unsigned)(kPid << 24 | ((l ? l->pAdr & 0xFFFFFFu : 0) + 4u * (unsigned)i)));
    adrs += "<adr adr=\"" + std::string(adr) + "\" idx=\"" + std::to_string(i) + "\"/>";
  }
  return "<Block name=\"b\" idx=\"" + std::to_string(idx) + "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"" +
         raster + "\"><CopySeq align=\"4\" size=\"4\" num=\"" + std::to_string(count) + "\" idx=\"0\">" + adrs +
         "</CopySeq></Block>";
}

// wox-shell with its arguments; the output includes the error output.
inline WoxCommandResult shell(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

}  // namespace loggere2e
