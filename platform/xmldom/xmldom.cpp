// Tree building on expat's callbacks. Every node, name, attribute and text is one
// malloc'd block owned by the tree; siblings form a singly linked list in document
// order. Depth is bounded by expat's own stack of open elements only; the tree walk
// when freeing is iterative so deep documents cannot exhaust the C stack.
#include "platform/xmldom/xmldom.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>

struct xd_node {
  char* name;
  char** attrs;  // name, value, ..., null
  char* text;
  size_t text_len;
  xd_node* parent;
  xd_node* first_child;
  xd_node* last_child;
  xd_node* sibling;
  int error;  // root only
};

namespace {

struct builder {
  xd_node* root;
  xd_node* cur;
  int oom;
};

char* dup(const char* s) {
  size_t n = strlen(s);
  char* d = (char*)malloc(n + 1);
  if (d) memcpy(d, s, n + 1);
  return d;
}

void free_node(xd_node* n) {
  if (n->attrs) {
    for (char** a = n->attrs; *a; ++a) free(*a);
    free(n->attrs);
  }
  free(n->name);
  free(n->text);
  free(n);
}

void on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  builder* b = (builder*)user;
  if (b->oom) return;
  if (!b->cur && b->root) return;  // content after the root element
  xd_node* n = (xd_node*)calloc(1, sizeof *n);
  if (!n) {
    b->oom = 1;
    return;
  }
  n->name = dup(name);
  size_t count = 0;
  while (atts[count]) ++count;
  n->attrs = (char**)calloc(count + 1, sizeof(char*));
  if (!n->name || !n->attrs) {
    free_node(n);
    b->oom = 1;
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    n->attrs[i] = dup(atts[i]);
    if (!n->attrs[i]) {
      free_node(n);
      b->oom = 1;
      return;
    }
  }
  n->parent = b->cur;
  if (b->cur) {
    if (b->cur->last_child) b->cur->last_child->sibling = n;
    else b->cur->first_child = n;
    b->cur->last_child = n;
  } else {
    b->root = n;
  }
  b->cur = n;
}

void on_end(void* user, const XML_Char*) {
  builder* b = (builder*)user;
  if (b->oom || !b->cur) return;
  b->cur = b->cur->parent;
}

void on_text(void* user, const XML_Char* s, int len) {
  builder* b = (builder*)user;
  if (b->oom || !b->cur || len <= 0) return;
  xd_node* n = b->cur;
  char* t = (char*)realloc(n->text, n->text_len + (size_t)len + 1);
  if (!t) {
    b->oom = 1;
    return;
  }
  memcpy(t + n->text_len, s, (size_t)len);
  n->text_len += (size_t)len;
  t[n->text_len] = 0;
  n->text = t;
}

}  // namespace

extern "C" {

xd_node_t* xd_parse(const char* buf, size_t len) {
  if (!buf) return nullptr;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return nullptr;
  builder b = {nullptr, nullptr, 0};
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  // External entities are never loaded: no handler is set and parameter entity
  // parsing stays off.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  int ok = 1;
  const size_t chunk = 1 << 20;  // expat takes an int length
  size_t off = 0;
  do {
    size_t n = len - off < chunk ? len - off : chunk;
    int last = off + n >= len;
    if (XML_Parse(p, buf + off, (int)n, last) == XML_STATUS_ERROR) {
      ok = 0;
      break;
    }
    off += n;
    if (b.oom) break;
  } while (off < len);
  if (len == 0) ok = 0;
  XML_ParserFree(p);
  if (b.oom) {
    xd_free(b.root);
    return nullptr;
  }
  if (b.root) b.root->error = !ok;
  return b.root;
}

void xd_free(xd_node_t* root) {
  xd_node* n = root;
  while (n) {
    if (n->first_child) {
      xd_node* c = n->first_child;
      n->first_child = nullptr;
      n = c;
      continue;
    }
    xd_node* next = n == root ? nullptr : (n->sibling ? n->sibling : n->parent);
    free_node(n);
    n = next;
  }
}

xd_node_t* xd_child(xd_node_t* node, const char* name) {
  if (!node) return nullptr;
  for (xd_node* c = node->first_child; c; c = c->sibling)
    if (!name || strcmp(c->name, name) == 0) return c;
  return nullptr;
}

xd_node_t* xd_next(xd_node_t* node) {
  if (!node) return nullptr;
  for (xd_node* c = node->sibling; c; c = c->sibling)
    if (strcmp(c->name, node->name) == 0) return c;
  return nullptr;
}

xd_node_t* xd_ordered_next(xd_node_t* node) { return node ? node->sibling : nullptr; }

const char* xd_attr(xd_node_t* node, const char* name) {
  if (!node || !name) return nullptr;
  for (char** a = node->attrs; a && a[0]; a += 2)
    if (strcmp(a[0], name) == 0) return a[1];
  return nullptr;
}

const char* xd_name(xd_node_t* node) { return node ? node->name : nullptr; }
const char* xd_txt(xd_node_t* node) { return node && node->text ? node->text : ""; }
int xd_error(xd_node_t* root) { return root ? root->error : 1; }

}  // extern "C"
