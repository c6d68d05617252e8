// xpp: pull parser over expat, run on a parser task in lock-step with the caller.
//
// The hand-off uses two batons: the caller passes `toParser` and waits for `toCaller`;
// a callback fills the event, passes `toCaller` and waits for `toParser`. Every event
// field is written by the side that holds the turn only, so no other locking is needed.
// A baton is a flag plus a binary semaphore: the waiter polls the flag for a few
// microseconds (the other side usually answers within one expat token) and then sleeps
// on the semaphore, which the passer gives only when the waiter sleeps. Neither side
// burns a processor, and the common hand-off needs no system call.
//
// The final event (end of document or error) is handed over when the parser task ends;
// from then on xppNext answers it again without a partner.
//
// Stopping early: xppDestroy sets the abort flag and gives the parser its turn; the
// callback that wakes up stops expat, the task frees its parsers, frames and files and
// ends, and xppDestroy joins it before it frees the context.
#include "modules/xml/xpp.h"

#include <expat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rtos/rtos.h"

#define XPP_NONE (-2)  // no input set yet

namespace {

struct XppFrame {
  XppFrame* parent;
  char* fileName;  // owned; null for string input
  FILE* file;
  char* baseDir;  // owned or null
  XML_Parser parser;
};

struct XppAttr {
  const char* qname;
  const char* name;
  const char* ns;  // copy in the context's name buffer, or null
  const char* value;
};

// One direction of the lock-step hand-off.
struct XppBaton {
  std::atomic<int> posted{0};
  std::atomic<int> sleeping{0};
  SEM_ID sem = SEM_ID_NULL;
};

}  // namespace

struct xpp_context {
  XppFrame root;  // embedded root frame
  XppFrame* frame;
  const char* text;
  size_t textSize;
  char* inputName;

  int errCode;
  char errText[XPP_ERROR_TEXT_LEN];

  XppBaton toParser;
  XppBaton toCaller;
  TASK_ID task;
  bool taskStarted;
  bool taskDone;  // the final event has been handed over
  bool abort;     // xppDestroy asks the parser task to stop
  bool failed;    // an error event has been recorded
  bool extEntEnabled;
  int entityDepth;

  // current event
  int event;
  int depth;
  const char* qname;
  const char* name;
  const char* ns;
  XppAttr* attrs;
  int attrCap;
  int attrCount;
  int empty;
  bool suppressEnd;  // the end callback of an empty-element tag is not an event
  const char* textPtr;
  int textLen;
  int line;
  int column;

  char* nameBuf;  // namespace copies of the current event
  size_t nameBufCap;

  int nsCount;  // prefix table: no namespace-declaration handler, so always empty
};

static void xppSetError(XPP_CONTEXT ctx, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void xppSetError(XPP_CONTEXT ctx, int code, const char* fmt, ...) {
  ctx->errCode = code;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ctx->errText, sizeof ctx->errText, fmt, ap);
  va_end(ap);
}

static const char* xppErrorName(XPP_CONTEXT ctx, const XppFrame* frame) {
  if (frame->fileName) return frame->fileName;
  if (ctx->inputName) return ctx->inputName;
  return "";
}

// ------------------------------------------------------------------ lock-step hand-off

// How long a waiter polls before it sleeps: the other side usually answers within one
// expat token or one reader step. No polling on a single processor, where the other
// side cannot run meanwhile.
#define XPP_SPIN_NS 20000

static bool xppSpinAllowed(void) {
  static const bool allowed = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return allowed;
}

static inline void xppCpuRelax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

static STATUS xppBatonPass(XppBaton* b) {
  b->posted.store(1, std::memory_order_seq_cst);
  if (b->sleeping.load(std::memory_order_seq_cst)) return semGive(b->sem);
  return OK;
}

static STATUS xppBatonWait(XppBaton* b) {
  if (xppSpinAllowed()) {
    uint64_t until = 0;
    for (unsigned i = 0;; i++) {
      if (b->posted.load(std::memory_order_relaxed) && b->posted.exchange(0, std::memory_order_acquire)) return OK;
      xppCpuRelax();
      if ((i & 63) == 63) {  // look at the clock now and then only
        uint64_t now = rtosMonotonicNs();
        if (!until) until = now + XPP_SPIN_NS;
        if (now >= until) break;
      }
    }
  }
  b->sleeping.store(1, std::memory_order_seq_cst);
  for (;;) {
    // A give left over from an earlier round only makes this loop look once more.
    if (b->posted.exchange(0, std::memory_order_seq_cst)) {
      b->sleeping.store(0, std::memory_order_relaxed);
      return OK;
    }
    if (semTake(b->sem, WAIT_FOREVER) != OK) {
      b->sleeping.store(0, std::memory_order_relaxed);
      return ERROR;
    }
  }
}

