// Process shell (see ryn_shell.h).
#include "modules/shell/ryn_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/display/display.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/meas/variables.h"
#include "modules/rtp/appman.h"
#include "modules/rtp/rtp.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kshell.h"
#include "platform/rtos/rtos.h"

#define SHELL_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define SHELL_DEBUG (SYSLOG_LOCAL2 + SYSLOG_DEBUG)

// A slot's generation survives removal of its command, so the next command stored there gets a key
// different from the ones handed out before.
struct ryn_cmd_t {
  char name[KSHELL_NAME_LEN];
  rynShellCallback_t callback;  // null: free
  uint16_t generation;
};

// Guards cmdTable between tasks that add or remove commands and the shell task, which looks keys
// up in callbackOf().
static std::mutex cmdMutex;
static ryn_cmd_t cmdTable[RYN_SHELL_MAX_CMDS];

// Index 2 with generation 5 gives 0x00050003. The + 1 keeps the low half from being 0, so key 0
// matches no slot.
static inline uint32_t keyOf(int index, uint16_t generation) {
  return ((uint32_t)generation << 16) | (uint32_t)(index + 1);
}

// The system call's low byte is its success flag; -1 is the kernel's general failure.
static int flagOf(long rc) { return rc == -1 ? 0 : (int)(rc & 0xFF); }

int ryn_shellAddCommand(const char* name, rynShellCallback_t callback) {
  if (name == nullptr) {
    syslogx(SHELL_ERR, "ryn_shellAddCommand(): received NULL as cmdName");
    return 0;
  }
  if (callback == nullptr) {
    syslogx(SHELL_ERR, "ryn_shellAddCommand(): Command '%s' shall be connected to a callBack!", name);
    return 0;
  }
  // The name must fit with its terminating zero. A longer one is refused without a log entry,
  // never shortened.
  if (strnlen(name, KSHELL_NAME_LEN) >= KSHELL_NAME_LEN) return 0;
  std::lock_guard<std::mutex> lock(cmdMutex);
  int index = -1;
  // The search for the same name comes before the search for a free slot, so registering a name
  // again replaces its callback instead of taking a second slot.
  for (int i = 0; i < RYN_SHELL_MAX_CMDS && index < 0; i++)
    if (cmdTable[i].callback != nullptr && strcmp(cmdTable[i].name, name) == 0) index = i;
  for (int i = 0; i < RYN_SHELL_MAX_CMDS && index < 0; i++)
    if (cmdTable[i].callback == nullptr) index = i;
  if (index < 0) return 0;
  ryn_cmd_t before = cmdTable[index];
  ryn_cmd_t& c = cmdTable[index];
  snprintf(c.name, sizeof c.name, "%s", name);
  c.callback = callback;
  // 65535 + 1 wraps to 0 and is raised to 1, so a registered command never carries generation 0.
  c.generation = (uint16_t)(c.generation + 1);
  if (c.generation == 0) c.generation = 1;
  // The slot is filled before the kernel learns the key, and the lock is held across the call. A
  // request arriving at once waits in callbackOf() until the registration is accepted or rolled
  // back.
  int ok = flagOf(kernelSyscall((kword_t)RtpManUsr_getIndex(), (kword_t)name, (kword_t)keyOf(index, c.generation), 0,
                                0, 0, 0, 0, KSHELL_SYSCALL_ADD));
  if (!ok) {
    cmdTable[index] = before;
    cmdTable[index].generation = c.generation;  // the refused key is never reused
  }
  return ok;
}

int ryn_shellRemoveCommand(const char* name) {
  if (name == nullptr) {
    syslogx(SHELL_ERR, "ryn_shellRemoveCommand(): received NULL as cmdName");
    return 0;
  }
  // The kernel is asked first and without the lock. The local entry is dropped whatever it
  // answers; only the return value tells whether it agreed.
  int ok = flagOf(kernelSyscall((kword_t)RtpManUsr_getIndex(), (kword_t)name, 0, 0, 0, 0, 0, 0, KSHELL_SYSCALL_REMOVE));
  std::lock_guard<std::mutex> lock(cmdMutex);
  for (auto& c : cmdTable)
    if (c.callback != nullptr && strcmp(c.name, name) == 0) {
      c.callback = nullptr;  // its key dies with it
      c.generation = (uint16_t)(c.generation + 1);
    }
  return ok;
}

