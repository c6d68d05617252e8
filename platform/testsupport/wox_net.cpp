// Test network of namespaces on one bridge (see wox_net.h).
#include "platform/testsupport/wox_net.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

WoxNet::WoxNet(const std::vector<std::string>& addrs) : addrs_(addrs) {
  if (geteuid() != 0) {
    error_ = "the test network needs root for ip netns";
    return;
  }
  if (system("ip netns list >/dev/null 2>&1") != 0) {
    error_ = "ip netns does not work here (iproute2 missing?)";
    return;
  }
  // Interface names have at most 15 characters: "wv" + 5 digits + kind + index.
  std::string id = std::to_string(getpid() % 100000);
  bridge_ = "wxnb" + id;
  if (!sh("ip netns add " + bridge_) || !sh("ip -n " + bridge_ + " link set lo up") ||
      !sh("ip -n " + bridge_ + " link add br0 type bridge mcast_snooping 0") ||
      !sh("ip -n " + bridge_ + " link set br0 up")) {
    error_ = "cannot make the bridge namespace";
    return;
  }
  for (size_t i = 0; i < addrs.size(); i++) {
    std::string h = "wxnh" + id + "_" + std::to_string(i);
    std::string vh = "wv" + id + "h" + std::to_string(i), vb = "wv" + id + "b" + std::to_string(i);
    if (!sh("ip netns add " + h)) {
      error_ = "cannot make host namespace " + h;
      return;
    }
    hosts_.push_back(h);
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

WoxNet::~WoxNet() {
  for (pid_t p : children_) {
    if (waitpid(p, nullptr, WNOHANG) == 0) {
      kill(-p, SIGKILL);
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  for (const std::string& h : hosts_) sh("ip netns del " + h);
  if (!bridge_.empty()) sh("ip netns del " + bridge_);
}

bool WoxNet::sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::string> WoxNet::launcher(int i) const { return {"/usr/sbin/ip", "netns", "exec", hosts_[i]}; }

WoxCommandResult WoxNet::run(int i, const std::string& cmd) {
  return woxRunCommand("ip netns exec " + hosts_[i] + " sh -c '" + cmd + "'");
}

pid_t WoxNet::spawn(int i, const std::string& cmd, const std::string& outFile) {
  pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    std::string line = "exec ip netns exec " + hosts_[i] + " " + cmd + " >" + outFile + " 2>&1";
    execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
    _exit(127);
  }
  if (p > 0) children_.push_back(p);
  return p;
}

std::string woxSourcePath(const std::string& rel) {
  // This file is platform/testsupport/wox_net.cpp of the source folder.
  std::string f = __FILE__;
  std::string root = f.substr(0, f.rfind("/platform/testsupport/"));
  return root + "/" + rel;
}
