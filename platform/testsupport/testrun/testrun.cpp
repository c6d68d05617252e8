// wox-testrun: runs one test program (CTest starts every test through it) in a name
// scope of its own and removes what the test leaves, also when it is killed.
//
//   wox-testrun PROGRAM [ARGS...]   runs PROGRAM in the scope "<suite>t<pid>"
//   wox-testrun --end SUITE         ends what a run of the suite left: its processes
//                                   and the named objects of its scopes
//   wox-testrun --tidy              removes the scopes of suites and tests that are
//                                   no longer running
//
// The program gets WOX_SOURCE_DIR (the source folder of the build), and WOX_TEST_SCOPE
// and WOX_NAMESPACE set to its scope (see
// platform/testsupport/scope_tidy.h), where <suite> is WOX_TEST_SUITE ("s<pid>" of
// scripts/test.sh) or empty. RLIMIT_MSGQUEUE is raised to the hard limit, and unless
// the environment says otherwise the program's greio queues are small and wait for
// room (WOX_GREIO_DEPTH=4, WOX_GREIO_ROOM_WAIT_MS=10000): all queues of a user share
// one RLIMIT_MSGQUEUE, and other tests, another suite or a device may be running.
//
// The program keeps this process (exec), so CTest's time-out still ends it and its
// children. A guardian process outside CTest's reach waits for the program to end;
// then whatever still runs in the scope (programs a killed test left) is ended, and
// every named object of the scope is removed. Where no mqueue file system is mounted,
// queues can be found only by name: those of the program's default channels.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <map>
#include <string>

#include "platform/testsupport/scope_tidy.h"

namespace {

// "s<digits>" (a suite's scope), else "".
std::string suiteOf(const char* v) {
  if (!v || v[0] != 's' || !v[1]) return "";
  for (const char* p = v + 1; *p; p++)
    if (*p < '0' || *p > '9') return "";
  return v;
}

bool alive(long pid) { return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM); }

// True while the suite of that pid runs: the process runs scripts/test.sh (or cannot be
// looked at). Pids are used again, and a scope outlives the suite that named it.
bool suiteAlive(long pid) {
  if (!alive(pid)) return false;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!f) return true;
  std::string cmd;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) cmd.append(buf, n);
  fclose(f);
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  return cmd.find("test.sh") != std::string::npos;
}

// The scope of a named object's file name ("wox.<scope>..." or "gre.<scope>..."):
// "[s<suite pid>]t<test pid>" followed by '.' or '_'. False for any other name.
bool parseScope(const char* entry, std::string* scope, long* suitePid, long* testPid) {
  if (strncmp(entry, "wox.", 4) != 0 && strncmp(entry, "gre.", 4) != 0) return false;
  const char* p = entry + 4;
  *suitePid = 0;
  char* end;
  if (*p == 's') {
    *suitePid = strtol(p + 1, &end, 10);
    if (end == p + 1 || *end != 't') return false;
    p = end;
  }
  if (*p != 't') return false;
  *testPid = strtol(p + 1, &end, 10);
  if (end == p + 1 || (*end != '.' && *end != '_')) return false;
  scope->assign(entry + 4, (size_t)(end - (entry + 4)));
  return true;
}

// The scopes that have named objects now, with the pids in their names.
std::map<std::string, std::pair<long, long>> scopesInUse() {
  std::map<std::string, std::pair<long, long>> found;
  char mq[512];
  std::string dirs[2] = {woxShmDir(), woxMqueueDir(mq, sizeof mq) ? mq : ""};
  for (const std::string& dir : dirs) {
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      std::string scope;
      long s, t;
      if (parseScope(e->d_name, &scope, &s, &t)) found[scope] = {s, t};
    }
    closedir(d);
  }
  return found;
}

int endSuite(const std::string& suite) {
  if (suite.empty()) {
    fprintf(stderr, "wox-testrun: --end needs a suite scope \"s<pid>\"\n");
    return 2;
  }
  int killed = woxKillByEnv("WOX_TEST_SUITE", suite.c_str());
  if (killed) usleep(200000);  // lets the kernel release what they held
  int removed = 0;
  for (auto& [scope, pids] : scopesInUse())
    if (scope.compare(0, suite.size() + 1, suite + "t") == 0) removed += woxTidyScope(scope.c_str(), woxDefaultChannels);
  if (killed || removed)
    printf("wox-testrun: suite %s: %d process(es) ended, %d named object(s) removed\n", suite.c_str(), killed,
           removed);
  return 0;
}

