// The binary widget-configuration store. The device carries no chunks and no
// resource texts, so the store starts empty and every "cfg" argument does nothing;
// tests put chunks and texts in to exercise the chunk handling.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/widgets/widgets.h"

namespace {

struct store {
  std::mutex m;
  std::map<int, std::vector<uint8_t>> chunks;
  std::map<uint32_t, std::string> texts;
};
store& the_store() {
  static store s;
  return s;
}

}  // namespace

extern "C" {

// The pointer stays valid until the chunk is replaced or the store cleared.
int bindata_hdl_getChunk(int index, const uint8_t** chunk) {
  store& s = the_store();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.chunks.find(index);
  if (it == s.chunks.end() || it->second.empty()) return -1;
  if (chunk) *chunk = it->second.data();
  return (int)it->second.size();
}

char* bindata_hdl_getResource(uint32_t id) {
  store& s = the_store();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.texts.find(id);
  return it == s.texts.end() ? nullptr : strdup(it->second.c_str());
}

int bindata_hdl_load(void) { return 0; }
void bindata_hdl_unload(void) {}

void bindata_test_set_chunk(int index, const void* data, int size) {
  store& s = the_store();
  std::lock_guard<std::mutex> g(s.m);
  if (!data || size <= 0) {
    s.chunks.erase(index);
    return;
  }
  const uint8_t* p = (const uint8_t*)data;
  s.chunks[index] = std::vector<uint8_t>(p, p + size);
}

void bindata_test_set_resource(uint32_t id, const char* text) {
  store& s = the_store();
  std::lock_guard<std::mutex> g(s.m);
  if (!text) s.texts.erase(id);
  else s.texts[id] = text;
}

void bindata_test_clear(void) {
  store& s = the_store();
  std::lock_guard<std::mutex> g(s.m);
  s.chunks.clear();
  s.texts.clear();
}

}  // extern "C"
