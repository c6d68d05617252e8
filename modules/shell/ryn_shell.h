// Process shell: runs commands of the kernel-side shell inside this process.
//
// A module registers a named command with a callback (ryn_shellAddCommand). The
// process keeps the callback in its own command table and hands the kernel a key for
// it, made of the table index and a generation number; the kernel shell puts that key
// into every request for the command, and a key that names no live entry runs nothing.
// The shell task "r_shell" receives requests on "/queue/RynShell_<n>", checks and
// relocates the argument vector, calls the callback with (argc, argv) (argv[0] is the
// command name), captures what it printed on standard output through the non-blocking
// pipe "/pipe/RynShell_<n>" into which the whole process's standard output is
// redirected, and answers on "/queue/RynShellReply_<n>" with the result and the first
// 4091 bytes of the output. Message formats: platform/kernel/kshell.h.
//
// Because all of standard output goes into the pipe, text other tasks print while a
// command runs becomes part of its reply, and text printed between commands is
// discarded.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*rynShellCallback_t)(int argc, char** argv);

#define RYN_SHELL_MAX_CMDS 64

// Registers the common commands and starts "r_shell": 1, or 0 on failure.
int ryn_shell_initialize(void);
// Registers a command through system call 2690: the low byte of its result (non-zero
// on success), 0 for a null name or callback or a full table.
int ryn_shellAddCommand(const char* name, rynShellCallback_t callback);
// Removes a command through system call 2691: the low byte of its result.
int ryn_shellRemoveCommand(const char* name);
// The common commands "meas", "display", "reset_wox", the counter commands of the
// logging application, "setvar" and "getvar", in this order; 1 when all were
// registered, 0 at the first failure.
int RynShell_AddCommonCmd(void);

// Runs one request of len bytes (relocated in place): the callback's result, or -1 for
// a malformed request or a key that names no command.
int rynParse_rtp(uint8_t* msg, size_t len);
// Body of "r_shell" (runs until a set-up step fails).
int rynShell_rtp(void);

// "reset_wox": starves the process watchdog, then asks for the orderly shutdown.
int resetCommandFunc(int argc, char** argv);
// "meas <start|stop|state|create|destroy|pidstate>": the logging application's remote
// control; anything else prints the usage.
int measCommandFunc(int argc, char** argv);
// "setvar <variable> <value>" and "getvar <variable>": persistent variables.
int writeVariableFunc(int argc, char** argv);
int readVariableFunc(int argc, char** argv);
