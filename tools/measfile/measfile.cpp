// wox-measfile: checks and reads measurement data files ("MeasData v6.0") on the host.
//
// check gives one verdict line per file (invalid, validly cut, complete, closed),
// dump one line per item with its offset and a summary, records the decoded records
// as CSV, status the fields of the status block. See usage() for the formats.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/logger/measread/measread.h"

namespace {

// Picks a subcommand from the first argument and hands the remaining ones to its handler, which
// returns the exit status of the process. The handlers leave the parsing to measread_file and
// print from its result structure. For dump and records they also install a callback, so item and
// record lines are printed while the file is being read and the verdict follows afterwards. Wrong
// usage gives status 2.
void usage(void) {
  fprintf(stderr,
          "usage: wox-measfile check [--strict] FILE...\n"
          "       wox-measfile dump FILE\n"
          "       wox-measfile records FILE [--block ID] [--layout ID=A,B,C]...\n"
          "       wox-measfile status FILE\n"
          "\n"
          "  check    one line per file: \"FILE: closed\", \"FILE: complete, not closed (...)\",\n"
          "           \"FILE: cut inside item N at offset O (...)\" or\n"
          "           \"FILE: invalid at offset O, item N: reason\". Exit status 0 when every\n"
          "           file is valid or validly cut, 1 when one is invalid or unreadable;\n"
          "           --strict also fails cut files and files not closed.\n"
          "  dump     one line per item: offset, item number, what it is; then the\n"
          "           verdict and per block the records, first and last time stamp,\n"
          "           period and gaps (steps above 1.5 periods).\n"
          "  records  CSV \"block,timestamp,values\": decimal block id and time stamp (100 us\n"
          "           ticks), the value bytes in hex. High-speed records come slot by slot\n"
          "           (sub-sample u of every channel, blank-separated) unless --layout gives\n"
          "           the block's counts of 4-, 2- and 1-byte channels: then as recorded.\n"
          "  status   the fields of the file's status block.\n"
          "  Closed means read-only (no write permission) with a status block. A file\n"
          "  named in the 8.3 form (A0102012.301) must carry the counters of its name.\n"
          "\n"
          "examples:\n"
          "  wox-measfile check --strict meas/*.3*\n"
          "  wox-measfile records A0102012.301 --block 3 --layout 3=1,1,2\n");
}

// Two digits per byte, high half first: the byte 0x3F becomes "3f".
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The position in the table is the meta type, so the order must stay; a type of 8 or more gives
// "?".
const char* metaName(unsigned type) {
  static const char* const names[8] = {"channel data", "configuration image", "status block", "car identification",
                                       "file start time stamp", "close time stamp", "spare", "time master"};
  return type < 8 ? names[type] : "?";
}

// Unsigned number, decimal or 0x-hex, at most max.
bool number(const char* s, unsigned long max, unsigned long* out) {
  // An empty string leaves end at s, and trailing characters as in "3x" leave it before the
  // terminator; both are refused. "-1" wraps to the largest unsigned long and fails the limit. On
  // failure *out stays unchanged.
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 0);
  if (end == s || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int cmdCheck(int argc, char** argv) {
  bool strict = false;
  int first = 0;
  // The option counts only as the first argument; in a later place it is taken as a file name.
  if (first < argc && strcmp(argv[first], "--strict") == 0) strict = true, first++;
  if (first >= argc) {
    usage();
    return 2;
  }
  int rc = 0;
  for (int i = first; i < argc; i++) {
    MeasReadResult_t res;
    int v = measread_file(argv[i], {}, &res);
    // A negative result means that the file could not be read and res.reason says why; other
    // results are verdicts. The loop carries on, so one bad file does not hide the verdicts of
    // those after it.
    if (v < 0) {
      printf("%s: unreadable: %s\n", argv[i], res.reason.c_str());
      rc = 1;
      continue;
    }
    printf("%s: %s\n", argv[i], measread_verdictText(res).c_str());
    // rc is only ever raised, so a good file later in the list cannot clear an earlier failure.
    if (v == MEASREAD_INVALID || (strict && v != MEASREAD_CLOSED)) rc = 1;
  }
  return rc;
}

// Called back by measread_file during cmdDump, once per reported item.
void printItem(const MeasReadItem_t& it) {
  printf("%10llu %6u  ", (unsigned long long)it.offset, it.index);
  switch (it.kind) {
    case MEASREAD_ITEM_IDENT: printf("identification block, 42 bytes\n"); break;
    case MEASREAD_ITEM_DESCR: printf("descriptor: block %u, record size %u\n", it.blockId, it.recordSize); break;
    case MEASREAD_ITEM_META:
      // The size shown is the item's length less 6: a length of 10 prints as 4 bytes.
      printf("meta type %u (%s), %llu bytes", it.metaType, metaName(it.metaType), (unsigned long long)it.length - 6);
      if (it.metaType == 4 || it.metaType == 5) printf(", %u", it.value);
      printf("\n");
      break;
    // Any kind without a case above is printed as a frame, so a new item kind needs its own case.
    default:
      printf("frame: block %u, %u records", it.blockId, it.records);
      if (it.multiplier > 1) printf(" of %u samples", it.multiplier);
      printf(", %u bytes packed into %u, time stamps %u to %u\n", it.rawLen, it.packedLen, it.firstTs, it.lastTs);
  }
}

int cmdDump(int argc, char** argv) {
  if (argc != 1) {
    usage();
    return 2;
  }
  MeasReadOptions_t opt;
  opt.onItem = printItem;
  MeasReadResult_t res;
  int v = measread_file(argv[0], opt, &res);
  if (v < 0) {
    fprintf(stderr, "wox-measfile: %s: %s\n", argv[0], res.reason.c_str());
    return 1;
  }
  // Without a single item there are no header fields to show. The date bytes are printed in hex,
  // so the byte 0x12 reads as 12.
  if (res.items > 0) {
    const uint8_t* d = res.date;
    printf("MeasData v6.0, measType %u, PCODE 0x%04X, outing %u, lap %u, absolute lap %u, fragment %u, "
           "%u descriptors, created %02x-%02x-%02x %02x:%02x:%02x\n",
           res.measType, res.pcode, res.outing, res.lap, res.absLap, res.fragment, res.descrCount, d[0], d[1], d[2],
           d[3], d[4], d[5]);
  }
  printf("verdict: %s\n", measread_verdictText(res).c_str());
  for (const MeasReadBlock_t& b : res.blocks) {
    printf("block %u: record size %u, %llu records", b.id, b.recordSize, (unsigned long long)b.records);
    // The sample count appears only where it differs from the record count.
    if (b.samples != b.records) printf(" (%llu samples)", (unsigned long long)b.samples);
    printf(" in %llu frames", (unsigned long long)b.frames);
    if (b.records > 0) printf(", time stamps %u to %u", b.firstTs, b.lastTs);
    // A period of 0 means there is none to report, and the gap figures are left out with it.
    if (b.period > 0) printf(", period %u, %llu gaps (largest %u)", b.period, (unsigned long long)b.gaps, b.maxGap);
    printf("\n");
  }
  printf("status blocks (meta type 2): %llu, close time stamps (meta type 5): %llu", (unsigned long long)res.metaCount[2],
         (unsigned long long)res.metaCount[5]);
  for (uint32_t ts : res.closeTs) printf(" %u", ts);
  printf(", read-only: %s\n", res.readOnly ? "yes" : "no");
  // Cut files and files not closed still give 0 here; only an invalid one gives 1.
  return v == MEASREAD_INVALID ? 1 : 0;
}

int cmdRecords(int argc, char** argv) {
  if (argc < 1) {
    usage();
    return 2;
  }
  const char* path = nullptr;
  // -1 stands for no filter; it cannot clash with a block id, which is limited to 0 to 255.
  long onlyBlock = -1;
  MeasReadOptions_t opt;
  for (int i = 0; i < argc; i++) {
    unsigned long v = 0;
    // An option given last, without its value, matches neither branch, and its leading dash keeps
    // it from being taken as the path, so it ends in usage.
    if (strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
      if (!number(argv[++i], 255, &v)) {
        fprintf(stderr, "wox-measfile: bad block id '%s'\n", argv[i]);
        return 2;
      }
      onlyBlock = (long)v;
    } else if (strcmp(argv[i], "--layout") == 0 && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      // For "3=1,1,2" eq is 1, c1 is 3 and c2 is 5, which yields the parts "3", "1", "1" and "2".
      // Without '=' the search starts at 0 merely to have a valid start; the test below refuses
      // the text anyway.
      size_t c1 = spec.find(',', eq == std::string::npos ? 0 : eq);
      size_t c2 = c1 == std::string::npos ? c1 : spec.find(',', c1 + 1);
      unsigned long id = 0, a = 0, b = 0, c = 0;
      // The position tests come first, so the text is split only when both separators were found.
      // The limits also keep the narrowing casts below free of loss. A third comma stays in the
      // last part, where number() refuses it.
      if (eq == std::string::npos || c2 == std::string::npos || !number(spec.substr(0, eq).c_str(), 255, &id) ||
          !number(spec.substr(eq + 1, c1 - eq - 1).c_str(), 1024, &a) ||
          !number(spec.substr(c1 + 1, c2 - c1 - 1).c_str(), 2048, &b) || !number(spec.substr(c2 + 1).c_str(), 4096, &c)) {
        fprintf(stderr, "wox-measfile: bad layout '%s' (ID=A,B,C)\n", spec.c_str());
        return 2;
      }
      opt.layouts.push_back({(uint8_t)id, (uint16_t)a, (uint16_t)b, (uint16_t)c});
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage();
      return 2;
    }
  }
  if (path == nullptr) {
    usage();
    return 2;
  }
  // Printed before the file is opened, so the CSV heading appears even when reading fails.
  printf("block,timestamp,values\n");
  opt.onRecord = [onlyBlock](const MeasReadRecord_t& r) {
    if (onlyBlock >= 0 && r.blockId != onlyBlock) return;
    std::string values;
    // Several samples not stored channel by channel are printed one slot at a time. Slots start
    // after the first 4 bytes: with a slot size of 3, slot 2 begins at offset 4 + 2 * 3 = 10.
    // Otherwise everything after those 4 bytes is printed as one run.
    if (r.multiplier > 1 && !r.channelMajor) {
      for (uint32_t u = 0; u < r.multiplier; u++) {
        if (u > 0) values += ' ';
        values += hex(r.data + 4 + u * r.slotSize, r.slotSize);
      }
    } else {
      values = hex(r.data + 4, r.size - 4);
    }
    printf("%u,%u,%s\n", r.blockId, r.timeStamp, values.c_str());
  };
  MeasReadResult_t res;
  int v = measread_file(path, opt, &res);
  // Complaints go to stderr and leave the CSV on stdout unmixed. A cut file is mentioned here but
  // still returns 0, since the records before the cut have been printed.
  if (v < 0 || v == MEASREAD_INVALID || v == MEASREAD_CUT) {
    fprintf(stderr, "wox-measfile: %s: %s\n", path, v < 0 ? res.reason.c_str() : measread_verdictText(res).c_str());
  }
  return v < 0 || v == MEASREAD_INVALID ? 1 : 0;
}

int cmdStatus(int argc, char** argv) {
  if (argc != 1) {
    usage();
    return 2;
  }
  MeasReadResult_t res;
  int v = measread_file(argv[0], {}, &res);
  // The decision rests on whether a status block was found: an invalid file that has one is still
  // printed, without its verdict.
  if (v < 0 || res.status.empty()) {
    fprintf(stderr, "wox-measfile: %s: %s\n", argv[0],
            v < 0 ? res.reason.c_str() : v == MEASREAD_INVALID ? measread_verdictText(res).c_str() : "no status block");
    return 1;
  }
  MeasReadStatus_t st;
  std::string why;
  uint32_t at = 0;
  if (!measread_parseStatus(res.status.data(), res.status.size(), &st, &why, &at)) return 1;  // parsed before
  printf("offset: %llu\n", (unsigned long long)res.statusOffset);
  printf("version: %u\n", st.version);
  printf("length: %u\n", st.length);
  printf("header ids: 0x%04X 0x%04X\n", st.headerId1, st.headerId2);
  printf("project code: 0x%04X (complement 0x%04X)\n", st.pcode, st.pcodeNot);
  printf("offsets: page %u, lap stack %u and %u\n", st.pageOffset, st.lapStackOffset, st.lapStackOffset2);
  printf("file created: %s\n", hex(st.created, 6).c_str());
  printf("requested: %s\n", hex(st.requested, 6).c_str());
  // Empty version slots are skipped, but the number printed remains the slot's index.
  for (int i = 0; i < 10; i++)
    if (!st.versions[i].empty()) printf("version %d: %s\n", i, st.versions[i].c_str());
  printf("device: %s\n", st.device.c_str());
  printf("file name: %s\n", st.fileName.c_str());
  printf("configuration text 1: %s\n", st.text1.c_str());
  printf("system log file: %s\n", st.syslogFile.c_str());
  printf("configuration text 2: %s\n", st.text2.c_str());
  printf("ECU annotation: %s\n", st.annotation.c_str());
  printf("EPK: %s\n", st.epk.c_str());
  printf("lap stack: %zu entries\n", st.laps.size());
  // Each entry must hold at least six bytes. The last two form one value, high byte first: 0x01
  // and 0x2C give 300.
  for (const std::vector<uint8_t>& e : st.laps)
    printf("  lap %u: %u:%02u.%02u, value %u\n", e[0], e[1], e[2], e[3], (unsigned)((e[4] << 8) | e[5]));
  return 0;
}

}  // namespace

// Handlers get the arguments after the subcommand, so their argv[0] is already the first option or
// file.
int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* cmd = argv[1];
  if (strcmp(cmd, "check") == 0) return cmdCheck(argc - 2, argv + 2);
  if (strcmp(cmd, "dump") == 0) return cmdDump(argc - 2, argv + 2);
  if (strcmp(cmd, "records") == 0) return cmdRecords(argc - 2, argv + 2);
  if (strcmp(cmd, "status") == 0) return cmdStatus(argc - 2, argv + 2);
  // Help that was asked for counts as success, whereas an unknown command prints the same text and
  // returns 2.
  if (strcmp(cmd, "-h") == 0 || strcmp(cmd, "--help") == 0) {
    usage();
    return 0;
  }
  usage();
  return 2;
}
