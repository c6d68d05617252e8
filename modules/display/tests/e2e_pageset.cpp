// The page-set command from the device network in the real program: the active (empty)
// name and a short payload are ignored, a new name shuts the process down in order.
#include <gtest/gtest.h>

#include <string>

#include "modules/ryncom/tests/e2e_net.h"

using namespace e2enet;

namespace {

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST_F(Net, PageSetCommandShutsDownOnANewNameOnly) {
  makeNet({"10.0.0.5", "10.0.0.7"});
  startNode(0);
  const std::string zeros = hex(std::string(16, '\0'));
  const std::string name = hex(std::string("PAGESET_A") + std::string(7, '\0'));
  PeerArgs a;
  a.addr = "10.0.0.7";
  a.seconds = 15;
  a.script = R"([{"op": "wait", "ms": 600},
    {"op": "send", "cmd": 5632, "dst": 5, "ha": 1, "payload": ")" + zeros + R"("},
    {"op": "send", "cmd": 5632, "dst": 5, "ha": 2, "payload": "41"},
    {"op": "wait", "ms": 500},
    {"op": "send", "cmd": 5632, "dst": 5, "ha": 3, "payload": ")" + name + R"("}])";
  size_t p;
  ASSERT_GT(startPeer(1, a, &p), 0);
  ASSERT_TRUE(node_.waitLog("display_pageset_cmd(): received active pageset '' -> ignored", 10000))
      << node_.logText();
  ASSERT_TRUE(node_.waitLog("display_pageset_cmd(): short frame of 1 bytes from pid 0x09 ignored", 5000))
      << node_.logText();
  ASSERT_TRUE(node_.waitLog("display_pageset_cmd(): received pageset 'PAGESET_A'", 5000)) << node_.logText();
  ASSERT_TRUE(node_.waitLog("Main: Shutdown ended, exiting smoothly", 20000)) << node_.logText();
  EXPECT_EQ(node_.wait(10000), 0) << node_.logText();
}

}  // namespace
