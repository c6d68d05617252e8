// Test network of namespaces on one bridge (see wox_net.h).
#include "platform/testsupport/wox_net.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Builds a test network in which each host is a network namespace joined by a veth pair to one
// bridge, runs programs in the hosts and takes everything down again. The constructor uses named
// namespaces when it is root and ip netns works, and otherwise userNs, where sleeping processes
// keep the namespaces alive. Whether sleepers_ is empty tells the other methods which way was
// taken: hosts_ holds namespace names in the first case and process ids in the second. ok_ is set
// only after the last host is wired; a step that fails earlier leaves its reason in error_.
std::string netnsOf(pid_t p) {
  char buf[64] = {0};
  std::string link = "/proc/" + std::to_string(p) + "/ns/net";
  // The link's text identifies the namespace, so equal texts mean the same one. readlink adds no
  // NUL, hence the explicit length.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Starts a sleeper with the given words before it; its process id once it sits in a
// network namespace other than `notIn`, or -1.
pid_t sleeper(const std::string& words, const std::string& notIn) {
  pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    // The shell and the commands before sleep replace themselves by exec, so p stays the id of the
    // process that ends up in the new namespace.
    std::string line = "exec " + words + " sleep 100000 >/dev/null 2>&1";
    execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
    _exit(127);
  }
  if (p < 0) return -1;
  // Polls for about 5 s (500 times 10 ms). A child that ends early, for example because unshare is
  // refused, is reaped here and gives -1.
  for (int i = 0; i < 500; i++) {
    std::string ns = netnsOf(p);
    if (!ns.empty() && ns != notIn) return p;
    if (waitpid(p, nullptr, WNOHANG) == p) return -1;
    usleep(10000);
  }
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  return -1;
}

}  // namespace

WoxNet::WoxNet(const std::vector<std::string>& addrs) : addrs_(addrs) {
  if (geteuid() != 0 || system("ip netns list >/dev/null 2>&1") != 0) {
    userNs();
    return;
  }
  // Interface names have at most 15 characters: "wv" + 5 digits + kind + index.
  std::string id = std::to_string(getpid() % 100000);
  bridge_ = "wxnb" + id;
  // The chain stops at the first failing command. With multicast snooping off, the bridge floods
  // multicast to all its ports instead of learning which ones want it.
  if (!sh("ip netns add " + bridge_) || !sh("ip -n " + bridge_ + " link set lo up") ||
      !sh("ip -n " + bridge_ + " link add br0 type bridge mcast_snooping 0") ||
      !sh("ip -n " + bridge_ + " link set br0 up")) {
    error_ = "cannot make the bridge namespace";
    return;
  }
  for (size_t i = 0; i < addrs.size(); i++) {
    std::string h = "wxnh" + id + "_" + std::to_string(i);
    // Process 123456 gives the id "23456" and, for host 0, the pair "wv23456h0" and "wv23456b0", 9
    // characters each.
    std::string vh = "wv" + id + "h" + std::to_string(i), vb = "wv" + id + "b" + std::to_string(i);
    if (!sh("ip netns add " + h)) {
      error_ = "cannot make host namespace " + h;
      return;
    }
    // Recorded before the wiring, so that the destructor also deletes a host whose wiring failed.
    hosts_.push_back(h);
    // The interface must be up before the multicast route can be added to it. With the /16 prefix,
    // hosts whose addresses share the first two numbers reach each other without a router.
    if (!sh("ip link add " + vh + " netns " + h + " type veth peer name " + vb + " netns " + bridge_) ||
        !sh("ip -n " + h + " link set lo up") || !sh("ip -n " + h + " addr add " + addrs[i] + "/16 dev " + vh) ||
        !sh("ip -n " + h + " link set " + vh + " up") ||
        !sh("ip -n " + h + " route add 224.0.0.0/4 dev " + vh) ||
        !sh("ip -n " + bridge_ + " link set " + vb + " master br0") ||
        !sh("ip -n " + bridge_ + " link set " + vb + " up")) {
      error_ = "cannot wire host " + h;
      return;
    }
  }
  ok_ = true;
}

