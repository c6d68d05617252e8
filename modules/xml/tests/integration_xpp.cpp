// Pull parser: event stream against Python's expat, getters, errors, file input,
// external entities, early destruction and parallel contexts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modules/xml/tests/xml_test_util.h"
#include "modules/xml/xpp.h"
#include "platform/rtos/rtos.h"

using namespace xmltest;

namespace {

// Directory iteration has no fixed order, so the paths are sorted to make runs comparable. The
// walk does not enter subdirectories, and the extension must be exactly ".xml", in lower case.
std::vector<std::string> corpusFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(corpusDir()))
    if (e.path().extension() == ".xml") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Ties a context to a scope, so it is also destroyed when a failing ASSERT returns from the test
// early. Do not copy a Ctx: both copies would destroy the same handle.
struct Ctx {
  XPP_CONTEXT c = xppCreate();
  ~Ctx() { xppDestroy(c); }
};

}  // namespace

// The events of every corpus file, by file input (2048-byte chunks) and by string input
// (one call), equal those Python's expat module reports for the same file.
TEST(XppReference, EventStreamEqualsPythonExpat) {
  std::vector<std::string> files = corpusFiles();
  // With an empty corpus the loop below would run zero times and the test would pass without
  // comparing anything.
  ASSERT_GE(files.size(), 10u);
  std::string script = sourceDir() + "/xpp_events.py";
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // Starts as a failure value, so the check below cannot pass unless runCommand stores a status.
    int status = -1;
    std::string expected = runCommand(python() + " '" + script + "' '" + f + "'", &status);
    ASSERT_EQ(status, 0) << "reference script failed";
    // An empty reference would equal an empty dump, so a script that prints nothing must fail
    // here.
    ASSERT_FALSE(expected.empty());
    {
      // Each input kind gets its own context, since a context accepts one input; InputErrors shows
      // the second call answering -1.
      Ctx x;
      ASSERT_EQ(xppSetFileInput(x.c, f.c_str()), 0);
      EXPECT_EQ(dumpEvents(x.c), expected) << "file input";
    }
    {
      // Declared before x and therefore destroyed after it, so the buffer outlives the context
      // whether or not the parser keeps a pointer to it.
      std::string text = readFile(f);
      Ctx x;
      // The length is passed along, so the text does not have to end at its first zero byte as a
      // plain C string would.
      ASSERT_EQ(xppSetStringInputLen(x.c, text.data(), text.size()), 0);
      EXPECT_EQ(dumpEvents(x.c), expected) << "string input";
    }
  }
}

TEST(Xpp, EmptyChildGivesOneStartEventAndNoEndTag) {
  Ctx x;
  ASSERT_EQ(xppSetStringInput(x.c, "<root><child attr=\"v\"/></root>"), 0);
  // The first event is current when the input call returns.
  EXPECT_EQ(xppGetEventType(x.c), XPP_START_TAG);
  EXPECT_STREQ(xppGetName(x.c), "root");
  // Depth counts from 0 at the root, so child is at 1, and the root's end tag reports 0 again.
  EXPECT_EQ(xppGetDepth(x.c), 0);
  EXPECT_EQ(xppGetAttributeCount(x.c), 0);
  EXPECT_EQ(xppIsEmptyElementTag(x.c), 0);

  EXPECT_EQ(xppNext(x.c), XPP_START_TAG);
  EXPECT_STREQ(xppGetName(x.c), "child");
  EXPECT_EQ(xppGetDepth(x.c), 1);
  EXPECT_EQ(xppGetAttributeCount(x.c), 1);
  // This flag is the sign that no end tag will follow. The next event already belongs to root, so
  // code that pairs start and end tags must close the element here itself.
  EXPECT_NE(xppIsEmptyElementTag(x.c), 0);
  EXPECT_STREQ(xppGetAttributeName(x.c, 0), "attr");
  EXPECT_STREQ(xppGetAttributeValue(x.c, 0), "v");

  EXPECT_EQ(xppNext(x.c), XPP_END_TAG);
  EXPECT_STREQ(xppGetName(x.c), "root");
  EXPECT_EQ(xppGetDepth(x.c), 0);
  // -1 means the event is not a start tag, while 0 above means a start tag without attributes.
  EXPECT_EQ(xppGetAttributeCount(x.c), -1);
  EXPECT_EQ(xppNext(x.c), XPP_END_DOCUMENT);
  EXPECT_EQ(xppGetName(x.c), nullptr);
}