// Caller side: give the parser its turn and wait until it hands back an event.
static int xppHandToParser(XPP_CONTEXT ctx) {
  if (xppBatonPass(&ctx->toParser) != OK) {
    xppSetError(ctx, XPP_ERR_SEM, "semGive error: %s\n", rtosErrnoText(errno));
    return -1;
  }
  if (xppBatonWait(&ctx->toCaller) != OK) {
    xppSetError(ctx, XPP_ERR_SEM_TAKE, "semTake error: %s\n", rtosErrnoText(errno));
    return -1;
  }
  return 0;
}

// Parser side: hand the filled event to the caller and park until the next xppNext
// (or xppDestroy). Returns false when parsing must stop.
static bool xppHandToCaller(XPP_CONTEXT ctx) {
  if (xppBatonPass(&ctx->toCaller) != OK) {
    ctx->abort = true;
    return false;
  }
  if (xppBatonWait(&ctx->toParser) != OK) {
    ctx->abort = true;
    return false;
  }
  return !ctx->abort;
}

// ------------------------------------------------------------------ event filling

// The first ':' not followed by "//" separates namespace and local name.
static const char* xppFindSeparator(const char* name) {
  const char* p = name;
  while ((p = strchr(p, ':')) != nullptr) {
    if (strncmp(p + 1, "//", 2) != 0) return p;
    p++;
  }
  return nullptr;
}

// Records a failure that ends the document with an error event.
static void xppFail(XPP_CONTEXT ctx, int code, const char* text) {
  if (ctx->failed || ctx->abort) return;
  ctx->failed = true;
  xppSetError(ctx, code, "%s", text);
  XML_StopParser(ctx->frame->parser, XML_FALSE);
}

static void xppRecordParseError(XPP_CONTEXT ctx, XppFrame* frame) {
  if (ctx->failed || ctx->abort) return;
  ctx->failed = true;
  enum XML_Error code = XML_GetErrorCode(frame->parser);
  ctx->line = (int)XML_GetCurrentLineNumber(frame->parser);
  ctx->column = (int)XML_GetCurrentColumnNumber(frame->parser);
  const char* msg = XML_ErrorString(code);
  snprintf(ctx->errText, sizeof ctx->errText, "File(%s) Error(%d):%s at line %d, col %d\n",
           xppErrorName(ctx, frame), (int)code, msg ? msg : "", ctx->line, ctx->column);
}

// Splits a name; the namespace is copied to *cursor in the name buffer.
static void xppSplit(const char* qname, const char** ns, const char** local, char** cursor) {
  const char* sep = xppFindSeparator(qname);
  if (!sep) {
    *ns = nullptr;
    *local = qname;
    return;
  }
  size_t n = (size_t)(sep - qname);
  memcpy(*cursor, qname, n);
  (*cursor)[n] = '\0';
  *ns = *cursor;
  *cursor += n + 1;
  *local = sep + 1;
}

static size_t xppNsLength(const char* qname) {
  const char* sep = xppFindSeparator(qname);
  return sep ? (size_t)(sep - qname) + 1 : 0;
}

static bool xppReserveNames(XPP_CONTEXT ctx, size_t need) {
  if (need <= ctx->nameBufCap) return true;
  size_t cap = ctx->nameBufCap ? ctx->nameBufCap : 256;
  while (cap < need) cap *= 2;
  char* p = (char*)realloc(ctx->nameBuf, cap);
  if (!p) return false;
  ctx->nameBuf = p;
  ctx->nameBufCap = cap;
  return true;
}

// An empty-element tag ends in "/>": the current event (the whole start tag) is looked
// at in expat's input buffer. Elements that come from an internal entity point at the
// entity reference instead and count as ordinary start and end tags.
static bool xppEndsWithSlashGt(const char* p, int count) {
  if (count >= 2 && p[count - 2] == '/' && p[count - 1] == '>') return true;
  // UTF-16, either byte order
  if (count >= 4) {
    const char* q = p + count - 4;
    if (q[0] == '/' && q[1] == 0 && q[2] == '>' && q[3] == 0) return true;
    if (q[0] == 0 && q[1] == '/' && q[2] == 0 && q[3] == '>') return true;
  }
  return false;
}