// Without root: a user namespace with a network namespace of its own holds the bridge;
// each host is a network namespace nested in it, held by a sleeping process, and its
// veth end is moved there by that process's id.
void WoxNet::userNs() {
  std::string own = netnsOf(getpid());
  pid_t holder = sleeper("unshare -rn", own);
  if (holder < 0) {
    error_ = "neither ip netns (root) nor an unshare -rn user namespace works here";
    return;
  }
  // Recorded at once: the destructor then ends the holder after a later failure too, and the other
  // methods switch to the nsenter form.
  sleepers_.push_back(holder);
  prefix_ = "nsenter -t " + std::to_string(holder) + " -U -n --preserve-credentials ";
  if (!sh(prefix_ + "ip link set lo up") || !sh(prefix_ + "ip link add br0 type bridge mcast_snooping 0") ||
      !sh(prefix_ + "ip link set br0 up")) {
    error_ = "cannot make the bridge in the user namespace";
    return;
  }
  std::string holderNs = netnsOf(holder);
  for (size_t i = 0; i < addrs_.size(); i++) {
    // Starting from the holder makes the new network namespace belong to the holder's user
    // namespace, whose root may then move a veth end into it.
    pid_t h = sleeper(prefix_ + "unshare -n", holderNs);
    if (h < 0) {
      error_ = "cannot make a nested network namespace";
      return;
    }
    sleepers_.push_back(h);
    hosts_.push_back(std::to_string(h));
    // No process id is needed in these names, since the holder's network namespace is private to
    // this object.
    std::string vh = "wvh" + std::to_string(i), vb = "wvb" + std::to_string(i);
    std::string in = "nsenter -t " + std::to_string(h) + " -U -n --preserve-credentials ";
    // Both ends start beside the bridge. The commands with the host's own prefix find the
    // interface only after it has been moved.
    if (!sh(prefix_ + "ip link add " + vh + " type veth peer name " + vb) ||
        !sh(prefix_ + "ip link set " + vh + " netns " + std::to_string(h)) ||
        !sh(prefix_ + "ip link set " + vb + " master br0") || !sh(prefix_ + "ip link set " + vb + " up") ||
        !sh(in + "ip link set lo up") || !sh(in + "ip addr add " + addrs_[i] + "/16 dev " + vh) ||
        !sh(in + "ip link set " + vh + " up") || !sh(in + "ip route add 224.0.0.0/4 dev " + vh)) {
      error_ = "cannot wire host " + std::to_string(i) + " in the user namespace";
      return;
    }
  }
  ok_ = true;
}

WoxNet::~WoxNet() {
  for (pid_t p : children_) {
    // A result of 0 means the child still runs; one that has ended is reaped by this call and must
    // not be signalled.
    if (waitpid(p, nullptr, WNOHANG) == 0) {
      // The group kill also reaches what the child started. The second kill covers a child that
      // has not yet made its group.
      kill(-p, SIGKILL);
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  if (!sleepers_.empty()) {
    // Hosts go before the holder, which was recorded first. The kernel drops a namespace with its
    // interfaces once nothing holds it any more.
    for (auto it = sleepers_.rbegin(); it != sleepers_.rend(); ++it) {
      kill(*it, SIGKILL);
      waitpid(*it, nullptr, 0);
    }
    // hosts_ holds process ids here, which ip netns could not delete.
    return;
  }
  for (const std::string& h : hosts_) sh("ip netns del " + h);
  if (!bridge_.empty()) sh("ip netns del " + bridge_);
}

bool WoxNet::sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Gives the words for an exec call, while inHost gives the same as text for a shell. Neither
// checks i, so it must be the index of an existing host.
std::vector<std::string> WoxNet::launcher(int i) const {
  if (!sleepers_.empty()) return {"/usr/bin/nsenter", "-t", hosts_[i], "-U", "-n", "--preserve-credentials"};
  return {"/usr/sbin/ip", "netns", "exec", hosts_[i]};
}

std::string WoxNet::inHost(int i) const {
  if (!sleepers_.empty()) return "nsenter -t " + hosts_[i] + " -U -n --preserve-credentials ";
  return "ip netns exec " + hosts_[i] + " ";
}

// cmd is placed in single quotes: it may use pipes and variables of the inner shell but must not
// contain a single quote.
WoxCommandResult WoxNet::run(int i, const std::string& cmd) { return woxRunCommand(inHost(i) + "sh -c '" + cmd + "'"); }

pid_t WoxNet::spawn(int i, const std::string& cmd, const std::string& outFile) {
  pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    // Because of exec, cmd must be a single command; its process then keeps the id that is
    // returned and later signalled by the destructor.
    std::string line = "exec " + inHost(i) + cmd + " >" + outFile + " 2>&1";
    execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
    _exit(127);
  }
  if (p > 0) children_.push_back(p);
  return p;
}

int WoxNet::socketIn(int i, int domain, int type, int protocol) {
  // Only named namespaces have a file to open below, so the user-namespace form gives -1.
  if (!ok_ || !sleepers_.empty() || i < 0 || i >= (int)hosts_.size()) return -1;
  int fd = -1;
  // A thread of its own enters the host's namespace, so the test process stays where it is.
  std::thread t([&] {
    int ns = open(("/var/run/netns/" + hosts_[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    // setns changes only the calling thread. A socket stays in the namespace it was created in, so
    // the descriptor remains usable after the thread ends; the caller has to close it.
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(domain, type, protocol);
    close(ns);
  });
  t.join();
  return fd;
}

std::string woxSourcePath(const std::string& rel) {
  // The test runner names the source folder; else this file is
  // platform/testsupport/wox_net.cpp of it.
  const char* src = getenv("WOX_SOURCE_DIR");
  if (src && *src) return std::string(src) + "/" + rel;
  // "/src/platform/testsupport/wox_net.cpp" gives the root "/src"; the search from the end copes
  // with a root whose own path contains the same folders.
  std::string f = __FILE__;
  std::string root = f.substr(0, f.rfind("/platform/testsupport/"));
  return root + "/" + rel;
}