int tidy() {
  int removed = 0;
  std::map<std::string, bool> ended;  // scopes of suites and tests that were ended here
  for (auto& [scope, pids] : scopesInUse()) {
    auto [suite, test] = pids;
    // A suite or a test run outside a suite that is no longer running: what it left
    // running (for a suite, everything started in it) is ended, and its objects go.
    if (suite ? suiteAlive(suite) : alive(test)) continue;
    std::string key = suite ? "WOX_TEST_SUITE" : "WOX_TEST_SCOPE";
    std::string value = suite ? "s" + std::to_string(suite) : scope;
    if (!ended.count(value) && (ended[value] = true) && woxKillByEnv(key.c_str(), value.c_str()) > 0)
      usleep(200000);
    removed += woxTidyScope(scope.c_str(), woxDefaultChannels);
  }
  if (removed) printf("wox-testrun: %d named object(s) of ended test runs removed\n", removed);
  return 0;
}

// Waits for the test process to end (a pidfd where the system has them), then for its
// children, ends what is left of the scope and removes the scope's objects.
[[noreturn]] void guard(const std::string& scope, pid_t test, int pidfd, int life) {
  if (pidfd >= 0) {
    pollfd pf{pidfd, POLLIN, 0};
    while (poll(&pf, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    while (alive(test)) usleep(200000);
  }
  // Every process of the test holds the write end of the life pipe: its end of file
  // says they have all ended. Programs that outlive their test are ended.
  pollfd lf{life, POLLIN, 0};
  char c;
  for (int waited = 0; waited < 1000; waited += 100) {
    if (poll(&lf, 1, 100) > 0 && read(life, &c, 1) <= 0) break;
  }
  if (woxKillByEnv("WOX_TEST_SCOPE", scope.c_str()) > 0) usleep(200000);
  woxTidyScope(scope.c_str(), woxDefaultChannels);
  _exit(0);
}

// Starts the guardian (a grandchild in a session of its own, so that neither CTest's
// time-out nor a Ctrl-C reaches it) and returns once it watches this process.
void startGuardian(const std::string& scope) {
  int life[2], ready[2];
  if (pipe(life) != 0 || pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t test = getpid();
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int pidfd = (int)syscall(SYS_pidfd_open, test, 0);
    close(life[1]);
    int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++) dup2(devnull, fd);
    char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Nothing of the test's stays open here: CTest waits for its output pipes to close.
    for (int fd = 3; fd < 1024; fd++)
      if (fd != life[0] && fd != pidfd) close(fd);
    guard(scope, test, pidfd, life[0]);
  }
  close(life[0]);
  close(ready[1]);
  if (child > 0) {
    waitpid(child, nullptr, 0);
    char ok;
    if (read(ready[0], &ok, 1) != 1) fprintf(stderr, "wox-testrun: no guardian: the scope is not removed at the end\n");
  }
  close(ready[0]);
  // life[1] stays open into the test program and its children.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: wox-testrun PROGRAM [ARGS...] | --end SUITE | --tidy\n");
    return 2;
  }
  if (strcmp(argv[1], "--end") == 0) return endSuite(argc > 2 ? suiteOf(argv[2]) : "");
  if (strcmp(argv[1], "--tidy") == 0) return tidy();

  struct rlimit r;
  if (getrlimit(RLIMIT_MSGQUEUE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_MSGQUEUE, &r);
  }
  std::string scope = suiteOf(getenv("WOX_TEST_SUITE")) + "t" + std::to_string(getpid());
  setenv("WOX_TEST_SCOPE", scope.c_str(), 1);
  setenv("WOX_NAMESPACE", scope.c_str(), 1);
  setenv("WOX_GREIO_DEPTH", "4", 0);
  setenv("WOX_GREIO_ROOM_WAIT_MS", "10000", 0);
  setenv("WOX_SOURCE_DIR", WOX_SOURCE_DIR, 0);
  startGuardian(scope);
  execv(argv[1], argv + 1);
  fprintf(stderr, "wox-testrun: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
