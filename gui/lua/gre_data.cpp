// The library gre, part one: variables, object attributes, moving, cloning and
// deleting objects, text measurement, resources, the environment, log and time.
//
// Lua values are captured into plain values first; whatever touches the model,
// the screen manager or the render manager then runs on the main loop (at once
// when the caller is the loop), with the interpreter lock free while a script
// thread waits for it. Failures are logged at level 1 and the function returns
// nothing: the script goes on.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gui/engine/greio.h"
#include "gui/lua/internal.h"

namespace lgre {
namespace {

/* ---- captured Lua values ---- */

struct LVal {
  // Holds a LUA_T* code and decides which other member is filled: num for numbers and booleans (0
  // or 1), str for texts, elems for tables. A default LVal is nil, and so is an element captured
  // from a hole in a table.
  int type = LUA_TNIL;
  lua_Number num = 0;
  std::string str;
  std::vector<LVal> elems;  // a table's elements 1..n (scalars)
};

// Bounds what capture copies from one table: of 70000 elements the first 65536 are taken and the
// rest are dropped without a message.
constexpr int k_max_elems = 65536;

// Copies a Lua value into plain C++ data, so that later work on the main loop needs neither L nor
// its stack. The stack is left as it was. Tables are copied one level deep: a nested table keeps
// its type but no content, and its conversion then fails.
LVal capture(lua_State* L, int idx) {
  LVal v;
  v.type = lua_type(L, idx);
  switch (v.type) {
    case LUA_TNUMBER: v.num = lua_tonumber(L, idx); break;
    case LUA_TBOOLEAN: v.num = lua_toboolean(L, idx); break;
    case LUA_TSTRING: {
      size_t n = 0;
      // The length comes from Lua, so a text with NUL bytes inside is kept whole. This case is
      // reached for real strings only; lua_tolstring on a number would change the stack slot
      // itself into a string.
      const char* s = lua_tolstring(L, idx, &n);
      v.str.assign(s, n);
      break;
    }
    case LUA_TTABLE: {
      int n = (int)lua_objlen(L, idx);
      if (n > k_max_elems) n = k_max_elems;
      for (int i = 1; i <= n; ++i) {
        // The push and the pop below balance in every round, so a negative idx still means the
        // same table on the next one.
        lua_rawgeti(L, idx, i);
        LVal e;
        e.type = lua_type(L, -1);
        if (e.type == LUA_TNUMBER || e.type == LUA_TBOOLEAN) e.num = lua_type(L, -1) == LUA_TBOOLEAN ? lua_toboolean(L, -1) : lua_tonumber(L, -1);
        // Assigned as a C string, so an element's text ends at its first NUL, unlike the single
        // text above.
        if (e.type == LUA_TSTRING) e.str = lua_tostring(L, -1);
        v.elems.push_back(e);
        lua_pop(L, 1);
      }
      break;
    }
    default: break;
  }
  return v;
}

// The text a scalar converts from (numbers as Lua prints them).
bool scalar_text(const LVal& v, std::string* out) {
  char buf[64];
  switch (v.type) {
    case LUA_TNUMBER:
      // Whole numbers below 1e15 print as integers: 3.0 gives "3", while 2.5 gives "2.5" by the
      // other branch. The limit keeps the cast to long long in range; infinity and NaN fail this
      // test and are printed by %.14g.
      if (v.num == std::floor(v.num) && std::fabs(v.num) < 1e15)
        snprintf(buf, sizeof buf, "%lld", (long long)v.num);
      else
        snprintf(buf, sizeof buf, "%.14g", v.num);
      *out = buf;
      return true;
    case LUA_TBOOLEAN: *out = v.num ? "1" : "0"; return true;
    case LUA_TSTRING: *out = v.str; return true;
    // Nil, tables and other types have no text; dmgr_convert turns this false into a failed
    // conversion.
    default: return false;
  }
}

}  // namespace

// Converts a captured value into the bytes of a data format (one item).
void* dmgr_convert(const LVal& v, const char* format, int* size) {
  // The result is a heap block that the caller must free or hand over, with *size set to its
  // bytes. On failure the result is nullptr and *size keeps its old value. The cases below are
  // tried in order: text, several elements, a whole number stored directly, and last the text
  // parser.
  int esize = 0, count = 0;
  char type = 0;
  if (!format || gr_format_first_item(format, &esize, &type, &count) != 0 || esize <= 0) return nullptr;
  // A count of 0 stands for an open length, accepted for one-byte items alone: "1s0" passes and
  // "4s0" is refused.
  if (count == 0 && esize != 1) return nullptr;
  if (v.type != LUA_TTABLE && v.type != LUA_TSTRING && v.type != LUA_TNUMBER && v.type != LUA_TBOOLEAN)
    return nullptr;
  if (esize == 1 && type == 's' && v.type == LUA_TSTRING) {
    // Open length: the block is as long as the text and its NUL, so "abc" gives 4 bytes.
    if (count == 0) {
      char* out = (char*)malloc(v.str.size() + 1);
      if (!out) return nullptr;
      memcpy(out, v.str.c_str(), v.str.size() + 1);
      *size = (int)v.str.size() + 1;
      return out;
    }
    // Fixed length: calloc zeroes the rest of the field. "abc" in "1s8" gives 8 bytes, the last
    // five of them zero; "abcdef" in "1s3" stores "abc" with no NUL, so readers must bound the
    // text by its size.
    char* out = (char*)calloc(1, (size_t)count);
    if (!out) return nullptr;
    memcpy(out, v.str.data(), std::min<size_t>((size_t)count, v.str.size() + 1));
    *size = count;
    return out;
  }
  // Several elements need a table with at least count of them: {1, 2} fails for "4s3", and {1, 2,
  // 3, 4} stores the first three. A table is accepted for a count of 1 too, but not for an open
  // length.
  if (count > 1 || v.type == LUA_TTABLE) {
    if (v.type != LUA_TTABLE || count < 1 || (int)v.elems.size() < count) return nullptr;
    char one[32];
    // Each element is parsed by itself with a format of count 1: for "4s3" this is "4s1", and the
    // results are laid side by side, esize bytes apart.
    snprintf(one, sizeof one, "%d%c1", esize, type);
    char* out = (char*)malloc((size_t)esize * (size_t)count);
    if (!out) return nullptr;
    for (int i = 0; i < count; ++i) {
      std::string text;
      void* e = scalar_text(v.elems[(size_t)i], &text) ? gr_format_str_to_type(one, text.c_str()) : nullptr;
      if (!e) {
        // One element that cannot be converted fails the whole array, so a half-filled block never
        // reaches the caller.
        free(out);
        return nullptr;
      }
      memcpy(out + (size_t)i * (size_t)esize, e, (size_t)esize);
      free(e);
    }
    *size = esize * count;
    return out;
  }
  // A whole number that the format holds is stored at once: the same value its text
  // would give, without printing and reading it.
  if ((v.type == LUA_TNUMBER || v.type == LUA_TBOOLEAN) && count == 1 && v.num == std::floor(v.num) &&
      std::fabs(v.num) < 1e15) {
    // The cast is exact here, since the value is whole and below 1e15 in size. Booleans arrive as
    // 0 or 1.
    int64_t n = (int64_t)v.num;
    int bits = esize * 8;
    // Checks the range of the integer type: for "1s1" bits is 8 and n must lie in -128..127, for
    // "1u1" in 0..255. Eight-byte items skip the shift, because shifting a 64-bit one by 64 is
    // undefined and by 63 does not give a usable positive limit.
    bool fits = (type == 's' && esize <= 8 && (esize == 8 || (n >= -(INT64_C(1) << (bits - 1)) && n < (INT64_C(1) << (bits - 1))))) ||
                (type == 'u' && esize <= 8 && n >= 0 && (esize == 8 || n < (INT64_C(1) << bits)));
    // A number out of range, such as 300 for "1u1", or an unusual item size is not stored here; it
    // goes on to the text parser, which decides.
    if (fits && (esize == 1 || esize == 2 || esize == 4 || esize == 8)) {
      void* out = malloc((size_t)esize);
      if (!out) return nullptr;
      memcpy(out, &n, (size_t)esize);  // little-endian: the low bytes
      *size = esize;
      return out;
    }
    if (type == 'f' && esize == 4) {
      // Whole numbers above 2^24 may be rounded by the float: 16777217 becomes 16777216.
      float f = (float)n;
      void* out = malloc(4);
      if (!out) return nullptr;
      memcpy(out, &f, 4);
      *size = 4;
      return out;
    }
  }
  // What is left goes through its text: fractions, very large numbers, and strings given for a
  // numeric format, such as "12" for "4s1".
  std::string text;
  if (!scalar_text(v, &text)) return nullptr;
  void* out = gr_format_str_to_type(format, text.c_str());
  if (out) *size = esize * (count ? count : 1);
  return out;
}

// The block returned belongs to the caller, as with dmgr_convert. Only this step of capture reads
// the Lua stack.
void* lua_to_dmgr_format(lua_State* L, int idx, const char* format, int* size) {
  return dmgr_convert(capture(L, idx), format, size);
}

// Pushes exactly one value in every case, nil when it cannot be read, so that callers can count on
// the stack height.
void push_dmgr_value(lua_State* L, const char* format, const void* data, int size) {
  if (!format || !data) {
    lua_pushnil(L);
    return;
  }
  if (gr_format_is_text(format)) {
    // strnlen stops at the first NUL or at size, whichever comes first, so a fixed-length text
    // without a terminator is not read past its end.
    lua_pushlstring(L, (const char*)data, strnlen((const char*)data, (size_t)size));
    return;
  }
  // Floats are taken before the integer path below, which gives an int32_t and so could not carry
  // a fraction.
  if (strcmp(format, "4f1") == 0 && size >= 4) {
    float f;
    memcpy(&f, data, 4);
    lua_pushnumber(L, f);
    return;
  }
  int32_t n = 0;
  if (gr_format_make_int(format, data, &n) == 0)
    lua_pushinteger(L, n);
  else
    lua_pushnil(L);
}

namespace {

// Gives nullptr for a missing application or missing managers; copy_var and set_pairs test for it,
// so their callers need not.
gr_datamgr_t* dm_of(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

// A variable's value copied under the data manager's lock (any thread).
bool copy_var(gr_datamgr_t* dm, const char* key, std::vector<char>* out, std::string* fmt) {
  if (!dm) return false;
  out->resize(256);
  // A negative result for a key that has a format is taken as a buffer too small. The sizes tried
  // are 256, 16384 and 1048576 bytes; a value that does not fit the last is reported like a
  // missing one. A key without a format ends the search at once.
  for (int tries = 0; tries < 3; ++tries) {
    const char* f = nullptr;
    int n = dm->copy_data(dm, key, out->data(), (int)out->size(), &f);
    if (n >= 0) {
      out->resize((size_t)n);
      *fmt = f ? f : "";
      return true;
    }
    if (!dm->get_format(dm, key)) return false;
    out->resize(out->size() * 64);
  }
  return false;
}

// Leaves exactly one value on the stack, nil for an unknown variable. It runs on the calling
// thread, without on_loop, because copy_var works on a private copy.
void push_var(lua_State* L, gr_datamgr_t* dm, const char* key) {
  std::vector<char> v;
  std::string fmt;
  if (!copy_var(dm, key, &v, &fmt)) {
    lua_pushnil(L);
    return;
  }
  v.push_back(0);  // a text read to its end stays terminated
  push_dmgr_value(L, fmt.c_str(), v.data(), (int)v.size());
}

/* ---- variables ---- */

struct Pair {
  std::string key;
  LVal value;
};

// Sets the pairs on the main loop between a hold and a release of the listeners.
void set_pairs(gr_application_t* app, const std::vector<Pair>& pairs, lua_State* L) {
  // Without a data manager the pairs are dropped and nothing is logged.
  gr_datamgr_t* dm = dm_of(app);
  if (!dm) return;
  // Filled on the main loop and logged only after on_loop returns: the lambda may run on another
  // thread than the script's and must not use L.
  std::vector<std::string> errors;
  on_loop(app, [&] {
    // Must be matched by the release after the loop. A pair that fails is noted and the loop goes
    // on, so no path leaves between the two; keep it so when adding checks.
    dm->hold_listener(dm);
    for (const Pair& p : pairs) {
      // The result may be null, the pointer passed in, or a new block. Null falls back to the name
      // as given, and the free at the end of the round is limited to a new block.
      char* key = resolve_data_key(app, nullptr, nullptr, p.key.c_str());
      const char* k = key ? key : p.key.c_str();
      const char* fmt = dm->get_format(dm, k);
      if (!fmt) {
        // A variable that does not exist yet gets its format from the value: "1s0" for a text,
        // "4s1" for a number or boolean. An existing variable keeps its format and the value is
        // converted to it, so the string "12" can set a "4s1" variable.
        const char* nf = p.value.type == LUA_TSTRING ? "1s0" : "4s1";
        if (dm->create_data_entry(dm, k, nf, GR_DATA_OWNED, nullptr) >= 0) fmt = dm->get_format(dm, k);
      }
      int size = 0;
      void* v = fmt ? dmgr_convert(p.value, fmt, &size) : nullptr;
      if (!v) {
        char buf[100];
        snprintf(buf, sizeof buf, "Conversion failure Lua:%d to QV:%s Key %s", p.value.type, fmt ? fmt : "", k);
        errors.push_back(buf);
      } else {
        // GR_DATA_OWNED hands the block to the data manager, which is why v is not freed here.
        dm->set_data(dm, k, v, GR_DATA_OWNED, nullptr);
      }
      if (key && key != p.key.c_str()) free(key);
    }
    dm->release_listener(dm);
  });
  // The message goes in as an argument, not as the format, since a key may contain percent signs.
  for (auto& e : errors) error(L, "%s", e.c_str());
}

// idx must be a positive index: lua_next works with a key on top of the stack, which would shift a
// negative one. The pairs come out in the table's own traversal order, which Lua does not define.
void collect_pairs(lua_State* L, int idx, std::vector<Pair>* out) {
  out->reserve(16);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    int vt = lua_type(L, -1);
    // The key's type is tested before lua_tostring, which would turn a numeric key into a string
    // in place and confuse the next lua_next. Pairs of other types are skipped without a message.
    if (lua_type(L, -2) == LUA_TSTRING && (vt == LUA_TNUMBER || vt == LUA_TSTRING || vt == LUA_TBOOLEAN))
      out->push_back({lua_tostring(L, -2), capture(L, -1)});
    // Drops the value and keeps the key, from which lua_next continues.
    lua_pop(L, 1);
  }
}

// With an application the pairs go straight to its data manager; without one they are split by
// type and sent through greio. On that second path only texts and numbers are passed on.
void do_set(lua_State* L, const std::vector<Pair>& pairs) {
  gr_application_t* app = app_of(L);
  if (app) {
    set_pairs(app, pairs, L);
    return;
  }
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, double>> numbers;
  for (const Pair& p : pairs) {
    if (p.value.type == LUA_TSTRING)
      texts.push_back({p.key, p.value.str});
    else if (p.value.type == LUA_TNUMBER)
      numbers.push_back({p.key, p.value.num});
  }
  send_pairs_greio(L, texts, numbers);
}

int l_set_data(lua_State* L) {
  int n = lua_gettop(L);
  // The table is looked for in the last argument, so arguments before it are ignored.
  if (n < 1 || !lua_istable(L, n)) {
    error(L, "Argument must be a table");
    return 0;
  }
  std::vector<Pair> pairs;
  collect_pairs(L, n, &pairs);
  do_set(L, pairs);
  return 0;
}

int l_set_value(lua_State* L) {
  int n = lua_gettop(L);
  std::vector<Pair> pairs;
  // Arguments are taken two by two as key and value, and an odd one at the end is left out: with
  // five arguments i takes 1 and 3. Unlike set_data, the order of the pairs is the order given.
  for (int i = 1; i + 1 <= n; i += 2) {
    int vt = lua_type(L, i + 1);
    if (lua_type(L, i) == LUA_TSTRING && (vt == LUA_TNUMBER || vt == LUA_TSTRING || vt == LUA_TBOOLEAN))
      pairs.push_back({lua_tostring(L, i), capture(L, i + 1)});
  }
  do_set(L, pairs);
  return 0;
}

int l_get_data(lua_State* L) {
  int n = lua_gettop(L);
  if (n < 1) return 0;
  gr_datamgr_t* dm = dm_of(app_of(L));
  lua_newtable(L);
  for (int i = 1; i <= n; ++i) {
    // Testing for a real string keeps lua_tostring from converting a number argument in place.
    if (lua_type(L, i) != LUA_TSTRING) continue;
    // Key first, then value, as lua_rawset expects. A nil from push_var stores nothing, so unknown
    // variables are absent from the result.
    lua_pushvalue(L, i);
    push_var(L, dm, lua_tostring(L, i));
    lua_rawset(L, -3);
  }
  return 1;
}

int l_get_value(lua_State* L) {
  int n = lua_gettop(L);
  // One result per key: room for them on the stack first (a C function gets 20).
  if (!lua_checkstack(L, n)) {
    error(L, "get_value: too many keys (%d)", n);
    return 0;
  }
  gr_datamgr_t* dm = dm_of(app_of(L));
  // n was read before anything was pushed, so i still names the arguments while results pile up
  // above them. An argument that is no string gives nil and keeps its place: get_value("a", 5,
  // "b") returns three values, the second nil.
  for (int i = 1; i <= n; ++i) {
    if (lua_type(L, i) == LUA_TSTRING)
      push_var(L, dm, lua_tostring(L, i));
    else
      lua_pushnil(L);
  }
  return n;
}

int l_resolve_data_key(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  int n = lua_gettop(L);
  std::vector<std::string> keys, full(n);
  // Arguments that are not strings become empty texts, so that keys and full keep the same index;
  // both loops below skip them.
  for (int i = 1; i <= n; ++i) keys.push_back(lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : "");
  on_loop(app, [&] {
    for (int i = 0; i < n; ++i) {
      if (keys[(size_t)i].empty()) continue;
      char* k = resolve_data_key(app, nullptr, nullptr, keys[(size_t)i].c_str());
      // A name that cannot be resolved maps to itself in the result.
      full[(size_t)i] = k ? k : keys[(size_t)i];
      if (k && k != keys[(size_t)i].c_str()) free(k);
    }
  });
  lua_newtable(L);
  for (int i = 0; i < n; ++i) {
    if (keys[(size_t)i].empty()) continue;
    lua_pushstring(L, keys[(size_t)i].c_str());
    lua_pushstring(L, full[(size_t)i].c_str());
    lua_rawset(L, -3);
  }
  return 1;
}

/* ---- object names and attributes ---- */

enum Kind { k_control, k_table, k_layer };

// These names become variables by adding ".grd_" and the name to an object's key. set_attrs passes
// the lengths of this list and the next as 9 and 10, so a change here must be made there as well.
const char* const k_control_tags[] = {"x", "y", "width", "height", "hidden", "active", "zindex", "findex", "effect"};
const char* const k_layer_tags[] = {"x", "y", "alpha", "hidden", "active", "zindex", "width", "height", "xoffset", "yoffset"};
// Read in addition to the control names when a table is asked for without a list. For writing,
// set_attrs takes just the offsets, rows and cols from a table's own attributes.
const char* const k_table_tags[] = {"rows", "cols", "visible_rows", "visible_cols", "row", "col",
                                    "active_row", "active_col", "xoffset", "yoffset"};

gr_control_t* find_control_object(gr_application_t* app, const char* name) {
  gr_control_t* c = gr_application_find_control(app, name, nullptr);
  if (c) return c;
  void* o = gr_application_find_object(app, name, (int)strlen(name));
  if (!o) return nullptr;
  // The first 32-bit word of a model object is its kind; it is read before the cast, since the
  // search by name can find objects of other kinds, such as layers.
  uint32_t k = *(uint32_t*)o;
  return k == GR_KIND_CONTROL || k == GR_KIND_TABLE || k == GR_KIND_GROUP ? (gr_control_t*)o : nullptr;
}

// The data key of a named object; main loop only. Empty when nothing is named.
std::string resolve_object(gr_application_t* app, const std::string& name, Kind kind) {
  if (name.empty()) return "";
  // A name that begins with '$' is left to the data key resolver, whatever kind was asked for; its
  // result is copied and a newly allocated one freed.
  if (name[0] == '$') {
    char* k = resolve_data_key(app, nullptr, nullptr, name.c_str());
    std::string s = k ? k : "";
    if (k && k != name.c_str()) free(k);
    return s;
  }
  char buf[200];
  if (kind == k_layer) {
    gr_layer_instance_t* li = gr_application_find_layer_instance(app, name.c_str());
    if (!li) return "";
    int n = gr_create_layer_instance_data_key(buf, sizeof buf, li, nullptr);
    // The returned length does not count the NUL, as with snprintf. A key of 250 characters does
    // not fit the 200 bytes, so it is built a second time in a block of 251.
    if (n < (int)sizeof buf) return buf;
    std::vector<char> big((size_t)n + 1);
    gr_create_layer_instance_data_key(big.data(), n + 1, li, nullptr);
    return big.data();
  }
  gr_control_t* c = find_control_object(app, name.c_str());
  if (!c) return "";
  int n = gr_create_control_data_key(buf, sizeof buf, c, nullptr);
  if (n < (int)sizeof buf) return buf;
  std::vector<char> big((size_t)n + 1);
  gr_create_control_data_key(big.data(), n + 1, c, nullptr);
  return big.data();
}

bool read_attr(gr_datamgr_t* dm, const std::string& key, const char* name, int32_t* out) {
  // For the key "s.l.c" and the name "x" the variable is "s.l.c.grd_x".
  std::string var = key + ".grd_" + name;
  std::vector<char> v;
  std::string fmt;
  if (!copy_var(dm, var.c_str(), &v, &fmt)) return false;
  // Eight zero bytes behind the value keep the integer read inside the buffer even for a very
  // short or empty value.
  v.resize(v.size() + 8, 0);
  return gr_format_make_int(fmt.c_str(), v.data(), out) == 0;
}

int get_attrs(lua_State* L, Kind kind) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  int n = lua_gettop(L);
  if (n < 1 || lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid argument, no key provided");
    return 0;
  }
  std::string name = lua_tostring(L, 1);
  std::vector<std::string> names;
  for (int i = 2; i <= n; ++i)
    if (lua_type(L, i) == LUA_TSTRING) names.push_back(lua_tostring(L, i));
  // Without names the whole list for the kind is read; a table gets the control names and its own.
  if (names.empty()) {
    if (kind == k_layer)
      names.assign(std::begin(k_layer_tags), std::end(k_layer_tags));
    else
      names.assign(std::begin(k_control_tags), std::end(k_control_tags));
    if (kind == k_table) names.insert(names.end(), std::begin(k_table_tags), std::end(k_table_tags));
  }
  std::string key;
  // Only the name is resolved on the main loop. The values are read afterwards on the calling
  // thread through copy_var, so they are not one snapshot: a variable may change between two
  // reads.
  on_loop(app, [&] { key = resolve_object(app, name, kind); });
  if (key.empty()) {
    error(L, "Can't resolve %s", name.c_str());
    return 0;
  }
  gr_datamgr_t* dm = dm_of(app);
  lua_newtable(L);
  for (const std::string& a : names) {
    int32_t v = 0;
    // An attribute that does not exist or has no integer value is left out of the result, not
    // reported.
    if (!read_attr(dm, key, a.c_str(), &v)) continue;
    lua_pushinteger(L, v);
    lua_setfield(L, -2, a.c_str());
  }
  return 1;
}

int l_get_control_attrs(lua_State* L) { return get_attrs(L, k_control); }
int l_get_table_attrs(lua_State* L) { return get_attrs(L, k_table); }
int l_get_layer_attrs(lua_State* L) { return get_attrs(L, k_layer); }

// Writes one attribute in whatever format its variable has, and creates it as "4s1" if needed.
// Called on the main loop, with the listeners held by the caller, so that several attributes take
// effect together.
void set_int_var(gr_datamgr_t* dm, const std::string& var, int32_t v) {
  if (!dm->get_format(dm, var.c_str())) dm->create_data_entry(dm, var.c_str(), "4s1", GR_DATA_OWNED, nullptr);
  int size = 0;
  LVal lv;
  lv.type = LUA_TNUMBER;
  lv.num = v;
  // Asked for again after the creation above; if that failed there is no format and nothing is
  // written.
  const char* fmt = dm->get_format(dm, var.c_str());
  void* value = fmt ? dmgr_convert(lv, fmt, &size) : nullptr;
  if (value) dm->set_data(dm, var.c_str(), value, GR_DATA_OWNED, nullptr);
}

// Number and boolean fields of the table at idx whose names are in the list.
std::vector<std::pair<std::string, int32_t>> int_fields(lua_State* L, int idx, const char* const* names, int count) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (int i = 0; i < count; ++i) {
    // "effect" is in the tag list for reading but has no integer value to set.
    if (strcmp(names[i], "effect") == 0) continue;
    lua_getfield(L, idx, names[i]);
    // Fractions are cut by the conversion to an integer, and booleans become 0 or 1, so hidden =
    // true stores 1. Other types count as not given.
    if (lua_type(L, -1) == LUA_TNUMBER)
      out.push_back({names[i], (int32_t)lua_tointeger(L, -1)});
    else if (lua_type(L, -1) == LUA_TBOOLEAN)
      out.push_back({names[i], lua_toboolean(L, -1)});
    lua_pop(L, 1);
  }
  return out;
}

