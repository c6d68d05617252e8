// The library gre, part two: events into the application's own queue or as greio
// messages to any channel, waiting for events on a channel of its own, and input
// injection (touch, keys, redraw, quit).
//
// Channel handles live in Lua global tables (light userdata) and are used outside
// the interpreter lock while a send or receive blocks; a use count keeps a handle
// open until the last such call has returned, even when the channel is
// disconnected meanwhile.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gui/engine/greio.h"
#include "gui/lua/internal.h"

namespace lgre {

namespace {

struct Chan {
  gre_io_t* io;
  int users;
  bool closed;
};
std::mutex g_chan_m;

void chan_use(Chan* c) {
  std::lock_guard<std::mutex> g(g_chan_m);
  ++c->users;
}

void chan_done(Chan* c) {
  bool close;
  {
    std::lock_guard<std::mutex> g(g_chan_m);
    close = --c->users == 0 && c->closed;
  }
  if (close) {
    gre_io_close(c->io);
    delete c;
  }
}

void chan_close(Chan* c) {
  bool close;
  {
    std::lock_guard<std::mutex> g(g_chan_m);
    c->closed = true;
    close = c->users == 0;
  }
  if (close) {
    gre_io_close(c->io);
    delete c;
  }
}

void* table_get(lua_State* L, const char* table, const char* key) {
  lua_getglobal(L, table);
  void* p = nullptr;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, key);
    p = lua_touserdata(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return p;
}

void table_set(lua_State* L, const char* table, const char* key, void* value) {
  lua_getglobal(L, table);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, table);
  }
  if (value)
    lua_pushlightuserdata(L, value);
  else
    lua_pushnil(L);
  lua_setfield(L, -2, key);
  lua_pop(L, 1);
}

const char* k_send_table = "gr_greio_handle_table";
const char* k_buffer_table = "gr_greio_buffer_table";
const char* k_recv_table = "gr_greio_receive_handle_table";

bool send_greio(lua_State* L, const std::string& ch, const char* target, const char* name, const char* format,
                const void* data, int size) {
  Chan* c = (Chan*)table_get(L, k_send_table, ch.c_str());
  if (!c) {
    gre_io_t* io = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
    if (!io) {
      error(L, "Can't open greio channel %s", ch.c_str());
      gre_app_log(app_of(L), 1, "%s", gre_io_open_failure());
      return false;
    }
    c = new Chan{io, 0, false};
    table_set(L, k_send_table, ch.c_str(), c);
  }
  gre_io_buffer_t* buf = (gre_io_buffer_t*)table_get(L, k_buffer_table, ch.c_str());
  if (!buf) {
    buf = gre_io_size_buffer(nullptr, 100);
    if (!buf) {
      error(L, "Can't send on greio channel %s, error %d", ch.c_str(), ENOMEM);
      return false;
    }
    table_set(L, k_buffer_table, ch.c_str(), buf);
  }
  if (!gre_io_serialize(buf, target, name, format, data, size)) {
    error(L, "Can't send on greio channel %s, error %d", ch.c_str(), ENOMEM);
    return false;
  }
  // The message is sent from a copy: the channel's buffer is the interpreter's,
  // and the lock is free while a full queue blocks the send.
  std::vector<char> copy(buf->data, buf->data + buf->used);
  gre_io_buffer_t out{copy.data(), (int)copy.size(), (int)copy.size()};
  chan_use(c);
  int err = 0;
  int rc = unlocked([&] {
    int r = gre_io_send(c->io, &out);
    if (r != 0) err = c->io->last_errno;
    return r;
  });
  chan_done(c);
  if (rc != 0) {
    error(L, "Can't send on greio channel %s, error %d", ch.c_str(), err);
    return false;
  }
  return true;
}

}  // namespace

std::string own_channel(gr_application_t* app) {
  const char* v = app && app->settings ? (const char*)gr_string_map_get(app->settings, "greio_channels") : nullptr;
  return v ? v : "";
}

std::string greio_channel_name(lua_State* L) {
  lua_getglobal(L, "GREIONAME");
  std::string name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  if (!name.empty()) return name;
  name = own_channel(app_of(L));
  if (!name.empty()) return name;
  const char* env = getenv("GREIONAME");
  return env ? env : "";
}

