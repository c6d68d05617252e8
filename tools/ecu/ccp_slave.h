// Test-double CCP 2.1 slave on the simulated CAN bus, written from the public
// protocol: it answers CONNECT, SET_S_STATUS, GET_S_STATUS, GET_DAQ_SIZE,
// SET_DAQ_PTR, WRITE_DAQ, START_STOP and DISCONNECT on its command identifier, keeps
// a byte memory of slave addresses, and sends the DAQ frames of a started list on
// request, built from that memory as the master configured the list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/kernel/canbus.h"

class CcpSlave {
 public:
  struct Config {
    uint32_t node = 0;
    uint32_t croId = 0x600, dtoId = 0x601;  // bit 31: 29-bit
    bool bigEndian = false;
    uint8_t daqSize = 4;  // ODTs per DAQ list answered by GET_DAQ_SIZE
    uint8_t firstPid = 0x10;
  };
  struct Entry {
    uint8_t size;
    uint8_t ext;
    uint32_t addr;
  };

  explicit CcpSlave(const Config& c) : cfg_(c) {
    bus_ = canbusAttach();
    token_ = canbusNewToken();
    canbusReaderInit(&rd_, bus_, token_);
    canbusReaderInit(&watch_, bus_, token_);
    th_ = std::thread([this] { loop(); });
  }
  ~CcpSlave() {
    stop_ = true;
    th_.join();
    canbusDetach(bus_);
  }

  // Called (in the slave's thread) with every command frame received.
  std::function<void(const std::vector<uint8_t>&)> onCro;
  // True when every command frame put on the bus so far has been handled: answered, or
  // left unanswered when silent. Reads the bus itself, so one thread only (the test's).
  bool caughtUp() {
    canbus_frame_t f;
    while (canbusRecv(&watch_, &f, 0) == 1)
      if (isCro(f)) seen_++;
    return handled_.load() == seen_;
  }
  // The DAQ lists started now.
  std::vector<uint8_t> startedLists() {
    std::lock_guard<std::mutex> lk(mx_);
    std::vector<uint8_t> out;
    for (auto& [n, l] : lists_)
      if (l.started) out.push_back(n);
    return out;
  }

  // Faults.
  std::atomic<bool> silent{false};
  std::atomic<int> negativeFor{-1};  // command code answered with return code 0x30
  std::atomic<uint8_t> daqSizeOverride{0};
  std::atomic<bool> wrongCounter{false};  // replies carry the command counter + 1

  std::vector<std::vector<uint8_t>> cros() {
    std::lock_guard<std::mutex> lk(mx_);
    return cros_;
  }
  size_t croCount() {
    std::lock_guard<std::mutex> lk(mx_);
    return cros_.size();
  }
  void clearCros() {
    std::lock_guard<std::mutex> lk(mx_);
    cros_.clear();
  }
  bool started(uint8_t daq) {
    std::lock_guard<std::mutex> lk(mx_);
    return lists_[daq].started;
  }
  // Memory in the slave's own byte order.
  void setValue(uint32_t addr, uint32_t v, int size) {
    std::lock_guard<std::mutex> lk(mx_);
    for (int i = 0; i < size; i++) {
      int shift = cfg_.bigEndian ? 8 * (size - 1 - i) : 8 * i;
      mem_[addr + i] = (uint8_t)(v >> shift);
    }
  }
  // Sends one DAQ cycle of list daq (every configured ODT up to its last one).
  void sendCycle(uint8_t daq) {
    std::vector<canbus_frame_t> out;
    {
      std::lock_guard<std::mutex> lk(mx_);
      List& l = lists_[daq];
      if (!l.started) return;
      for (uint8_t o = 0; o <= l.lastOdt; o++) {
        canbus_frame_t f = frame(l.canId);
        f.data[0] = (uint8_t)(cfg_.firstPid + o);
        uint8_t pos = 1;
        for (auto& [key, e] : l.entries) {
          if (std::get<0>(key) != o) continue;
          for (uint8_t b = 0; b < e.size && pos < 8; b++) f.data[pos++] = mem_[e.addr + b];
        }
        f.len = 8;
        out.push_back(f);
      }
    }
    for (auto& f : out) canbusSend(bus_, &f);
  }
  // A raw frame on an identifier (bit 31: 29-bit).
  void sendRaw(uint32_t id, std::vector<uint8_t> data) {
    canbus_frame_t f = frame(id);
    for (uint8_t b : data) f.data[f.len++] = b;
    canbusSend(bus_, &f);
  }