int set_attrs(lua_State* L, Kind kind, bool global) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_gettop(L) < 2 || !lua_istable(L, 2)) {
    error(L, "Argument must be a table");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid argument, no key provided");
    return 0;
  }
  std::string name = lua_tostring(L, 1);
  std::vector<std::pair<std::string, int32_t>> fields =
      kind == k_layer ? int_fields(L, 2, k_layer_tags, 10) : int_fields(L, 2, k_control_tags, 9);
  int rows = 0, cols = 0;
  if (kind == k_table) {
    const char* offs[] = {"xoffset", "yoffset"};
    auto more = int_fields(L, 2, offs, 2);
    fields.insert(fields.end(), more.begin(), more.end());
    // An absent field reads as 0, which the resize below takes as "keep the present number".
    lua_getfield(L, 2, "rows");
    rows = (int)lua_tointeger(L, -1);
    lua_getfield(L, 2, "cols");
    cols = (int)lua_tointeger(L, -1);
    lua_pop(L, 2);
  }
  gr_datamgr_t* dm = dm_of(app);
  bool resolved = true;
  std::vector<std::string> logs4;
  on_loop(app, [&] {
    std::string key = resolve_object(app, name, kind);
    // Leaves before the listeners are held, so hold and release stay in balance. In the global
    // case a name that cannot be resolved is used as it stands.
    if (key.empty() && !global) {
      resolved = false;
      return;
    }
    if (key.empty()) key = name;
    dm->hold_listener(dm);
    if (global) {
      // The layer is what follows the first dot: "main.menu" gives "menu", and "menu" alone stays
      // as it is.
      size_t dot = key.find('.');
      std::string layer = dot == std::string::npos ? key : key.substr(dot + 1);
      struct Walk {
        std::vector<std::string> screens;
      } w;
      // The screens' names are collected first and the variables set after the traversal has
      // ended.
      gr_string_map_traverse(
          app->screens,
          [](const char* k, void* v, void* u) {
            if (v) ((Walk*)u)->screens.push_back(k);
            return 0;
          },
          &w, 0);
      for (const std::string& s : w.screens) {
        gr_screen_t* sc = gr_application_find_screen(app, s.c_str());
        bool shows = false;
        for (int i = 0; sc && i < gr_darray_size(sc->instances); ++i) {
          // A screen counts when one of its instances has a layer of this name. With screens s1
          // and s2 both showing "menu", the field x sets "s1.menu.grd_x" and "s2.menu.grd_x";
          // other screens are left alone.
          gr_layer_instance_t* li = *(gr_layer_instance_t**)gr_darray_item(sc->instances, i);
          if (li && li->layer && li->layer->name && layer == li->layer->name) shows = true;
        }
        if (!shows) continue;
        for (auto& f : fields) set_int_var(dm, s + "." + layer + ".grd_" + f.first, f.second);
      }
    } else {
      for (auto& f : fields) set_int_var(dm, key + ".grd_" + f.first, f.second);
    }
    if (kind == k_table) {
      if (rows > 0 || cols >= 1) {
        gr_control_t* t = find_control_object(app, name.c_str());
        if (!t || t->kind != GR_KIND_TABLE || !t->table) {
          logs4.push_back("Table Resize: Can't find table [" + name + "]");
        } else {
          // A dimension that was not given keeps its value: rows = 5 alone on a 3 by 4 table asks
          // for 5 by 4.
          gr_table_resize(app, t, rows > 0 ? rows : t->table->rows, cols >= 1 ? cols : t->table->cols);
        }
      } else {
        char buf[100];
        snprintf(buf, sizeof buf, "Lua Table Resize: invalid rows/cols: %dx%d", rows, cols);
        logs4.push_back(buf);
      }
    }
    dm->release_listener(dm);
  });
  // Logged after the return from the main loop, at level 4 and not through error: the attributes
  // have been written even when the resize was not done.
  for (auto& l : logs4) gre_app_log(app, 4, "%s", l.c_str());
  if (!resolved) error(L, "Can't resolve %s", name.c_str());
  return 0;
}

