// Texts of event configurations for the event-channel tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace evchtest {

// A trigger input element: type, hexadecimal address (node id in the top byte), b and
// mask; the conversion is physical = raw / b.
inline std::string trigger(const char* type, uint32_t adr, const char* b = "1", const char* mask = "0") {
  char buf[256];
  snprintf(buf, sizeof buf,
           "<triggerInput type=\"%s\" adr=\"%08X\" mask=\"%s\" a=\"0\" b=\"%s\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>",
           type, adr, mask, b);
  return buf;
}

struct EventSpec {
  int idx = 0;
  const char* edge = "rising";
  const char* severity = "Warning";
  int delay = 0;
  std::string name = "ev";
  std::string text = "an event";
};

inline std::string event(const EventSpec& e, const std::string& content) {
  std::string s = "<Event name=\"" + e.name + "\" text=\"" + e.text + "\" evMeasChDelayTime=\"" +
                  std::to_string(e.delay) + "\" severity=\"" + e.severity + "\" triggerEdge=\"" + e.edge +
                  "\" eventId=\"7\" idx=\"" + std::to_string(e.idx) + "\"";
  return content.empty() ? s + "/>" : s + ">" + content + "</Event>";
}

inline std::string file(const std::string& events) {
  return "<?xml version=\"1.0\"?>\n<EventList version=\"1\">\n" + events + "\n</EventList>\n";
}

}  // namespace evchtest
