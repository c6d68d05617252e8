// libFuzzer target: the two decoders of event data by data format. An input is a
// format text, a NUL, and the data bytes; both decoders turn it into a Lua table,
// and every value of the tables is read back. Nothing may crash, overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/lua/lua.h"

namespace {

void walk(lua_State* L, int idx, int depth) {
  if (depth > 3 || !lua_istable(L, idx)) return;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (lua_type(L, -1) == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      volatile char sink = n ? s[n - 1] : 0;
      (void)sink;
    }
    walk(L, lua_gettop(L), depth + 1);
    lua_pop(L, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fuzz_quiet_log();
  const void* nul = memchr(data, 0, size);
  size_t flen = nul ? (size_t)((const uint8_t*)nul - data) : size;
  std::string format(reinterpret_cast<const char*>(data), flen);
  size_t off = nul ? flen + 1 : size;
  // The data in a heap block of its exact size, so that an overrun is seen.
  size_t dlen = size - off;
  uint8_t* bytes = (uint8_t*)malloc(dlen ? dlen : 1);
  if (dlen) memcpy(bytes, data + off, dlen);
  lua_State* L = luaL_newstate();
  gr_lua_push_context_event_data(L, format.c_str(), dlen ? bytes : nullptr, (int)dlen);
  walk(L, lua_gettop(L), 0);
  greio_create_event_table(L, format.c_str(), dlen ? bytes : nullptr, (int)dlen);
  walk(L, lua_gettop(L), 0);
  lua_close(L);
  free(bytes);
  return 0;
}
