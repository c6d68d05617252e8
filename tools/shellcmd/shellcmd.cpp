// wox-shell: runs one command line in the shell of a process, as the device's kernel
// shell does, and prints the reply.
//
//   wox-shell [-t <ms>] <index> <command> [<argument>...]
//   wox-shell -l <index>
//
//   <index>     process index of the running wox (its "/queue/RynShell_<index>")
//   -t <ms>     how long to wait for the reply (default 10000)
//   -l          lists the commands process <index> has registered with the kernel
//
// Examples:
//   wox-shell 0 err_mgr_wox
//   wox-shell 0 getvar lapdist
//   wox-shell 0 "meas state"        (one argument is split at blanks)
//
// The captured output goes to standard output as the process printed it; the
// command's result goes to standard error as "result: <n>". Exit status: 0 when a reply
// came, 1 when none came in time, 2 for a usage error, a command the process has not
// registered, a process that is not running or a device folder without its shell.
// Settings as for wox (WOX_DEVICE_DIR, WOX_NAMESPACE).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/kshell.h"
#include "platform/rtos/rtos.h"

static int usage(void) {
  fprintf(stderr,
          "usage: wox-shell [-t <ms>] <index> <command> [<argument>...]\n"
          "       wox-shell -l <index>      (lists the commands of process <index>)\n"
          "  e.g. wox-shell 0 err_mgr_wox\n"
          "       wox-shell 0 getvar lapdist\n");
  return 2;
}

static bool parseIndex(const char* text, long* rtp) {
  char* end;
  *rtp = strtol(text, &end, 10);
  return text[0] >= '0' && text[0] <= '9' && *end == 0 && *rtp >= 0 && *rtp <= 255;
}

static int noTable(long rtp) {
  fprintf(stderr,
          "wox-shell: the device folder %s holds no shell of process %ld (no command table of it; "
          "is WOX_DEVICE_DIR set to the folder the process runs on, and WOX_NAMESPACE to its name scope?)\n",
          rtosDeviceDir(), rtp);
  return 2;
}

static int notRunning(long rtp) {
  fprintf(stderr, "wox-shell: process %ld is not running\n", rtp);
  return 2;
}

static int listCommands(long rtp) {
  static char names[KSHELL_MAX_CMDS][KSHELL_NAME_LEN];
  int n = kshellList((int)rtp, names, KSHELL_MAX_CMDS);
  if (n < 0) return noTable(rtp);
  if (!kshellRunning((int)rtp)) return notRunning(rtp);
  for (int i = 0; i < n; i++) printf("%s\n", names[i]);
  return 0;
}

int main(int argc, char** argv) {
  int timeoutMs = 10000;
  int a = 1;
  if (argc > 1 && strcmp(argv[1], "-l") == 0) {
    long rtp;
    if (argc != 3 || !parseIndex(argv[2], &rtp)) return usage();
    return listCommands(rtp);
  }
  if (a + 1 < argc && strcmp(argv[a], "-t") == 0) {
    timeoutMs = atoi(argv[a + 1]);
    a += 2;
  }
  if (argc - a < 2 || timeoutMs <= 0) return usage();
  long rtp;
  if (!parseIndex(argv[a], &rtp)) return usage();
  a++;

  // Split every argument at blanks, so a quoted command line works too.
  static char line[KSHELL_MSG_MAX];
  size_t pos = 0;
  for (int i = a; i < argc; i++) {
    int n = snprintf(line + pos, sizeof line - pos, "%s%s", pos ? " " : "", argv[i]);
    if (n < 0 || (size_t)n >= sizeof line - pos) {
      fprintf(stderr, "wox-shell: command line too long\n");
      return 2;
    }
    pos += (size_t)n;
  }
  static const char* args[KSHELL_MSG_MAX / 2];
  int nargs = 0;
  for (char* tok = strtok(line, " \t"); tok != nullptr; tok = strtok(nullptr, " \t")) args[nargs++] = tok;
  if (nargs == 0) return usage();

  static char text[KSHELL_MSG_MAX];
  int32_t result = 0;
  int rc = kshellCall((int)rtp, nargs, args, timeoutMs, &result, text, sizeof text);
  switch (rc) {
    case KSHELL_OK:
      fputs(text, stdout);
      fflush(stdout);
      fprintf(stderr, "result: %d\n", (int)result);
      return 0;
    case KSHELL_ERR_UNKNOWN:
      fprintf(stderr, "wox-shell: process %ld has no command '%s'\n", rtp, args[0]);
      return 2;
    case KSHELL_ERR_NOTABLE:
      return noTable(rtp);
    case KSHELL_ERR_NOTRUNNING:
      return notRunning(rtp);
    case KSHELL_ERR_NOSHELL:
      fprintf(stderr, "wox-shell: process %ld has no shell running\n", rtp);
      return 2;
    case KSHELL_ERR_TOOLONG:
      fprintf(stderr, "wox-shell: command line does not fit one request of %d bytes\n", KSHELL_MSG_MAX);
      return 2;
    case KSHELL_ERR_TIMEOUT:
      fprintf(stderr, "wox-shell: no reply from process %ld within %d ms\n", rtp, timeoutMs);
      return 1;
    default:
      fprintf(stderr, "wox-shell: malformed reply from process %ld\n", rtp);
      return 1;
  }
}
