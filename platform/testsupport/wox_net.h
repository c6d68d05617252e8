// Test support: a test network of hosts, each a network namespace of its own with one
// veth end on a bridge that has a namespace of its own too (never the host's), so
// each node has its interface on one segment, as on the car. Addresses come from the
// test (10.0.0.0/16); the namespaces have no route to the host's network. Names are
// unique to the test process, so tests run side by side; everything is torn down when
// the object goes.
//
// As root it uses `ip netns`; otherwise a user namespace (`unshare -rn`) holds the bridge
// and the hosts are network namespaces nested in it, entered with nsenter. Where neither
// works, ok() is false and error() says why, for the test to report itself skipped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/testsupport/wox_proc.h"

class WoxNet {
 public:
  explicit WoxNet(const std::vector<std::string>& addrs);
  ~WoxNet();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int hosts() const { return (int)hosts_.size(); }
  const std::string& addr(int i) const { return addrs_[i]; }
  // The namespace of host i: its ip netns name, or the id of the process holding it.
  const std::string& netns(int i) const { return hosts_[i]; }
  // The words that run a program in host i (a WoxProc launcher).
  std::vector<std::string> launcher(int i) const;
  // Runs a shell command in host i and waits for it.
  WoxCommandResult run(int i, const std::string& cmd);
  // A socket of the test process made in host i (for a test client such as the XCP
  // master); -1 when it cannot be made (the user-namespace form gives none).
  int socketIn(int i, int domain, int type, int protocol = 0);
  // Starts a shell command in host i in the background, its standard output into
  // outFile; gives its process id (ended by the destructor if still running).
  pid_t spawn(int i, const std::string& cmd, const std::string& outFile);

 private:
  std::vector<std::string> addrs_, hosts_;
  std::string bridge_;
  std::vector<pid_t> children_;
  std::vector<pid_t> sleepers_;  // user-namespace form: holder first, then the hosts
  std::string prefix_;
  void userNs();
  std::string inHost(int i) const;
  bool ok_ = false;
  std::string error_;
  bool sh(const std::string& cmd);
};

// The project's source folder (for scripts such as the test peer).
std::string woxSourcePath(const std::string& rel);