static rynShellCallback_t callbackOf(uint32_t key) {
  // A low half of 0 wraps to 0xFFFFFFFF, so the one comparison below rejects it together with
  // indexes that are too large, such as 65 from key 0x00FF0042.
  uint32_t index = (key & 0xFFFF) - 1;
  if (index >= RYN_SHELL_MAX_CMDS) return nullptr;
  std::lock_guard<std::mutex> lock(cmdMutex);
  const ryn_cmd_t& c = cmdTable[index];
  // Comparing the whole key also checks the generation, which turns away a key from an earlier
  // registration in the same slot.
  if (c.callback == nullptr || keyOf((int)index, c.generation) != key) return nullptr;
  return c.callback;
}

static uint32_t getU32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Request layout: key, argument count n, n address words, then the strings. Everything is checked
// before the callback is looked up, and the argument vector points into msg, so msg must stay
// untouched until the callback returns.
int rynParse_rtp(uint8_t* msg, size_t len) {
  if (msg == nullptr || len < 8 || len > KSHELL_MSG_MAX) return -1;
  int32_t n = (int32_t)getU32(msg + 4);
  // Dividing the length instead of multiplying n avoids overflow. With len 23, (23 - 8) / 4 allows
  // at most 3 arguments.
  if (n < 1 || (size_t)n > (len - 8) / 4) return -1;
  const size_t strings = 8 + 4 * (size_t)n;
  if (strings >= len) return -1;  // no room for even one string
  // Sized for the largest n the check above admits, plus the closing null. Being static, it allows
  // only one request at a time.
  static char* argv[(KSHELL_MSG_MAX - 8) / 4 + 1];
  // The address words count from the sender's base, and the first one stands for the start of the
  // string area. With n = 2 that area begins at 16, so addresses 0x1000 and 0x1005 become offsets
  // 16 and 21.
  const uint32_t first = getU32(msg + 8);
  for (int32_t i = 0; i < n; i++) {
    uint32_t addr = getU32(msg + 8 + 4 * (size_t)i);
    if (addr < first) return -1;
    // Summed in 64 bits, because a large address difference plus the header size could wrap in 32
    // bits and pass the range check.
    uint64_t off = (uint64_t)(addr - first) + strings;
    if (off >= len) return -1;
    if (memchr(msg + off, 0, len - (size_t)off) == nullptr) return -1;  // runs past the message
    argv[i] = (char*)msg + off;
  }
  argv[n] = nullptr;
  // callbackOf() has released the lock by the time the callback runs, so a command may itself add
  // or remove commands.
  rynShellCallback_t cb = callbackOf(getU32(msg));
  if (cb == nullptr) return -1;
  return cb(n, argv);
}

// ------------------------------------------------------------------ common commands

static int resetCommandTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                            _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  syslogx(SHELL_DEBUG, "Starve the RTP WDog ...");
  uint32_t pattern = 0;
  wdogapp_Starve(&pattern);
  // Waits just over a second for the watchdog to act; the steps below run only if the process is
  // still alive.
  taskDelay(sysClkRateGet() + 1);
  syslogx(SHELL_ERR, "No RTP WDog reaction (Debug mode?): ask for RTP shutdown ...");
  startPostrun();
  taskDelay(sysClkRateGet() + 1);
  // The orderly shutdown ends the process itself; exiting under its feet would cut
  // the error memory's last write and the logger's flush short.
  if (isRtpShutdownStarted()) return 0;
  syslogx(SHELL_ERR, "Try 'exit(0)' ...");
  exit(0);
}

// The reset runs in its own task because it waits for seconds, while the shell can return this
// reply at once. A failed spawn is only logged; the result is 0 either way.
int resetCommandFunc(int, char**) {
  syslogx(SHELL_DEBUG, "rtp shell(): reset RTP");
  printf("ask for reseting RTP\r\n");
  if (taskSpawn("r_rtpReset", 200, 0, 1024, resetCommandTask) == TASK_ID_NULL)
    syslogx(SHELL_ERR, "resetCommandFunc(): start of t_rtpReset task failed!");
  return 0;
}

