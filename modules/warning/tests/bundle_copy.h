// Puts a GUI bundle into a device's read-only volume as its "Vexil" folder, with texts of
// its model replaced (the channel names of the device at hand, when a test renames
// them).
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace warningtest {

// "" on success, else what went wrong.
inline std::string copyBundle(const std::string& from, const std::string& deviceDir,
                              const std::vector<std::pair<std::string, std::string>>& replace) {
  const std::string dir = deviceDir + "/volumes/romfs/Vexil";
  if (system(("mkdir -p '" + dir + "' && cp -r '" + from + "/.' '" + dir + "'").c_str()) != 0)
    return "cannot copy " + from + " to " + dir;
  std::ifstream in(dir + "/NUVIK.gapp");
  std::stringstream text;
  text << in.rdbuf();
  std::string m = text.str();
  for (const auto& [key, value] : replace) {
    size_t at = m.find(key);
    if (at == std::string::npos) return "the model has no " + key;
    m.replace(at, key.size(), value);
  }
  std::ofstream out(dir + "/NUVIK.gapp");
  out << m;
  return out ? "" : "cannot write the model";
}

}  // namespace warningtest
