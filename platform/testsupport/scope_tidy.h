// Test support: the named objects of a test's name scope, and their removal.
//
// Every test process runs in a name scope of its own (WOX_TEST_SCOPE, given by the test
// runner wox-testrun): "<suite>t<pid>", where <suite> is "s<pid of the suite's
// script>" during a run of scripts/test.sh and empty otherwise. Programs a test starts
// use that scope or a scope below it, "<scope>_<name>". The platform names its shared
// objects "wox.<namespace>.<name>" in its shared-memory folder, and greio its queues
// "/gre.<namespace>.<channel>": so the objects of a scope and of every scope below it
// are those whose names begin with "wox.<scope>" or "gre.<scope>" followed by '.' or '_'.
//
// Only the C library: the test runner links this file without the rest of the project.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// True when entry (a file name in the shared-memory folder or the mqueue file system)
// belongs to the scope or, with below, to a scope below it.
bool woxScopeOwns(const char* scope, const char* entry, bool below = true);

// The mount point of the mqueue file system, false when none is mounted (then the
// queues of a scope can be removed only by their names).
bool woxMqueueDir(char* out, size_t size);

// The shared-memory folder of the platform's named objects (WOX_RTOS_SHMDIR or
// /dev/shm).
const char* woxShmDir();

// Removes every named object of the scope and, with below, of the scopes below it:
// the files in the shared-memory folder and the queues of a mounted mqueue file
// system; where none is mounted, the queues of the given channels (a null-terminated
// list, may be null) in the scope and, with below, in its first scopes below,
// "<scope>_1" to "<scope>_32". Gives the number removed.
int woxTidyScope(const char* scope, const char* const* channels, bool below = true);

// The default channels of the programs' greio queues, null-terminated: those
// woxTidyScope can find by name where no mqueue file system is mounted.
extern const char* const woxDefaultChannels[];

// Ends (SIGKILL) every process other than this one whose environment holds
// "<key>=<value>"; gives how many were signalled.
int woxKillByEnv(const char* key, const char* value);
