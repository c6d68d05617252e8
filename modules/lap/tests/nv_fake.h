// Test helper: NV memory of the vehicle-function types as a map of element instances,
// with a switch that makes every write fail, and a write count.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "modules/awm/awm_man.h"

struct FakeNv {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> el;
  int writes = 0;
  bool failWrites = false;
  void put(uint32_t id, uint32_t index, const void* d, uint32_t len) {
    el[{id, index}].assign((const uint8_t*)d, (const uint8_t*)d + len);
  }
  template <class T>
  T get(uint32_t id, uint32_t index = 0) {
    T v{};
    auto it = el.find({id, index});
    if (it != el.end()) memcpy(&v, it->second.data(), std::min(sizeof(T), it->second.size()));
    return v;
  }
};
inline FakeNv& fakeNv() {
  static FakeNv n;
  return n;
}
// Installs the fake NV functions into services s.
inline void useFakeNv(awm_services_t* s) {
  fakeNv() = FakeNv{};
  s->nvRead = [](uint32_t id, uint32_t index, void* buf, uint32_t len) {
    auto it = fakeNv().el.find({id, index});
    if (it == fakeNv().el.end()) return -1;
    uint32_t n = std::min<uint32_t>(len, (uint32_t)it->second.size());
    memcpy(buf, it->second.data(), n);
    return (int)n;
  };
  s->nvWrite = [](uint32_t id, uint32_t index, const void* d, uint32_t len) {
    fakeNv().writes++;
    if (fakeNv().failWrites) return 0;
    fakeNv().put(id, index, d, len);
    return (int)len;
  };
}
