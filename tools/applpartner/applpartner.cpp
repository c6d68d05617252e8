// wox-applpartner: plays the sibling process of the shared block.
//
// Creates the named mutex "/ApplComSem" and the 4096-byte shared memory "/shm/ApplComm"
// in the name scope of WOX_NAMESPACE, writes the sibling's fields (loads, drive state,
// CAN node codes, node ids) on command and reads back the LED blink request word that
// the program writes at offset 96. Every access takes "/ApplComSem". Commands come from
// -e options and then standard input, one per line; each is answered with one line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/apal/applcomm.h"
#include "platform/rtos/rtos.h"

namespace {

// Both are set in main before the first command runs; the functions below use them without a
// check.
SEM_ID g_sem;
applComm_data_t* g_blk;

void usage(void) {
  fprintf(stderr,
          "usage: wox-applpartner [-k] [-e <command>]...\n"
          "  Creates \"/ApplComSem\" and \"/shm/ApplComm\" (WOX_NAMESPACE scope), prints \"ready\",\n"
          "  runs the -e commands, then the commands of standard input until \"quit\" or\n"
          "  end of input, and removes both names at exit (-k keeps them).\n"
          "  commands (answer \"ok\" unless said otherwise, \"error: ...\" when refused):\n"
          "    can <node 0|1> <code 0..255>     error code of a CAN node\n"
          "    load <core0> <core1>             processor loads (also load10, load100)\n"
          "    task <i 0..3> <id> <load>        a monitored task\n"
          "    stamp <time stamp> <base rate>   load measurement time stamp and base rate\n"
          "    usb <state> <error count>        USB medium\n"
          "    card <size>                      memory card size\n"
          "    pids <lap trigger> <fuel cons>   PIDs of the two nodes\n"
          "    blink                            answers \"blink <word>\"\n"
          "    wait-blink <word> <ms>           answers \"blink <word>\" once it holds it, or\n"
          "                                     \"timeout <word>\"\n"
          "    quit\n");
}

// Waits without limit, so false means that semTake itself failed. A true result must be matched by
// one unlock(), as the other process needs the same mutex for its own access.
bool lock(void) { return semTake(g_sem, WAIT_FOREVER) == OK; }
void unlock(void) { semGive(g_sem); }

// Gives 0 both for a word that is 0 and when the mutex could not be taken. It takes the mutex
// itself, so it must be called without holding it.
uint32_t readBlink(void) {
  uint32_t v = 0;
  if (lock()) {
    v = g_blk->blink[0];
    unlock();
  }
  return v;
}

// Accepts a token only when strtod consumed all of it: "12x" stops at the x and is refused. errno
// is cleared first because strtod sets it on a range error but does not reset it on success.
bool parseNum(const char* s, double* out) {
  if (s == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  *out = strtod(s, &end);
  return end != s && *end == '\0' && errno == 0;
}

// Runs one command line; false for "quit".
bool run(char* line) {
  // strtok_r writes terminators into the caller's buffer, and cmd and t point into it, so line
  // must be writable and last until the return.
  char* save = nullptr;
  char* cmd = strtok_r(line, " \t\r\n", &save);
  // A blank line gets no answer at all.
  if (cmd == nullptr) return true;
  double v[3] = {0, 0, 0};
  int n = 0;
  // n < 3 is tested before the next token is fetched, so a fourth token stays in the line for the
  // check after the loop.
  for (char* t; n < 3 && (t = strtok_r(nullptr, " \t\r\n", &save)) != nullptr; n++) {
    if (!parseNum(t, &v[n])) {
      printf("error: '%s' is not a number\n", t);
      return true;
    }
  }
  if (strtok_r(nullptr, " \t\r\n", &save) != nullptr) {
    printf("error: too many arguments\n");
    return true;
  }
  // Prints its own error. In the chain below it stands behind the strcmp, so it runs for the
  // command that matched and for no other.
  auto want = [&](int k) {
    if (n == k) return true;
    printf("error: %s takes %d arguments\n", cmd, k);
    return false;
  };
  // These three commands are handled before the lock: quit needs none, and the blink commands lock
  // inside readBlink() for each read, which leaves the mutex free between polls.
  if (strcmp(cmd, "quit") == 0) return false;
  if (strcmp(cmd, "blink") == 0) {
    printf("blink %u\n", (unsigned)readBlink());
    return true;
  }
  if (strcmp(cmd, "wait-blink") == 0) {
    if (!want(2)) return true;
    uint32_t target = (uint32_t)v[0], cur = readBlink();
    // The time is counted as 5 per delay. For "wait-blink 13 12" the loop runs at ms 0, 5 and 10,
    // so it reads three more times before it answers "timeout"; with 0 ms the first read decides.
    for (long ms = 0; cur != target && ms < (long)v[1]; ms += 5) {
      taskDelay(5);
      cur = readBlink();
    }
    printf("%s %u\n", cur == target ? "blink" : "timeout", (unsigned)cur);
    return true;
  }
  // From here on no branch may return early: all of them meet at the single unlock() below.
  if (!lock()) {
    printf("error: cannot take %s: %s\n", APPLCOMM_SEM_NAME, rtosErrnoText(errno));
    return true;
  }
  bool ok = true;
  if (strcmp(cmd, "can") == 0 && want(2)) {
    if (v[0] != 0 && v[0] != 1) {
      printf("error: node 0 or 1\n");
      ok = false;
    } else if (v[1] < 0 || v[1] > 255) {
      printf("error: code 0..255\n");
      ok = false;
    } else {
      // The value is an array index, so it was limited to exactly 0 or 1 above; a node of 0.5 is
      // refused, not rounded.
      g_blk->can_err[(int)v[0]] = (uint8_t)v[1];
    }
  } else if (strcmp(cmd, "load") == 0 && want(2)) {
    g_blk->cpu_load[0] = (float)v[0];
    g_blk->cpu_load[1] = (float)v[1];
  } else if (strcmp(cmd, "load10") == 0 && want(2)) {
    g_blk->cpu_load_10ms[0] = (float)v[0];
    g_blk->cpu_load_10ms[1] = (float)v[1];
  } else if (strcmp(cmd, "load100") == 0 && want(2)) {
    g_blk->cpu_load_100ms[0] = (float)v[0];
    g_blk->cpu_load_100ms[1] = (float)v[1];
  } else if (strcmp(cmd, "task") == 0 && want(3)) {
    if (v[0] < 0 || v[0] > 3) {
      printf("error: task 0..3\n");
      ok = false;
    } else {
      g_blk->prf_mon_meas_tid[(int)v[0]] = (uint32_t)v[1];
      g_blk->cpu_task_load[(int)v[0]] = (float)v[2];
    }
  } else if (strcmp(cmd, "stamp") == 0 && want(2)) {
    g_blk->prf_timestamp = (uint32_t)v[0];
    g_blk->prf_baserate = (uint32_t)v[1];
  } else if (strcmp(cmd, "usb") == 0 && want(2)) {
    g_blk->usb_mediastate = (uint32_t)v[0];
    g_blk->usb_errcnt = (uint16_t)v[1];
  } else if (strcmp(cmd, "card") == 0 && want(1)) {
    g_blk->card_size = (uint32_t)v[0];
  } else if (strcmp(cmd, "pids") == 0 && want(2)) {
    g_blk->laptrig_pid = (uint8_t)v[0];
    g_blk->fuelcons_pid = (uint8_t)v[1];
  } else {
    // A known command with a wrong argument count also ends here, since want() made its condition
    // false. For "can 1" the error is already printed, so the names are compared again and only an
    // unknown one gets a message.
    ok = false;
    if (strcmp(cmd, "can") && strcmp(cmd, "load") && strcmp(cmd, "load10") && strcmp(cmd, "load100") &&
        strcmp(cmd, "task") && strcmp(cmd, "stamp") && strcmp(cmd, "usb") && strcmp(cmd, "card") &&
        strcmp(cmd, "pids"))
      printf("error: unknown command '%s'\n", cmd);
  }
  unlock();
  // The answer follows the unlock, so whoever reads "ok" knows that the fields are written and the
  // mutex is free again.
  if (ok) printf("ok\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  // argc stands for "no -e given" and makes the command loop below end at once. This first pass
  // only checks the options, so a usage error leaves nothing created.
  int firstCmd = argc;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-k") == 0) {
      keep = true;
    } else if (strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
      if (firstCmd == argc) firstCmd = i;
      // Skips the command text, so that it is not itself examined as an option.
      i++;
    } else {
      usage();
      return 2;
    }
  }
  g_sem = semOpen(APPLCOMM_SEM_NAME, SEM_TYPE_MUTEX, SEM_FULL, SEM_Q_FIFO | OM_CREATE, 0600, nullptr);
  if (g_sem == SEM_ID_NULL) {
    fprintf(stderr, "wox-applpartner: cannot create %s: %s\n", APPLCOMM_SEM_NAME, rtosErrnoText(errno));
    return 1;
  }
  g_blk = static_cast<applComm_data_t*>(shmOpen(APPLCOMM_SHM_NAME, APPLCOMM_SIZE, true));
  if (g_blk == nullptr) {
    fprintf(stderr, "wox-applpartner: cannot create %s: %s\n", APPLCOMM_SHM_NAME, rtosErrnoText(errno));
    // Takes back the mutex name created just before, unless -k asks to keep it.
    if (!keep) semUnlink(APPLCOMM_SEM_NAME);
    return 1;
  }
  printf("ready\n");
  // On a pipe stdout is fully buffered; without the flush after this line and after each answer, a
  // controlling process would wait for text still held here.
  fflush(stdout);
  bool go = true;
  for (int i = firstCmd; go && i < argc; i++) {
    if (strcmp(argv[i], "-e") != 0) continue;
    char buf[256];
    snprintf(buf, sizeof buf, "%s", argv[++i]);
    go = run(buf);
    fflush(stdout);
  }
  char line[256];
  while (go && fgets(line, sizeof line, stdin) != nullptr) {
    size_t n = strlen(line);
    // 255 characters without a newline mean that the line goes on. The rest is read away, or its
    // tail would run as a command of its own.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      int c;
      while ((c = fgetc(stdin)) != EOF && c != '\n') {
      }
      printf("error: line too long\n");
    } else {
      go = run(line);
    }
    fflush(stdout);
  }
  shmClose(g_blk, APPLCOMM_SIZE);
  semClose(g_sem);
  if (!keep) {
    shmUnlink(APPLCOMM_SHM_NAME);
    semUnlink(APPLCOMM_SEM_NAME);
  }
  return 0;
}