static bool xppIsEmptyTag(XPP_CONTEXT ctx, XML_Parser p) {
  int count = XML_GetCurrentByteCount(p);
  if (count < 2) return false;
  int offset = 0, size = 0;
  const char* buf = XML_GetInputContext(p, &offset, &size);
  if (buf) {
    if (offset < 0 || count > size - offset) return false;
    return xppEndsWithSlashGt(buf + offset, count);
  }
  if (ctx->frame == &ctx->root && ctx->text) {  // expat built without context bytes
    XML_Index idx = XML_GetCurrentByteIndex(p);
    if (idx < 0 || (size_t)idx + (size_t)count > ctx->textSize) return false;
    return xppEndsWithSlashGt(ctx->text + idx, count);
  }
  return false;
}

static void xppTakePosition(XPP_CONTEXT ctx, XML_Parser p) {
  ctx->line = (int)XML_GetCurrentLineNumber(p);
  ctx->column = (int)XML_GetCurrentColumnNumber(p);
}

static void XMLCALL xppOnStart(void* ud, const XML_Char* qname, const XML_Char** atts) {
  XPP_CONTEXT ctx = (XPP_CONTEXT)ud;
  if (ctx->abort || ctx->failed) return;
  XML_Parser p = ctx->frame->parser;
  bool empty = xppIsEmptyTag(ctx, p);

  int n = 0;
  size_t need = xppNsLength(qname);
  for (const XML_Char** a = atts; a[0]; a += 2) {
    need += xppNsLength(a[0]);
    n++;
  }
  if (!xppReserveNames(ctx, need + 1)) {
    xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
    return;
  }
  if (n > ctx->attrCap) {
    XppAttr* na = (XppAttr*)realloc(ctx->attrs, sizeof(XppAttr) * (size_t)n);
    if (!na) {
      xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
      return;
    }
    ctx->attrs = na;
    ctx->attrCap = n;
  }
  char* cursor = ctx->nameBuf;
  ctx->event = XPP_START_TAG;
  ctx->empty = empty ? 1 : 0;
  ctx->qname = qname;
  xppSplit(qname, &ctx->ns, &ctx->name, &cursor);
  for (int i = 0; i < n; i++) {
    XppAttr* at = &ctx->attrs[i];
    at->qname = atts[2 * i];
    at->value = atts[2 * i + 1];
    xppSplit(at->qname, &at->ns, &at->name, &cursor);
  }
  ctx->attrCount = n;
  xppTakePosition(ctx, p);

  if (!xppHandToCaller(ctx)) {
    XML_StopParser(p, XML_FALSE);
    return;
  }
  if (empty)
    ctx->suppressEnd = true;
  else
    ctx->depth++;
}

static void XMLCALL xppOnEnd(void* ud, const XML_Char* qname) {
  XPP_CONTEXT ctx = (XPP_CONTEXT)ud;
  if (ctx->abort || ctx->failed) return;
  if (ctx->suppressEnd) {  // the empty-element tag was reported as one event
    ctx->suppressEnd = false;
    return;
  }
  XML_Parser p = ctx->frame->parser;
  if (!xppReserveNames(ctx, xppNsLength(qname) + 1)) {
    xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
    return;
  }
  char* cursor = ctx->nameBuf;
  ctx->qname = qname;
  xppSplit(qname, &ctx->ns, &ctx->name, &cursor);
  ctx->depth--;
  ctx->event = XPP_END_TAG;
  ctx->attrCount = 0;
  xppTakePosition(ctx, p);
  if (!xppHandToCaller(ctx)) XML_StopParser(p, XML_FALSE);
}

static void XMLCALL xppOnText(void* ud, const XML_Char* s, int len) {
  XPP_CONTEXT ctx = (XPP_CONTEXT)ud;
  if (ctx->abort || ctx->failed) return;
  XML_Parser p = ctx->frame->parser;
  ctx->event = XPP_TEXT;
  ctx->textPtr = s;
  ctx->textLen = len;
  xppTakePosition(ctx, p);
  if (!xppHandToCaller(ctx)) XML_StopParser(p, XML_FALSE);
}

// ------------------------------------------------------------------ parsing