// The common path of every send: the application's own queue, or a greio channel.
void send_event(lua_State* L, const char* channel, const char* target, const char* name, const char* format,
                const void* data, int size) {
  std::string ch = channel ? channel : greio_channel_name(L);
  gr_application_t* app = app_of(L);
  if (app && (ch.empty() || ch == own_channel(app))) {
    gr_iomgr_t* io = app->managers ? app->managers->io : nullptr;
    if (!io) return;
    gr_event_t ev{};
    ev.name = name;
    ev.target = target && *target ? target : nullptr;
    ev.format = format && *format ? format : nullptr;
    ev.data = size > 0 ? (void*)data : nullptr;
    ev.data_size = size > 0 ? size : 0;
    // On another thread this waits until the loop has dispatched the event.
    app_unlocked(app, [&] { return io->trigger_event(io, &ev); });
    return;
  }
  if (ch.empty()) {
    error(L, "No channel specified to send event on.");
    return;
  }
  send_greio(L, ch, target, name, format, data, size);
}

void send_pairs_greio(lua_State* L, const std::vector<std::pair<std::string, std::string>>& texts,
                      const std::vector<std::pair<std::string, double>>& numbers) {
  std::string ch = greio_channel_name(L);
  if (ch.empty()) {
    error(L, "Can't establish greio connection");
    return;
  }
  for (auto& n : numbers) {
    uint32_t v = (uint32_t)(int64_t)n.second;
    send_greio(L, ch, n.first.c_str(), "greio.iodata_set", "4u1", &v, 4);
  }
  for (auto& t : texts)
    send_greio(L, ch, t.first.c_str(), "greio.iodata_set", "1s0", t.second.c_str(), (int)t.second.size() + 1);
}

namespace {

const char* opt_channel(lua_State* L, int idx) { return luaL_optlstring(L, idx, nullptr, nullptr); }

int l_send_event(lua_State* L) {
  const char* name = luaL_checklstring(L, 1, nullptr);
  const char* ch = opt_channel(L, 2);
  send_event(L, ch, nullptr, name, nullptr, nullptr, 0);
  return 0;
}

int l_send_event_target(lua_State* L) {
  const char* name = luaL_checklstring(L, 1, nullptr);
  const char* target = luaL_optlstring(L, 2, nullptr, nullptr);
  const char* ch = opt_channel(L, 3);
  send_event(L, ch, target, name, nullptr, nullptr, 0);
  return 0;
}

int l_send_event_data(lua_State* L) {
  const char* name = luaL_checklstring(L, 1, nullptr);
  const char* format = luaL_checklstring(L, 2, nullptr);
  if (!lua_istable(L, 3)) {
    error(L, "Argument must be a table");
    return 0;
  }
  const char* ch = opt_channel(L, 4);
  std::vector<char> payload;
  payload.reserve(128);
  std::vector<std::string> words;
  std::string w;
  for (const char* p = format;; ++p) {
    if (*p == ' ' || *p == '\t' || !*p) {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (!*p) break;
    } else {
      w += *p;
    }
  }
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    lua_getfield(L, 3, words[i + 1].c_str());
    int size = 0;
    void* v = lua_isnil(L, -1) ? nullptr : lua_to_dmgr_format(L, lua_gettop(L), words[i].c_str(), &size);
    lua_pop(L, 1);
    if (!v) continue;
    payload.insert(payload.end(), (char*)v, (char*)v + size);
    free(v);
  }
  send_event(L, ch, nullptr, name, format, payload.data(), (int)payload.size());
  return 0;
}

int l_receive_event(lua_State* L) {
  const char* ch = luaL_checklstring(L, 1, nullptr);
  Chan* c = (Chan*)table_get(L, k_recv_table, ch);
  if (!c) {
    gre_io_t* io = *ch ? gre_io_open(ch, GRE_IO_MODE_CREATE) : nullptr;
    if (!io) {
      error(L, "Can't open receive channel [%s]", ch);
      if (*ch) gre_app_log(app_of(L), 1, "%s", gre_io_open_failure());
      return 0;
    }
    gre_app_log(app_of(L), 5, "Receive Channel Opened: channel_name = [%s]", ch);
    c = new Chan{io, 0, false};
    table_set(L, k_recv_table, ch, c);
  }
  std::string name = ch;
  gre_io_buffer_t* buf = nullptr;
  chan_use(c);
  int rc = unlocked([&] { return gre_io_receive(c->io, &buf); });
  chan_done(c);
  if (rc < 0 || !buf) {
    gre_io_free_buffer(buf);
    error(L, "Problem receiving data on channel [%s]", name.c_str());
    return 0;
  }
  char *target = nullptr, *ev = nullptr, *format = nullptr;
  void* data = nullptr;
  int n = gre_io_unserialize(buf, &target, &ev, &format, &data);
  if (n < 0 || !ev) {
    gre_io_free_buffer(buf);
    error(L, "Problem receiving data on channel [%s]", name.c_str());
    return 0;
  }
  lua_newtable(L);
  lua_pushstring(L, ev);
  lua_setfield(L, -2, "name");
  lua_pushinteger(L, n);
  lua_setfield(L, -2, "nbytes");
  if (target && *target) {
    lua_pushstring(L, target);
    lua_setfield(L, -2, "target");
  }
  if (format && *format) {
    lua_pushstring(L, format);
    lua_setfield(L, -2, "format");
    greio_create_event_table(L, format, data, n);
    lua_setfield(L, -2, "data");
  } else if (n > 0 && data) {
    lua_pushlstring(L, (const char*)data, (size_t)n);
    lua_setfield(L, -2, "raw_data");
  }
  gre_io_free_buffer(buf);
  return 1;
}

