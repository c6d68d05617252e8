// The kernel-side shell: command registration (system calls 2690, 2691) and the client
// that sends one command line to a process's shell, as the device's kernel shell does.
//
// A process registers a command with 2690 (RtpIndex, name, key, 0...) and removes it
// with 2691 (RtpIndex, name, 0...); the low byte of the result is the success flag.
// The key is the process's own handle of the command (an index and generation into its
// command table, never a code address); the kernel shell only echoes it. The kernel
// publishes the registrations of process n in the named shared block
// "/RynShellCmds_<n>:<device folder's path>" (key and name per command,
// under a sequence word; it outlives the process, as the table file did), so the host
// tool (a separate process here) can look names up; a registration costs no file-system
// work (a process registers a dozen commands while it starts). From the first registration
// to the end of the process the kernel holds a lock on "<device folder>/run/
// shell_<n>.lock", so a client can tell a running process from queues and a table
// that an ended one left behind.
//
// A command line goes to the process as one request on "/queue/RynShell_<n>" (one
// message of at most 4096 bytes, little-endian):
//   u32 key, i32 argument count n, n x u32 argument addresses in the sender's layout,
//   the n zero-terminated argument strings, argument 0 (the command name) first.
// The addresses are those of a string area at KSHELL_SENDER_BASE; the receiver
// relocates them to its copy of the message. The process answers on the second queue
// "/queue/RynShellReply_<n>" (same size): i32 result, the captured standard output
// (at most 4091 bytes) and a zero byte. Requests and replies never share a queue, so a
// process cannot take its own reply for the next request. One client at a time: a
// client drains stale replies before it sends.
#pragma once

#include <cstddef>
#include <cstdint>

#define KSHELL_SYSCALL_ADD 2690
#define KSHELL_SYSCALL_REMOVE 2691
#define KSHELL_QUEUE_NAME "/queue/RynShell"
#define KSHELL_REPLY_QUEUE_NAME "/queue/RynShellReply"
#define KSHELL_PIPE_NAME "/pipe/RynShell"
#define KSHELL_MSG_MAX 4096
#define KSHELL_OUTPUT_MAX 4091
#define KSHELL_MAX_CMDS 64
#define KSHELL_NAME_LEN 64
#define KSHELL_SENDER_BASE 0x10000000u

void kshell_register(void);

// Key of a command registered by process rtp: 0 and the key, -1 when unknown, -2 when
// there is no command table of that process (in this name scope).
int kshellLookup(int rtp, const char* name, uint32_t* key);
// 1 while process rtp runs (its kernel holds the marker lock), else 0.
int kshellRunning(int rtp);
// The command names of process rtp in table order, at most max: their number, or -1
// when there is no command table of that process (in this name scope).
int kshellList(int rtp, char names[][KSHELL_NAME_LEN], int max);
// Lays out a request for argv[0..argc-1]: its length, or -1 when it does not fit.
int kshellBuildRequest(uint32_t key, int argc, const char* const* argv, uint8_t* out, size_t outSize);

enum {
  KSHELL_OK = 0,
  KSHELL_ERR_UNKNOWN = -1,   // command not registered by the process
  KSHELL_ERR_NOSHELL = -2,   // the process's shell queues do not exist
  KSHELL_ERR_TIMEOUT = -3,   // no reply in time
  KSHELL_ERR_TOOLONG = -4,   // the command line does not fit one request
  KSHELL_ERR_REPLY = -5,     // malformed reply
  KSHELL_ERR_NOTABLE = -6,   // the device folder holds no command table of the process
  KSHELL_ERR_NOTRUNNING = -7,  // the table is there, but the process does not run
};
// Sends a raw request and waits for the reply: the reply's length (at least 5) or one
// of the errors above. The reply is cut to replySize.
int kshellSendRaw(int rtp, const uint8_t* msg, size_t len, int timeoutMs, uint8_t* reply, size_t replySize);
// Runs one command line: KSHELL_OK with the callback's result and the zero-terminated
// output, or one of the errors (checked in this order: no table, not running, unknown
// command, ...).
int kshellCall(int rtp, int argc, const char* const* argv, int timeoutMs, int32_t* result, char* text,
               size_t textSize);
