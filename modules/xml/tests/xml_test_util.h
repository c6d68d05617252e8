// Helpers shared by the XML tests: corpus location, temporary folders, event dumps.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/xml/xpp.h"

namespace xmltest {

// Test support that locates the corpus, runs commands, keeps scratch files and turns parser events
// into text that can be compared. The folder comes from WOX_SOURCE_DIR when that is set and not
// empty, otherwise from the path of this header as compiled in. dumpEvents drives a parser context
// to its end, passing names, values and text through escape and taking error codes with
// parseErrorCode, so that one event stays on one line.
inline std::string sourceDir() {
  const char* env = getenv("WOX_SOURCE_DIR");
  if (env && *env) return std::string(env) + "/modules/xml/tests";
  return std::filesystem::path(__FILE__).parent_path().string();
}

inline std::string corpusDir() { return sourceDir() + "/corpus"; }

inline std::string python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Collects standard output only. If popen fails, the result is empty and *status keeps its old
// value; otherwise *status is the raw wait status, from which WEXITSTATUS gets the exit code.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    // Process id and counter keep parallel test runs and several objects in one process apart: the
    // second object of process 812 gets wox_xml_812_1.
    path_ = (std::filesystem::temp_directory_path() /
             ("wox_xml_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
                .string();
    // A process that had the same id earlier may have left this folder behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code form does not throw for file system errors; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Spaces separate the fields of a dump line and '=' joins name and value, so both are written as
// hex: "a b" becomes a\x20b.
inline std::string escape(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    unsigned char b = (unsigned char)p[i];
    if (b >= 0x21 && b <= 0x7E && b != '\\' && b != '=') {
      out += (char)b;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}
inline std::string escape(const char* s) { return escape(s, strlen(s)); }

// expat's error code, taken from "File(...) Error(<code>):..."
inline int parseErrorCode(const char* text) {
  // The searched text is 8 characters long, so p + 8 is the first digit: "File(a) Error(4):" gives
  // 4.
  const char* p = strstr(text, ") Error(");
  return p ? atoi(p + 8) : -1;
}

// The events from the current one to the end, one line each, in the form the Python
// reference script prints (adjacent text events merged).
inline std::string dumpEvents(XPP_CONTEXT c) {
  std::string out, text;
  bool inText = false;
  int ev = xppGetEventType(c);
  for (int guard = 0; guard < 10000000; guard++) {
    if (ev == XPP_TEXT) {
      int len = 0;
      const char* p = xppGetTextPtr(c, &len);
      text.append(p, (size_t)len);
      inText = true;
    } else {
      // Buffered text is written once another kind of event shows that the run of text events is
      // over.
      if (inText) {
        out += "T " + escape(text.data(), text.size()) + "\n";
        text.clear();
        inText = false;
      }
      if (ev == XPP_START_TAG) {
        out += "S d=" + std::to_string(xppGetDepth(c)) + " e=" + std::to_string(xppIsEmptyElementTag(c)) + " " +
               escape(xppGetQName(c));
        for (int i = 0; i < xppGetAttributeCount(c); i++)
          out += " " + escape(xppGetAttributeQName(c, i)) + "=" + escape(xppGetAttributeValue(c, i));
        out += "\n";
      } else if (ev == XPP_END_TAG) {
        out += "E d=" + std::to_string(xppGetDepth(c)) + " " + escape(xppGetQName(c)) + "\n";
      } else if (ev == XPP_END_DOCUMENT) {
        out += "D\n";
        break;
      } else {
        out += "X " + std::to_string(parseErrorCode(xppGetErrorString(c))) + " " +
               std::to_string(xppGetLineNumber(c)) + " " + std::to_string(xppGetColumnNumber(c)) + "\n";
        break;
      }
    }
    ev = xppNext(c);
  }
  return out;
}

}  // namespace xmltest