static const char* const meas_usage[] = {
    "usage meas <commands>\n",
    "    <start> and <stop> starts and stops measurement respectively;\n",
    "    <state> shows current measurement state;\n",
    "    <create> and <destroy> creates or detroys measurement;\n",
    "    <pidstate> prints pid specific status and error information.\n",
};

int measCommandFunc(int argc, char** argv) {
  // Any other argument count leaves cmd empty, which matches no branch, so "meas start stop"
  // prints the usage.
  const char* cmd = argc == 2 ? argv[1] : "";
  if (strcmp(cmd, "start") == 0) {
    meas_app_remotestart();
  } else if (strcmp(cmd, "stop") == 0) {
    meas_app_remotestop(0);
  } else if (strcmp(cmd, "state") == 0) {
    meas_app_print_measstate();
  } else if (strcmp(cmd, "create") == 0) {
    meas_app_remoteinit();
  } else if (strcmp(cmd, "destroy") == 0) {
    meas_app_remotedestroy(0);
  } else if (strcmp(cmd, "pidstate") == 0) {
    gw_print_pidstate();
    meas_app_print_errorPIDS();
  } else {
    for (const char* line : meas_usage) printf("%s", line);
  }
  return 0;
}

int writeVariableFunc(int argc, char** argv) {
  if (argc != 3) {
    printf("usage: setvar <variable> <value>\n");
    return 0;
  }
  float value;
  // Serves only as a test that the variable exists; the value read is overwritten by the parsed
  // one. An unknown name is therefore reported before a bad number.
  if (!variables_getValue(argv[1], &value)) {
    printf("variable %s not found\n", argv[1]);
    return 0;
  }
  if (!variables_parseValue(argv[2], &value)) {
    // not a number, or not finite as an f32 (nan, inf, 1e40): nothing is written
    printf("error: %s is not a finite f32 number\n", argv[2]);
    return 0;
  }
  printf(variables_write(argv[1], value) ? "ok\n" : "error\n");
  return 0;
}

int readVariableFunc(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: getvar <variable>\n");
    return 0;
  }
  float value;
  if (variables_getValue(argv[1], &value))
    printf("value: %12.6f\n", value);
  else
    printf("variable %s not found\n", argv[1]);
  return 0;
}

int RynShell_AddCommonCmd(void) {
  if (!ryn_shellAddCommand("meas", measCommandFunc)) return 0;
  if (!ryn_shellAddCommand("display", displayCommandFunc)) return 0;
  if (!ryn_shellAddCommand("reset_wox", resetCommandFunc)) return 0;
  // This call reports failure as -1, unlike the registrations around it, which return 0.
  if (LapOutFra_cmds_init() == -1) return 0;
  if (!ryn_shellAddCommand("setvar", writeVariableFunc)) return 0;
  if (!ryn_shellAddCommand("getvar", readVariableFunc)) return 0;
  return 1;
}

// ------------------------------------------------------------------ shell task

static void drainPipe(int fd, uint8_t* buf, size_t size) {
  // Ends only because the descriptor is non-blocking: read() fails on an empty pipe instead of
  // waiting.
  while (read(fd, buf, size) > 0) {
  }
}

