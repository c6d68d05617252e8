// The device network of the end-to-end tests: the real program as a node in a network
// namespace of its own on one bridge, against the test peer
// (platform/testsupport/bc2_peer.py) in other hosts, and the peer's report read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testsupport/wox_net.h"
#include "platform/testsupport/wox_proc.h"

namespace e2enet {

constexpr int kNode = 5, kPeer = 9;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The peer's report lines of one event kind.
inline std::vector<std::string> events(const std::string& out, const std::string& ev) {
  std::vector<std::string> r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"ev\": \"" + ev + "\"") != std::string::npos) r.push_back(line);
  return r;
}

inline long long field(const std::string& line, const std::string& key) {
  size_t p = line.find("\"" + key + "\": ");
  if (p == std::string::npos) return -1;
  return atoll(line.c_str() + p + key.size() + 4);
}

inline std::string strField(const std::string& line, const std::string& key) {
  size_t p = line.find("\"" + key + "\": \"");
  if (p == std::string::npos) return "";
  p += key.size() + 5;
  return line.substr(p, line.find('"', p) - p);
}

// Makes a program a node of host i of the test network with the given PID.
inline void placeNode(WoxProc& w, const WoxNet& net, int host, int pid) {
  w.setEnv("WOX_RYNCOM_IFADDR", net.addr(host));
  w.setEnv("WOX_APPPARAM_IPV4", net.addr(host));
  w.setEnv("WOX_APPPARAM_PID", std::to_string(pid));
  w.setLauncher(net.launcher(host));
}

struct PeerArgs {
  std::string addr;
  int pid = kPeer;
  std::string version = "0x0205";
  int offset = 0, listenN = 0;
  double seconds = 8;
  int target = kNode;
  std::string script;
  bool answerOpen = false;  // answer path opens 0x0300 with a sink of the peer's
  bool answerState = false; // answer measurement state requests with NOMEAS
};

class Net : public ::testing::Test {
 protected:
  std::unique_ptr<WoxNet> net_;
  WoxProc node_;
  std::vector<std::string> outs_;

  void makeNet(const std::vector<std::string>& addrs) {
    net_ = std::make_unique<WoxNet>(addrs);
    if (!net_->ok()) GTEST_SKIP() << "no test network: " << net_->error();
  }
  void startNode(int host, int offset = 0) {
    node_.setEnv("WOX_RYNCOM_IFADDR", net_->addr(host));
    node_.setEnv("WOX_APPPARAM_IPV4", net_->addr(host));
    node_.setEnv("WOX_APPPARAM_PID", std::to_string(kNode));
    node_.setEnv("WOX_APPPARAM_BC2_PORT_OFFSET", std::to_string(offset));
    node_.setLauncher(net_->launcher(host));
    ASSERT_TRUE(node_.start());
    ASSERT_TRUE(node_.waitLog("Startup wox: took", 20000)) << node_.logText();
  }
  // Starts the peer in a host; gives the index of its report file.
  pid_t startPeer(int host, const PeerArgs& a, size_t* out) {
    std::string file = node_.deviceDir() + "/peer" + std::to_string(outs_.size()) + ".jsonl";
    outs_.push_back(file);
    *out = outs_.size() - 1;
    std::string cmd = "python3 -u " + woxSourcePath("platform/testsupport/bc2_peer.py") + " --addr " + a.addr +
                      " --pid " + std::to_string(a.pid) + " --version " + a.version + " --offset " +
                      std::to_string(a.offset) + " --listen-n " + std::to_string(a.listenN) + " --seconds " +
                      std::to_string(a.seconds) + " --target " + std::to_string(a.target);
    if (!a.script.empty()) cmd += " --script '" + a.script + "'";
    if (a.answerOpen) cmd += " --answer-open";
    if (a.answerState) cmd += " --answer-state";
    return net_->spawn(host, cmd, file);
  }
  std::string out(size_t i) { return readFile(outs_[i]); }
  bool waitPeer(size_t i, const std::string& ev, const std::string& part, int ms) {
    return woxWaitUntil(
        [&] {
          for (const std::string& l : events(out(i), ev))
            if (l.find(part) != std::string::npos) return true;
          return false;
        },
        ms);
  }
  void TearDown() override {
    if (node_.running()) {
      node_.postrun();
      node_.wait(10000);
    }
  }
};

}  // namespace e2enet
