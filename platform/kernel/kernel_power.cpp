// Switching the device off: SIGINT and SIGTERM.
//
// On the device the application manager asks the process for its orderly end by
// giving "/SemPostDrive<n>" when the device is switched off. Here Ctrl-C (SIGINT) and
// SIGTERM play that switch: the first one gives the semaphore, exactly as wox-postrun
// does; a second one ends the process at once (the default action), for a shutdown
// that hangs.
//
// The handler only resets both signals to their default action and posts an unnamed
// semaphore (both async-signal-safe); a host thread of the kernel does the rest. The
// process drops a give that came before it opened its post-run semaphore (a stale
// request of an earlier run), so the thread gives again every 100 ms until the process
// ends; once the shutdown runs, further gives have no effect.
//
// A signal that the process inherited as ignored (a background job of a
// non-interactive shell) stays ignored.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

sem_t g_signalled;
std::atomic<int> g_rtp{-1};
std::atomic<int> g_signo{0};
std::atomic<bool> g_installed{false};

void onSignal(int signo) {
  int saved = errno;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  g_signo.store(signo);
  sem_post(&g_signalled);
  errno = saved;
}

bool giveOnce(const char* name) {
  SEM_ID s = semOpen(name, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  if (s == SEM_ID_NULL) return false;
  bool ok = semGive(s) == OK;
  semClose(s);
  return ok;
}

void* watcher(void*) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  while (sem_wait(&g_signalled) != 0) {
  }
  char name[64];
  snprintf(name, sizeof name, "/SemPostDrive%d", g_rtp.load());
  const char* sig = g_signo.load() == SIGINT ? "SIGINT" : "SIGTERM";
  fprintf(stderr, "kernel: %s: orderly shutdown asked for with %s (a second signal ends the process at once)\n",
          sig, name);
  kernelLog("%s: orderly shutdown asked for with %s", sig, name);
  for (bool noted = false;; usleep(100 * 1000)) {
    if (!giveOnce(name) && !noted) {
      kernelLog("giving %s failed: %s", name, rtosErrnoText(errno));
      noted = true;
    }
  }
  return nullptr;
}

// A forked child has no watcher thread: it gets the default actions back.
void childDefaults(void) {
  struct sigaction old;
  for (int signo : {SIGINT, SIGTERM})
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == onSignal) signal(signo, SIG_DFL);
}

bool ignored(int signo) {
  struct sigaction old;
  return sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void kernelPowerSwitchWatch(uint32_t rtpIndex) {
  g_rtp.store((int)rtpIndex);
  if (g_installed.exchange(true)) return;
  if (sem_init(&g_signalled, 0, 0) != 0) return;
  pthread_t t;
  if (pthread_create(&t, nullptr, watcher, nullptr) != 0) {
    kernelLog("no power-switch thread: SIGINT and SIGTERM keep their default action");
    return;
  }
  pthread_detach(t);
  pthread_atfork(nullptr, nullptr, childDefaults);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  if (!ignored(SIGINT)) sigaction(SIGINT, &sa, nullptr);
  if (!ignored(SIGTERM)) sigaction(SIGTERM, &sa, nullptr);
}
