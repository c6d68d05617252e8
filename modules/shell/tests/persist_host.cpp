// Test host: a small process with the simulated kernel and the parts under test, for
// end-to-end tests through the real queues, pipe and medium file.
//
//   persist_host shell <index>   NV store, rasters, error memory and process shell
//                                with test commands: "echo <args...>" prints its
//                                arguments, result argc; "big <n>" prints n bytes;
//                                "later" prints "LATE" 50 ms after its reply;
//                                "seterr <path> <type>" and "clrerr <path>" set and
//                                clear an error; "quit" writes the error memory and
//                                ends the host
//   persist_host nvloop [acks]   writes NV element 21 instance 0 again and again
//                                (ten equal u32 words, 1, 2, 3, ...) until killed;
//                                prints a line once the first value is stored, with
//                                "acks" then a line "<k>" after each stored value k
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/raster.h"
#include "modules/rtp/appman.h"
#include "modules/shell/ryn_shell.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

static std::atomic<bool> quitRequested;

static int echoCmd(int argc, char** argv) {
  for (int i = 1; i < argc; i++) printf("%s%s", i > 1 ? " " : "", argv[i]);
  printf("\n");
  return argc;
}

static int bigCmd(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 0;
  for (long i = 0; i < n; i++) putchar('a' + (int)(i % 26));
  return 0;
}

static int lateTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  taskDelay(50);
  printf("LATE\n");
  fflush(stdout);
  return 0;
}

static int laterCmd(int, char**) { return taskSpawn("t_late", 150, 0, 4096, lateTask) == TASK_ID_NULL ? -1 : 0; }

static int setErrCmd(int argc, char** argv) {
  if (argc != 3) return -1;
  return error_mgr_set((uint32_t)atol(argv[1]), (uint32_t)atol(argv[2]), 0) ? 0 : -1;
}

static int clrErrCmd(int argc, char** argv) {
  if (argc != 2) return -1;
  return error_mgr_clear((uint32_t)atol(argv[1]));
}

static int quitCmd(int, char**) {
  quitRequested = true;
  printf("bye\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "shell") == 0) {
    RtpManUsr_setIndex((uint32_t)atoi(argv[2]));
    kernelInit();
    if (nvram_dbs_init() != 1 || raster_initializeStep0() != 1 || error_mgr_init() != 1 ||
        !ryn_shellAddCommand("echo", echoCmd) || !ryn_shellAddCommand("big", bigCmd) ||
        !ryn_shellAddCommand("later", laterCmd) ||
        !ryn_shellAddCommand("seterr", setErrCmd) || !ryn_shellAddCommand("clrerr", clrErrCmd) ||
        !ryn_shellAddCommand("quit", quitCmd) || !ryn_shell_initialize() || raster_initializeStep1() != 1) {
      fprintf(stderr, "persist_host: shell set-up failed\n");
      return 1;
    }
    fprintf(stderr, "persist_host: shell ready\n");
    while (!quitRequested) taskDelay(10);
    raster_shutdown();
    error_mgr_shutdown();
    taskDelay(50);  // lets the reply of "quit" go out
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "nvloop") == 0) {
    kernelInit();
    if (nvram_dbs_init() != 1) return 1;
    for (uint32_t k = 1;; k++) {
      uint32_t words[10];
      for (uint32_t& w : words) w = k;
      if (nvram_dbs_write(21, 0, words, sizeof words) != (int)sizeof words) return 2;
      if (k == 1) {
        printf("first value written\n");  // the killer waits for it
        fflush(stdout);
      }
      if (argc >= 3 && strcmp(argv[2], "acks") == 0) {
        char line[16];
        int n = snprintf(line, sizeof line, "%u\n", k);
        if (write(1, line, (size_t)n) != n) return 3;  // one write: a whole line or none
      }
    }
  }
  fprintf(stderr, "usage: persist_host shell <index> | nvloop\n");
  return 2;
}