int rynShell_rtp(void) {
  const int rtp = (int)RtpManUsr_getIndex();
  char pipeName[64], queueName[64], replyName[64];
  snprintf(pipeName, sizeof pipeName, "%s_%d", KSHELL_PIPE_NAME, rtp);
  snprintf(queueName, sizeof queueName, "%s_%d", KSHELL_QUEUE_NAME, rtp);
  snprintf(replyName, sizeof replyName, "%s_%d", KSHELL_REPLY_QUEUE_NAME, rtp);

  if (pipeDevDelete(pipeName, true) != OK && errno != S_iosLib_DEVICE_NOT_FOUND) {
    syslogx(SHELL_ERR, "rynShell_rtp(%d): Pipe deletion of '%s' failed: '%s'", rtp, pipeName, rtosErrnoText(errno));
    return -1;
  }
  if (pipeDevCreate(pipeName, 128, 256) != OK) {
    syslogx(SHELL_ERR, "rynShell_rtp(%d): Pipe creation of '%s' failed: '%s'", rtp, pipeName, rtosErrnoText(errno));
    return -1;
  }
  // The same task runs the callback and later reads the pipe, so a blocking write to a full pipe
  // would never be released.
  int fd = rtosOpen(pipeName, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    syslogx(SHELL_ERR, "rynShell_rtp(%d): Pipe opening of '%s' failed: '%s'", rtp, pipeName, rtosErrnoText(errno));
    startPostrun();
    return -1;
  }
  // Sends text buffered so far to the old standard output before descriptor 1 is switched to the
  // pipe.
  fflush(stdout);
  if (dup2(fd, STDOUT_FILENO) < 0) {
    syslogx(SHELL_ERR, "rynShell_rtp(%d): Pipe rediction from STD_OUT to '%s' failed: '%s'", rtp, pipeName,
            rtosErrnoText(errno));
    return -1;
  }
  // Fresh queues: a request left from an earlier run of the process must not run in
  // this one, and the old objects may still carry the waiters of a process that died.
  msgQUnlink(queueName);
  msgQUnlink(replyName);
  MSG_Q_ID q = msgQOpen(queueName, 1, KSHELL_MSG_MAX, MSG_Q_FIFO, OM_CREATE, nullptr);
  MSG_Q_ID reply = q == MSG_Q_ID_NULL ? MSG_Q_ID_NULL
                                      : msgQOpen(replyName, 1, KSHELL_MSG_MAX, MSG_Q_FIFO, OM_CREATE, nullptr);
  if (q == MSG_Q_ID_NULL || reply == MSG_Q_ID_NULL) {
    syslogx(SHELL_ERR, "rynShell_rtp(%d): msgQOpen failed: '%s'", rtp, rtosErrnoText(errno));
    return -1;
  }

  // Holds the request and then the reply. The result may overwrite it only after rynParse_rtp()
  // returns, since the arguments point into it.
  static uint8_t buf[KSHELL_MSG_MAX];
  static uint8_t scratch[256];
  for (;;) {
    ssize_t n = msgQReceive(q, (char*)buf, sizeof buf, WAIT_FOREVER);
    if (n == ERROR) {
      SYSLOGX_FLOOD(SHELL_ERR, "rynShell_rtp(%d): msgQReceive failed: '%s'", rtp, rtosErrnoText(errno));
      // Keeps a lasting receive error from turning the loop into a busy one.
      taskDelay(30);
      continue;
    }
    // Flushing first moves text still held by stdio into the pipe, so the drain discards it too,
    // along with whatever the previous reply had no room for.
    fflush(stdout);
    drainPipe(fd, scratch, sizeof scratch);
    int32_t result = rynParse_rtp(buf, (size_t)n);
    fflush(stdout);
    // A write that failed on a full pipe leaves the stream's error flag set; it must not carry
    // over to the next command.
    clearerr(stdout);
    buf[0] = (uint8_t)result;
    buf[1] = (uint8_t)((uint32_t)result >> 8);
    buf[2] = (uint8_t)((uint32_t)result >> 16);
    buf[3] = (uint8_t)((uint32_t)result >> 24);
    size_t out = 0;
    while (out < KSHELL_OUTPUT_MAX) {
      ssize_t r = read(fd, buf + 4 + out, KSHELL_OUTPUT_MAX - out);
      if (r <= 0) break;
      out += (size_t)r;
    }
    buf[4 + out] = 0;
    // Four result bytes, the text and its zero byte: 5 bytes without output, 4096 with the full
    // 4091.
    if (msgQSend(reply, (const char*)buf, 5 + out, WAIT_FOREVER, MSG_PRI_NORMAL) != OK)
      SYSLOGX_FLOOD(SHELL_ERR, "rynShell_rtp(%d): msgQSend failed: '%s'", rtp, rtosErrnoText(errno));
  }
}

static int shellTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                          _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return rynShell_rtp();
}

int ryn_shell_initialize(void) {
  if (!RynShell_AddCommonCmd()) return 0;
  // Started only after the commands are registered. A return of 1 means the task was spawned, not
  // that its pipe and queues exist, as it creates those itself.
  if (taskSpawn("r_shell", 139, VX_FP_TASK, 65536, shellTaskEntry) == TASK_ID_NULL) {
    syslogx(SHELL_ERR, "ryn_shell_initialize(): taskSpawn failed for RTP%d shell listening task",
            (int)RtpManUsr_getIndex());
    return 0;
  }
  return 1;
}
