// Minimal managers until the model file parser, the object model, the file I/O,
// action, screen and resource managers exist. The model manager accepts any model
// text; a line "screen NAME" creates a screen and "screen NAME default" one with the
// default flag, so that an application can run its loop. The resource manager is
// missing on purpose (the manager set runs without one).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

namespace {

struct model_standin {
  gr_modelmgr_t ops;
  gr_application_t* app;
};

int mm_init(gr_modelmgr_t* mm, gr_application_t* app, const char*) {
  ((model_standin*)mm)->app = app;
  return 0;
}

int mm_parse(model_standin* mm, const char* text) {
  gr_application_t* app = mm->app;
  if (!app || !app->managers || !app->managers->screen) return -1;
  gr_screenmgr_t* sm = app->managers->screen;
  const char* p = text;
  while (*p) {
    const char* eol = strchr(p, '\n');
    size_t len = eol ? (size_t)(eol - p) : strlen(p);
    char line[256];
    if (len < sizeof line) {
      memcpy(line, p, len);
      line[len] = 0;
      char name[128], flag[32] = "";
      if (sscanf(line, " screen %127s %31s", name, flag) >= 1) {
        gr_screen_t* s = sm->screen_create(sm, name, app);
        if (!s) return -1;
        if (strcmp(flag, "default") == 0) s->flags |= 1;
        gr_application_add_screen(app, s);
      }
    }
    p += len;
    if (*p == '\n') ++p;
  }
  return 0;
}

int mm_load(gr_modelmgr_t* t, int mode, const char* source) {
  model_standin* mm = (model_standin*)t;
  if (!source) return -1;
  if (mode == 1) return mm_parse(mm, source);
  if (mode != 0) return -1;
  FILE* f = fopen(source, "rb");
  if (!f) return -1;
  char* buf = (char*)malloc(65537);
  if (!buf) {
    fclose(f);
    return -1;
  }
  size_t n = fread(buf, 1, 65536, f);
  fclose(f);
  buf[n] = 0;
  int rc = mm_parse(mm, buf);
  free(buf);
  return rc;
}

struct fio_standin {
  gr_fiomgr_t ops;
};
int fio_init(gr_fiomgr_t*, gr_application_t*, const char*) { return 0; }
void fio_fini(gr_fiomgr_t* t) { free(t); }

int act_init(gr_actionmgr_t*, gr_application_t*, const char*) { return 0; }
void act_fini(gr_actionmgr_t* t) { free(t); }

int scr_init(gr_screenmgr_t*, gr_application_t*, const char*) { return 0; }
void scr_fini(gr_screenmgr_t* t) { free(t); }
gr_screen_t* scr_create(gr_screenmgr_t*, const char* name, gr_application_t* app) {
  gr_screen_t* s = (gr_screen_t*)calloc(1, sizeof *s);
  if (!s) return nullptr;
  s->kind = 6;
  s->name = strdup(name ? name : "");
  s->app = app;
  if (!s->name) {
    free(s);
    return nullptr;
  }
  return s;
}
void scr_free(gr_screenmgr_t*, gr_screen_t* s) {
  if (!s) return;
  gr_application_t* app = s->app;
  if (app && app->default_screen && strcmp(app->default_screen, s->name) == 0) {
    free(app->default_screen);
    app->default_screen = nullptr;
  }
  free(s->name);
  free(s);
}

}  // namespace

extern "C" {

gr_modelmgr_t* gr_modelmgr_create(void) {
  model_standin* mm = (model_standin*)calloc(1, sizeof *mm);
  if (!mm) return nullptr;
  mm->ops.size = sizeof(gr_modelmgr_t);
  mm->ops.init = mm_init;
  mm->ops.load = mm_load;
  return &mm->ops;
}

// The model manager has no finaliser: the manager set frees its table.
gr_fiomgr_t* gr_fiomgr_create_file(void) {
  gr_fiomgr_t* t = (gr_fiomgr_t*)calloc(1, sizeof *t);
  if (!t) return nullptr;
  t->size = sizeof *t;
  t->init = fio_init;
  t->fini = fio_fini;
  return t;
}

gr_actionmgr_t* gr_actionmgr_create(void) {
  gr_actionmgr_t* t = (gr_actionmgr_t*)calloc(1, sizeof *t);
  if (!t) return nullptr;
  t->size = sizeof *t;
  t->init = act_init;
  t->fini = act_fini;
  return t;
}

gr_screenmgr_t* gr_screenmgr_create(void) {
  gr_screenmgr_t* t = (gr_screenmgr_t*)calloc(1, sizeof *t);
  if (!t) return nullptr;
  t->size = sizeof *t;
  t->init = scr_init;
  t->fini = scr_fini;
  t->screen_create = scr_create;
  t->screen_free = scr_free;
  return t;
}

gr_resourcemgr_t* gr_resourcemgr_create(void) { return nullptr; }

void gr_layer_free(void*) {}
void gr_animation_free(void*) {}

}  // extern "C"