TEST(Xpp, AttributeGettersAndNamespaces) {
  Ctx x;
  ASSERT_EQ(xppSetStringInput(x.c,
                              "<r xmlns:p=\"http://e.com/p\" p:a=\"1\" b=\"2\">"
                              "<p:c/></r>"),
            0);
  ASSERT_EQ(xppGetAttributeCount(x.c), 2);  // namespace declarations are no attributes
  EXPECT_STREQ(xppGetAttributeQName(x.c, 0), "http://e.com/p:a");
  EXPECT_STREQ(xppGetAttributeName(x.c, 0), "a");
  EXPECT_STREQ(xppGetAttributeNamespace(x.c, 0), "http://e.com/p");
  EXPECT_EQ(xppGetAttributeNamespace(x.c, 1), nullptr);
  // With two attributes the valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int bad : {-1, 2, 1000}) {
    EXPECT_EQ(xppGetAttributeValue(x.c, bad), nullptr) << bad;
    EXPECT_EQ(xppGetAttributeName(x.c, bad), nullptr) << bad;
    EXPECT_NE(xppIndexIsOutOfBounds(x.c, bad), 0) << bad;
  }
  EXPECT_STREQ(xppGetAttributeValueByName(x.c, "http://e.com/p", "a"), "1");
  // attributes without a namespace never match by name
  EXPECT_EQ(xppGetAttributeValueByName(x.c, "", "b"), nullptr);
  EXPECT_EQ(xppGetErrorCode(x.c), XPP_ERR_NOT_FOUND);
  // A failed lookup sets the code but leaves the text empty, so callers must test the code to
  // notice it.
  EXPECT_STREQ(xppGetErrorString(x.c), "");
  // The document writes the prefix p and declares one namespace, but the prefix getter gives null
  // and the namespace count stays 0. Work with the URI instead.
  EXPECT_EQ(xppGetAttributePrefix(x.c, 0), nullptr);
  EXPECT_EQ(xppGetNamespaceCount(x.c), 0);

  ASSERT_EQ(xppNext(x.c), XPP_START_TAG);
  EXPECT_STREQ(xppGetQName(x.c), "http://e.com/p:c");
  EXPECT_STREQ(xppGetName(x.c), "c");
  EXPECT_STREQ(xppGetNamespace(x.c), "http://e.com/p");
  // The empty p:c has no end tag, so this event closes r, which is in no namespace. That is why
  // the namespace is null on the next line.
  ASSERT_EQ(xppNext(x.c), XPP_END_TAG);
  EXPECT_EQ(xppGetNamespace(x.c), nullptr);
  EXPECT_EQ(xppGetAttributeValue(x.c, 0), nullptr);  // not a start tag
}

TEST(Xpp, TextGetters) {
  Ctx x;
  ASSERT_EQ(xppSetStringInput(x.c, "<r>hello<a/> \t\r\n</r>"), 0);
  char buf[16];
  EXPECT_EQ(xppGetTextLength(x.c), -1);
  EXPECT_EQ(xppGetErrorCode(x.c), XPP_ERR_STATE);
  EXPECT_STREQ(xppGetErrorString(x.c), "INVALID STATE: current eventType must be TEXT");
  EXPECT_EQ(xppGetText(x.c, buf, sizeof buf), -1);
  // The answer is also 1 outside text events, so test the event type before relying on it.
  EXPECT_EQ(xppIsWhitespace(x.c), 1);  // not a text event

  ASSERT_EQ(xppNext(x.c), XPP_TEXT);
  // The length includes the terminating zero: five letters of "hello" plus one. It is the smallest
  // buffer size xppGetText accepts, so 6 succeeds and 5 fails below.
  EXPECT_EQ(xppGetTextLength(x.c), 6);
  EXPECT_EQ(xppIsWhitespace(x.c), 0);
  EXPECT_EQ(xppGetText(x.c, buf, 6), 0);  // exactly length + 1
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(xppGetText(x.c, buf, 5), -1);
  EXPECT_EQ(xppGetErrorCode(x.c), XPP_ERR_MEMORY);
  EXPECT_STREQ(xppGetErrorString(x.c), "insufficient text buffer size");
  // The size would be enough here; the null buffer is what is refused, with a message of its own.
  EXPECT_EQ(xppGetText(x.c, nullptr, 6), -1);
  EXPECT_STREQ(xppGetErrorString(x.c), "memory must be allocated to buffer");

  ASSERT_EQ(xppNext(x.c), XPP_START_TAG);
  std::string ws;
  int ev;
  // The number of text events the parser makes of this whitespace is left open. The pieces are
  // joined and compared as a whole after the loop.
  while ((ev = xppNext(x.c)) == XPP_TEXT) {
    EXPECT_EQ(xppIsWhitespace(x.c), 1);
    int len;
    // Unlike xppGetTextLength, this length leaves out the terminating zero; otherwise ws would
    // hold zero bytes and differ from the three expected characters.
    const char* p = xppGetTextPtr(x.c, &len);
    ws.append(p, (size_t)len);
  }
  EXPECT_EQ(ev, XPP_END_TAG);
  EXPECT_EQ(ws, " \t\n");  // expat turns CR LF into LF
}

