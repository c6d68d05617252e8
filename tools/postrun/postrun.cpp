// wox-postrun: asks a running process for the orderly shutdown.
//
//   wox-postrun <index>      gives "/SemPostDrive<index>", e.g. wox-postrun 0
//
// The process creates that named semaphore at start-up and waits on it; this tool
// only opens it (never creates it), so a process that is not running is reported
// instead of leaving a stray semaphore behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtos/rtos.h"

static void usage(FILE* out) {
  fprintf(out,
          "usage: wox-postrun <index>\n"
          "  Gives the named semaphore \"/SemPostDrive<index>\" of process <index> (decimal,\n"
          "  0 to 255), which then shuts down in order. Example: wox-postrun 0\n"
          "  WOX_NAMESPACE selects the namespace of the named objects.\n");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    usage(stderr);
    return 2;
  }
  if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long index = strtol(argv[1], &end, 10);
  if (argv[1][0] == '\0' || *end != '\0' || errno != 0 || index < 0 || index > 255) {
    fprintf(stderr, "wox-postrun: '%s' is not a process index (0 to 255)\n", argv[1]);
    usage(stderr);
    return 2;
  }
  char name[32];
  snprintf(name, sizeof(name), "/SemPostDrive%ld", index);
  SEM_ID sem = semOpen(name, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
  if (sem == SEM_ID_NULL) {
    fprintf(stderr, "wox-postrun: %s does not exist (is process %ld running?): %s\n", name, index,
            rtosErrnoText(errno));
    return 1;
  }
  STATUS r = semGive(sem);
  int err = errno;
  semClose(sem);
  if (r != OK) {
    fprintf(stderr, "wox-postrun: giving %s failed: %s\n", name, rtosErrnoText(err));
    return 1;
  }
  printf("wox-postrun: gave %s\n", name);
  return 0;
}