int l_set_control_attrs(lua_State* L) { return set_attrs(L, k_control, false); }
int l_set_table_attrs(lua_State* L) { return set_attrs(L, k_table, false); }
int l_set_layer_attrs(lua_State* L) { return set_attrs(L, k_layer, false); }
int l_set_layer_attrs_global(lua_State* L) { return set_attrs(L, k_layer, true); }

int l_get_table_cell_attrs(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  int n = lua_gettop(L);
  if (n < 3) {
    error(L, "Invalid argument: control, row, col must be provided");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TNUMBER || lua_type(L, 3) != LUA_TNUMBER) {
    error(L, "Argument must be an integer");
    return 0;
  }
  std::string name = lua_isstring(L, 1) ? lua_tostring(L, 1) : "";
  int row = (int)lua_tointeger(L, 2), col = (int)lua_tointeger(L, 3);
  std::vector<std::string> names;
  for (int i = 4; i <= n; ++i)
    if (lua_type(L, i) == LUA_TSTRING) names.push_back(lua_tostring(L, i));
  if (names.empty()) names.assign(std::begin(k_control_tags), std::end(k_control_tags));
  const char* fail = nullptr;
  // Filled on the main loop and turned into a Lua table after it, so that the lambda never uses L.
  int x = 0, y = 0, w = 0, h = 0, hidden = 0;
  on_loop(app, [&] {
    gr_control_t* t = find_control_object(app, name.c_str());
    if (!t || t->kind != GR_KIND_TABLE || !t->table) {
      fail = "Not a table";
      return;
    }
    // Rows and columns count from 1. The range is tested before the cell is asked for, so 0 or a
    // number past the table's size ends in the message below.
    gr_control_t* cell = row >= 1 && col >= 1 && row <= t->table->rows && col <= t->table->cols
                             ? gr_table_get_cell(t, row, col)
                             : nullptr;
    if (!cell) {
      fail = "row/col greater than table size";
      return;
    }
    x = cell->rect.x1;
    y = cell->rect.y1;
    // The rectangle includes both of its edges, hence the + 1: x1 = 10 and x2 = 19 give a width of
    // 10.
    w = cell->rect.x2 - cell->rect.x1 + 1;
    h = cell->rect.y2 - cell->rect.y1 + 1;
    hidden = gr_control_visible(cell) ? 0 : 1;
  });
  if (fail) {
    error(L, "%s", fail);
    return 0;
  }
  lua_newtable(L);
  for (const std::string& a : names) {
    // Cells know the five names tested here. Any other name is skipped, so the default list also
    // gives five fields and not nine.
    int v;
    if (a == "x") v = x;
    else if (a == "y") v = y;
    else if (a == "width") v = w;
    else if (a == "height") v = h;
    else if (a == "hidden") v = hidden;
    else continue;
    lua_pushinteger(L, v);
    lua_setfield(L, -2, a.c_str());
  }
  return 1;
}

