// Data keys and variable references.
//
// Keys are the object names joined by dots: application variables have bare keys,
// a screen's are "S.N", a layer's "L.N", a layer instance's "S.L.N", a control's
// "L.C.N" or "L.G.C.N" inside a group, and a table cell's "L.T.r.c.N". Model text
// refers to variables as ${app:N}, ${control:N}, ${group:N}, ${layer:N},
// ${screen:N} and, in a table cell, ${cell:X} (rewritten to ${X.row.col}); each
// resolves relative to the acting object. A variable may hold a reference itself;
// redirect_data_key follows such chains for at most GR_MAX_REF_HOPS hops and treats
// a longer (or circular) chain as a missing variable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/model.h"

namespace {

// Null when the application or its managers are missing, so each caller tests the result or hands
// it to a function that does.
gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

// Works like snprintf: it returns the full length of s without the terminator even when buf is too
// small, so a result of size or more means the key was cut. With size 4, "L.CC" leaves "L.C" in
// buf and returns 4. A null buf or a size of 0 only measures.
int put(char* buf, int size, const std::string& s) {
  if (buf && size > 0) {
    size_t n = s.size() < (size_t)size - 1 ? s.size() : (size_t)size - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return (int)s.size();
}

// The dot goes in only after existing text, so a missing layer name gives "C" and not ".C".
void add_name(std::string* s, const char* name) {
  if (!name) return;
  if (!s->empty()) *s += ".";
  *s += name;
}

// "<base>.<name>", or base alone for a null name; an empty name leaves the dot.
void with_name(std::string* s, const char* name) {
  if (!name) return;
  *s += ".";
  *s += name;
}

// Climbs from the control outwards and puts each parent's name in front: C inside group G on layer
// L grows from "C" to "G.C" and then to "L.G.C". An unnamed parent still adds its dot.
std::string control_key(gr_control_t* c) {
  std::string path = c->name ? c->name : "";
  gr_control_t* p = c->parent;
  if (c->kind == GR_KIND_CELL && p) p = p->parent;  // a cell's name holds its table's
  // Ends the climb after 64 parents, so a loop in the parent links cannot hang it; names beyond
  // that depth are left out.
  int guard = 0;
  for (; p && guard < 64; p = p->parent, ++guard) path = std::string(p->name ? p->name : "") + "." + path;
  std::string s = c->layer && c->layer->name ? c->layer->name : "";
  add_name(&s, path.c_str());
  return s;
}

// Returns buf when the key fits with its terminator, otherwise a new heap block, so the caller
// must compare the result with buf before freeing it. With size 8 a key of 7 characters goes into
// buf and one of 8 goes to the heap. A null who keeps a failed allocation out of the log.
char* alloc_key(const std::string& s, char* buf, int size, const char* who) {
  if (buf && size > 0 && (int)s.size() < size) {
    memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
  }
  char* h = (char*)malloc(s.size() + 1);
  if (!h) {
    if (who) gre_app_log(nullptr, 0, "Out of memory [%s]", who);
    return nullptr;
  }
  memcpy(h, s.c_str(), s.size() + 1);
  return h;
}

// Looks at the opening only; whether a closing brace follows is settled by has_close_within.
int is_ref(const char* s) { return s && s[0] == '$' && s[1] == '{'; }

// Gives null when memory runs out, which redirect_data_key handles like a reference that does not
// resolve.
char* heap(const std::string& s) {
  char* h = (char*)malloc(s.size() + 1);
  if (h) memcpy(h, s.c_str(), s.size() + 1);
  return h;
}

// Looks for the brace in the first bound bytes and stops at the terminator, so a long text that
// merely begins like a reference is not scanned to its end.
bool has_close_within(const char* t, size_t bound) {
  size_t n = strnlen(t, bound + 1);
  if (n > bound) n = bound;
  return memchr(t, '}', n) != nullptr;
}

}  // namespace

extern "C" {

int gr_model_longest_name(gr_application_t* app);

// The size query counts the terminator but the filling call does not: for "x1" the first returns 3
// and the second 2. The other key builders return the plain length both times, and key_app evens
// this out.
int gr_create_app_data_key(char* buf, int size, const char* name) {
  std::string s = name ? name : "";
  if (!buf || size <= 0) return (int)s.size() + 1;
  return put(buf, size, s);
}

// Returns the key's length, or -1 without a screen. A null name gives the screen's own name with
// no dot after it.
int gr_create_screen_data_key(char* buf, int size, gr_screen_t* sc, const char* name) {
  if (!sc) return -1;
  std::string s = sc->name ? sc->name : "";
  with_name(&s, name);
  return put(buf, size, s);
}

int gr_create_layer_data_key(char* buf, int size, gr_layer_t* l, const char* name) {
  if (!l) return -1;
  std::string s = l->name ? l->name : "";
  with_name(&s, name);
  return put(buf, size, s);
}

// The dot between screen and layer is written even when the screen or its name is missing, so the
// key is then ".L.N" and not the layer's own "L.N".
int gr_create_layer_instance_data_key(char* buf, int size, gr_layer_instance_t* li, const char* name) {
  if (!li || !li->layer) return -1;
  std::string s = li->screen && li->screen->name ? li->screen->name : "";
  s += ".";
  s += li->layer->name ? li->layer->name : "";
  with_name(&s, name);
  return put(buf, size, s);
}

// Meant to be called twice when the size is unknown: a null buf gives the length, 5 for "L.C.N",
// and the buffer then needs one byte more.
int gr_create_control_data_key(char* buf, int size, gr_control_t* c, const char* name) {
  if (!c) return -1;
  std::string s = control_key(c);
  with_name(&s, name);
  return put(buf, size, s);
}

// The result is either buf or a heap block the caller frees, as alloc_key decides; null means no
// control or no memory, and neither is logged.
char* gr_alloc_control_data_key(gr_control_t* c, const char* name, char* buf, int size) {
  if (!c) return nullptr;
  std::string s = control_key(c);
  with_name(&s, name);
  return alloc_key(s, buf, size, nullptr);
}

char* gr_alloc_screen_data_key(gr_screen_t* sc, const char* name, char* buf, int size) {
  if (!sc) return nullptr;
  std::string s = sc->name ? sc->name : "";
  with_name(&s, name);
  return alloc_key(s, buf, size, nullptr);
}

char* gr_alloc_layer_data_key(gr_layer_t* l, const char* name, char* buf, int size) {
  if (!l) return nullptr;
  std::string s = l->name ? l->name : "";
  with_name(&s, name);
  return alloc_key(s, buf, size, "gr_alloc_layer_data_key");
}

char* gr_alloc_app_data_key(gr_application_t*, const char* name, char* buf, int size) {
  return alloc_key(name ? name : "", buf, size, "gr_alloc_app_data_key");
}

// Turns one reference into a key without looking the variable up. The result tells the outcome by
// its address: text itself means it was not resolved and must not be freed, any other pointer is a
// heap key the caller frees, and null is a failed allocation. Callers therefore compare pointers,
// not characters.
char* resolve_data_key(gr_application_t* app, void* object, void* layer, const char* text) {
  if (!app || !text || !is_ref(text)) return (char*)text;
  gr_datamgr_t* dm = app_dm(app);
  // The longest distance at which a closing brace is accepted. It grows with the longest key
  // stored and the longest model name: with 20 and 10 it is 20 + 13 + 40 = 73 bytes.
  size_t bound = (size_t)(dm && dm->get_largest_key ? dm->get_largest_key(dm) : 0) + 13 +
                 4 * (size_t)gr_model_longest_name(app);
  if (!has_close_within(text, bound)) return (char*)text;
  const char* t = text;
  std::string rewritten;
  // Reads the kind through the object's first field, so any object passed in must begin with its
  // uint32_t kind. Without an object the value is too large to pass the "up to GR_KIND_GROUP"
  // tests below.
  uint32_t okind = object ? *(uint32_t*)object : 0xffffffffu;
  if (okind == GR_KIND_CELL && strncmp(t, "${cell:", 7) == 0) {
    // The inner reference keeps its scope and gains the cell's position: in row 2, column 3,
    // "${cell:app:x}" becomes "${app:x.2.3}", which the branches below then resolve as usual.
    gr_control_t* cell = (gr_control_t*)object;
    const char* close = strchr(t + 7, '}');
    rewritten = "${" + std::string(t + 7, (size_t)(close - (t + 7))) + "." + std::to_string(cell->row) + "." +
                std::to_string(cell->col) + "}";
    // The added row and column may push the brace further out, hence the wider limit. On failure
    // the caller's own text goes back, not the rewritten one, which dies with this call.
    if (rewritten == text || !has_close_within(rewritten.c_str(), bound + 15)) return (char*)text;
    t = rewritten.c_str();
  }
  // The scope of ${screen:N} is the application's current screen, not one taken from the acting
  // object, so the same text can give another key after a screen change.
  gr_screen_t* screen = gr_current_screen(app);
  // The brace is known to exist, because has_close_within has already found it in t.
  const char* close = strchr(t, '}');
  auto body = [&](size_t plen) { return std::string(t + plen, (size_t)(close - (t + plen))); };
  std::string key;
  if (strncmp(t, "${app:", 6) == 0) {
    if (close < t + 6) return (char*)text;
    return heap(body(6));
  }
  if (object && strncmp(t, "${control:", 10) == 0) {
    if (close < t + 10) return (char*)text;
    gr_control_t* c = (gr_control_t*)object;
    // A cell has no variables under this scope; the table that holds it stands in as the control.
    if (okind == GR_KIND_CELL) c = c->parent;
    if (!c || okind > GR_KIND_GROUP) return (char*)text;
    std::string n = body(10);
    // Measures first and then fills. The string is made one longer for the terminator and cut back
    // afterwards, so no stray zero byte ends up in the key.
    int len = gr_create_control_data_key(nullptr, 0, c, n.c_str());
    if (len < 0) return (char*)text;
    key.resize((size_t)len + 1);
    gr_create_control_data_key(&key[0], len + 1, c, n.c_str());
    key.resize((size_t)len);
    return heap(key);
  }
  if (object && strncmp(t, "${group:", 8) == 0) {
    if (close < t + 8) return (char*)text;
    // A group refers to itself, a control or table to its direct parent, and a cell to the parent
    // of its table. If that object is no group the reference stays unresolved; the search does not
    // go further out.
    gr_control_t* g = nullptr;
    if (okind == GR_KIND_GROUP) g = (gr_control_t*)object;
    else if (okind == GR_KIND_CONTROL || okind == GR_KIND_TABLE) g = ((gr_control_t*)object)->parent;
    else if (okind == GR_KIND_CELL && ((gr_control_t*)object)->parent) g = ((gr_control_t*)object)->parent->parent;
    if (!g || g->kind != GR_KIND_GROUP) return (char*)text;
    std::string n = body(8);
    std::string k = control_key(g);
    with_name(&k, n.c_str());
    return heap(k);
  }
  if ((object || layer) && strncmp(t, "${layer:", 8) == 0) {
    if (close < t + 8) return (char*)text;
    // A layer given by the caller wins over the one the object belongs to.
    gr_layer_t* l = (gr_layer_t*)layer;
    // Treats every kind up to GR_KIND_GROUP as a gr_control_t, so a kind numbered in that range
    // must share its layout.
    if (!l && okind <= GR_KIND_GROUP) l = ((gr_control_t*)object)->layer;
    else if (!l && okind == GR_KIND_LAYER) l = (gr_layer_t*)object;
    else if (!l && okind == GR_KIND_INSTANCE) l = ((gr_layer_instance_t*)object)->layer;
    if (!l) return (char*)text;
    std::string k = l->name ? l->name : "";
    with_name(&k, body(8).c_str());
    return heap(k);
  }
  if (screen && strncmp(t, "${screen:", 9) == 0) {
    if (close < t + 9) return (char*)text;
    std::string k = screen->name ? screen->name : "";
    with_name(&k, body(9).c_str());
    return heap(k);
  }
  return (char*)text;
}

// Returns the text itself when it is no reference, the value at the end of the chain when there is
// one, and null when a variable is missing or the chain is too long. The value still belongs to
// the data manager. If last_key is given it receives the heap key of the variable the value came
// from, which the caller frees, or null when no variable was reached.
void* redirect_data_key(gr_application_t* app, void* object, void* layer, const char* text, char** last_key) {
  if (last_key) *last_key = nullptr;
  gr_datamgr_t* dm = app_dm(app);
  const char* t = text;
  char* key = nullptr;
  for (int hop = 0; hop <= GR_MAX_REF_HOPS; ++hop) {
    char* k = resolve_data_key(app, object, layer, t);
    if (!k || k == t) {
      if (hop == 0) {  // not a reference at all
        return (void*)text;
      }
      break;  // a stored reference that does not resolve: treat as its text
    }
    // t points at a stored value and not into key, so the previous key can go as soon as the next
    // one is known.
    free(key);
    key = k;
    void* v = dm ? dm->get_data(dm, key, nullptr) : nullptr;
    if (!v) {
      free(key);
      return nullptr;
    }
    const char* fmt = dm->get_format(dm, key);
    // The format is tested before the value is read as a string, since a number's bytes need not
    // end in a zero.
    if (!fmt || strcmp(fmt, "1s0") != 0 || !is_ref((const char*)v)) {
      if (last_key) *last_key = key;
      else free(key);
      return v;
    }
    // The loop makes one lookup more than the permitted hops. If the limit were 2, the variables
    // a, b and c could be read in turn, but a reference found in c would end the search.
    if (hop == GR_MAX_REF_HOPS) {  // an endless (or too long) chain counts as missing
      free(key);
      return nullptr;
    }
    t = (const char*)v;
  }
  // Only the break above leads here, because the last pass of the loop returns in every case.
  if (t != text && key) {
    // The chain ended at a variable holding an unresolvable reference: its value.
    void* v = (void*)t;
    if (last_key) *last_key = key;
    else free(key);
    return v;
  }
  free(key);
  return nullptr;
}

// Text that is no reference comes back as the same pointer with *to_free null. A resolved one is a
// copy that *to_free also holds, so the caller frees *to_free and not the result, and the text
// survives later changes of the variable. Null means a missing variable or a failed copy or
// conversion.
const char* redirect_data_key_text(gr_application_t* app, void* object, void* layer, const char* text,
                                   char** to_free) {
  *to_free = nullptr;
  if (!text || !is_ref(text)) return text;
  char* key = nullptr;
  const char* v = (const char*)redirect_data_key(app, object, layer, text, &key);
  if (!v) return nullptr;
  gr_datamgr_t* dm = app_dm(app);
  const char* fmt = key && dm ? dm->get_format(dm, key) : "1s0";  // no key: the reference's own text
  char* out = nullptr;
  if (fmt && strcmp(fmt, "1s0") == 0) {
    out = strdup(v);
  } else {
    out = fmt ? (char*)gr_format_type_to_type(fmt, "1s0", v) : nullptr;
    if (!out) gre_app_log(app, 1, "Can't convert [%s] to format [%s]", key ? key : text, "1s0");
  }
  // Released last because the log call above still names the key.
  free(key);
  *to_free = out;
  return out;
}

// The return value speaks of ownership, not success: 1 means *value is a new block the caller must
// free, 0 means it is either borrowed from the data manager or null. Callers test *value to learn
// whether there was one. key_out receives a heap key only when text was a reference that led to a
// variable.
int coerce_data_key_into_formatted_value(gr_application_t* app, void* object, const char* format, const char* text,
                                         void** value, char** key_out) {
  if (value) *value = nullptr;
  if (key_out) *key_out = nullptr;
  gr_datamgr_t* dm = app_dm(app);
  if (!format || !text || !dm || !value) return 0;
  char* key = nullptr;
  void* v;
  if (is_ref(text)) {
    v = redirect_data_key(app, object, nullptr, text, &key);
  } else {
    v = dm->get_data(dm, text, nullptr);
  }
  // For plain text the text is itself the key. A reference that did not resolve is also looked up
  // by its own text, and without an entry of that name it has no format, so *value stays null.
  const char* k = key ? key : text;
  const char* fmt = v ? dm->get_format(dm, k) : nullptr;
  int rc = 0;
  if (v && fmt) {
    // Formats that agree in their sizes still differ when only one is a text: a
    // number is never handed out as a C string, nor a text as a number.
    if (gr_format_compare(fmt, format) == 0 && gr_format_is_text(fmt) == gr_format_is_text(format)) {
      *value = v;
    } else {
      *value = gr_format_type_to_type(fmt, format, v);
      rc = *value ? 1 : 0;
    }
  }
  if (key_out) *key_out = key;
  else free(key);
  return rc;
}

// Cuts the key at its last dot and looks up what is in front: "L.C.x" asks for "L.C". Returns 0
// with the layer set, and the control too if the owner is one. Bare application keys, unknown
// names and other kinds of owner give -1 with both outputs null.
int find_internal_key_owner(gr_application_t* app, const char* key, gr_layer_t** layer, gr_control_t** control) {
  if (layer) *layer = nullptr;
  if (control) *control = nullptr;
  const char* dot = key ? strrchr(key, '.') : nullptr;
  if (!dot) return -1;
  void* o = gr_application_find_object(app, key, (int)(dot - key));
  if (!o) return -1;
  uint32_t kind = *(uint32_t*)o;
  if (kind == GR_KIND_CONTROL || kind == GR_KIND_TABLE || kind == GR_KIND_GROUP) {
    if (control) *control = (gr_control_t*)o;
    if (layer) *layer = ((gr_control_t*)o)->layer;
    return 0;
  }
  if (kind == GR_KIND_LAYER) {
    if (layer) *layer = (gr_layer_t*)o;
    return 0;
  }
  if (kind == GR_KIND_INSTANCE) {
    if (layer) *layer = ((gr_layer_instance_t*)o)->layer;
    return 0;
  }
  return -1;
}

// Uses malloc because the block is handed to a data manager that releases it with free.
int* intdup(int value) {
  int* p = (int*)malloc(sizeof(int));
  if (p) *p = value;
  return p;
}

// Builds the key from the object's kind and stores a heap copy of value. An application's
// attributes have bare keys, so only the other kinds get the separating dot. Kinds not listed,
// cells among them, are refused.
int gr_dmgr_set_object_attr_int(gr_datamgr_t* dm, void* o, const char* attr, int value) {
  if (!dm || !o || !attr) return -1;
  std::string k;
  switch (*(uint32_t*)o) {
    case GR_KIND_CONTROL:
    case GR_KIND_TABLE:
    case GR_KIND_GROUP: k = control_key((gr_control_t*)o); break;
    case GR_KIND_LAYER: k = ((gr_layer_t*)o)->name; break;
    case GR_KIND_INSTANCE: {
      gr_layer_instance_t* li = (gr_layer_instance_t*)o;
      if (!li->layer) return -1;
      k = std::string(li->screen && li->screen->name ? li->screen->name : "") + "." + li->layer->name;
      break;
    }
    case GR_KIND_SCREEN: k = ((gr_screen_t*)o)->name; break;
    case GR_KIND_APP: break;
    default: return -1;
  }
  if (*(uint32_t*)o != GR_KIND_APP) k += ".";
  k += attr;
  int* v = intdup(value);
  if (!v) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_dmgr_set_object_attr_int");
    return -1;
  }
  if (dm->set_data(dm, k.c_str(), v, 1, nullptr) != 0) {
    free(v);
    return -1;
  }
  return 0;
}

// Decodes one character and returns the bytes it took, 1 to 3, or -1 for an invalid or incomplete
// one. A null out only measures. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9 and return 2.
int gr_utf8_to_ucs2(uint16_t* out, const char* s, int n) {
  if (n < 1 || !s) return -1;
  unsigned char b = (unsigned char)s[0];
  if (b < 0x80) {
    if (out) *out = b;
    return 1;
  }
  // The number of leading one bits in the first byte is the length of the sequence.
  int len = 0;
  while (len < 5 && (b & (0x80 >> len))) ++len;
  // Sequences over three bytes hold values that do not fit in 16 bits. Testing against n before
  // the loop keeps it from reading past the bytes given.
  if (len > 3 || len > n) return -1;
  // A continuation byte with no lead byte counts as one character made of its low six bits, so
  // 0x85 gives 5.
  if (len == 1) {
    if (out) *out = (uint16_t)(b & 0x3f);
    return 1;
  }
  uint32_t v = b & (0xffu >> (len + 1));
  for (int i = 1; i < len; ++i) {
    unsigned char c = (unsigned char)s[i];
    if ((c & 0xc0) != 0x80) return -1;
    v = (v << 6) | (c & 0x3f);
  }
  if (out) *out = (uint16_t)v;
  return len;
}

// A fixed ASCII set, so the answer does not depend on the locale.
int gr_isspace(int c) { return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32; }
int gr_string_has_rtl(const char*) { return 0; }

// Reverses whole characters and keeps the bytes inside each in order: 61 C3 A9 becomes C3 A9 61. A
// given out needs len + 1 bytes and must not overlap text, as it is zeroed first; with a null out
// the caller frees the result.
char* gr_reverse_string(const char* text, char* out, int len) {
  if (!text || len < 0) return nullptr;
  if (!out) {
    out = (char*)malloc((size_t)len + 1);
    if (!out) {
      gre_app_log(nullptr, 0, "Allocation for string reverse failed");
      return nullptr;
    }
  }
  memset(out, 0, (size_t)len + 1);
  int i = 0;
  while (i < len) {
    int l = gr_utf8_to_ucs2(nullptr, text + i, len - i);
    if (l < 1) break;
    // Each character lands as far from the end as it was from the start: in a text of 3 bytes, one
    // byte at 0 goes to 2, and the two bytes at 1 go to 0.
    memcpy(out + len - i - l, text + i, (size_t)l);
    i += l;
  }
  if (i < len) {  // stopped at an invalid sequence: keep what was reversed, at the start
    // The reversed part sits at the end of the buffer. With len 5 and a stop at 3 it moves from
    // bytes 2 to 4 down to 0 to 2, and since the two ranges overlap this takes memmove.
    memmove(out, out + len - i, (size_t)i);
    memset(out + i, 0, (size_t)(len - i));
  }
  out[len] = 0;
  return out;
}

}  // extern "C"

