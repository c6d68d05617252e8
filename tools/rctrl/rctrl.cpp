// wox-rctrl: plays the PC-tool connection service towards a running program: sends one
// remote-control command and prints the program's reply.
//
//   wox-rctrl [-t <ms>] <code> [<ipv4>]     e.g. wox-rctrl E1 192.168.1.20
//
// The command goes to "/MeasAppRCTRL_RX" as 5 bytes (the code, then the tool's address,
// first octet first); the reply is read from "/MeasAppRCTRL_TX". The program creates
// both queues; this tool only opens them, so a program that is not running is reported
// instead of leaving stray queues behind. A reply left over from an earlier command
// whose sender gave up is thrown away before sending.
//
// Exit codes: 0 done (reply 00, or sent when the command has no reply), 1 refused
// (reply FF) or the send failed, 2 usage, 3 a queue is missing or may not be opened,
// 4 no reply within the time-out.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/logger/meas_app.h"
#include "platform/rtos/rtos.h"

namespace {

void usage(FILE* out) {
  fprintf(out,
          "usage: wox-rctrl [-t <ms>] <code> [<ipv4>]\n"
          "  Sends the remote-control command <code> (hex, 00 to FF, e.g. E1 or 0xE1) with the\n"
          "  tool address <ipv4> (dotted, default 0.0.0.0) to the running program and prints\n"
          "  the 5-byte reply, or \"no reply\" after <ms> milliseconds (default 10000).\n"
          "  Commands: D1 flash request, D2/D3 status, E0 configuration tool connected\n"
          "  (destroy), E1 analysis tool connected (stop), E2 data transfer connected,\n"
          "  ED/EE/EF the disconnects (create, start, transfer end).\n"
          "  Exit codes: 0 done, 1 refused, 2 usage, 3 queue missing, 4 no reply.\n"
          "  WOX_NAMESPACE selects the namespace of the named objects.\n");
}

bool parseCode(const char* s, uint8_t* code) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  if (*s == '\0' || strlen(s) > 2) return false;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 16);
  if (*end != '\0') return false;
  *code = (uint8_t)v;
  return true;
}

bool parseMs(const char* s, long* ms) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 3600000) return false;
  *ms = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long ms = 10000;
  int i = 1;
  if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
    if (!parseMs(argv[i + 1], &ms)) {
      fprintf(stderr, "wox-rctrl: '%s' is no time-out in milliseconds (1 to 3600000)\n", argv[i + 1]);
      usage(stderr);
      return 2;
    }
    i += 2;
  }
  if (argc - i < 1 || argc - i > 2) {
    usage(stderr);
    return 2;
  }
  uint8_t code = 0;
  if (!parseCode(argv[i], &code)) {
    fprintf(stderr, "wox-rctrl: '%s' is no command code (hex, 00 to FF)\n", argv[i]);
    usage(stderr);
    return 2;
  }
  uint32_t peer = 0;
  if (argc - i == 2) {
    in_addr a{};
    if (inet_pton(AF_INET, argv[i + 1], &a) != 1) {
      fprintf(stderr, "wox-rctrl: '%s' is no dotted IPv4 address\n", argv[i + 1]);
      usage(stderr);
      return 2;
    }
    // s_addr holds the address in network order: its first byte is the first octet.
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&a.s_addr);
    peer = (uint32_t)o[0] | (uint32_t)o[1] << 8 | (uint32_t)o[2] << 16 | (uint32_t)o[3] << 24;
  }

  MSG_Q_ID rx = msgQOpen(RCTRL_RX_QUEUE, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
  if (rx == MSG_Q_ID_NULL) {
    fprintf(stderr, "wox-rctrl: cannot open %s (is the program running?): %s\n", RCTRL_RX_QUEUE,
            rtosErrnoText(errno));
    return 3;
  }
  MSG_Q_ID tx = msgQOpen(RCTRL_TX_QUEUE, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, 0, nullptr);
  if (tx == MSG_Q_ID_NULL) {
    fprintf(stderr, "wox-rctrl: cannot open %s (is the program running?): %s\n", RCTRL_TX_QUEUE,
            rtosErrnoText(errno));
    msgQClose(rx);
    return 3;
  }
  char stale[64];
  while (msgQReceive(tx, stale, sizeof stale, NO_WAIT) != ERROR) {
  }

  const long ticks = ms * sysClkRateGet() / 1000;
  uint8_t msg[RCTRL_MSG_LEN];
  rctrl_encode(code, peer, msg);
  if (msgQSend(rx, reinterpret_cast<const char*>(msg), sizeof msg, ticks, MSG_PRI_NORMAL) != OK) {
    int e = errno;
    fprintf(stderr, "wox-rctrl: sending the command to %s failed: %s\n", RCTRL_RX_QUEUE, rtosErrnoText(e));
    msgQClose(tx);
    msgQClose(rx);
    return e == S_objLib_OBJ_TIMEOUT ? 4 : 1;
  }
  const RctrlCommandInfo_t* info = rctrl_command_info(code);
  int rc = 0;
  if (info && !info->replies) {
    printf("sent %02X (no reply expected)\n", code);
  } else {
    // Unknown codes are waited for too: whether the program answers them is its business.
    char reply[64];
    ssize_t n = msgQReceive(tx, reply, sizeof reply, ticks);
    if (n == ERROR) {
      printf("no reply\n");
      rc = 4;
    } else {
      for (ssize_t k = 0; k < n; k++) printf(k ? " %02X" : "%02X", (unsigned)(uint8_t)reply[k]);
      printf("\n");
      if (n != RCTRL_MSG_LEN) {
        fprintf(stderr, "wox-rctrl: the reply has %zd bytes, %d expected\n", n, RCTRL_MSG_LEN);
        rc = 1;
      } else {
        rc = (uint8_t)reply[0] == RCTRL_REPLY_DONE ? 0 : 1;
      }
    }
  }
  msgQClose(tx);
  msgQClose(rx);
  return rc;
}
