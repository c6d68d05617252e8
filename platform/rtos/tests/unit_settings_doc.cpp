// docs/settings.md lists every key the program and the host tools read, and no other.
//
// The keys the code reads are taken from the settings calls in the sources: any call of
// a function with "Setting" or "setting" in its name (rtosSetting, rtosSettingRange,
// kernelSettingWord, settingUnsigned, ...) whose first argument, or second after a
// reporter's name, is a text that looks like a key ("word.word[.word...]"). A new key
// passes once it is read by such a call and has its row in the document. The documented keys are the backticked
// keys in the first column of the document's tables.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The source tree: from this file's path, else from the build's CMake cache.
std::string sourceRoot() {
  std::string here = __FILE__;  // <root>/platform/rtos/tests/unit_settings_doc.cpp
  std::string root = here.substr(0, here.rfind("/platform/rtos/tests/"));
  struct stat st;
  if (!root.empty() && root[0] == '/' && stat((root + "/docs/settings.md").c_str(), &st) == 0) return root;
  const char* build = getenv("WOX_BUILD_DIR");
  std::ifstream cache(std::string(build ? build : ".") + "/CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(cache, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return root;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isSource(const std::string& name) {
  for (const char* ext : {".cpp", ".h", ".c"}) {
    size_t n = strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Source files below dir, without the tests and benchmarks (they set keys of their own).
void collect(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "tests" || name == "bench" || name == "soak" || name == "fuzz") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      collect(path, out);
    else if (isSource(name))
      out.push_back(path);
  }
  closedir(d);
}

// The optional first text is the reporter's name ("rtos", "kernel"), a word without dots.
const std::regex kCall(R"re(\b\w*[Ss]etting\w*\s*\(\s*(?:"[a-z]+"\s*,\s*)?"([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)")re");

std::set<std::string> keysInCode(const std::string& root) {
  std::vector<std::string> files;
  for (const char* top : {"modules", "platform", "gui", "tools"}) collect(root + "/" + top, files);
  std::set<std::string> keys;
  for (const auto& f : files) {
    std::string text = readFile(f);
    for (std::sregex_iterator it(text.begin(), text.end(), kCall), end; it != end; ++it) keys.insert((*it)[1]);
  }
  return keys;
}

std::set<std::string> keysInDoc(const std::string& text) {
  static const std::regex key(R"(`([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)`)");
  std::set<std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0) continue;
    std::string first = line.substr(2, line.find('|', 2) - 2);
    for (std::sregex_iterator it(first.begin(), first.end(), key), end; it != end; ++it) keys.insert((*it)[1]);
  }
  return keys;
}

TEST(SettingsDocument, ListsEveryKeyTheCodeReads) {
  std::string root = sourceRoot();
  std::string doc = readFile(root + "/docs/settings.md");
  ASSERT_FALSE(doc.empty()) << root;
  std::set<std::string> code = keysInCode(root);
  std::set<std::string> documented = keysInDoc(doc);
  // the scan finds the keys of every layer (a broken scan would pass vacuously)
  for (const char* k : {"rtos.realtime", "appparam.pid", "nv.file", "devrec.serial_number", "board.tsyn.state",
                        "drive.usb_meas.present", "spi.irq_timeout_ms", "xcp.allowed_masters", "vchan.pwd_text"})
    EXPECT_EQ(code.count(k), 1u) << k << " not found in the code";
  for (const auto& k : code) EXPECT_EQ(documented.count(k), 1u) << k << " is read but not in docs/settings.md";
  for (const auto& k : documented) EXPECT_EQ(code.count(k), 1u) << k << " is in docs/settings.md but not read";
  // the files of the device folder that hold settings
  for (const char* f : {"device.conf", "board.scn"}) EXPECT_NE(doc.find(f), std::string::npos) << f;
}

// Where a call gives its default as a number right after the key and the document's
// default column is a plain number, the two agree (a default the code has and the
// document misstates is what a user reads first).
TEST(SettingsDocument, NumericDefaultsAreTheCodes) {
  static const std::regex call(
      R"re(\b\w*[Ss]etting\w*\s*\(\s*(?:"[a-z]+"\s*,\s*)?"([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)"\s*,\s*(-?(?:0x[0-9A-Fa-f]+|\d+))L?\s*[,)])re");
  static const std::regex docKey(R"(`([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)`)");
  static const std::regex docNumber(R"(\s*`(-?(?:0x[0-9A-Fa-f]+|\d+))`\s*)");
  std::string root = sourceRoot();
  std::vector<std::string> files;
  for (const char* top : {"modules", "platform", "gui", "tools"}) collect(root + "/" + top, files);
  std::map<std::string, std::set<long long>> code;
  for (const auto& f : files) {
    std::string text = readFile(f);
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
      code[(*it)[1]].insert(std::stoll((*it)[2], nullptr, 0));
  }
  std::istringstream in(readFile(root + "/docs/settings.md"));
  std::string line;
  int compared = 0;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0) continue;
    size_t a = line.find('|', 2), b = a == std::string::npos ? a : line.find('|', a + 1);
    if (b == std::string::npos) continue;
    std::string keys = line.substr(2, a - 2), dflt = line.substr(a + 1, b - a - 1);
    std::smatch num;
    if (!std::regex_match(dflt, num, docNumber)) continue;
    long long documented = std::stoll(num[1], nullptr, 0);
    for (std::sregex_iterator it(keys.begin(), keys.end(), docKey), end; it != end; ++it) {
      auto c = code.find((*it)[1]);
      if (c == code.end()) continue;
      compared++;
      EXPECT_EQ(c->second.count(documented), 1u) << (*it)[1] << ": docs/settings.md says " << num[1]
                                                 << ", the code's default is " << *c->second.begin();
    }
  }
  EXPECT_GT(compared, 20) << "the scan compared too few defaults";
}

TEST(SettingsDocument, TheScanSeesTheFormsOfTheCalls) {
  std::string code =
      "rtosSetting(\"a.b\", \"x.y\"); rtosSettingRange(\"rtos\", \"c.d_e\", 1, 0, 1);\n"
      "kernelSettingWord(\n    \"f.g.h\", 0, w); settingText(\"i.j\", \"c:/\", 1, 2);\n"
      "rtosSetting(key, nullptr); printf(\"k.l\"); rtosSettingInt(\"NOT.KEY\", 0);\n";
  std::set<std::string> keys;
  for (std::sregex_iterator it(code.begin(), code.end(), kCall), end; it != end; ++it) keys.insert((*it)[1]);
  EXPECT_EQ(keys, (std::set<std::string>{"a.b", "c.d_e", "f.g.h", "i.j"}));
  EXPECT_EQ(keysInDoc("| `m.n`, `o.p` | `1` | `q.r` |\n| WOX_X | y |\ntext `s.t`\n"),
            (std::set<std::string>{"m.n", "o.p"}));
}

}  // namespace