namespace {
// These adapters give the typed key builders the one signature of gr_key_fn_t, so the object
// passed must be of the type the chosen adapter casts to.
int key_control(char* b, int n, void* o, const char* name) { return gr_create_control_data_key(b, n, (gr_control_t*)o, name); }
int key_screen(char* b, int n, void* o, const char* name) { return gr_create_screen_data_key(b, n, (gr_screen_t*)o, name); }
int key_layer(char* b, int n, void* o, const char* name) { return gr_create_layer_data_key(b, n, (gr_layer_t*)o, name); }
int key_app(char* b, int n, void*, const char* name) {
  // Takes off the terminator that the size query counts, so that this adapter returns the plain
  // length like the others.
  int len = gr_create_app_data_key(nullptr, 0, name) - 1;
  if (b && n > 0) gr_create_app_data_key(b, n, name);
  return len;
}

// Measures, then fills. An empty string stands for failure, and both callers refuse it.
std::string model_key(void* object, const char* name, gr_key_fn_t fn) {
  int len = fn(nullptr, 0, object, name);
  if (len < 0) return std::string();
  std::string k((size_t)len + 1, '\0');
  fn(&k[0], len + 1, object, name);
  k.resize((size_t)len);
  return k;
}
}  // namespace

extern "C" {

// A nonzero owned hands the block to the data manager, which releases it with free. Otherwise an
// owned variable only keeps the pointer, so the value must outlive its use there. A null value
// removes the variable.
int gr_set_model_data(gr_datamgr_t* dm, void* object, const char* name, void* value, int owned, gr_key_fn_t fn) {
  if (!dm || !fn || !name) return -1;
  std::string k = model_key(object, name, fn);
  if (k.empty()) return -1;
  return dm->set_data(dm, k.c_str(), value, owned ? 1 : 0, nullptr);
}

// The key is built from object, while a reference found in the value resolves relative to acting.
// The result is borrowed from the data manager.
void* gr_get_model_data(gr_application_t* app, void* acting, void* object, const char* name, gr_key_fn_t fn) {
  gr_datamgr_t* dm = app_dm(app);
  if (!dm || !fn || !name) return nullptr;
  std::string k = model_key(object, name, fn);
  if (k.empty()) return nullptr;
  void* v = dm->get_data(dm, k.c_str(), nullptr);
  const char* f = v ? dm->get_format(dm, k.c_str()) : nullptr;
  if (!v || !f || strcmp(f, "1s0") != 0) return v;
  // Plain texts pass through here unchanged, as redirect_data_key returns its input when that is
  // no reference.
  return redirect_data_key(app, acting, nullptr, (const char*)v, nullptr);
}

int gr_set_control_data(gr_control_t* c, const char* name, void* value, int owned) {
  return c ? gr_set_model_data(app_dm(c->app), c, name, value, owned, key_control) : -1;
}
void* gr_get_control_data(gr_control_t* c, const char* name) {
  return c ? gr_get_model_data(c->app, c, c, name, key_control) : nullptr;
}
int gr_set_screen_data(gr_screen_t* s, const char* name, void* value, int owned) {
  return s ? gr_set_model_data(app_dm(s->app), s, name, value, owned, key_screen) : -1;
}
// Reads with no acting object, so a stored ${control:N}, ${group:N} or ${layer:N} does not resolve
// and comes back as text; ${app:N} and ${screen:N} still work.
void* gr_get_screen_data(gr_screen_t* s, const char* name) {
  return s ? gr_get_model_data(s->app, nullptr, s, name, key_screen) : nullptr;
}
int gr_set_layer_data(gr_layer_t* l, const char* name, void* value, int owned) {
  return l ? gr_set_model_data(app_dm(l->app), l, name, value, owned, key_layer) : -1;
}
void* gr_get_layer_data(gr_layer_t* l, const char* name) {
  return l ? gr_get_model_data(l->app, l, l, name, key_layer) : nullptr;
}
int gr_set_app_data(gr_application_t* app, const char* name, void* value, int owned) {
  return gr_set_model_data(app_dm(app), app, name, value, owned, key_app);
}
// Has no acting object either, so the same limits apply as for screens.
void* gr_get_app_data(gr_application_t* app, const char* name) {
  return gr_get_model_data(app, nullptr, app, name, key_app);
}

}  // extern "C"
