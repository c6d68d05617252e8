// Fixture of the measurement-server tests in the test process: a fresh device (own
// folder and name scope, kernel on its manual tick, the time-sync model frozen in full
// sync), the label table, the error memory, and the server with its data paths. No
// comint task runs: frames handed to comint are taken from its queue, those for this
// node are dispatched as "r_Comint" would, the others are what the peer would get.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/gw_client.h"
#ifndef MEASTEST_REAL_GW
#include "modules/ryncom/testsupport/gw_double.h"
#endif
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/routing.h"
#include "modules/time/tests/timetest.h"

namespace meastest {

constexpr uint16_t kOwn = 5, kPeer = 9;

struct Frame {
  ci_msg_t m{};
  Frame(uint16_t cmd, uint16_t src, uint32_t ha, uint32_t hb, uint16_t len = 0) {
    ci_put16(&m.cmd, cmd);
    ci_put16(&m.srcPid, src);
    ci_put16(&m.dstPid, kOwn);
    ci_put32(&m.handleA, ha);
    ci_put32(&m.handleB, hb);
    ci_put16(&m.length, len);
  }
  Frame& u16(size_t off, uint16_t v) {
    ci_put16(m.data + off, v);
    return *this;
  }
  Frame& u32(size_t off, uint32_t v) {
    ci_put32(m.data + off, v);
    return *this;
  }
  Frame& bytes(size_t off, const void* p, size_t n) {
    memcpy(m.data + off, p, n);
    return *this;
  }
  Frame& len(uint16_t l) {
    ci_put16(&m.length, l);
    return *this;
  }
};

inline uint16_t cmdOf(const ci_msg_t& m) { return ci_get16(&m.cmd); }
inline uint16_t lenOf(const ci_msg_t& m) { return ci_get16(&m.length); }
inline uint16_t dstOf(const ci_msg_t& m) { return ci_get16(&m.dstPid); }
inline uint32_t haOf(const ci_msg_t& m) { return ci_get32(&m.handleA); }
inline uint32_t hbOf(const ci_msg_t& m) { return ci_get32(&m.handleB); }

// A 0x0500 request: words host order, request length 4 x words unless given.
inline Frame createReq(uint32_t ha, uint16_t raster, uint16_t divisor, uint16_t block, uint16_t slots, uint16_t type,
                       const std::vector<int32_t>& words, int reqLen = -1) {
  Frame f(0x0500, kPeer, ha, 0, (uint16_t)(12 + 4 * words.size()));
  f.u16(0, raster).u16(2, divisor).u16(4, block).u16(6, (uint16_t)(reqLen < 0 ? 4 * words.size() : reqLen));
  f.u16(8, slots).u16(10, type);
  for (size_t i = 0; i < words.size(); i++) f.u32(12 + 4 * i, (uint32_t)words[i]);
  return f;
}

// A 0x0510 request with the names each ended by NUL (or the raw list given).
inline Frame create2Req(uint16_t src, uint32_t ha, uint32_t fifoMagic, uint16_t raster, uint16_t divisor,
                        uint16_t slots, uint16_t type, const std::vector<std::string>& names, int count = -1,
                        const std::string* raw = nullptr) {
  std::string list;
  if (raw != nullptr) {
    list = *raw;
  } else {
    for (const std::string& n : names) list += n + std::string(1, '\0');
  }
  Frame f(0x0510, src, ha, fifoMagic, (uint16_t)(12 + list.size()));
  f.u16(0, raster).u16(2, divisor).u16(4, (uint16_t)list.size());
  f.u16(6, (uint16_t)(count < 0 ? names.size() : count)).u16(8, slots).u16(10, type);
  f.bytes(12, list.data(), list.size());
  return f;
}

inline const meascalinfo_t* label(const char* name) {
  const meascalinfo_t* e = meascalinfo_getInfo(name);
  EXPECT_NE(e, nullptr) << name;
  return e;
}
inline uint8_t* memOf(uint32_t addr) { return reinterpret_cast<uint8_t*>(&seramArea) + (addr & 0xFFFFFFu); }

class MeasServer : public ::testing::Test {
 protected:
  void SetUp() override {
    timetest::freshDevice();
    app_pid = kOwn;
    comint_testReset();
    comint_testClear();
    routing_ini();
    routing_entry_t eth{ROUTE_ETH, 0x0A000009};
    ASSERT_EQ(routing_set_table_entries(&eth, kPeer, kPeer), 1);
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    ASSERT_EQ(meascalinfo_init(), 1);
    ASSERT_EQ(dynkomm_ini(), 1);
    ASSERT_EQ(SerNet_man_ini(), 1);
    ASSERT_EQ(meas_man_ini(), 1);
    meas_man_testResetSupervision();
#ifndef MEASTEST_REAL_GW
    gw_double_reset();
#endif
    tsyn_freeze(true);
    tsyn_setTimestamp(1000);
    tsyn_setState(3, false);
    timetest::drainLog();
  }
  void TearDown() override {
    for (uint16_t pid : {kOwn, kPeer}) serve(Frame(0x0504, pid, 0, 0).m);
    pump();
  }