 private:
  struct List {
    std::map<std::tuple<uint8_t, uint8_t>, Entry> entries;  // (ODT, element)
    uint32_t canId = 0;
    uint8_t lastOdt = 0;
    bool started = false;
  };

  canbus_frame_t frame(uint32_t id) {
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = cfg_.node;
    f.ext = (id & 0x80000000u) ? 1 : 0;
    f.id = id & (f.ext ? 0x1FFFFFFFu : 0x7FFu);
    f.sender = token_;
    return f;
  }
  uint32_t get32(const uint8_t* p) {
    return cfg_.bigEndian ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                          : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
  }
  bool isCro(const canbus_frame_t& f) const {
    uint32_t croExt = (cfg_.croId & 0x80000000u) ? 1 : 0;
    uint32_t croId = cfg_.croId & (croExt ? 0x1FFFFFFFu : 0x7FFu);
    return f.node == cfg_.node && f.id == croId && f.ext == croExt && f.len >= 2;
  }
  void loop() {
    while (!stop_) {
      canbus_frame_t f;
      if (canbusRecv(&rd_, &f, 20000000) != 1) continue;
      if (!isCro(f)) continue;
      std::vector<uint8_t> cro(f.data, f.data + f.len);
      canbus_frame_t r = frame(cfg_.dtoId);
      r.len = 8;
      r.data[0] = 0xFF;
      r.data[2] = f.data[1];
      {
        std::lock_guard<std::mutex> lk(mx_);
        cros_.push_back(cro);
        const uint8_t* p = f.data + 2;
        switch (f.data[0]) {
          case 0x14: {  // GET_DAQ_SIZE: clears the list
            List& l = lists_[p[0]];
            l.entries.clear();
            l.started = false;
            l.canId = get32(p + 2);
            r.data[3] = daqSizeOverride ? daqSizeOverride.load() : cfg_.daqSize;
            r.data[4] = cfg_.firstPid;
            break;
          }
          case 0x15:
            ptr_ = {p[0], p[1], p[2]};
            break;
          case 0x16:
            lists_[std::get<0>(ptr_)].entries[{std::get<1>(ptr_), std::get<2>(ptr_)}] = Entry{p[0], p[1], get32(p + 2)};
            break;
          case 0x06: {
            List& l = lists_[p[1]];
            l.started = p[0] == 1;
            l.lastOdt = p[2];
            break;
          }
          case 0x07:
            for (auto& [n, l] : lists_) l.started = false;
            break;
          default:
            break;
        }
      }
      if (onCro) onCro(cro);
      if (!silent) {
        if (negativeFor == f.data[0]) r.data[1] = 0x30;
        if (wrongCounter) r.data[2] = (uint8_t)(f.data[1] + 1);
        canbusSend(bus_, &r);
      }
      handled_++;
    }
  }

  Config cfg_;
  canbus_t* bus_ = nullptr;
  uint64_t token_ = 0;
  canbus_reader_t rd_{};
  canbus_reader_t watch_{};     // the test thread's view of the bus (caughtUp)
  uint64_t seen_ = 0;           // command frames watch_ saw
  std::atomic<uint64_t> handled_{0};  // command frames the slave's thread is done with
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  std::vector<std::vector<uint8_t>> cros_;
  std::map<uint8_t, List> lists_;
  std::map<uint32_t, uint8_t> mem_;
  std::tuple<uint8_t, uint8_t, uint8_t> ptr_{0, 0, 0};
};
