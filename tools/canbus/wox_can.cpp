// wox-can: a host node on the simulated CAN bus of the board.
//
// Joins the bus of the name scope in WOX_NAMESPACE (the one the program of that scope
// uses) and sends frames, prints the bus traffic in the candump log format, or replays
// such a log onto the bus. See usage() for the formats.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/kernel/canbus.h"
#include "platform/rtos/rtos.h"

namespace {

// Set only by the signal handler and polled by the loops of cmdDump, cmdReplay and sleepNs, so
// those commands return normally and main still detaches from the bus.
volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

void usage(void) {
  fprintf(stderr,
          "usage: wox-can send <can0|can1> <frame> [<frame> ...]\n"
          "       wox-can dump [-n <count>] [-t <ms>] [-i <can0|can1>]\n"
          "       wox-can replay [-x] <logfile | ->\n"
          "\n"
          "  frame (cansend format):\n"
          "    123#11223344            11-bit identifier (3 hex digits), 0..8 data bytes\n"
          "    1F334455#1122           29-bit identifier (8 hex digits)\n"
          "    123##1112233445566778899 CAN FD: '##', one flags digit (hex: 1 = bit-rate\n"
          "                            switch, 2 = error state, 4 = FD format), then 0..64\n"
          "                            data bytes (padded to the next FD length)\n"
          "    123#R  123#R4           remote frame, optionally with its length 0..8\n"
          "  dump prints one candump log line per frame on standard output:\n"
          "    (1700000000.123456) can0 123#11223344\n"
          "    -n stop after <count> frames, -t stop after <ms> milliseconds,\n"
          "    -i only frames of one interface; \"wox-can: listening\" on standard\n"
          "    error says when it has joined the bus.\n"
          "  replay sends the frames of a candump log (the dump's own lines) with the\n"
          "    gaps of their time stamps, or back to back with -x; error frames\n"
          "    (\"20000080#...\") are skipped with a line each.\n"
          "  The bus is that of the name scope WOX_NAMESPACE.\n");
}

// A whole non-negative decimal number.
bool parseCount(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  // strtol itself accepts leading blanks and a sign, so the first character must be a digit; that
  // also rejects an empty string. "10x" fails on *end, a value beyond long on errno. On failure
  // *out keeps its old value.
  if (s[0] < '0' || s[0] > '9' || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

bool parseIface(const char* s, uint32_t* node) {
  if (strcmp(s, "can0") == 0) *node = 0;
  else if (strcmp(s, "can1") == 0) *node = 1;
  else return false;
  return true;
}

void sleepNs(uint64_t ns) {
  struct timespec ts = {(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
  // nanosleep writes the unslept time back into ts, so a sleep cut short by a signal goes on with
  // just the remainder. Once g_stop is set the sleep ends early instead.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
  }
}

int cmdSend(int argc, char** argv, canbus_t* bus) {
  if (argc < 2) {
    usage();
    return 2;
  }
  uint32_t node;
  if (!parseIface(argv[0], &node)) {
    fprintf(stderr, "wox-can: unknown interface '%s' (can0 or can1)\n", argv[0]);
    return 2;
  }
  uint64_t token = canbusNewToken();
  // Frames go out as they are parsed, not after checking them all: with "123#11 xyz 456#22" the
  // first is already on the bus when the second ends the command with status 1, and the third is
  // not sent.
  for (int i = 1; i < argc; i++) {
    canbus_frame_t f;
    if (!canbusParseFrame(argv[i], &f)) {
      fprintf(stderr, "wox-can: bad frame '%s'\n", argv[i]);
      return 1;
    }
    // The cansend text names no interface, so the node comes from the first argument and is filled
    // in after parsing.
    f.node = node;
    f.sender = token;
    f.timeNs = 0;
    if (!canbusSend(bus, &f)) {
      fprintf(stderr, "wox-can: frame '%s' refused by the bus\n", argv[i]);
      return 1;
    }
  }
  return 0;
}

int cmdDump(int argc, char** argv, canbus_t* bus) {
  // -1 means no limit. Zero is a real limit: "-n 0" and "-t 0" both end the dump before it
  // receives a frame.
  long count = -1, ms = -1;
  int onlyNode = -1;
  for (int i = 0; i < argc; i++) {
    // An option without its value, such as a final "-n", fails the i + 1 test and ends in the
    // usage branch.
    if ((strcmp(argv[i], "-n") == 0 || strcmp(argv[i], "-t") == 0) && i + 1 < argc) {
      bool isCount = argv[i][1] == 'n';
      long v;
      if (!parseCount(argv[i + 1], &v)) {
        fprintf(stderr, "wox-can: %s needs a whole number of %s, not '%s'\n", argv[i],
                isCount ? "frames" : "milliseconds", argv[i + 1]);
        usage();
        return 2;
      }
      (isCount ? count : ms) = v;
      i++;
    } else if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
      uint32_t n;
      // i moves on to the value before parsing, so the message below prints the rejected name and
      // not "-i".
      if (!parseIface(argv[++i], &n)) {
        fprintf(stderr, "wox-can: unknown interface '%s' (can0 or can1)\n", argv[i]);
        return 2;
      }
      onlyNode = (int)n;
    } else {
      usage();
      return 2;
    }
  }
  canbus_reader_t r;
  // The reader is set up before "listening" is printed, so a script can wait for that line before
  // it sends.
  canbusReaderInit(&r, bus, 0);
  fprintf(stderr, "wox-can: listening\n");
  fflush(stderr);
  // 0 stands for no deadline. "-t 250" puts the end 250,000,000 ns after this moment.
  uint64_t end = ms >= 0 ? rtosMonotonicNs() + (uint64_t)ms * 1000000ull : 0;
  long seen = 0;
  uint64_t lostReported = 0;
  char line[256];
  while (!g_stop && (count < 0 || seen < count)) {
    // Waiting at most 100 ms at a time brings the loop back to g_stop and the deadline even when
    // the bus is quiet.
    uint64_t wait = 100 * 1000 * 1000ull;
    if (end != 0) {
      uint64_t now = rtosMonotonicNs();
      if (now >= end) break;
      // The last wait shrinks to the time left: with 30 ms to go it waits 30 ms, not 100.
      if (end - now < wait) wait = end - now;
    }
    canbus_frame_t f;
    if (canbusRecv(&r, &f, wait) != 1) continue;
    // r.lost is a running total, so only the growth is printed: totals of 5 and then 12 give "5"
    // and "7". The check comes before the -i filter, so a loss is reported even if the frame just
    // received is filtered out.
    if (r.lost != lostReported) {
      fprintf(stderr, "wox-can: %llu frames lost (reader too slow)\n", (unsigned long long)(r.lost - lostReported));
      lostReported = r.lost;
    }
    // Frames of the other interface are dropped before seen++, so they don't use up the -n count.
    if (onlyNode >= 0 && (int)f.node != onlyNode) continue;
    canbusFormatLog(&f, line, sizeof line);
    printf("%s\n", line);
    // Without the flush, lines written to a pipe or file would sit in the stdio buffer and show up
    // late.
    fflush(stdout);
    seen++;
  }
  return 0;
}

int cmdReplay(int argc, char** argv, canbus_t* bus) {
  bool fast = false;
  const char* path = nullptr;
  for (int i = 0; i < argc; i++) {
    // A lone "-" doesn't match "-x" and is taken as the path, meaning standard input. A second
    // path is a usage error.
    if (strcmp(argv[i], "-x") == 0) fast = true;
    else if (path == nullptr) path = argv[i];
    else {
      usage();
      return 2;
    }
  }
  if (path == nullptr) {
    usage();
    return 2;
  }
  FILE* in = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "wox-can: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  uint64_t token = canbusNewToken();
  char line[512];
  long lineNo = 0, bad = 0, sent = 0, errors = 0;
  // A firstStamp of 0 means no stamped frame has been seen yet. startMono is the local time that
  // the first stamp is mapped to.
  uint64_t firstStamp = 0, startMono = rtosMonotonicNs();
  while (!g_stop && fgets(line, sizeof line, in) != nullptr) {
    lineNo++;
    size_t n = strlen(line);
    // fgets stores at most 511 characters here, so a full buffer without a newline means the line
    // goes on. If the rest weren't read away, it would come back as a line of its own and might
    // parse as a frame.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {  // overlong: skip the rest of it
      int c;
      while ((c = fgetc(in)) != EOF && c != '\n') {
      }
      fprintf(stderr, "wox-can: %s:%ld: line too long, skipped\n", path, lineNo);
      bad++;
      continue;
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    // Blank and comment lines still advance lineNo but aren't counted as bad.
    if (*p == '\0' || *p == '\n' || *p == '#') continue;
    canbus_frame_t f;
    canbus_text_t kind = canbusParseText(line, &f);
    if (kind == CANBUS_TEXT_ERROR) {  // a controller's report, not a frame to send
      fprintf(stderr, "wox-can: %s:%ld: error frame, skipped\n", path, lineNo);
      errors++;
      continue;
    }
    if (kind != CANBUS_TEXT_FRAME) {
      fprintf(stderr, "wox-can: %s:%ld: not a frame, skipped\n", path, lineNo);
      bad++;
      continue;
    }
    if (!fast && f.timeNs != 0) {
      if (firstStamp == 0) firstStamp = f.timeNs;
      // Stamps equal to or before the first are sent at once; the test also keeps the unsigned
      // subtraction from wrapping.
      if (f.timeNs > firstStamp) {
        // Each due time is measured from the start, not from the previous frame, so sending delays
        // don't add up. With a first stamp of 100.00 s, a frame at 100.25 s is due 250 ms after
        // startMono; if 3 ms have passed, it sleeps 247 ms. A late frame goes out immediately.
        uint64_t due = startMono + (f.timeNs - firstStamp);
        uint64_t now = rtosMonotonicNs();
        if (due > now) sleepNs(due - now);
      }
    }
    f.sender = token;
    f.timeNs = 0;  // stamped again when it goes onto the bus
    // Unlike cmdSend, a refused frame is counted and the replay goes on.
    if (!canbusSend(bus, &f)) {
      fprintf(stderr, "wox-can: %s:%ld: frame refused by the bus\n", path, lineNo);
      bad++;
      continue;
    }
    sent++;
  }
  if (in != stdin) fclose(in);
  if (errors != 0)
    fprintf(stderr, "wox-can: %ld frames sent, %ld error frames skipped, %ld lines skipped\n", sent, errors, bad);
  else
    fprintf(stderr, "wox-can: %ld frames sent, %ld lines skipped\n", sent, bad);
  // Skipped error frames don't affect the exit status; bad lines and refused frames do.
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  struct sigaction sa;
  // The zeroed flags leave out SA_RESTART, so a replay blocked reading standard input is
  // interrupted by the signal rather than resumed.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  canbus_t* bus = canbusAttach();
  if (bus == nullptr) {
    fprintf(stderr, "wox-can: cannot join the bus %s: %s\n", CANBUS_SHM_NAME, rtosErrnoText(errno));
    return 1;
  }
  int rc;
  // Commands see only their own arguments: for "wox-can send can0 123#11", cmdSend gets argc 2 and
  // argv[0] "can0".
  if (strcmp(argv[1], "send") == 0) rc = cmdSend(argc - 2, argv + 2, bus);
  else if (strcmp(argv[1], "dump") == 0) rc = cmdDump(argc - 2, argv + 2, bus);
  else if (strcmp(argv[1], "replay") == 0) rc = cmdReplay(argc - 2, argv + 2, bus);
  else {
    usage();
    rc = 2;
  }
  // Commands return their status instead of exiting, so each of them passes through this detach.
  canbusDetach(bus);
  return rc;
}