int move(lua_State* L, Kind kind) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Argument must be a string");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TNUMBER || lua_type(L, 3) != LUA_TNUMBER ||
      (!lua_isnoneornil(L, 4) && lua_type(L, 4) != LUA_TNUMBER) ||
      (!lua_isnoneornil(L, 5) && lua_type(L, 5) != LUA_TNUMBER)) {
    error(L, "Argument must be an integer");
    return 0;
  }
  std::string name = lua_tostring(L, 1);
  int dx = (int)lua_tointeger(L, 2), dy = (int)lua_tointeger(L, 3);
  // The arguments are name, dx, dy and an optional x and y. Either of the last two may be nil by
  // itself, so a call can fix y and leave x relative.
  bool has_x = !lua_isnoneornil(L, 4), has_y = !lua_isnoneornil(L, 5);
  int ax = has_x ? (int)lua_tointeger(L, 4) : 0, ay = has_y ? (int)lua_tointeger(L, 5) : 0;
  bool resolved = true;
  gr_datamgr_t* dm = dm_of(app);
  on_loop(app, [&] {
    std::string key = resolve_object(app, name, kind);
    if (key.empty()) {
      resolved = false;
      return;
    }
    int32_t cx = 0, cy = 0;
    bool hx = read_attr(dm, key, "x", &cx), hy = read_attr(dm, key, "y", &cy);
    // The offset is added to the given position or else to the present one: at x = 100 a dx of 5
    // gives 105, and with x given as 20 it gives 25.
    int nx = (has_x ? ax : cx) + dx, ny = (has_y ? ay : cy) + dy;
    dm->hold_listener(dm);
    // A coordinate that does not change is not written. One that could not be read counts as 0 and
    // is written in any case, which creates the variable.
    if (!hx || nx != cx) set_int_var(dm, key + ".grd_x", nx);
    if (!hy || ny != cy) set_int_var(dm, key + ".grd_y", ny);
    dm->release_listener(dm);
  });
  if (!resolved) error(L, "Can't resolve %s", name.c_str());
  return 0;
}

