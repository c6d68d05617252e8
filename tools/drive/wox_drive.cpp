// wox-drive: the logger drives of a running program, as a user or a PC tool handles
// them, and the drive-format service the device runs beside the program.
//
//   wox-drive show
//   wox-drive plug <drive> | pull <drive>
//   wox-drive readonly <drive> on|off
//   wox-drive quota <drive> <bytes>            (0 = none)
//   wox-drive attrib <drive:/file> +bits|-bits  (hex, e.g. -20 clears the archive bit)
//   wox-drive dflag <drive> on|off
//   wox-drive serve-format [-n count]          answers format requests until killed
//
// The tool works on the drive states of the name scope in WOX_NAMESPACE and the device
// folder in WOX_DEVICE_DIR, never resetting them. serve-format creates "/MeasAppFormat"
// and "/MeasAppFormatAck", prints each 17-byte request and answers it with the same 17
// bytes; it never formats or deletes anything.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rtos/rtos.h"

static int usage(void) {
  fprintf(stderr,
          "usage: wox-drive show | plug <drive> | pull <drive> | readonly <drive> on|off | quota <drive> <bytes>\n"
          "       | attrib <drive:/file> +bits|-bits | dflag <drive> on|off | serve-format [-n count]\n");
  return 2;
}

static bool onOff(const char* s, uint32_t* out) {
  if (strcmp(s, "on") == 0) *out = 1;
  else if (strcmp(s, "off") == 0) *out = 0;
  else return false;
  return true;
}

static int change(const char* drive, const char* what, const char* value) {
  RtosDriveState st;
  if (rtosDriveGet(drive, &st) != 0) {
    fprintf(stderr, "wox-drive: unknown drive '%s'\n", drive);
    return 1;
  }
  if (strcmp(what, "plug") == 0) {
    st.present = 1;
  } else if (strcmp(what, "pull") == 0) {
    st.present = 0;
  } else if (strcmp(what, "readonly") == 0) {
    if (!value || !onOff(value, &st.readonly)) return usage();
  } else {
    char* end = nullptr;
    errno = 0;
    unsigned long long q = value ? strtoull(value, &end, 0) : 0;
    if (!value || !*value || *end || errno || value[0] == '-') return usage();
    st.quota = q;
  }
  if (rtosDriveSet(drive, &st) != 0) {
    fprintf(stderr, "wox-drive: %s: %s\n", drive, strerror(errno));
    return 1;
  }
  return 0;
}

static int show(void) {
  static const char* const drives[] = {"cfg:", "c:", "meas:", "meas2:", "usb_meas:"};
  for (const char* d : drives) {
    RtosDriveState st;
    if (rtosDriveGet(d, &st) != 0) continue;
    printf("%-10s present %u readonly %u quota %llu capacity %u\n", d, st.present, st.readonly,
           (unsigned long long)st.quota, st.capacity);
  }
  return 0;
}

static int attrib(const char* path, const char* bits) {
  if ((bits[0] != '+' && bits[0] != '-') || !bits[1]) return usage();
  char* end = nullptr;
  unsigned long v = strtoul(bits + 1, &end, 16);
  if (*end || v > 0xFF) return usage();
  int fd = rtosOpen(path, O_RDONLY, 0);
  if (fd < 0) {
    fprintf(stderr, "wox-drive: %s: %s\n", path, strerror(errno));
    return 1;
  }
  RtosFileStat st;
  int r = rtosIoctl(fd, FIOFSTATGET, (intptr_t)&st);
  if (r == 0) {
    st.attrib = bits[0] == '+' ? (uint8_t)(st.attrib | v) : (uint8_t)(st.attrib & ~v);
    r = rtosIoctl(fd, FIOFSTATSET, (intptr_t)&st);
  }
  int err = errno;
  rtosClose(fd);
  if (r != 0) {
    fprintf(stderr, "wox-drive: %s: %s\n", path, strerror(err));
    return 1;
  }
  printf("%s attributes 0x%02X\n", path, st.attrib);
  return 0;
}

static int dflag(const char* drive, const char* value) {
  uint32_t on;
  if (!onOff(value, &on)) return usage();
  // A drive is named with or without its colon, as the other commands take it; its
  // folder is opened by the name with the colon.
  if (rtosDriveIndex(drive) < 0) {
    fprintf(stderr, "wox-drive: unknown drive '%s'\n", drive);
    return 1;
  }
  std::string folder = drive;
  if (folder.back() != ':') folder += ':';
  int fd = rtosOpen(folder.c_str(), O_RDONLY, 0);
  if (fd < 0 || rtosIoctl(fd, FIOSETDIRATTR, (intptr_t)on) != 0) {
    fprintf(stderr, "wox-drive: %s: %s\n", drive, strerror(errno));
    if (fd >= 0) rtosClose(fd);
    return 1;
  }
  rtosClose(fd);
  return 0;
}

static int serveFormat(long count) {
  MSG_Q_ID rq = msgQOpen("/MeasAppFormat", 8, 17, MSG_Q_FIFO, OM_CREATE, nullptr);
  MSG_Q_ID aq = msgQOpen("/MeasAppFormatAck", 8, 17, MSG_Q_FIFO, OM_CREATE, nullptr);
  if (rq == MSG_Q_ID_NULL || aq == MSG_Q_ID_NULL) {
    fprintf(stderr, "wox-drive: format queues: %s\n", rtosErrnoText(errno));
    return 1;
  }
  printf("serving format requests\n");
  fflush(stdout);
  for (long served = 0; count <= 0 || served < count;) {
    char msg[17];
    ssize_t n = msgQReceive(rq, msg, sizeof msg, sysClkRateGet());
    if (n < 0) continue;
    char drive[17];
    memcpy(drive, msg + 1, 16);
    drive[16] = '\0';
    for (char* c = drive; *c; c++)
      if (*c < 32 || *c > 126) *c = '?';
    printf("format request: %zd bytes, directory size %u x 340, drive '%s'\n", n, (unsigned)(uint8_t)msg[0], drive);
    fflush(stdout);
    msgQSend(aq, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL);
    served++;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  rtosDriveUseExisting();
  std::string cmd = argv[1];
  if (cmd == "show" && argc == 2) return show();
  if ((cmd == "plug" || cmd == "pull") && argc == 3) return change(argv[2], argv[1], nullptr);
  if ((cmd == "readonly" || cmd == "quota") && argc == 4) return change(argv[2], argv[1], argv[3]);
  if (cmd == "attrib" && argc == 4) return attrib(argv[2], argv[3]);
  if (cmd == "dflag" && argc == 4) return dflag(argv[2], argv[3]);
  if (cmd == "serve-format") {
    long count = 0;
    if (argc == 4 && strcmp(argv[2], "-n") == 0) count = atol(argv[3]);
    else if (argc != 2) return usage();
    return serveFormat(count);
  }
  return usage();
}