  // Dispatches one frame as r_Comint would, then everything it caused.
  std::vector<ci_msg_t> serve(ci_msg_t m) {
    ci_serve_command(&m);
    return pump();
  }
  // Takes the comint queue until empty: frames for this node are dispatched, the rest
  // collected (in order).
  std::vector<ci_msg_t> pump() {
    std::vector<ci_msg_t> out;
    for (int round = 0; round < 50; round++) {
      std::vector<ci_msg_t> q(64);
      int n = comint_testDrainQueue(q.data(), (int)q.size());
      if (n <= 0) break;
      for (int i = 0; i < n && i < 64; i++) {
        if (dstOf(q[i]) == kOwn)
          ci_serve_command(&q[i]);
        else
          out.push_back(q[i]);
      }
    }
    return out;
  }
  static std::vector<ci_msg_t> withCmd(const std::vector<ci_msg_t>& v, uint16_t cmd) {
    std::vector<ci_msg_t> r;
    for (const ci_msg_t& m : v)
      if (cmdOf(m) == cmd) r.push_back(m);
    return r;
  }
  // The 0x0107 answer of P to a 0x0300 the node sent it.
  static ci_msg_t openAnswer(const ci_msg_t& open, uint32_t sink) {
    Frame a(0x0107, kPeer, haOf(open), hbOf(open), 16);
    a.u32(0, ci_get32(open.data + 8)).u32(4, sink).u32(8, sink).u16(12, kPeer);
    return a.m;
  }
  // Creates an address list for P and completes its path; the 0x0501 answer.
  ci_msg_t openAddressList(const Frame& req, uint32_t sink, dynkomm_fifo_t** src) {
    auto out = withCmd(serve(req.m), 0x0300);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return ci_msg_t{};
    *src = nullptr;
    dynkomm_get_fifo(haOf(out[0]), src);
    auto ans = withCmd(serve(openAnswer(out[0], sink)), 0x0501);
    EXPECT_EQ(ans.size(), 1u);
    return ans.empty() ? ci_msg_t{} : ans[0];
  }
  static std::vector<uint32_t> slotStamps(dynkomm_fifo_t* f) {
    std::vector<uint32_t> v;
    for (uint8_t* s = dynkomm_read(f); s != nullptr; s = dynkomm_read(f)) {
      v.push_back(ci_get32(s));
      dynkomm_readdone(f);
    }
    return v;
  }
  // n calls of raster r, each at a time stamp 10 further on; the calls (1-based) that
  // gave a slot.
  static std::vector<uint32_t> copyCalls(dynkomm_fifo_t* f, uint32_t r, int n) {
    std::vector<uint32_t> calls;
    for (int i = 1; i <= n; i++) {
      tsyn_setTimestamp(tsyn_timestamp() + 10);
      meas_man_copy(r, tsyn_timestamp());
      if (!slotStamps(f).empty()) calls.push_back((uint32_t)i);
    }
    return calls;
  }
  static void ticks(int n) {
    for (int i = 0; i < n; i++) meas_man_10ms();
  }
  static int logCount(const std::string& part) { return timetest::countLog(timetest::drainLog(), part); }
};

}  // namespace meastest
