// The library gre: the table of functions scripts use, assembled from its parts.
#include "gui/lua/internal.h"

extern "C" int luaopen_lgre(lua_State* L) {
  lua_newtable(L);
  lgre::open_data(L);
  lgre::open_events(L);
  lgre::open_timers(L);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "gre");
  return 1;
}
