// Test support of the engine: fake platform services that record the hardware calls
// and let the test set time and inputs, a chain writer for the calibration parameter,
// and the log records of this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "modules/awm/awm_man.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace awmtest {

struct Fake {
  struct timespec appl{};
  uint32_t stamp = 0;
  float ana[16] = {};
  float anaFilt[16] = {};
  float frq[4] = {};
  uint8_t dig[9] = {};
  bool anaPresent[16];
  bool revPresent[4];
  std::vector<std::string> calls;  // hardware set-up calls in order
  std::vector<std::string> errors;
  Fake() {
    for (bool& b : anaPresent) b = true;
    for (bool& b : revPresent) b = true;
  }
};
inline Fake& fake() {
  static Fake f;
  return f;
}

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  char b[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

inline awm_services_t fakeServices() {
  awm_services_t s = awm_default_services;
  s.appltime = [](struct timespec* t) { *t = fake().appl; };
  s.timestamp = [] { return fake().stamp; };
  s.errSet = [](uint32_t p, uint32_t t, uint8_t f) {
    fake().errors.push_back(fmt("set %u %u %u", p, t, f));
    return 0;
  };
  s.errClear = [](uint32_t p) {
    fake().errors.push_back(fmt("clear %u", p));
    return 0;
  };
  s.anaUnfil = [](uint16_t c) { return c < 16 ? fake().ana[c] : -99.0f; };
  s.anaFilt = [](uint16_t c) { return c < 16 ? fake().anaFilt[c] : -99.0f; };
  s.anaAvg10 = [](uint16_t c) { return c < 16 ? fake().ana[c] : -99.0f; };
  s.frq = [](uint16_t c) { return c < 4 ? fake().frq[c] : -99.0f; };
  s.digital = [](uint32_t c) { return c < 9 ? fake().dig[c] : (uint8_t)99; };
  s.anaEnabled = [](uint16_t c) { return (uint8_t)(c < 16 && fake().anaPresent[c]); };
  s.revEnabled = [](uint16_t c) { return (uint8_t)(c < 4 && fake().revPresent[c]); };
  s.pullupSet = [](uint8_t b, uint8_t p, uint8_t on) { fake().calls.push_back(fmt("pullup %u %u %u", b, p, on)); };
  s.rangemonIni = [](uint16_t e, uint16_t k, uint16_t c, float u, float l) {
    fake().calls.push_back(fmt("rangemon %u 0x%X %u %g %g", e, k, c, u, l));
  };
  s.rangemonEnable = [] { fake().calls.push_back("rangemon on"); };
  s.rangemonDisable = [] { fake().calls.push_back("rangemon off"); };
  s.diagnosticIni = [](uint16_t e, uint16_t k, uint16_t c, uint8_t b, uint8_t p, uint8_t f) {
    fake().calls.push_back(fmt("diag %u 0x%X %u %u %u %u", e, k, c, b, p, f));
  };
  s.wait4PullUp = [](uint32_t t) { fake().calls.push_back(fmt("wait %u", t)); };
  s.revInitChan = [](uint8_t c, float zmin, float tmax, float tmin, uint8_t th, uint8_t hy, uint8_t edge) {
    fake().calls.push_back(fmt("revinit %u %g %g %g %u %u %u", c, zmin, tmax, tmin, th, hy, edge));
  };
  s.revSetType = [](uint8_t c, uint8_t t) { fake().calls.push_back(fmt("revtype %u %u", c, t)); };
  s.clkRate = [] { return 1000; };
  return s;
}

// A fresh engine on fake services, an empty calibration chain and a clean stand-in.
inline awm_engine_t& freshEngine() {
  static awm_services_t svc;
  svc = fakeServices();
  fake() = Fake{};
  logtapInit();
  // The log folds a message equal to the last one into a later "repeated" line: a line
  // of its own per fresh engine keeps one test's messages from hiding the next one's.
  static unsigned fresh = 0;
  syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "awmtest: fresh engine %u", ++fresh);
  logtapDrain();
  gw_double_reset();
  memset(seramDataPage.CfgMat_VC_config, 0, sizeof seramDataPage.CfgMat_VC_config);
  memset(seramDataPage.CfgMat_Board_Channel, 0, sizeof seramDataPage.CfgMat_Board_Channel);
  memset(seramDataPage.CfgMat_HWTindex, 0, sizeof seramDataPage.CfgMat_HWTindex);
  app_pid = 0x26;
  return *awm_engine_restart(&svc);
}

// Writes datasets into a chain buffer one behind the other.
struct Chain {
  uint8_t* base;
  uint32_t cap;
  uint32_t pos = 0;
  explicit Chain(uint8_t* b = seramDataPage.CfgMat_VC_config, uint32_t c = AWM_CHAIN_BYTES) : base(b), cap(c) {}
  // Appends a dataset of type (its own length, or len); its offset.
  uint32_t add(uint16_t type, uint16_t len = 0) {
    uint32_t at = pos;
    uint32_t l = awm_ds_frame(base + pos, cap - pos, type, len);
    EXPECT_NE(l, 0u) << "dataset does not fit";
    pos += l;
    return at;
  }
  void put16(uint32_t off, uint16_t v) {
    base[off] = (uint8_t)v;
    base[off + 1] = (uint8_t)(v >> 8);
  }
};

inline int vcCount() {
  int n = 0;
  for (uint32_t i = 0; i < AWM_VC_MAX; i++) n += awm_man_get_cfg_by_chan((uint16_t)i)->dataset != nullptr;
  return n;
}

// A header or body field of a type by name (a test failure when there is none).
inline const awm_field_t& fieldOf(uint16_t type, const char* name) {
  const awm_field_t* f = awm_field_find(type, name);
  if (f != nullptr) return *f;
  ADD_FAILURE() << "no field " << name;
  static awm_field_t none{"", 0, AWM_FK_U8, 0};
  return none;
}

// Adds ms to a clock reading.
inline void addMs(struct timespec& t, long ms) {
  t.tv_nsec += ms * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
}

// Runs a Python script over an input text: its standard output ("" and a test failure
// when it fails).
inline std::string runPython(const char* script, const std::string& input) {
  char dir[] = "/tmp/wox_awmpyXXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return "";
  }
  std::string d = dir;
  FILE* f = std::fopen((d + "/ref.py").c_str(), "w");
  std::fputs(script, f);
  std::fclose(f);
  f = std::fopen((d + "/in.txt").c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  std::string out;
  FILE* pp = popen(("python3 " + d + "/ref.py < " + d + "/in.txt").c_str(), "r");
  if (pp != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pp)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pp), 0);
  } else {
    ADD_FAILURE() << "python3 did not start";
  }
  std::remove((d + "/ref.py").c_str());
  std::remove((d + "/in.txt").c_str());
  rmdir(dir);
  return out;
}

inline std::vector<LogRecord> logs() { return logtapDrain(); }
inline bool hasLog(const std::vector<LogRecord>& r, const std::string& text, unsigned prio = 0) {
  for (const LogRecord& l : r)
    if (l.text.find(text) != std::string::npos && (prio == 0 || l.prio == prio)) return true;
  return false;
}
inline std::string dump(const std::vector<LogRecord>& r) {
  std::string s;
  for (const LogRecord& l : r) s += fmt("  0x%X %s\n", l.prio, l.text.c_str());
  return s;
}

}  // namespace awmtest
