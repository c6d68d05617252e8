// The overlay's arithmetic (scripts/geometry.lua) run in a plain Lua interpreter:
// marker limits, the colour thresholds, the overtake choice of one side and the gap.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>

namespace {

// With __FILE__ as gui/bundle/tests/unit_geometry.cpp the loop cuts two path parts and leaves
// gui/bundle, so rel is taken from that directory. A relative __FILE__ works when the test runs
// from the directory the path starts at.
std::string source(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 2; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

// Runs a chunk with the module as "geo" and the built-in parameters as "p"; the chunk
// returns one string that the case compares.
std::string run(const std::string& chunk) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // The path goes into a single-quoted Lua string, so a quote or backslash in it would break the
  // chunk. The parameters are locals placed ahead of the chunk, which is how a case can name p and
  // geo.
  std::string code = "local geo = dofile('" + source("Vexil/scripts/geometry.lua") +
                     "')\n"
                     "local p = { cam2radar = -0.0755, offZabs = 20, offZscaling = 0, colYelThrs = 10,\n"
                     "  colRedThrs = 20, ovtkTTO = 1, ovtkDropMaxDist = 10, ovtkDropMinAngle = 25 }\n" +
                     chunk;
  std::string out;
  // A chunk that fails to load or run returns its Lua message as the result, so the comparison
  // fails and prints the reason. The text is copied into out before lua_close, because the state
  // owns the string.
  if (luaL_dostring(L, code.c_str()) != 0) out = std::string("error: ") + lua_tostring(L, -1);
  else if (lua_isstring(L, -1)) out = lua_tostring(L, -1);
  lua_close(L);
  return out;
}

TEST(OverlayGeometry, Cases) {
  struct Case {
    const char* what;
    const char* chunk;
    const char* want;
  } cases[] = {
      {"near car held at one metre, radius capped", "local x, y, r = geo.marker(p, -0.5, 0.5) return string.format('%g %g %g', x, y, r)",
       "600 1460 40"},
      {"far car keeps the smallest radius", "local x, y, r = geo.marker(p, -200.0755, 0) return string.format('%g %g %g', x, y, r)",
       "400 266 6"},
      {"colours at the thresholds",
       "return string.format('%x %x %x %x', geo.colour(p, 9.9), geo.colour(p, 10), geo.colour(p, 19.9), geo.colour(p, 20))",
       "ff00c000 ffffd000 ffffd000 ffff0000"},
      {"no cars", "local s = geo.side(p, {}) return string.format('%g %g %g %g %s', s.tto1, s.tto2, s.drop1, s.drop2, tostring(s.warn))",
       "0 0 0 0 false"},
      {"alongside car does not warn, the next one decides",
       "local s = geo.side(p, { {idx=0, dx=-5, dy=4, tto=0.2}, {idx=1, dx=-30, dy=0, tto=0.8}, {idx=2, dx=-50, dy=0, tto=3} })\n"
       "return string.format('%g %g %g %g %s', s.tto1, s.tto2, s.drop1, s.drop2, tostring(s.warn))",
       "0.2 0.8 5 30 true"},
      {"close behind but in line still warns",
       "local s = geo.side(p, { {idx=0, dx=-5, dy=1, tto=0.2} }) return tostring(s.warn)", "true"},
      {"only alongside cars: no warning",
       "local s = geo.side(p, { {idx=0, dx=-5, dy=4, tto=0.2} }) return tostring(s.warn)", "false"},
      {"equal times keep the slot order",
       "local s = geo.side(p, { {idx=3, dx=-70, dy=0, tto=2}, {idx=1, dx=-20, dy=0, tto=2} })\n"
       "return string.format('%g %g', s.drop1, s.drop2)",
       "20 70"},
      {"gap: the nearest valid car, an invalid nearer one left out",
       "return tostring(geo.gap({ [0] = {valid=1, dx=-60}, {valid=0, dx=-5}, {valid=1, dx=-20.5}, {valid=1, dx=-40} }, 100))",
       "20.5"},
      {"gap: no valid car gives the value for none", "return tostring(geo.gap({ [0] = {valid=0, dx=-5} }, 100))", "100"},
      {"threshold is strict", "local s = geo.side(p, { {idx=0, dx=-30, dy=0, tto=1} }) return tostring(s.warn)", "false"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and run builds a fresh interpreter for each
  // case, so one failing chunk cannot disturb the next.
  for (const Case& c : cases) EXPECT_EQ(run(c.chunk), c.want) << c.what;
}

}  // namespace