// Parse errors: event -1, the error text with file name, expat's code and string, line
// and column; further xppNext calls answer the final event at once.
TEST(Xpp, ParseErrorsNameFileLineAndColumn) {
  TempDir dir;
  std::string path = dir.file("bad.xml");
  // Lines count from 1 and columns from 0. In "  <a></b>" the end tag starts at column 5 and its
  // name, which does not match, is at column 7.
  writeFile(path, "<r>\n  <a></b>\n</r>\n");
  struct Case {
    const char* how;
    std::string expectedName;
  };
  // Covers the sources of the name in the message: the path of a file input, a name set by the
  // caller, and no name, which gives "File()".
  for (const Case& k : {Case{"file", path}, Case{"named string", "cfg:/CAN.xml"}, Case{"string", ""}}) {
    SCOPED_TRACE(k.how);
    Ctx x;
    std::string text = readFile(path);
    if (std::string(k.how) == "file") {
      ASSERT_EQ(xppSetFileInput(x.c, path.c_str()), 0);
    } else {
      // The name comes before the input, because the input call already parses up to the first
      // event.
      if (!k.expectedName.empty()) xppSetInputName(x.c, k.expectedName.c_str());
      ASSERT_EQ(xppSetStringInput(x.c, text.c_str()), 0);
    }
    // The assertion inside the loop is needed to end it: after the end of the document xppNext
    // keeps returning that event, so a missed error would loop forever.
    int ev;
    while ((ev = xppNext(x.c)) != XPP_ERROR) ASSERT_NE(ev, XPP_END_DOCUMENT);
    EXPECT_EQ(std::string(xppGetErrorString(x.c)),
              "File(" + k.expectedName + ") Error(7):mismatched tag at line 2, col 7\n");
    EXPECT_EQ(xppGetLineNumber(x.c), 2);
    EXPECT_EQ(xppGetColumnNumber(x.c), 7);
    for (int i = 0; i < 3; i++) EXPECT_EQ(xppNext(x.c), XPP_ERROR);
  }
}

TEST(Xpp, NextAfterEndOfDocumentReturnsItAgain) {
  Ctx x;
  ASSERT_EQ(xppSetStringInput(x.c, "<r/>"), 0);
  // An empty root gives no end tag either, so the end of the document directly follows the start
  // tag made current by the input call.
  EXPECT_EQ(xppNext(x.c), XPP_END_DOCUMENT);
  for (int i = 0; i < 3; i++) EXPECT_EQ(xppNext(x.c), XPP_END_DOCUMENT);
}

TEST(Xpp, InputErrors) {
  {
    Ctx x;
    EXPECT_EQ(xppNext(x.c), XPP_ERROR);  // no input yet
    // A file that cannot be opened does not make the call fail. It returns 0 and the error is the
    // current event, so callers must look at the event as well.
    ASSERT_EQ(xppSetFileInput(x.c, "/nonexistent/wox/file.xml"), 0);
    EXPECT_EQ(xppGetEventType(x.c), XPP_ERROR);
    EXPECT_NE(strstr(xppGetErrorString(x.c), "/nonexistent/wox/file.xml"), nullptr);
    // The failed file input still uses up the context; a retry needs a new one.
    EXPECT_EQ(xppSetStringInput(x.c, "<r/>"), -1);  // input already set
  }
  EXPECT_EQ(xppDestroy(nullptr), 0);
  EXPECT_EQ(xppParamInit(42), 42);
}

