// Test support: removal of a test scope's named objects (see scope_tidy.h).
#include "platform/testsupport/scope_tidy.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Finds and removes what a test scope leaves behind: shared-memory files, message queues and
// processes. woxTidyScope walks the shared-memory folder and the mqueue mount with eachOwned,
// which asks woxScopeOwns about each entry; without a mount it tries the queue names it can
// construct. The character after the scope decides ownership: "t12" owns "wox.t12.x" and, with
// below, "wox.t12_1.x", but not "wox.t123.x". woxKillByEnv works separately on processes, and has
// to run before the tidying if they could still create objects.
bool woxScopeOwns(const char* scope, const char* entry, bool below) {
  size_t n = strlen(scope);
  // An empty scope would match as a prefix of any name, so it owns nothing.
  if (n == 0) return false;
  const char* rest = nullptr;
  if (strncmp(entry, "wox.", 4) == 0 || strncmp(entry, "gre.", 4) == 0) rest = entry + 4;
  return rest && strncmp(rest, scope, n) == 0 && (rest[n] == '.' || (below && rest[n] == '_'));
}

bool woxMqueueDir(char* out, size_t size) {
  FILE* m = fopen("/proc/self/mounts", "r");
  if (!m) return false;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof line, m)) {
    char src[256], at[512], type[64];
    // Each width is one less than its buffer, which leaves room for the closing NUL.
    if (sscanf(line, "%255s %511s %63s", src, at, type) == 3 && strcmp(type, "mqueue") == 0) {
      snprintf(out, size, "%s", at);
      found = true;
    }
  }
  fclose(m);
  return found;
}

const char* woxShmDir() {
  const char* d = getenv("WOX_RTOS_SHMDIR");
  return d && *d ? d : "/dev/shm";
}

namespace {

// Calls fn(name) for every entry of dir that the scope owns; gives how many fn removed.
template <typename Fn>
int eachOwned(const char* dir, const char* scope, bool below, Fn fn) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(d))
    if (woxScopeOwns(scope, e->d_name, below) && fn(e->d_name)) removed++;
  closedir(d);
  return removed;
}

}  // namespace

const char* const woxDefaultChannels[] = {"qvout", "plop", nullptr};

int woxTidyScope(const char* scope, const char* const* channels, bool below) {
  std::string shm = woxShmDir();
  int removed =
      eachOwned(shm.c_str(), scope, below, [&](const char* name) { return unlink((shm + "/" + name).c_str()) == 0; });
  char mq[512];
  if (woxMqueueDir(mq, sizeof mq)) {
    // The file system lists queues without the leading slash that mq_unlink needs.
    removed += eachOwned(mq, scope, below,
                         [](const char* name) { return mq_unlink((std::string("/") + name).c_str()) == 0; });
  } else {
    // By name: the channels in the scope and in the first scopes below it that the
    // test support gives its programs ("<scope>_1", "<scope>_2", ...).
    for (int sub = 0; sub <= (below ? 32 : 0); sub++) {
      // Round 0 is the scope itself; for "t12", round 3 tries names such as "/gre.t12_3.qvout".
      std::string in = sub ? std::string(scope) + "_" + std::to_string(sub) : std::string(scope);
      for (int i = 0; channels && channels[i]; i++)
        if (mq_unlink(("/gre." + in + "." + channels[i]).c_str()) == 0) removed++;
    }
  }
  return removed;
}

int woxKillByEnv(const char* key, const char* value) {
  std::string want = std::string(key) + "=" + value;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  int killed = 0;
  pid_t self = getpid();
  while (struct dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    // Entries that are not plain numbers are no processes. This process is skipped because it may
    // carry the variable itself.
    if (*end || pid <= 0 || pid == self) continue;
    int fd = open(("/proc/" + std::string(e->d_name) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string env;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) env.append(buf, (size_t)n);
    close(fd);
    // Variables are separated by NUL bytes.
    size_t at = 0;
    bool match = false;
    while (!match && at < env.size()) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      // The whole variable must be equal, so a search for "t12" does not hit a process of "t123".
      match = env.compare(at, z - at, want) == 0;
      at = z + 1;
    }
    if (match && kill((pid_t)pid, SIGKILL) == 0) killed++;
  }
  closedir(d);
  return killed;
}