static void xppParseChunks(XPP_CONTEXT ctx, XppFrame* frame) {
  char buf[XPP_CHUNK_SIZE];
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, frame->file);
    int isFinal = n < sizeof buf;
    if (XML_Parse(frame->parser, buf, (int)n, isFinal) == XML_STATUS_ERROR) {
      xppRecordParseError(ctx, frame);
      return;
    }
    if (isFinal || ctx->abort || ctx->failed) return;
  }
}

// A system id may only name a file below the base directory: no absolute path, no
// volume or URL scheme, no ".." step.
static bool xppSystemIdConfined(const char* id) {
  if (id[0] == '\0' || id[0] == '/' || id[0] == '\\') return false;
  if (strchr(id, ':') || strchr(id, '\\')) return false;
  const char* seg = id;
  for (;;) {
    const char* end = strchr(seg, '/');
    size_t n = end ? (size_t)(end - seg) : strlen(seg);
    if (n == 2 && seg[0] == '.' && seg[1] == '.') return false;
    if (!end) return true;
    seg = end + 1;
  }
}

static void xppFreeFrame(XppFrame* frame) {
  if (frame->parser) XML_ParserFree(frame->parser);
  if (frame->file) fclose(frame->file);
  free(frame->fileName);
  free(frame->baseDir);
  free(frame);
}

static int XMLCALL xppOnExternalEntity(XML_Parser p, const XML_Char* context, const XML_Char* base,
                                       const XML_Char* systemId, const XML_Char* /*publicId*/) {
  XPP_CONTEXT ctx = (XPP_CONTEXT)XML_GetUserData(p);
  if (ctx->abort || ctx->failed) return XML_STATUS_ERROR;
  char msg[XPP_ERROR_TEXT_LEN];
  if (!systemId) return XML_STATUS_OK;
  if (ctx->entityDepth >= XPP_MAX_ENTITY_DEPTH) {
    snprintf(msg, sizeof msg, "File(%s) external entity (%s) nested too deep\n", xppErrorName(ctx, ctx->frame),
             systemId);
    xppFail(ctx, XPP_ERR_MEMORY, msg);
    return XML_STATUS_ERROR;
  }
  if (!xppSystemIdConfined(systemId)) {
    snprintf(msg, sizeof msg, "File(%s) external entity (%s) outside the base directory\n",
             xppErrorName(ctx, ctx->frame), systemId);
    xppFail(ctx, XPP_ERR_MEMORY, msg);
    return XML_STATUS_ERROR;
  }
  XppFrame* frame = (XppFrame*)calloc(1, sizeof(XppFrame));
  if (!frame) {
    xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
    return XML_STATUS_ERROR;
  }
  if (!base) base = "";
  size_t bl = strlen(base), sl = strlen(systemId);
  frame->fileName = (char*)malloc(bl + sl + 1);
  if (frame->fileName) {
    memcpy(frame->fileName, base, bl);
    memcpy(frame->fileName + bl, systemId, sl + 1);
    const char* slash = strrchr(frame->fileName, '/');
    size_t dl = slash ? (size_t)(slash - frame->fileName) + 1 : 0;
    frame->baseDir = (char*)malloc(dl + 1);
    if (frame->baseDir) {
      memcpy(frame->baseDir, frame->fileName, dl);
      frame->baseDir[dl] = '\0';
    }
  }
  if (!frame->fileName || !frame->baseDir) {
    xppFreeFrame(frame);
    xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
    return XML_STATUS_ERROR;
  }
  frame->parser = XML_ExternalEntityParserCreate(p, context, nullptr);
  if (!frame->parser) {
    xppFreeFrame(frame);
    xppFail(ctx, XPP_ERR_MEMORY, "calloc failed");
    return XML_STATUS_ERROR;
  }
  XML_SetBase(frame->parser, frame->baseDir);
  frame->file = rtosFopen(frame->fileName, "rb");
  if (!frame->file) {
    snprintf(msg, sizeof msg, "File(%s) external entity open failed: %s\n", frame->fileName, strerror(errno));
    xppFreeFrame(frame);
    xppFail(ctx, XPP_ERR_MEMORY, msg);
    return XML_STATUS_ERROR;
  }
  frame->parent = ctx->frame;
  ctx->frame = frame;
  ctx->entityDepth++;
  xppParseChunks(ctx, frame);
  ctx->entityDepth--;
  ctx->frame = frame->parent;
  xppFreeFrame(frame);
  return (ctx->failed || ctx->abort) ? XML_STATUS_ERROR : XML_STATUS_OK;
}