// File input reads 2048-byte chunks; files of exactly one and two chunks end with an
// empty final chunk.
TEST(Xpp, FileInputAtChunkBoundaries) {
  TempDir dir;
  // Sizes just below, at and just above one chunk, then exactly two chunks and a document that
  // spans five.
  for (size_t size : {2047u, 2048u, 2049u, 4096u, 10000u}) {
    SCOPED_TRACE(size);
    std::string body = "<r a=\"1\">";
    std::string tail = "</r>";
    // The tags take 9 and 4 bytes, so a size of 2048 leaves 2035 fill characters.
    std::string fill(size - body.size() - tail.size(), 'x');
    std::string doc = body + fill + tail;
    ASSERT_EQ(doc.size(), size);
    std::string path = dir.file("chunk.xml");
    writeFile(path, doc);
    Ctx x;
    ASSERT_EQ(xppSetFileInput(x.c, path.c_str()), 0);
    EXPECT_STREQ(xppGetFileName(x.c), path.c_str());
    // The dump has a single T line even where the text crosses chunks, so dumpEvents has to join
    // neighbouring text events. The next test looks at the separate events.
    std::string expected = "S d=0 e=0 r a=1\nT " + fill + "\nE d=0 r\nD\n";
    EXPECT_EQ(dumpEvents(x.c), expected);
  }
}

// expat reports the text it has when a chunk ends: file input shows its 2048-byte
// chunks in the text events, string input parses the whole text in one call.
TEST(Xpp, FileInputChunksAndStringInputInOneCall) {
  TempDir dir;
  std::string doc = "<r>" + std::string(5000, 'x') + "</r>";
  std::string path = dir.file("text.xml");
  writeFile(path, doc);
  // Collects the length of each text event without its terminating zero. It starts from the
  // current event, not from xppNext, because the input call has already produced the first one.
  auto textRuns = [](XPP_CONTEXT c) {
    std::vector<int> runs;
    for (int ev = xppGetEventType(c); ev != XPP_END_DOCUMENT && ev != XPP_ERROR; ev = xppNext(c))
      if (ev == XPP_TEXT) runs.push_back(xppGetTextLength(c) - 1);
    return runs;
  };
  {
    Ctx x;
    ASSERT_EQ(xppSetFileInput(x.c, path.c_str()), 0);
    // The first chunk holds "<r>" and 2045 characters, the second 2048. The last has 911 bytes:
    // the remaining 907 characters and "</r>".
    EXPECT_EQ(textRuns(x.c), (std::vector<int>{2048 - 3, 2048, 5000 - 2045 - 2048}));
  }
  {
    Ctx x;
    ASSERT_EQ(xppSetStringInput(x.c, doc.c_str()), 0);
    EXPECT_EQ(textRuns(x.c), (std::vector<int>{5000}));
  }
}

class XppEntities : public ::testing::Test {
 protected:
  TempDir dir;
  std::string base() { return dir.path() + "/"; }
  // Writes doc as main.xml in the base directory, parses it with external entities enabled and
  // returns the event dump. Entity files must be written before the call. The switch and the base
  // are set before the input, since parsing starts with the input call.
  std::string parse(const std::string& doc, std::string* error = nullptr) {
    std::string path = dir.file("main.xml");
    writeFile(path, doc);
    Ctx x;
    xppSetExtEntParseEnable(x.c);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(xppSetExtEntBaseDir(x.c, base().c_str()), 0);
    EXPECT_EQ(xppSetFileInput(x.c, path.c_str()), 0);
    std::string out = dumpEvents(x.c);
    // Copied into the caller's string here, because x and its error text are gone once the
    // function returns.
    if (error) *error = xppGetErrorString(x.c);
    return out;
  }
};