int l_greio_disconnect(lua_State* L) {
  const char* ch = luaL_checklstring(L, 1, nullptr);
  bool recv = lua_toboolean(L, 2);
  Chan* c = (Chan*)table_get(L, recv ? k_recv_table : k_send_table, ch);
  if (!c) return 0;
  table_set(L, recv ? k_recv_table : k_send_table, ch, nullptr);
  chan_close(c);
  gre_app_log(app_of(L), 5, "%s Channel Closed [%s]", recv ? "Receive" : "Send", ch);
  return 0;
}

// The pointer record: button, timestamp, subtype, x, y, z, id, state.
void pointer_record(uint8_t out[20], int x, int y) {
  memset(out, 0, 20);
  int16_t xs = (int16_t)x, ys = (int16_t)y;
  memcpy(out + 10, &xs, 2);
  memcpy(out + 12, &ys, 2);
}

const char* k_pointer_fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
const char* k_key_fmt = "4u1 code 2u1 key 2u1 modifiers";

int l_touch(lua_State* L) {
  int x = (int)luaL_optinteger(L, 1, 0), y = (int)luaL_optinteger(L, 2, 0);
  const char* ch = opt_channel(L, 3);
  uint8_t rec[20];
  pointer_record(rec, x, y);
  send_event(L, ch, nullptr, "gre.press", k_pointer_fmt, rec, 20);
  unlocked([] {
    timespec ts{0, 100 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
  });
  send_event(L, ch, nullptr, "gre.release", k_pointer_fmt, rec, 20);
  return 0;
}

int key_event(lua_State* L, const char* name) {
  uint32_t code = (uint32_t)luaL_optinteger(L, 1, 0);
  const char* ch = opt_channel(L, 2);
  uint8_t rec[8] = {0};
  memcpy(rec, &code, 4);
  send_event(L, ch, nullptr, name, k_key_fmt, rec, 8);
  return 0;
}

int l_key_up(lua_State* L) { return key_event(L, "gre.keyup"); }
int l_key_down(lua_State* L) { return key_event(L, "gre.keydown"); }
int l_key_repeat(lua_State* L) { return key_event(L, "gre.keyrepeat"); }

int l_redraw(lua_State* L) {
  int32_t x = (int32_t)luaL_optinteger(L, 1, 0), y = (int32_t)luaL_optinteger(L, 2, 0);
  uint32_t w = (uint32_t)luaL_optinteger(L, 3, 0), h = (uint32_t)luaL_optinteger(L, 4, 0);
  const char* ch = opt_channel(L, 5);
  uint8_t rec[16];
  memcpy(rec, &x, 4);
  memcpy(rec + 4, &y, 4);
  memcpy(rec + 8, &w, 4);
  memcpy(rec + 12, &h, 4);
  send_event(L, ch, nullptr, "gre.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", rec, 16);
  return 0;
}

int l_quit(lua_State* L) {
  send_event(L, opt_channel(L, 1), nullptr, "gre.quit", nullptr, nullptr, 0);
  return 0;
}

const luaL_Reg k_funcs[] = {
    {"send_event", l_send_event},
    {"send_event_data", l_send_event_data},
    {"send_event_target", l_send_event_target},
    {"receive_event", l_receive_event},
    {"greio_disconnect", l_greio_disconnect},
    {"touch", l_touch},
    {"key_up", l_key_up},
    {"key_down", l_key_down},
    {"key_repeat", l_key_repeat},
    {"redraw", l_redraw},
    {"quit", l_quit},
    {nullptr, nullptr},
};

}  // namespace

void open_events(lua_State* L) { set_funcs(L, k_funcs); }

// Closes the channels still open (the interpreter is being closed).
void close_channels(lua_State* L) {
  for (const char* t : {k_send_table, k_recv_table}) {
    lua_getglobal(L, t);
    if (lua_istable(L, -1)) {
      lua_pushnil(L);
      while (lua_next(L, -2) != 0) {
        if (Chan* c = (Chan*)lua_touserdata(L, -1)) chan_close(c);
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  lua_getglobal(L, k_buffer_table);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      gre_io_free_buffer((gre_io_buffer_t*)lua_touserdata(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

}  // namespace lgre
