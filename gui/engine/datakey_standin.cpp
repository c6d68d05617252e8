// Data-key resolution until the object model exists: only application variables
// are known, a reference "${app:NAME}" naming the variable NAME.
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

static gr_datamgr_t* app_dm(gr_application_t* app) {
  return app && app->managers ? app->managers->data : nullptr;
}

// Returns text itself when it does not resolve, also when memory runs out, and otherwise a heap
// key the caller frees. The object and layer play no part.
char* resolve_data_key(gr_application_t* app, void*, void*, const char* text) {
  if (!app || !text || strncmp(text, "${", 2) != 0) return (char*)text;
  if (strncmp(text, "${app:", 6) != 0) return (char*)text;
  const char* end = strchr(text + 6, '}');
  // An empty name is no reference: "${app:}" stays as it is.
  if (!end || end == text + 6) return (char*)text;
  size_t n = (size_t)(end - (text + 6));
  char* key = (char*)malloc(n + 1);
  if (!key) return (char*)text;
  memcpy(key, text + 6, n);
  key[n] = 0;
  return key;
}

// Follows references until a value is no further reference. A missing variable gives null, and so
// does a chain still going after 64 lookups, which ends circular ones.
void* redirect_data_key(gr_application_t* app, void* object, void* layer, const char* text, char** last_key) {
  if (last_key) *last_key = nullptr;
  gr_datamgr_t* dm = app_dm(app);
  const char* t = text;
  char* key = nullptr;
  for (int guard = 0; guard < 64; ++guard) {
    char* k = resolve_data_key(app, object, layer, t);
    // On the first pass key is still null and the text itself goes back; later, key names the
    // variable whose stored text did not resolve.
    if (!k || k == t) {
      if (last_key) *last_key = key;
      else free(key);
      return (void*)t;
    }
    free(key);
    key = k;
    const char* fmt = dm ? dm->get_format(dm, key) : nullptr;
    void* v = dm ? dm->get_data(dm, key, nullptr) : nullptr;
    if (!v) break;
    if (!fmt || strcmp(fmt, "1s0") != 0 || strncmp((const char*)v, "${", 2) != 0) {
      if (last_key) *last_key = key;
      else free(key);
      return v;
    }
    t = (const char*)v;
  }
  free(key);
  return nullptr;
}

// Returns 1 only when *value is a converted block the caller must free. On 0 it is borrowed or
// null, so callers test *value.
int coerce_data_key_into_formatted_value(gr_application_t* app, void* object, const char* format, const char* text,
                                         void** value, char** key_out) {
  if (value) *value = nullptr;
  if (key_out) *key_out = nullptr;
  gr_datamgr_t* dm = app_dm(app);
  if (!format || !text || !dm || !value) return 0;
  char* key = nullptr;
  void* v;
  if (strncmp(text, "${", 2) == 0) {
    v = redirect_data_key(app, object, nullptr, text, &key);
  } else {
    v = dm->get_data(dm, text, nullptr);
  }
  const char* k = key ? key : text;
  const char* fmt = v ? dm->get_format(dm, k) : nullptr;
  int rc = 0;
  if (v && fmt) {
    // Matching formats hand out the stored value without a copy.
    if (gr_format_compare(fmt, format) == 0) {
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

}  // extern "C"