int l_move_control(lua_State* L) { return move(L, k_control); }
int l_move_layer(lua_State* L) { return move(L, k_layer); }

// A displayed object's area is redrawn (its layer realised and shown).
void redraw_area(gr_application_t* app, gr_control_t* c) {
  // An object without a layer has no area to redraw; the calls below all rely on c->layer.
  if (!c || !c->layer) return;
  gr_layer_add_dirty(c->layer, &c->rect);
  // Attributes just written apply at the next render: their area is dirty as well.
  gr_rect_t req = {c->req_rect.x1, c->req_rect.y1, (int16_t)(c->req_rect.x1 + c->req_size.width - 1),
                   (int16_t)(c->req_rect.y1 + c->req_size.height - 1)};
  // An empty size would give a rectangle whose right edge lies left of its left one.
  if (c->req_size.width > 0 && c->req_size.height > 0) gr_layer_add_dirty(c->layer, &req);
  gr_control_damage(c);
  // For a layer that is not realised, or has flag 0x1 set, the marks made so far are enough and
  // the screen is left alone.
  if (!(c->layer->flags & GR_LAYER_REALIZED) || (c->layer->flags & 0x1)) return;
  gr_screenmgr_t* sm = app->managers ? app->managers->screen : nullptr;
  if (!sm) return;
  gr_rect_t r;
  gr_control_get_screen_rect(sm, c, &r);
  if (sm->add_dirty) sm->add_dirty(sm, &r);
  gr_screen_post_redraw(app);
}