static void xppRun(XPP_CONTEXT ctx) {
  XppFrame* frame = &ctx->root;
  if (frame->fileName) {
    frame->file = rtosFopen(frame->fileName, "rb");
    if (!frame->file) {
      ctx->failed = true;
      xppSetError(ctx, XPP_ERR_MEMORY, "File(%s) open failed: %s\n", frame->fileName, strerror(errno));
      return;
    }
  }
  frame->parser = XML_ParserCreateNS(nullptr, ':');
  if (!frame->parser) {
    ctx->failed = true;
    xppSetError(ctx, XPP_ERR_MEMORY, "calloc failed");
  } else {
    XML_SetUserData(frame->parser, ctx);
    if (frame->baseDir) XML_SetBase(frame->parser, frame->baseDir);
    XML_SetElementHandler(frame->parser, xppOnStart, xppOnEnd);
    XML_SetCharacterDataHandler(frame->parser, xppOnText);
    if (ctx->extEntEnabled) {
      XML_SetExternalEntityRefHandler(frame->parser, xppOnExternalEntity);
      XML_SetParamEntityParsing(frame->parser, XML_PARAM_ENTITY_PARSING_ALWAYS);
    }
    ctx->nsCount = 0;
    if (frame->file) {
      xppParseChunks(ctx, frame);
    } else {
      // The whole text in one call (in pieces only beyond what an int can count).
      const char* s = ctx->text;
      size_t left = ctx->textSize;
      for (;;) {
        int n = left > (size_t)INT_MAX ? INT_MAX : (int)left;
        left -= (size_t)n;
        if (XML_Parse(frame->parser, s, n, left == 0) == XML_STATUS_ERROR) {
          xppRecordParseError(ctx, frame);
          break;
        }
        s += n;
        if (left == 0 || ctx->abort || ctx->failed) break;
      }
    }
    if (!ctx->failed) xppTakePosition(ctx, frame->parser);
    XML_ParserFree(frame->parser);
    frame->parser = nullptr;
  }
  if (frame->file) {
    fclose(frame->file);
    frame->file = nullptr;
  }
}

static int xppTaskEntry(_Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  XPP_CONTEXT ctx = (XPP_CONTEXT)arg;
  if (xppBatonWait(&ctx->toParser) != OK) ctx->abort = true;
  if (!ctx->abort) xppRun(ctx);
  ctx->event = ctx->failed ? XPP_ERROR : XPP_END_DOCUMENT;
  ctx->attrCount = 0;
  ctx->textPtr = nullptr;
  ctx->textLen = 0;
  ctx->taskDone = true;
  xppBatonPass(&ctx->toCaller);  // the context is freed only after the join
  return 0;
}

static int xppStart(XPP_CONTEXT ctx, const char* taskName) {
  if (ctx->taskStarted) {
    xppSetError(ctx, XPP_ERR_TASK, "input already set");
    return -1;
  }
  int prio = 0;
  if (taskPriorityGet(taskIdSelf(), &prio) != OK) {
    xppSetError(ctx, XPP_ERR_TASK, "Unable to get the priority of current task.\n");
    return -1;
  }
  ctx->depth = 0;
  ctx->event = XPP_NONE;
  ctx->task = taskSpawn(taskName, prio, 0, XPP_TASK_STACK, xppTaskEntry, (_Vx_usr_arg_t)ctx);
  if (ctx->task == TASK_ID_NULL) {
    fprintf(stderr, "Error creating SAX input Task\n");
    xppSetError(ctx, XPP_ERR_TASK, "Unable to create SAX input Task");
    return -1;
  }
  ctx->taskStarted = true;
  return xppHandToParser(ctx);
}

// ------------------------------------------------------------------ interface

