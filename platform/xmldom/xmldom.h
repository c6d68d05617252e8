// xmldom: a small XML document tree built on expat, with exactly what the GUI model
// parser needs: parse a byte buffer into a tree of elements, walk it (first child by
// name or of any name, next sibling of the same name, next sibling in document
// order), read an element's tag, text and attributes, free the tree.
//
// Expat runs with its default limits and without external entities (no DTD is ever
// loaded). A malformed document still yields the tree built up to the error, as long
// as at least the root element was opened; xd_error() tells that the document was
// not well formed. Element text is the concatenation of the character data directly
// inside the element (text of child elements is not included).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xd_node xd_node_t;

// Parses len bytes; null when no root element could be built or memory ran out.
xd_node_t* xd_parse(const char* buf, size_t len);
// Frees the tree of which node is the root (null is ignored).
void xd_free(xd_node_t* root);

// First child element named name, or the first child element of any name when name
// is null.
xd_node_t* xd_child(xd_node_t* node, const char* name);
// Next sibling with the same tag.
xd_node_t* xd_next(xd_node_t* node);
// Next sibling of any tag, in document order.
xd_node_t* xd_ordered_next(xd_node_t* node);
// Value of the attribute, null when absent.
const char* xd_attr(xd_node_t* node, const char* name);
const char* xd_name(xd_node_t* node);
const char* xd_txt(xd_node_t* node);  // never null ("" without text)
// 1 when the document that root was parsed from was not well formed.
int xd_error(xd_node_t* root);

#ifdef __cplusplus
}
#endif
