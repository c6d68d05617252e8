// Event data decoded by its data format into Lua tables. Both formats and data come
// from other processes, so every read is bounded by the bytes that remain: an item
// whose size runs past the end is cut to what is there, and a number that cannot be
// read whole is not read.
#include <cstring>
#include <string>
#include <vector>

#include "gui/lua/internal.h"

namespace {

struct Item {
  std::string format, name;
  int esize = 0, count = 0;  // of the item format's first item
  char type = 0;
};

// Pairs of item format and item name, split at blanks and tabs; a missing name or
// one that begins with a digit ends the list.
std::vector<Item> split_items(const char* format) {
  std::vector<std::string> words;
  std::string w;
  for (const char* p = format; *p; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  if (!w.empty()) words.push_back(w);
  std::vector<Item> items;
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i + 1][0] >= '0' && words[i + 1][0] <= '9') break;
    Item it;
    it.format = words[i];
    it.name = words[i + 1];
    if (gr_format_first_item(it.format.c_str(), &it.esize, &it.type, &it.count) != 0) continue;
    items.push_back(it);
  }
  return items;
}

// The bytes of an item at off, cut to what remains of size.
int item_bytes(const Item& it, const uint8_t* d, int size, int off, int* unit) {
  int remain = size - off;
  if (remain <= 0) return 0;
  int n = gr_format_calculate_size_and_unit(it.format.c_str(), d + off, remain, unit);
  return n < 0 || n > remain ? remain : n;
}

// A number of size bytes (little-endian, as the host) of the type letter; false
// when that size cannot be read.
bool read_number(const uint8_t* p, int size, char type, lua_Number* out) {
  switch (type) {
    case 'u':
      switch (size) {
        case 1: *out = p[0]; return true;
        case 2: { uint16_t v; memcpy(&v, p, 2); *out = v; return true; }
        case 4: { uint32_t v; memcpy(&v, p, 4); *out = v; return true; }
        case 8: { uint64_t v; memcpy(&v, p, 8); *out = (lua_Number)v; return true; }
        default: return false;
      }
    case 's':
      switch (size) {
        case 1: *out = (int8_t)p[0]; return true;
        case 2: { int16_t v; memcpy(&v, p, 2); *out = v; return true; }
        case 4: { int32_t v; memcpy(&v, p, 4); *out = v; return true; }
        case 8: { int64_t v; memcpy(&v, p, 8); *out = (lua_Number)v; return true; }
        default: return false;
      }
    case 'f':
      if (size != 4) return false;
      {
        float f;
        memcpy(&f, p, 4);
        *out = f;
      }
      return true;
    default: *out = 0; return true;
  }
}

// A text of at most n bytes, up to its first NUL.
void push_cut(lua_State* L, const uint8_t* p, int n) {
  if (n <= 0) {
    lua_pushstring(L, "");
    return;
  }
  const void* z = memchr(p, 0, (size_t)n);
  lua_pushlstring(L, (const char*)p, z ? (size_t)((const uint8_t*)z - p) : (size_t)n);
}

}  // namespace

extern "C" {

void gr_lua_push_context_event_data(lua_State* L, const char* format, const void* data, int size) {
  lua_newtable(L);
  if (!format || size < 0) return;
  if (!data) size = 0;
  const uint8_t* d = (const uint8_t*)data;
  int off = 0;
  for (const Item& it : split_items(format)) {
    int esize = it.esize, count = it.count;
    char type = it.type;
    int unit = 0;
    int n = item_bytes(it, d, size, off, &unit);
    const uint8_t* p = d + off;
    lua_pushstring(L, it.name.c_str());
    if (esize == 1 && type == 's' && count == 0) {
      push_cut(L, p, n);
    } else if (unit == 1 && type == 's' && n >= 2) {
      push_cut(L, p, n);
    } else if (unit > 0 && n != unit) {
      lua_newtable(L);
      int idx = 1;
      for (int at = 0; at + unit <= n; at += unit) {
        lua_Number v;
        if (!read_number(p + at, unit, type, &v)) continue;
        lua_pushnumber(L, v);
        lua_rawseti(L, -2, idx++);
      }
    } else {
      lua_Number v;
      if (unit > 0 && n >= unit && read_number(p, unit, type, &v))
        lua_pushnumber(L, v);
      else
        lua_pushnil(L);
    }
    lua_rawset(L, -3);
    off += n;
  }
}

void greio_create_event_table(lua_State* L, const char* format, const void* data, int size) {
  if (!format || !*format || !data || size <= 0) {
    lua_pushnil(L);
    return;
  }
  lua_newtable(L);
  const uint8_t* d = (const uint8_t*)data;
  int off = 0;
  for (const Item& it : split_items(format)) {
    int esize = it.esize, count = it.count;
    char type = it.type;
    int n = item_bytes(it, d, size, off, nullptr);
    const uint8_t* p = d + off;
    lua_pushstring(L, it.name.c_str());
    lua_Number v = 0;
    if (esize == 1 && type == 's' && count == 0) {
      push_cut(L, p, n);
    } else if (esize == 1) {
      if (type == 's')
        push_cut(L, p, n);
      else
        if (n > 0) lua_pushlstring(L, (const char*)p, (size_t)n); else lua_pushstring(L, "");
    } else if (type == 'u' || type == 's') {
      int width = n == 8 ? 4 : n;
      if (width == 1 || width == 2 || width == 4) read_number(p, width, type, &v);
      lua_pushnumber(L, v);
    } else if (type == 'f') {
      if (n >= 4) read_number(p, 4, 'f', &v);
      lua_pushnumber(L, v);
    } else {
      lua_pushnil(L);  // a type this side cannot read
    }
    lua_rawset(L, -3);
    off += n;
  }
}

}  // extern "C"