XPP_CONTEXT xppCreate(void) {
  XPP_CONTEXT ctx = new (std::nothrow) xpp_context();  // zeroed
  if (!ctx) return nullptr;
  ctx->frame = &ctx->root;
  ctx->event = XPP_NONE;
  ctx->toParser.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  ctx->toCaller.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  if (!ctx->toParser.sem || !ctx->toCaller.sem) {
    if (ctx->toParser.sem) semDelete(ctx->toParser.sem);
    if (ctx->toCaller.sem) semDelete(ctx->toCaller.sem);
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int xppDestroy(XPP_CONTEXT ctx) {
  if (!ctx) return 0;
  if (ctx->taskStarted) {
    if (!ctx->taskDone) {
      ctx->abort = true;
      xppBatonPass(&ctx->toParser);
    }
    taskWait(ctx->task, WAIT_FOREVER);
  }
  free(ctx->root.fileName);
  free(ctx->root.baseDir);
  free(ctx->inputName);
  free(ctx->attrs);
  free(ctx->nameBuf);
  semDelete(ctx->toParser.sem);
  semDelete(ctx->toCaller.sem);
  delete ctx;
  return 0;
}

int xppSetStringInputLen(XPP_CONTEXT ctx, const char* text, size_t len) {
  if (!ctx || !text) return -1;
  if (ctx->taskStarted) {
    xppSetError(ctx, XPP_ERR_TASK, "input already set");
    return -1;
  }
  ctx->text = text;
  ctx->textSize = len;
  return xppStart(ctx, "tXppSaxString");
}

int xppSetStringInput(XPP_CONTEXT ctx, const char* text) {
  if (!ctx || !text) return -1;
  return xppSetStringInputLen(ctx, text, strlen(text));
}

int xppSetInputName(XPP_CONTEXT ctx, const char* name) {
  if (!ctx) return -1;
  char* copy = nullptr;
  if (name) {
    copy = strdup(name);
    if (!copy) {
      xppSetError(ctx, XPP_ERR_MEMORY, "calloc failed");
      return -1;
    }
  }
  free(ctx->inputName);
  ctx->inputName = copy;
  return 0;
}

int xppSetFileInput(XPP_CONTEXT ctx, const char* fileName) {
  if (!ctx || !fileName) return -1;
  if (ctx->taskStarted) {
    xppSetError(ctx, XPP_ERR_TASK, "input already set");
    return -1;
  }
  char* copy = strdup(fileName);
  if (!copy) {
    xppSetError(ctx, XPP_ERR_MEMORY, "calloc failed");
    return -1;
  }
  free(ctx->root.fileName);
  ctx->root.fileName = copy;
  ctx->text = nullptr;
  return xppStart(ctx, "tXppSaxFile");
}

int xppSetExtEntBaseDir(XPP_CONTEXT ctx, const char* dir) {
  if (!ctx || !dir) return -1;
  char* copy = strdup(dir);
  if (!copy) {
    xppSetError(ctx, XPP_ERR_MEMORY, "calloc failed");
    return -1;
  }
  free(ctx->frame->baseDir);
  ctx->frame->baseDir = copy;
  if (ctx->frame->parser) XML_SetBase(ctx->frame->parser, copy);
  return 0;
}

void xppSetExtEntParseEnable(XPP_CONTEXT ctx) {
  if (ctx) ctx->extEntEnabled = true;
}

int xppParamInit(int value) { return value; }

int xppNext(XPP_CONTEXT ctx) {
  if (!ctx) return XPP_ERROR;
  if (!ctx->taskStarted) {
    xppSetError(ctx, XPP_ERR_STATE, "INVALID STATE: no input set");
    return XPP_ERROR;
  }
  // The parser task has ended: there is no partner for a hand-off.
  if (ctx->taskDone) return ctx->event;
  if (xppHandToParser(ctx) != 0) return XPP_ERROR;
  return ctx->event;
}

int xppGetEventType(XPP_CONTEXT ctx) { return ctx ? ctx->event : XPP_ERROR; }
int xppGetDepth(XPP_CONTEXT ctx) { return ctx ? ctx->depth : 0; }
int xppGetLineNumber(XPP_CONTEXT ctx) { return ctx ? ctx->line : 0; }
int xppGetColumnNumber(XPP_CONTEXT ctx) { return ctx ? ctx->column : 0; }
int xppGetErrorCode(XPP_CONTEXT ctx) { return ctx ? ctx->errCode : 0; }
const char* xppGetErrorString(XPP_CONTEXT ctx) { return ctx ? ctx->errText : ""; }
const char* xppGetFileName(XPP_CONTEXT ctx) { return ctx ? ctx->frame->fileName : nullptr; }

static bool xppIsTag(XPP_CONTEXT ctx) {
  return ctx && (ctx->event == XPP_START_TAG || ctx->event == XPP_END_TAG);
}

const char* xppGetName(XPP_CONTEXT ctx) { return xppIsTag(ctx) ? ctx->name : nullptr; }
const char* xppGetQName(XPP_CONTEXT ctx) { return xppIsTag(ctx) ? ctx->qname : nullptr; }
const char* xppGetNamespace(XPP_CONTEXT ctx) { return xppIsTag(ctx) ? ctx->ns : nullptr; }
int xppIsEmptyElementTag(XPP_CONTEXT ctx) { return ctx ? ctx->empty : 0; }

int xppGetAttributeCount(XPP_CONTEXT ctx) {
  if (!ctx || ctx->event != XPP_START_TAG) return -1;
  return ctx->attrCount;
}

int xppIndexIsOutOfBounds(XPP_CONTEXT ctx, int index) {
  return !ctx || ctx->event != XPP_START_TAG || index < 0 || index >= ctx->attrCount;
}

const char* xppGetAttributeQName(XPP_CONTEXT ctx, int index) {
  return xppIndexIsOutOfBounds(ctx, index) ? nullptr : ctx->attrs[index].qname;
}
const char* xppGetAttributeName(XPP_CONTEXT ctx, int index) {
  return xppIndexIsOutOfBounds(ctx, index) ? nullptr : ctx->attrs[index].name;
}
const char* xppGetAttributeNamespace(XPP_CONTEXT ctx, int index) {
  return xppIndexIsOutOfBounds(ctx, index) ? nullptr : ctx->attrs[index].ns;
}
const char* xppGetAttributeValue(XPP_CONTEXT ctx, int index) {
  return xppIndexIsOutOfBounds(ctx, index) ? nullptr : ctx->attrs[index].value;
}
const char* xppGetAttributePrefix(XPP_CONTEXT ctx, int index) {
  // The prefix table is always empty: no prefix matches.
  (void)index;
  (void)ctx;
  return nullptr;
}

const char* xppGetAttributeValueByName(XPP_CONTEXT ctx, const char* ns, const char* name) {
  if (!ctx) return nullptr;
  if (ctx->event == XPP_START_TAG && ns && name) {
    for (int i = 0; i < ctx->attrCount; i++) {
      const XppAttr* a = &ctx->attrs[i];
      if (a->ns && strcmp(a->ns, ns) == 0 && strcmp(a->name, name) == 0) return a->value;
    }
  }
  xppSetError(ctx, XPP_ERR_NOT_FOUND, "%s", "");
  return nullptr;
}

const char* xppLookupNamespace(XPP_CONTEXT ctx, const char* prefix) {
  (void)ctx;
  (void)prefix;
  return nullptr;
}
const char* xppGetPrefix(XPP_CONTEXT ctx) {
  (void)ctx;
  return nullptr;
}
int xppGetNamespaceCount(XPP_CONTEXT ctx) { return ctx ? ctx->nsCount : 0; }

int xppGetTextLength(XPP_CONTEXT ctx) {
  if (!ctx) return -1;
  if (ctx->event != XPP_TEXT) {
    xppSetError(ctx, XPP_ERR_STATE, "INVALID STATE: current eventType must be TEXT");
    return -1;
  }
  return ctx->textLen + 1;
}

int xppGetText(XPP_CONTEXT ctx, char* buffer, int size) {
  if (!ctx) return -1;
  if (ctx->event != XPP_TEXT) {
    xppSetError(ctx, XPP_ERR_STATE, "INVALID STATE: current eventType must be TEXT");
    return -1;
  }
  if (!buffer) {
    xppSetError(ctx, XPP_ERR_MEMORY, "memory must be allocated to buffer");
    return -1;
  }
  if (size - 1 < ctx->textLen) {
    xppSetError(ctx, XPP_ERR_MEMORY, "insufficient text buffer size");
    return -1;
  }
  memcpy(buffer, ctx->textPtr, (size_t)ctx->textLen);
  buffer[ctx->textLen] = '\0';
  return 0;
}

const char* xppGetTextPtr(XPP_CONTEXT ctx, int* len) {
  bool text = ctx && ctx->event == XPP_TEXT;
  if (len) *len = text ? ctx->textLen : 0;
  return text ? ctx->textPtr : nullptr;
}

int xppIsWhitespace(XPP_CONTEXT ctx) {
  if (!ctx || ctx->event != XPP_TEXT) return 1;
  for (int i = 0; i < ctx->textLen; i++) {
    char c = ctx->textPtr[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return 0;
  }
  return 1;
}
