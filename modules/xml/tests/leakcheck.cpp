// Run under valgrind by the test suite: parsers destroyed at every point of a document
// (inside external entities too), scanners and files that throw, must leave no leak, no
// invalid access and no task behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/xml/xml.h"
#include "modules/xml/xpp.h"
#include "platform/rtos/rtos.h"

// Counts failed checks over the whole run; main turns a nonzero count into a nonzero exit status.
static int failures = 0;
// Records a failure and carries on, so one bad step does not hide later ones. The do/while form
// makes it a single statement that fits before an else.
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// parser opens it.
static void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

int main() {
  // The process id keeps simultaneous runs out of each other's files.
  std::string dir = (std::filesystem::temp_directory_path() / ("wox_xml_leak_" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  write(dir + "/part.ent", "<p><q a=\"1\"/>text<q/></p>");
  std::string main = dir + "/main.xml";
  write(main, "<!DOCTYPE r [<!ENTITY e SYSTEM \"part.ent\">]><r x=\"1\"><a/>&e;<b>t</b><c y=\"2\"></c></r>");
  std::string text = "<r x=\"1\"><a/><b>t</b><c y=\"2\"></c></r>";

  // The string document ends by step 8 at the latest, so higher counts also call xppNext after the
  // end.
  for (int steps = 0; steps < 14; steps++) {
    for (int file = 0; file < 2; file++) {
      XPP_CONTEXT c = xppCreate();
      CHECK(c != nullptr);
      if (!c) continue;
      xppSetExtEntParseEnable(c);
      xppSetExtEntBaseDir(c, (dir + "/").c_str());
      CHECK((file ? xppSetFileInput(c, main.c_str()) : xppSetStringInput(c, text.c_str())) == 0);
      for (int i = 0; i < steps; i++) xppNext(c);
      xppDestroy(c);
      CHECK(taskNameToId("tXppSaxString") == TASK_ID_NULL);
      CHECK(taskNameToId("tXppSaxFile") == TASK_ID_NULL);
    }
  }

  // Deletes the scanner after 0 to 5 tokens, mostly with input still unread.
  for (int steps = 0; steps < 6; steps++) {
    XmlScan* s = new XmlScan(text.c_str(), "leak.xml");
    XmlTok_t tok;
    for (int i = 0; i < steps; i++) s->getTok(&tok);
    delete s;
  }

  std::string bad = dir + "/bad.xml";
  write(bad, "<r><a></b></r>");
  try {
    XmlFile f(bad.c_str());
    XmlTok_t tok;
    // The loop has no exit of its own: the mismatched tag has to make getTok throw, which unwinds
    // f with its scanner in use.
    for (;;) f.getScanner()->getTok(&tok);
  } catch (const char*) {
  }
  try {
    // Here the constructor itself throws, so no XmlFile destructor runs.
    XmlFile f((dir + "/missing.xml").c_str());
  } catch (const char*) {
  }
  try {
    XmlScan s("<t v=\"zz\"/>");
    XmlTok_t tok;
    s.getTok(&tok);
    uint32_t v;
    XmlTagParser t(1);
    t.addAttribute("v", &v, 4, XML_TYPE_HEX, false);
    t.parse(s);
    // Reached only if parse accepts "zz" as hex; the expected way out is the exception.
    failures++;
  } catch (const char*) {
  }
  {
    XmlScan s("<r><a/><b/></r>");
    XmlTok_t tok;
    XmlPos_t pos;
    s.getTok(&tok);
    s.getTok(&tok);
    // Remembers the place after the second token, so that setPos has to go back from the end of
    // the document.
    s.getPos(&pos);
    while (!s.isEof()) s.getTok(&tok);
    try {
      s.setPos(&pos);  // re-parse
    } catch (const char*) {
      failures++;
    }
  }
  std::filesystem::remove_all(dir);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 2 : 0;
}