int l_clone_control(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_gettop(L) < 3) {
    error(L, "clone_control must have at least 3 arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid reference name: Argument must be a string");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TSTRING) {
    error(L, "Invalid control name: Argument must be a string");
    return 0;
  }
  if (lua_type(L, 3) != LUA_TSTRING) {
    error(L, "Invalid parent name: Argument must be a string");
    return 0;
  }
  std::string ref = lua_tostring(L, 1), name = lua_tostring(L, 2), parent = lua_tostring(L, 3);
  std::vector<std::pair<std::string, int32_t>> attrs;
  if (lua_istable(L, 4)) {
    // Just numbers are taken here; a boolean such as hidden = true is ignored, unlike in
    // set_control_attrs.
    for (const char* t : k_control_tags) {
      lua_getfield(L, 4, t);
      if (lua_type(L, -1) == LUA_TNUMBER) attrs.push_back({t, (int32_t)lua_tointeger(L, -1)});
      lua_pop(L, 1);
    }
  }
  std::string fail;
  gr_datamgr_t* dm = dm_of(app);
  on_loop(app, [&] {
    void* o = gr_application_find_object(app, ref.c_str(), (int)ref.size());
    if (!o) o = gr_application_find_control(app, ref.c_str(), nullptr);
    if (!o) {
      fail = "Unable to find reference " + ref + " to clone";
      return;
    }
    gr_control_t* src = (gr_control_t*)o;
    // Tables and other kinds are refused; the cast above is used for nothing but reading the kind
    // until this test has passed.
    if (src->kind != GR_KIND_CONTROL && src->kind != GR_KIND_GROUP) {
      fail = "Unclonable reference " + ref;
      return;
    }
    void* dest = gr_application_find_object(app, parent.c_str(), (int)parent.size());
    if (!dest) dest = gr_application_find_layer(app, parent.c_str());
    // With no parent found, dk gets a value outside the kinds tested, so the null pointer is not
    // read.
    uint32_t dk = dest ? *(uint32_t*)dest : 0xffffffffu;
    if (!dest || (dk != GR_KIND_LAYER && dk != GR_KIND_GROUP)) {
      fail = "Parent object " + parent + " does not exist";
      return;
    }
    gr_control_t* c = src->kind == GR_KIND_GROUP ? gr_group_duplicate(src, dest, name.c_str())
                                                 : gr_control_duplicate(src, dest, name.c_str(), src->kind);
    if (!c) {
      fail = "Unable to create new control";
      return;
    }
    // l_delete_control deletes only objects with this flag, so a copy without it could not be
    // removed by a script.
    c->flags |= GR_CTRL_CLONE;
    if (dk == GR_KIND_LAYER)
      gr_layer_add_control((gr_layer_t*)dest, c);
    else
      gr_group_add_control((gr_control_t*)dest, c);
    if (!attrs.empty()) {
      char buf[200];
      char* key = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
      dm->hold_listener(dm);
      for (auto& a : attrs) set_int_var(dm, std::string(key ? key : "") + ".grd_" + a.first, a.second);
      dm->release_listener(dm);
      // The key lies in buf when it fits and in a new block otherwise; only the block is freed.
      if (key && key != buf) free(key);
    }
    redraw_area(app, c);
  });
  if (!fail.empty()) error(L, "%s", fail.c_str());
  return 0;
}

int l_delete_control(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_gettop(L) < 1) {
    error(L, "delete_control needs the name of the object");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid template name: Argument must be a string");
    return 0;
  }
  std::string name = lua_tostring(L, 1);
  std::string fail;
  on_loop(app, [&] {
    void* o = gr_application_find_object(app, name.c_str(), (int)name.size());
    if (!o) o = gr_application_find_control(app, name.c_str(), nullptr);
    uint32_t k = o ? *(uint32_t*)o : 0xffffffffu;
    if (!o || (k != GR_KIND_CONTROL && k != GR_KIND_GROUP && k != GR_KIND_TABLE)) {
      fail = "Unable to find model object: " + name;
      return;
    }
    gr_control_t* c = (gr_control_t*)o;
    // Tables pass the search above so that they get this message instead of "unable to find". What
    // may be deleted is a control or group that was made by cloning.
    if ((k != GR_KIND_CONTROL && k != GR_KIND_GROUP) || !(c->flags & GR_CTRL_CLONE)) {
      fail = "Model object can't be deleted " + name;
      return;
    }
    // Must come before the removal: redraw_area needs the control's layer and rectangle. The
    // control is then taken out of its layer and marked for deletion, not freed on the spot.
    redraw_area(app, c);
    gr_layer_remove_control(c);
    gr_control_mark_for_deletion(c);
  });
  if (!fail.empty()) error(L, "%s", fail.c_str());
  return 0;
}

/* ---- text, points, resources ---- */

gr_resourcemgr_t* rm_of(gr_application_t* app) { return app && app->managers ? app->managers->resource : nullptr; }

int l_get_string_size(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid argument, no font name provided");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TNUMBER) {
    error(L, "Invalid argument, no font size provided");
    return 0;
  }
  if (lua_type(L, 3) != LUA_TSTRING) {
    error(L, "Invalid argument, no string provided");
    return 0;
  }
  std::string font = lua_tostring(L, 1);
  size_t tlen = 0;
  const char* t = lua_tolstring(L, 3, &tlen);
  std::string text(t, tlen);
  int size = (int)lua_tointeger(L, 2);
  int nbytes = (int)tlen;
  // The fourth argument can only shorten the text: for 10 bytes, 4 measures the first four, while
  // 0, a negative number or 20 measures all ten.
  if (lua_type(L, 4) == LUA_TNUMBER && lua_tointeger(L, 4) > 0 && lua_tointeger(L, 4) < nbytes)
    nbytes = (int)lua_tointeger(L, 4);
  int limit = lua_type(L, 5) == LUA_TNUMBER ? (int)lua_tointeger(L, 5) : 0;
  uint32_t extra = lua_type(L, 6) == LUA_TNUMBER ? (uint32_t)lua_tointeger(L, 6) : 0;
  const char* fail = nullptr;
  int line_height = 0, fit = 0, width = 0, height = 0;
  on_loop(app, [&] {
    gr_resourcemgr_t* rm = rm_of(app);
    gr_rendermgr_t* r = app->managers ? app->managers->render : nullptr;
    gr_font_desc_t desc{};
    desc.one = 1;
    desc.size = (uint32_t)(size > 0 ? size : 0);
    desc.flags = extra;
    // From here on each way out of the lambda must release ref, as the failure below and the
    // normal end do. The descriptor is passed by its address and so has to live through the call.
    gr_resource_ref_t* ref = rm ? rm->get_ref(rm, "font", font.c_str(), (intptr_t)&desc, 0) : nullptr;
    if (!ref) {
      fail = "Invalid argument, unable to find reference to font";
      return;
    }
    desc.font = rm->get_data(rm, ref);
    if (!desc.font || !r) {
      rm->release_ref(rm, ref);
      fail = "Invalid argument, unable to find font";
      return;
    }
    uint32_t info[4] = {0, 0, 0, 0};
    if (r->font_get_info) r->font_get_info(r, desc.font, info);
    line_height = (int)info[0];
    // The limit goes in as the line's width, and the measured width comes back in the same field.
    gr_extent_line_t line{(int16_t)(uint16_t)limit, 0};
    fit = r->extent_text ? r->extent_text(r, text.c_str(), nbytes, &desc, &line) : 0;
    width = line.width;
    height = line.height;
    rm->release_ref(rm, ref);
  });
  if (fail) {
    error(L, "%s", fail);
    return 0;
  }
  lua_newtable(L);
  lua_pushinteger(L, line_height);
  lua_setfield(L, -2, "line_height");
  // The number of bytes that fit is returned under two names, num_bytes and nbytes, so scripts may
  // use either.
  lua_pushinteger(L, fit);
  lua_setfield(L, -2, "num_bytes");
  lua_pushinteger(L, fit);
  lua_setfield(L, -2, "nbytes");
  lua_pushinteger(L, width);
  lua_setfield(L, -2, "width");
  lua_pushinteger(L, height);
  lua_setfield(L, -2, "height");
  return 1;
}

