// Test support of the logic types: datasets written by field name, gateway inputs fed
// through the ViviDiro stand-in's read callback, a 10 ms step with the clocks, NV
// elements 14 and 262 in memory, and RPN programs.
#pragma once

#include <map>

#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/awm/tests/awm_test.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace awmtest {

constexpr uint32_t vcAddr(uint32_t vc, uint32_t sub) { return (0x1Fu << 18) | (vc << 8) | sub; }

struct LogicNv {
  std::map<uint64_t, std::vector<uint8_t>> el;  // id << 32 | index
  bool failReads = false, failWrites = false;
  int writes = 0;
  uint8_t pwrGood = 1;
  struct timespec rtc {1000000, 0};
};
inline LogicNv& lnv() {
  static LogicNv n;
  return n;
}

// One dataset in the chain being written.
struct Ds {
  uint16_t type;
  uint8_t* p;
  uint32_t len;
  Ds& set(const char* name, double v, uint16_t i = 0) {
    EXPECT_TRUE(awm_ds_set(p, len, fieldOf(type, name), i, v)) << name;
    return *this;
  }
  // A gateway record at field name: own-node signal adr, data type, y = b x + c.
  Ds& gw(const char* name, uint32_t adr, uint16_t dataType, float b = 1, float c = 0) {
    const awm_field_t& f = fieldOf(type, name);
    uint8_t* r = p + f.offset;
    memset(r, 0, AWM_GW_RECORD_LEN);
    memcpy(r, &adr, 4);
    float one = 1;
    memcpy(r + 12, &b, 4);
    memcpy(r + 16, &c, 4);
    memcpy(r + 28, &one, 4);
    memcpy(r + 32, &dataType, 2);
    return *this;
  }
  // An RPN program at field name: (opcode, operand) pairs, the rest 0xFF.
  Ds& prog(const char* name, std::initializer_list<std::pair<uint8_t, uint32_t>> ins) {
    uint8_t* q = p + fieldOf(type, name).offset;
    memset(q, 0xFF, AWM_PROG_LEN);
    for (auto& i : ins) {
      q[0] = i.first;
      memcpy(q + 1, &i.second, 4);
      q += 5;
    }
    return *this;
  }
};
inline std::pair<uint8_t, uint32_t> pushF(float f) {
  uint32_t w;
  memcpy(&w, &f, 4);
  return {0x00, w};
}
inline std::pair<uint8_t, uint32_t> op(uint8_t o) { return {o, 0}; }

inline awm_services_t logicServices() {
  awm_services_t s = fakeServices();
  s.pwrGood = [] { return lnv().pwrGood; };
  s.rtc = [](struct timespec* t) { *t = lnv().rtc; };
  s.nvRead = [](uint32_t id, uint32_t i, void* b, uint32_t len) {
    auto it = lnv().el.find((uint64_t)id << 32 | i);
    if (lnv().failReads || it == lnv().el.end() || it->second.size() != len) return -1;
    memcpy(b, it->second.data(), len);
    return (int)len;
  };
  s.nvWrite = [](uint32_t id, uint32_t i, const void* d, uint32_t len) {
    lnv().writes++;
    if (lnv().failWrites) return 0;
    auto* b = (const uint8_t*)d;
    lnv().el[(uint64_t)id << 32 | i] = std::vector<uint8_t>(b, b + len);
    return (int)len;
  };
  return s;
}

// An engine on the logic services with a chain written by the test.
struct Logic {
  Chain chain;
  uint32_t ts = 0;
  std::vector<uintptr_t> handles;
  std::vector<LogRecord> startLogs;
  explicit Logic(bool keepNv = false) {
    freshEngine();
    if (!keepNv) lnv() = LogicNv{};
    static awm_services_t svc;  // outlives the test: the next fresh engine discards this one
    svc = logicServices();
    awm_engine_restart(&svc);
    fake().appl = {3, 0};  // past the 2000 ms of the toggle and time types
  }
  ~Logic() {
    for (uintptr_t h : handles) awm_man_AWM_shutdownMeasure(h);
    awm_man_shutdown();
  }
  Ds add(uint16_t type) {
    uint32_t at = chain.add(type);
    Ds d{type, chain.base + at, awm_type_cfg_len(type)};
    d.set("outType", AWM_F32).set("b", 1).set("f", 1);
    return d;
  }
  void start() {
    ASSERT_EQ(awm_man_ini(), 1);
    startLogs = logs();
  }
  // The value address of sub-channel sc of a VC measured in raster.
  const uint8_t* measure(uint32_t vc, uint32_t sc, uint16_t raster = 3) {
    uintptr_t va = 0;
    uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(vc, sc), raster, &va);
    EXPECT_NE(h, 0u);
    handles.push_back(h);
    return (const uint8_t*)va;
  }
  // n 10 ms steps of raster 3 (and the clocks).
  void step(int n = 1, uint16_t raster = 3) {
    for (int i = 0; i < n; i++) {
      addMs(fake().appl, 10);
      ts += 100;
      awm_sched_call(raster, ts);
    }
  }
  // Delivers v to every subscription of own-node address adr, in its data type.
  void feed(uint32_t adr, double v) {
    int n = 0;
    for (const gw_double_setup_t& s : gw_double_setups()) {
      if (s.request.size() < 2 || s.request[1] != (adr & 0xFFFFFFu)) continue;
      auto* in = (awm_gw_input_t*)s.context;
      uint8_t slot[8] = {};
      uint32_t w;
      if (in->dataType == AWM_F32) {
        float f = (float)v;
        memcpy(&w, &f, 4);
      } else {
        w = (uint32_t)(int64_t)v;
      }
      uint32_t width = s.request[0] == (uint32_t)-1 ? 1 : s.request[0] == (uint32_t)-2 ? 2 : 4;
      for (uint32_t k = 0; k < width; k++) slot[4 + k] = (uint8_t)(w >> (8 * (width - 1 - k)));
      gw_double_deliver(s.magic, 0, slot);
      n++;
    }
    EXPECT_GT(n, 0) << "no subscription of " << adr;
  }
  // The subscriptions of adr report an error (value -1.0, not valid).
  void fail(uint32_t adr) {
    for (const gw_double_setup_t& s : gw_double_setups())
      if (s.request.size() >= 2 && s.request[1] == (adr & 0xFFFFFFu)) gw_double_deliver(s.magic, 6, nullptr);
  }
};

inline float rdF(const uint8_t* p) {
  float f;
  memcpy(&f, p, 4);
  return f;
}

}  // namespace awmtest
