// xpp: a pull parser over expat.
//
// expat pushes: it calls back for every start tag, end tag and run of text while it
// parses. Configuration readers want to pull: ask for the next event, look at it, decide.
// xpp joins the two by running expat on a short-lived parser task ("tXppSaxString" for
// string input, "tXppSaxFile" for file input) that parks inside each callback until the
// caller asks for the next event with xppNext. The two sides alternate strictly: while
// the caller holds the turn the parser task is parked, so every pointer expat handed to
// the callback (names, attribute values, text) stays valid until the next xppNext.
//
// Events: XPP_START_TAG (0), XPP_TEXT (1), XPP_END_TAG (2), XPP_END_DOCUMENT (3),
// XPP_ERROR (-1). An empty-element tag ("<a/>") is one start event with the empty flag
// set and no end event. At a start tag xppGetDepth gives the depth of the parent (the
// root has 0); at an end tag the depth of its start tag. Text may come as several text
// events for one run of characters.
//
// Names are split as expat reports them with namespace processing (separator ':'):
// the text before the first ':' that is not followed by "//" is the namespace, the rest
// the local name.
//
// After the end of the document or an error the parser task has ended and xppNext
// returns that final event again at once. xppDestroy may be called at any point: a
// parked parser task is told to stop, frees what it holds and ends before xppDestroy
// returns.
#pragma once

#include <cstddef>

#define XPP_START_TAG 0
#define XPP_TEXT 1
#define XPP_END_TAG 2
#define XPP_END_DOCUMENT 3
#define XPP_ERROR (-1)

// Error codes of the context (parse errors carry expat's code in the text only).
#define XPP_ERR_SEM 100
#define XPP_ERR_MEMORY 101
#define XPP_ERR_TASK 102
#define XPP_ERR_STATE 103
#define XPP_ERR_NOT_FOUND 105
#define XPP_ERR_SEM_TAKE 106

#define XPP_ERROR_TEXT_LEN 160
#define XPP_CHUNK_SIZE 2048
#define XPP_TASK_STACK 20480
// External entities nested deeper than this are refused (a file that includes itself
// would otherwise recurse without end).
#define XPP_MAX_ENTITY_DEPTH 16

typedef struct xpp_context* XPP_CONTEXT;

// Life cycle.
XPP_CONTEXT xppCreate(void);
int xppDestroy(XPP_CONTEXT ctx);
// The text is not copied: it must live until the context is destroyed.
int xppSetStringInput(XPP_CONTEXT ctx, const char* text);
// The same with a known length (the text need not be terminated).
int xppSetStringInputLen(XPP_CONTEXT ctx, const char* text, size_t len);
// Name used for string input in parse-error texts (a copy is kept; null clears it).
int xppSetInputName(XPP_CONTEXT ctx, const char* name);
int xppSetFileInput(XPP_CONTEXT ctx, const char* fileName);
int xppSetExtEntBaseDir(XPP_CONTEXT ctx, const char* dir);
void xppSetExtEntParseEnable(XPP_CONTEXT ctx);  // before the input is set
int xppParamInit(int value);

// Moving and inspecting.
int xppNext(XPP_CONTEXT ctx);
int xppGetEventType(XPP_CONTEXT ctx);
int xppGetDepth(XPP_CONTEXT ctx);
int xppGetLineNumber(XPP_CONTEXT ctx);
int xppGetColumnNumber(XPP_CONTEXT ctx);
int xppGetErrorCode(XPP_CONTEXT ctx);
const char* xppGetErrorString(XPP_CONTEXT ctx);
const char* xppGetFileName(XPP_CONTEXT ctx);

const char* xppGetName(XPP_CONTEXT ctx);
const char* xppGetQName(XPP_CONTEXT ctx);
const char* xppGetNamespace(XPP_CONTEXT ctx);
int xppIsEmptyElementTag(XPP_CONTEXT ctx);  // of the most recent start tag

int xppGetAttributeCount(XPP_CONTEXT ctx);
int xppIndexIsOutOfBounds(XPP_CONTEXT ctx, int index);
const char* xppGetAttributeQName(XPP_CONTEXT ctx, int index);
const char* xppGetAttributeName(XPP_CONTEXT ctx, int index);
const char* xppGetAttributeNamespace(XPP_CONTEXT ctx, int index);
const char* xppGetAttributeValue(XPP_CONTEXT ctx, int index);
const char* xppGetAttributePrefix(XPP_CONTEXT ctx, int index);
const char* xppGetAttributeValueByName(XPP_CONTEXT ctx, const char* ns, const char* name);

const char* xppLookupNamespace(XPP_CONTEXT ctx, const char* prefix);
const char* xppGetPrefix(XPP_CONTEXT ctx);
int xppGetNamespaceCount(XPP_CONTEXT ctx);

int xppGetTextLength(XPP_CONTEXT ctx);  // length + 1, or -1 when the event is no text
int xppGetText(XPP_CONTEXT ctx, char* buffer, int size);
// Text pointer and length of the current text event without copying (null / 0 otherwise).
const char* xppGetTextPtr(XPP_CONTEXT ctx, int* len);
int xppIsWhitespace(XPP_CONTEXT ctx);