void put_coord(std::string* out, lua_Integer v) {
  char buf[16];
  // Widened before the sign is changed, so the smallest 32-bit value does not overflow. The last
  // four digits are kept: -7 gives "-7" and 12345 gives "2345".
  long long m = v < 0 ? -(long long)v : (long long)v;
  snprintf(buf, sizeof buf, "%s%lld", v < 0 ? "-" : "", m % 10000);
  *out += buf;
}

int l_poly_string(lua_State* L) {
  std::string out;
  // Two forms are accepted: two arrays of equal length, {10, 30} and {20, 40}, or one array of
  // points with the fields x and y. Both give "10:20 30:40 ", with a blank after the last point.
  // Arrays of unequal length return nothing.
  if (lua_istable(L, 1) && lua_istable(L, 2)) {
    size_t n = lua_objlen(L, 1);
    if (n != lua_objlen(L, 2)) return 0;
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, 1, (int)i);
      lua_rawgeti(L, 2, (int)i);
      put_coord(&out, lua_tointeger(L, -2));
      out += ":";
      put_coord(&out, lua_tointeger(L, -1));
      out += " ";
      lua_pop(L, 2);
    }
  } else if (lua_istable(L, 1) && lua_isnoneornil(L, 2)) {
    size_t n = lua_objlen(L, 1);
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, 1, (int)i);
      if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 0;
      }
      lua_getfield(L, -1, "x");
      // The point is at -2 here because x already lies above it; the pop of three removes y, x and
      // the point.
      lua_getfield(L, -2, "y");
      put_coord(&out, lua_tointeger(L, -2));
      out += ":";
      put_coord(&out, lua_tointeger(L, -1));
      out += " ";
      lua_pop(L, 3);
    }
  } else {
    return 0;
  }
  lua_pushstring(L, out.c_str());
  return 1;
}

// Anything but a real number gives the default, even a numeric string or a boolean, so the option
// background has to be given as 1, not true.
int opt_field(lua_State* L, int idx, const char* name, int def) {
  lua_getfield(L, idx, name);
  int v = lua_type(L, -1) == LUA_TNUMBER ? (int)lua_tointeger(L, -1) : def;
  lua_pop(L, 1);
  return v;
}

// Loads an image into the cache, or on the resource thread with background set.
void load_one_image(gr_resourcemgr_t* rm, const std::string& name, int w, int h, int background) {
  if (background) {
    rm->async_request(rm, "image", name.c_str(), w, h);
    return;
  }
  gr_resource_ref_t* ref = rm->get_ref(rm, "image", name.c_str(), w, h);
  // The reference is needed for the load alone and is given back at once; a failed load has none
  // to release.
  if (ref) rm->release_ref(rm, ref);
}

int l_load_image(lua_State* L) {
  gr_application_t* app = app_of(L);
  gr_resourcemgr_t* rm = rm_of(app);
  if (!rm) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_gettop(L) < 1) {
    error(L, "Invalid arguments");
    return 0;
  }
  std::vector<std::string> names;
  if (lua_type(L, 1) == LUA_TSTRING) {
    names.push_back(lua_tostring(L, 1));
  } else if (lua_istable(L, 1)) {
    size_t n = lua_objlen(L, 1);
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, 1, (int)i);
      if (lua_type(L, -1) == LUA_TSTRING) names.push_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
  } else {
    error(L, "Invalid argument, no resource name provided");
    return 0;
  }
  int w = 0, h = 0, bg = 0;
  if (lua_istable(L, 2)) {
    w = opt_field(L, 2, "w", 0);
    h = opt_field(L, 2, "h", 0);
    bg = opt_field(L, 2, "background", 0);
  }
  // Everything the lambda uses has been copied out of Lua by now, so it does not touch L.
  app_unlocked(app, [&] {
    for (auto& n : names) load_one_image(rm, n, w, h, bg);
    return 0;
  });
  return 0;
}

int l_load_resource(lua_State* L) {
  gr_application_t* app = app_of(L);
  gr_resourcemgr_t* rm = rm_of(app);
  if (!rm) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_gettop(L) < 2) {
    error(L, "Invalid arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid argument, no pool name provided");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TSTRING) {
    error(L, "Invalid argument, no resource name provided");
    return 0;
  }
  std::string pool = lua_tostring(L, 1), name = lua_tostring(L, 2);
  if (pool == "image") {
    int w = 0, h = 0, bg = 0;
    // The options come either as a table with w, h and background or as plain arguments in that
    // order; with neither, all three are 0.
    if (lua_istable(L, 3)) {
      w = opt_field(L, 3, "w", 0);
      h = opt_field(L, 3, "h", 0);
      bg = opt_field(L, 3, "background", 0);
    } else {
      w = (int)luaL_optinteger(L, 3, 0);
      h = (int)luaL_optinteger(L, 4, 0);
      bg = (int)luaL_optinteger(L, 5, 0);
    }
    app_unlocked(app, [&] {
      load_one_image(rm, name, w, h, bg);
      return 0;
    });
  } else if (pool == "font") {
    // The defaults are size 18 with antialiasing. As for images, a table or plain arguments may
    // give others; a negative size becomes 0.
    int size = 18, aa = 1;
    if (lua_istable(L, 3)) {
      size = opt_field(L, 3, "size", 18);
      aa = opt_field(L, 3, "aa", 1);
    } else {
      size = (int)luaL_optinteger(L, 3, 18);
      aa = (int)luaL_optinteger(L, 4, 1);
    }
    gr_font_desc_t desc{};
    desc.one = 1;
    desc.size = (uint32_t)(size > 0 ? size : 0);
    // Antialiasing is the render manager's default; the flag word carries bit 0 for it.
    desc.flags = aa > 0 ? 0x1 : 0;
    app_unlocked(app, [&] {
      gr_resource_ref_t* ref = rm->get_ref(rm, "font", name.c_str(), (intptr_t)&desc, 0);
      if (ref) rm->release_ref(rm, ref);
      return 0;
    });
  } else {
    // Other pools take no options, so further arguments are ignored.
    app_unlocked(app, [&] {
      gr_resource_ref_t* ref = rm->get_ref(rm, pool.c_str(), name.c_str(), 0, 0);
      if (ref) rm->release_ref(rm, ref);
      return 0;
    });
  }
  return 0;
}

int l_dump_resource(lua_State* L) {
  gr_application_t* app = app_of(L);
  gr_resourcemgr_t* rm = rm_of(app);
  if (!rm) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Invalid argument, no pool name provided");
    return 0;
  }
  std::string pool = lua_tostring(L, 1);
  std::string name = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
  // Points into name, which outlives the call. Without a name, a null list and a count of 0 are
  // passed instead.
  const char* names[1] = {name.c_str()};
  app_unlocked(app, [&] { return rm->dump_ref(rm, pool.c_str(), name.empty() ? nullptr : names, name.empty() ? 0 : 1); });
  return 0;
}

