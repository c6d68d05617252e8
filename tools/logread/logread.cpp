// wox-logread: the reader of the system log queue "/syslogq".
//
// Opens the queue (or creates it, 1024 records of 264 bytes, so that records sent
// before the process starts are not lost) and prints every record as one line:
//
//   <prio> <time> <tag> <devname>: <text>
//   <150> 2026-12-21T12:58:01Z 41230 tRoot NUVIK_WOX: Startup wox: took 312ms, ...
//
// prio is facility * 8 + severity (150 = local2.info), time the record's calendar
// seconds as UTC, tag "<ms modulo 100000> <task>" ("[<task>]" for a repeat summary).
// Records are outside input: fields are read within their widths, control
// characters are shown as \xNN and a record shorter than its header is reported.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

static volatile sig_atomic_t stopRequested;

static void onSignal(int) { stopRequested = 1; }

static void usage(FILE* out) {
  fprintf(out,
          "usage: wox-logread [-f] [-n]\n"
          "  Prints every record of the system log queue \"/syslogq\" as one line:\n"
          "    <prio> <time> <tag> <devname>: <text>\n"
          "    <150> 2026-12-21T12:58:01Z 41230 tRoot NUVIK_WOX: Main: Shutdown ended, exiting smoothly\n"
          "  prio = facility * 8 + severity (150 = local2.info), time in UTC.\n"
          "  -f  follow: keep draining until interrupted (the default)\n"
          "  -n  exit as soon as the queue is empty\n"
          "  WOX_NAMESPACE selects the namespace of the named objects.\n");
}

// Prints a field of at most width bytes, up to its terminator, with control
// characters escaped and trailing line ends dropped.
static void putField(const char* s, size_t width) {
  size_t n = strnlen(s, width);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) n--;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x20 || c == 0x7F)
      printf("\\x%02X", c);
    else
      putchar(c);
  }
}

static void printRecord(const SyslogMsg_t* m, ssize_t len) {
  if (len < (ssize_t)offsetof(SyslogMsg_t, text)) {
    printf("wox-logread: short record of %zd bytes skipped\n", len);
    return;
  }
  size_t textWidth = (size_t)len - offsetof(SyslogMsg_t, text);
  if (textWidth > SYSLOG_TEXT_LEN) textWidth = SYSLOG_TEXT_LEN;
  char when[32];
  time_t t = (time_t)m->time;
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr || strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(when, sizeof(when), "%u", m->time);
  printf("<%u> %s ", m->prio, when);
  putField(m->tag, SYSLOG_TAG_LEN);
  putchar(' ');
  putField(m->devname, SYSLOG_DEVNAME_LEN);
  printf(": ");
  putField(m->text, textWidth);
  putchar('\n');
}

int main(int argc, char** argv) {
  bool exitWhenEmpty = false;
  int opt;
  while ((opt = getopt(argc, argv, "fnh")) != -1) {
    switch (opt) {
      case 'f':
        exitWhenEmpty = false;
        break;
      case 'n':
        exitWhenEmpty = true;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return 2;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  MSG_Q_ID q = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, sizeof(SyslogMsg_t), MSG_Q_FIFO, OM_CREATE, nullptr);
  if (q == MSG_Q_ID_NULL) {
    fprintf(stderr, "wox-logread: cannot open %s: %s\n", SYSLOG_QUEUE_NAME, rtosErrnoText(errno));
    return 1;
  }
  // Following waits in short slices so that a signal ends the loop promptly.
  const _Vx_ticks_t wait = exitWhenEmpty ? NO_WAIT : sysClkRateGet() / 5;
  while (!stopRequested) {
    SyslogMsg_t m;
    ssize_t len = msgQReceive(q, reinterpret_cast<char*>(&m), sizeof(m), wait);
    if (len == ERROR) {
      if (errno == S_objLib_OBJ_UNAVAILABLE || errno == S_objLib_OBJ_TIMEOUT) {
        if (exitWhenEmpty) break;
        continue;
      }
      if (errno == EINTR) continue;
      fprintf(stderr, "wox-logread: receive failed: %s\n", rtosErrnoText(errno));
      msgQClose(q);
      return 1;
    }
    printRecord(&m, len);
    fflush(stdout);
  }
  msgQClose(q);
  return 0;
}