// Entities resolve against the base of the frame that declares them: the main file's
// base for its internal subset, "sub/" for declarations in "sub/defs.dtd".
TEST_F(XppEntities, ExternalEntitiesAreParsedFromTheBaseDirectory) {
  std::filesystem::create_directories(dir.file("sub"));
  writeFile(dir.file("sub/defs.dtd"), "<!ENTITY inner SYSTEM \"inner.ent\">\n");
  // The main file declares part, so it is found as sub/part.ent. The inner reference in it was
  // declared by sub/defs.dtd, so "inner.ent" resolves to sub/inner.ent and not to the main
  // directory.
  writeFile(dir.file("sub/part.ent"), "<p n=\"1\"/>&inner;");
  writeFile(dir.file("sub/inner.ent"), "<q>deep</q>");
  std::string big(5000, 'y');  // an entity of several chunks
  writeFile(dir.file("big.ent"), "<b>" + big + "</b>");
  std::string out = parse(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE r SYSTEM \"sub/defs.dtd\" [\n"
      "<!ENTITY part SYSTEM \"sub/part.ent\">\n"
      "<!ENTITY big SYSTEM \"big.ent\">\n"
      "]>\n"
      "<r>&part;&big;</r>");
  // Elements from entities appear as if written in place: p, q and b are at depth 1 below r,
  // although q comes through two nested entities.
  std::string expected = "S d=0 e=0 r\nS d=1 e=1 p n=1\nS d=1 e=0 q\nT deep\nE d=1 q\nS d=1 e=0 b\nT " + big +
                         "\nE d=1 b\nE d=0 r\nD\n";
  // Compares with EXPECT_TRUE so that a failure prints at most 400 characters instead of the
  // 5000-character text.
  EXPECT_TRUE(out == expected) << out.substr(0, 400);
}

TEST_F(XppEntities, BadEntitiesEndTheDocumentWithAnError) {
  writeFile(dir.file("broken.ent"), "<p>\n<x></y></p>");
  writeFile(dir.file("self.ent"), "<s>&self;</s>");
  // a chain of distinct entities deeper than the nesting limit
  std::string chain;
  // Each file refers to the next number, and the file written after the loop ends the chain. No
  // file is missing and none repeats, so nothing but the nesting depth can stop the parse.
  for (int i = 0; i <= XPP_MAX_ENTITY_DEPTH + 2; i++) {
    writeFile(dir.file("c" + std::to_string(i) + ".ent"), "<c>&c" + std::to_string(i + 1) + ";</c>");
    chain += "<!ENTITY c" + std::to_string(i) + " SYSTEM \"c" + std::to_string(i) + ".ent\">\n";
  }
  writeFile(dir.file("c" + std::to_string(XPP_MAX_ENTITY_DEPTH + 3) + ".ent"), "<end/>");
  chain += "<!ENTITY c" + std::to_string(XPP_MAX_ENTITY_DEPTH + 3) + " SYSTEM \"c" +
           std::to_string(XPP_MAX_ENTITY_DEPTH + 3) + ".ent\">\n<!ENTITY e SYSTEM \"c0.ent\">";
  struct Case {
    std::string decl;
    const char* inError;
  };
  // The broken entity must be reported with its own file name and line, not those of main.xml. The
  // three outside cases leave the base by "..", by an absolute path and by a file URL.
  for (const Case& k : {
           Case{"<!ENTITY e SYSTEM \"broken.ent\">", "broken.ent) Error(7):mismatched tag at line 2"},
           Case{"<!ENTITY e SYSTEM \"missing.ent\">", "missing.ent"},
           Case{"<!ENTITY e SYSTEM \"../outside.ent\">", "outside the base directory"},
           Case{"<!ENTITY e SYSTEM \"/etc/hostname\">", "outside the base directory"},
           Case{"<!ENTITY e SYSTEM \"file:///etc/hostname\">", "outside the base directory"},
           Case{"<!ENTITY e SYSTEM \"self.ent\">\n<!ENTITY self SYSTEM \"self.ent\">", "recursive entity reference"},
           Case{chain, "nested too deep"},
       }) {
    SCOPED_TRACE(k.decl.substr(0, 60));
    std::string error;
    std::string out = parse("<!DOCTYPE r [\n" + k.decl + "\n]>\n<r>&e;</r>", &error);
    ASSERT_FALSE(out.empty());
    // Checks the start of the last dump line. The dump ends in a newline, so the search begins one
    // character before it to find the previous newline; if there is none, npos + 1 gives position
    // 0.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1, 2), "X ") << out;
    EXPECT_NE(error.find(k.inError), std::string::npos) << error;
  }
}

