// Oracle of the logger's end-to-end runs: the measurement server fills every value from
// its test pattern (setting meas_man.pattern_source = 1, meas_man_pattern), and this
// reads every file of one logging kind with the reader library and checks each record
// (the server's slot: its BE32 time stamp, then the values) against it:
// - every value of a record equals the pattern of one copy number n, which the block's
//   first channel (a 4-byte one) names;
// - per block the time stamps rise strictly across all files in name order (no record
//   twice, none out of order), and n rises by one from record to record; a step of more
//   than one is a gap (its missing copies are counted), a lower n with a later time stamp
//   is a new start of the measurement (the server's list begins again at 0); with a
//   period given, the time stamps of one start lie on its grid, one period per copy;
// - each file's records lie at or after its start time stamp (0 bounds nothing) and at or
//   before its last close time stamp, when it has one.
// The caller matches the counted gaps against the drops the program counted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "modules/logger/measread/measread.h"
#include "modules/ryncom/meas_man.h"

namespace loggere2e {

struct OracleChannel {
  uint32_t adr;     // requested address (its low 24 bits name the pattern)
  uint32_t size;    // bytes of the value
  bool bigEndian;   // requested big-endian (a group whose alignment equals its size)
};

struct OracleBlock {
  uint8_t id;                          // block id in the files (block index + 1)
  std::vector<OracleChannel> channels; // in record order; the first has 4 bytes
  uint32_t period = 0;                 // ticks of the grid one copy advances; 0: unchecked
};

struct OracleBlockReport {
  uint64_t records = 0;
  uint64_t missing = 0;  // copies absent inside one start
  uint32_t starts = 0;
  std::vector<uint32_t> stamps;  // every record's time stamp, in file-name order
  std::vector<std::string> gaps; // the first few gaps, readable
};

struct OracleReport {
  std::map<uint8_t, OracleBlockReport> blocks;
  std::vector<std::string> faults;  // the first few faults, readable
  uint64_t faultCount = 0;
  std::vector<int> verdicts;        // the reader's verdict per file
  uint64_t missing() const {
    uint64_t m = 0;
    for (const auto& [id, b] : blocks) m += b.missing;
    return m;
  }
  std::string text() const {
    std::string s;
    for (const std::string& f : faults) s += f + "\n";
    for (const auto& [id, b] : blocks)
      for (const std::string& g : b.gaps) s += "block " + std::to_string(id) + ": " + g + "\n";
    if (faultCount > faults.size()) s += "... " + std::to_string(faultCount - faults.size()) + " more\n";
    return s;
  }
};

// The pattern's bytes of one value, in the copier's order for its group.
inline bool oracleValueMatches(const uint8_t* d, const OracleChannel& c, uint32_t n) {
  uint32_t v = meas_man_pattern(c.adr, n);
  for (uint32_t i = 0; i < c.size; i++)
    if (d[c.bigEndian ? c.size - 1 - i : i] != (uint8_t)(v >> (8 * (i % 4)))) return false;
  return true;
}

inline std::string oracleHex(const uint8_t* d, uint32_t n) {
  std::string s;
  char b[4];
  for (uint32_t i = 0; i < n && i < 32; i++) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Checks the files of one kind (the caller gives them in name order).
inline OracleReport oracleCheck(const std::vector<std::string>& files, const std::vector<OracleBlock>& blocks) {
  OracleReport rep;
  struct Last {
    bool any = false;
    uint32_t n = 0, stamp = 0;
  };
  std::map<uint8_t, Last> last;
  auto fault = [&](const std::string& f) {
    if (rep.faults.size() < 12) rep.faults.push_back(f);
    rep.faultCount++;
  };
  for (const std::string& file : files) {
    const std::string name = file.substr(file.rfind('/') + 1);
    MeasReadResult_t res;
    MeasReadOptions_t opt;
    std::vector<MeasReadRecord_t> recs;  // checked once the file's close stamps are known
    std::vector<std::vector<uint8_t>> data;
    opt.onRecord = [&](const MeasReadRecord_t& r) {
      recs.push_back(r);
      data.emplace_back(r.data, r.data + r.size);
    };
    rep.verdicts.push_back(measread_file(file.c_str(), opt, &res));
    for (size_t k = 0; k < recs.size(); k++) {
      const MeasReadRecord_t& r = recs[k];
      const uint8_t* slot = data[k].data();
      const uint8_t* d = slot;
      auto b = std::find_if(blocks.begin(), blocks.end(), [&](const OracleBlock& x) { return x.id == r.blockId; });
      char where[160];
      snprintf(where, sizeof where, "%s: block %u record at %u", name.c_str(), (unsigned)r.blockId,
               (unsigned)r.timeStamp);
      if (b == blocks.end()) {
        fault(std::string(where) + ": a block the configuration does not have");
        continue;
      }
      uint32_t need = 4;  // a record is the server's slot: its BE32 time stamp, then the values
      for (const OracleChannel& c : b->channels) need += c.size;
      if (r.size < need || b->channels.empty() || b->channels[0].size != 4) {
        fault(std::string(where) + ": " + std::to_string(r.size) + " bytes, " + std::to_string(need) + " expected");
        continue;
      }
      if (((uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3]) != r.timeStamp)
        fault(std::string(where) + ": the slot's own time stamp differs (" + oracleHex(slot, r.size) + ")");
      d += 4;
      OracleBlockReport& br = rep.blocks[r.blockId];
      br.records++;
      br.stamps.push_back(r.timeStamp);
      uint32_t v0 = b->channels[0].bigEndian
                        ? (uint32_t)d[3] | (uint32_t)d[2] << 8 | (uint32_t)d[1] << 16 | (uint32_t)d[0] << 24
                        : (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
      const uint32_t n = meas_man_patternIndex(b->channels[0].adr, v0);
      uint32_t at = 0;
      for (const OracleChannel& c : b->channels) {
        if (!oracleValueMatches(d + at, c, n))
          fault(std::string(where) + ": value of address " + std::to_string(c.adr) + " is not the pattern of copy " +
                std::to_string(n) + " (" + oracleHex(slot, r.size) + ")");
        at += c.size;
      }
      if (res.hasStartTs && res.startTs != 0 && (int32_t)(r.timeStamp - res.startTs) < 0)
        fault(std::string(where) + ": before the file's start " + std::to_string(res.startTs));
      if (!res.closeTs.empty() && (int32_t)(res.closeTs.back() - r.timeStamp) < 0)
        fault(std::string(where) + ": after the file's close " + std::to_string(res.closeTs.back()));
      Last& l = last[r.blockId];
      if (!l.any) {
        br.starts++;
      } else if ((int32_t)(r.timeStamp - l.stamp) <= 0) {
        fault(std::string(where) + ": not after the block's previous record at " + std::to_string(l.stamp));
      } else if ((int32_t)(n - l.n) <= 0) {
        br.starts++;  // the list began again: a new start of the measurement
      } else {
        if (b->period != 0 && r.timeStamp - l.stamp != (n - l.n) * b->period)
          fault(std::string(where) + ": off the grid, " + std::to_string(n - l.n) + " copies after " +
                std::to_string(l.stamp));
        if (n - l.n > 1) {
          br.missing += n - l.n - 1;
          if (br.gaps.size() < 8)
            br.gaps.push_back(std::to_string(n - l.n - 1) + " copies missing between " + std::to_string(l.stamp) +
                              " and " + std::string(where));
        }
      }
      l.any = true;
      l.n = n;
      l.stamp = r.timeStamp;
    }
  }
  return rep;
}

}  // namespace loggere2e