int l_walk_pool(lua_State* L) {
  gr_application_t* app = app_of(L);
  gr_resourcemgr_t* rm = rm_of(app);
  if (!rm) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  std::string pool = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : "";
  // Collected first and put into Lua afterwards, so the callback works without L. If a name occurs
  // twice, the later size replaces the earlier one.
  std::vector<std::pair<std::string, int>> items;
  app_unlocked(app, [&] {
    return rm->walk_pool(
        rm, pool.empty() ? nullptr : pool.c_str(),
        [](gr_resourcemgr_t*, const char* name, int size, void* u) {
          ((std::vector<std::pair<std::string, int>>*)u)->push_back({name ? name : "", size});
          return 0;
        },
        &items);
  });
  lua_newtable(L);
  for (auto& i : items) {
    lua_pushinteger(L, i.second);
    lua_setfield(L, -2, i.first.c_str());
  }
  return 1;
}

/* ---- environment, log, time ---- */

struct EnvValues {
  // These defaults are what scripts see when there is no render manager or it gives no display
  // data: renderer "unknown" and display sizes of 0.
  std::string renderer = "unknown", version, active;
  int sw = 0, sh = 0, dw = 0, dh = 0;
  bool caps3d = false;
  uint64_t mem[2] = {0, 0};
};

void push_env(lua_State* L, const EnvValues& e, const char* name) {
  // Makes the comparisons below compare texts and not pointers. Exactly one value is pushed: an
  // unknown name, active_screen without a screen and render_caps without 3D all give nil.
  std::string n = name;
  if (n == "target_os") lua_pushstring(L, "vxworks");
  else if (n == "target_cpu") lua_pushstring(L, "armle");
  else if (n == "renderer") lua_pushstring(L, e.renderer.c_str());
  else if (n == "version") lua_pushstring(L, e.version.c_str());
  else if (n == "screen_width") lua_pushinteger(L, e.sw);
  else if (n == "screen_height") lua_pushinteger(L, e.sh);
  else if (n == "display_width") lua_pushinteger(L, e.dw);
  else if (n == "display_height") lua_pushinteger(L, e.dh);
  else if (n == "active_screen" && !e.active.empty()) lua_pushstring(L, e.active.c_str());
  else if (n == "render_caps" && e.caps3d) lua_pushstring(L, "3d");
  else if (n == "mem_stats") {
    lua_newtable(L);
    lua_pushnumber(L, (lua_Number)e.mem[0]);
    lua_setfield(L, -2, "process_used");
    lua_pushnumber(L, (lua_Number)e.mem[1]);
    lua_setfield(L, -2, "heap_used");
  } else lua_pushnil(L);
}

int l_env(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  EnvValues e;
  // All values are gathered in one visit to the main loop, whichever were asked for, so a list of
  // names is answered from one state.
  on_loop(app, [&] {
    gr_rendermgr_t* r = app->managers ? app->managers->render : nullptr;
    if (r && r->name) e.renderer = r->name;
    char v[64];
    snprintf(v, sizeof v, "%d.%d.%d.%d", app->version[0], app->version[1], app->version[2], app->version[3]);
    e.version = v;
    e.sw = app->width;
    e.sh = app->height;
    uint32_t info[7] = {0, 0, 0, 0, 0, 0, 0};
    // The words of info are used only if the call returns 0: 1 and 2 for the display's size, and
    // bit 0x4 of word 5 for 3D.
    if (r && r->display_get_info && r->display_get_info(r, info) == 0) {
      e.dw = (int)info[1];
      e.dh = (int)info[2];
      e.caps3d = (info[5] & 0x4) != 0;
    }
    gr_screen_t* s = gr_current_screen(app);
    if (s && s->name) e.active = s->name;
    gr_get_memory_info(app, e.mem);
  });
  if (lua_istable(L, 1)) {
    lua_newtable(L);
    size_t n = lua_objlen(L, 1);
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, 1, (int)i);
      if (lua_type(L, -1) == LUA_TSTRING) {
        std::string name = lua_tostring(L, -1);
        push_env(L, e, name.c_str());
        // At this point the value is on top, the name below it and the result table at -3. Setting
        // the field removes the value, and the pop below the name.
        lua_setfield(L, -3, name.c_str());
      }
      lua_pop(L, 1);
    }
    return 1;
  }
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  push_env(L, e, lua_tostring(L, 1));
  return 1;
}

int l_log(lua_State* L) {
  // Unlike most functions here, a wrong argument raises a Lua error, which leaves this function at
  // once. No C++ object with a destructor exists at that point; keep it so, since a jump out would
  // skip it.
  int level = (int)luaL_checkinteger(L, 1);
  const char* text = luaL_checklstring(L, 2, nullptr);
  gre_app_log(app_of(L), level, "%s", text);
  return 0;
}

int l_perflog(lua_State* L) {
  const char* cat = luaL_checklstring(L, 1, nullptr);
  const char* op = luaL_checklstring(L, 2, nullptr);
  lua_Number d = luaL_checknumber(L, 3);
  const char* name = luaL_checklstring(L, 4, nullptr);
  gr_application_t* app = app_of(L);
  // The arguments are checked before this, so a wrong call raises an error even when there is no
  // application to receive the entry.
  if (!app) return 0;
  if (app->perf_cb) app->perf_cb(app, cat, op, name, (int64_t)d);
  return 0;
}

int l_mstime(lua_State* L) {
  gr_application_t* app = app_of(L);
  // The application's time is given only when asked for with a true argument; without an
  // application the same call falls back to the general time.
  if (lua_toboolean(L, 1) && app)
    lua_pushnumber(L, (lua_Number)gr_snapshot_app_time(app));
  else
    lua_pushnumber(L, (lua_Number)gr_snapshot_time());
  return 1;
}

// Several names share one function: groups use the control functions, and clone_object and
// delete_object are the same as clone_control and delete_control. A change to one therefore shows
// under both names. The null pair ends the list.
const luaL_Reg k_funcs[] = {
    {"env", l_env},
    {"log", l_log},
    {"perflog", l_perflog},
    {"mstime", l_mstime},
    {"set_data", l_set_data},
    {"get_data", l_get_data},
    {"set_value", l_set_value},
    {"get_value", l_get_value},
    {"resolve_data_key", l_resolve_data_key},
    {"get_layer_attrs", l_get_layer_attrs},
    {"set_layer_attrs", l_set_layer_attrs},
    {"set_layer_attrs_global", l_set_layer_attrs_global},
    {"get_group_attrs", l_get_control_attrs},
    {"set_group_attrs", l_set_control_attrs},
    {"get_control_attrs", l_get_control_attrs},
    {"set_control_attrs", l_set_control_attrs},
    {"get_table_attrs", l_get_table_attrs},
    {"set_table_attrs", l_set_table_attrs},
    {"get_table_cell_attrs", l_get_table_cell_attrs},
    {"move_layer", l_move_layer},
    {"move_control", l_move_control},
    {"clone_object", l_clone_control},
    {"delete_object", l_delete_control},
    {"clone_control", l_clone_control},
    {"delete_control", l_delete_control},
    {"load_resource", l_load_resource},
    {"load_image", l_load_image},
    {"dump_resource", l_dump_resource},
    {"walk_pool", l_walk_pool},
    {"get_string_size", l_get_string_size},
    {"poly_string", l_poly_string},
    {nullptr, nullptr},
};

}  // namespace

// Called by luaopen_lgre with the new library table on top of the stack.
void open_data(lua_State* L) { set_funcs(L, k_funcs); }

}  // namespace lgre