TEST_F(XppEntities, EntitiesAreIgnoredUnlessEnabled) {
  writeFile(dir.file("part.ent"), "<p/>");
  std::string path = dir.file("main.xml");
  writeFile(path, "<!DOCTYPE r [<!ENTITY e SYSTEM \"part.ent\">]><r>&e;</r>");
  Ctx x;
  // Setting a base directory does not enable entities. The reference is then dropped without an
  // event or an error, and r ends up without content.
  xppSetExtEntBaseDir(x.c, base().c_str());
  ASSERT_EQ(xppSetFileInput(x.c, path.c_str()), 0);
  EXPECT_EQ(dumpEvents(x.c), "S d=0 e=0 r\nE d=0 r\nD\n");
}

// Destroying a context at any point before the end stops its parser task: none is left
// behind, also when it is parked inside an external entity.
TEST(XppLifecycle, DestroyBeforeTheEndLeavesNoTask) {
  TempDir dir;
  writeFile(dir.file("part.ent"), "<p><q/><q/></p>");
  std::string path = dir.file("main.xml");
  writeFile(path, "<!DOCTYPE r [<!ENTITY e SYSTEM \"part.ent\">]><r><a/>&e;<b>t</b></r>");
  std::string text = readFile(path);
  // Step 0 destroys on r, step 1 on a, steps 2 to 5 inside part.ent (p, q, q and the end of p) and
  // step 8 on the end of b. The end of r would be step 9, so each context is destroyed with its
  // document unfinished.
  for (int steps = 0; steps < 9; steps++) {
    for (int file = 0; file < 2; file++) {
      XPP_CONTEXT c = xppCreate();
      ASSERT_NE(c, nullptr);
      xppSetExtEntParseEnable(c);
      xppSetExtEntBaseDir(c, (dir.path() + "/").c_str());
      if (file)
        ASSERT_EQ(xppSetFileInput(c, path.c_str()), 0);
      else
        ASSERT_EQ(xppSetStringInput(c, text.c_str()), 0);
      for (int i = 0; i < steps; i++) xppNext(c);
      EXPECT_EQ(xppDestroy(c), 0);
      // The lookup goes by task name and would also find the task of another live context, so only
      // one may exist at a time here. The task must be gone by the time xppDestroy returns.
      EXPECT_EQ(taskNameToId("tXppSaxString"), TASK_ID_NULL);
      EXPECT_EQ(taskNameToId("tXppSaxFile"), TASK_ID_NULL);
    }
  }
}

TEST(XppLifecycle, CreationFailures) {
  rtosFailPointArm("rtos.sem", 1);
  EXPECT_EQ(xppCreate(), nullptr);
  // Cleared before Ctx is built, because creating a context needs the semaphore that has just been
  // made to fail.
  rtosFailPointClear();

  Ctx x;
  rtosFailPointArm("rtos.task", 1);
  // The context already exists, so the failure hits the input call. Unlike a missing file, a task
  // that cannot be created makes the call itself return -1.
  EXPECT_EQ(xppSetStringInput(x.c, "<r/>"), -1);
  rtosFailPointClear();
  EXPECT_EQ(xppGetErrorCode(x.c), XPP_ERR_TASK);
  EXPECT_STREQ(xppGetErrorString(x.c), "Unable to create SAX input Task");
}

// Contexts on different threads are independent.
TEST(XppConcurrency, ParallelContexts) {
  std::string doc = "<r>";
  for (int i = 0; i < 200; i++) doc += "<e i=\"" + std::to_string(i) + "\">t</e><f/>";
  doc += "</r>";
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<int> starts(6, 0);
  for (int t = 0; t < 6; t++) {
    // The index t is captured by value because the loop goes on changing it. The rest is captured
    // by reference, which holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; round++) {
        XPP_CONTEXT c = xppCreate();
        // Failures are not reported from the thread; leaving early keeps its count too low, and
        // the final comparison shows it. A parse error has the same effect.
        if (!c || xppSetStringInput(c, doc.c_str()) != 0) return;
        int ev = xppGetEventType(c);
        while (ev != XPP_END_DOCUMENT && ev != XPP_ERROR) {
          if (ev == XPP_START_TAG) starts[t]++;
          ev = xppNext(c);
        }
        xppDestroy(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each document has 200 e elements, 200 f elements and the root, so 401 start tags in each of 5
  // rounds give 2005.
  for (int t = 0; t < 6; t++) EXPECT_EQ(starts[t], 5 * 401) << t;
}
