// The file I/O manager backed by the C library's buffered streams. Every file the
// engine reads goes through the current manager (gr_get_fio_mgr), so other managers
// can be stacked in front of this one. A handle is a small record holding the stream.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gui/engine/model.h"

namespace {

// Allocated by f_open and freed by f_close. Callers see the record only as an opaque
// gr_fio_handle_t.
struct fio_handle {
  FILE* fp;
};

// The cast is unchecked, so h must be null or come from f_open here; a handle from a different
// manager would be misread. A null handle gives a null stream, which the functions below turn into
// their own failure values.
FILE* fp_of(gr_fio_handle_t h) { return h ? ((fio_handle*)h)->fp : nullptr; }

int f_init(gr_fiomgr_t*, gr_application_t*, const char*) { return 0; }
void f_fini(gr_fiomgr_t* fm) { free(fm); }
// The record is allocated before the file is opened, so running out of memory leaves no open
// stream behind, and a failed fopen has just the record to release.
gr_fio_handle_t f_open(gr_fiomgr_t*, const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  fio_handle* h = (fio_handle*)calloc(1, sizeof *h);
  if (!h) return nullptr;
  h->fp = fopen(path, mode);
  if (!h->fp) {
    free(h);
    return nullptr;
  }
  return h;
}
// As with fread, the result counts whole elements, not bytes: 10 bytes left with size 4 gives 2. A
// null handle gives 0, the same as end of file.
size_t f_read(gr_fiomgr_t*, void* buf, size_t size, size_t count, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? fread(buf, size, count, f) : 0;
}
int f_seek(gr_fiomgr_t*, gr_fio_handle_t h, long off, int origin) {
  FILE* f = fp_of(h);
  // Origins 0, 1 and 2 mean start, current position and end. Other values become -1 and are
  // refused before fseek, which relies on the SEEK_ constants not being negative.
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (!f || whence < 0) return -1;
  return fseek(f, off, whence) == 0 ? 0 : -1;
}
int f_getc(gr_fiomgr_t*, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? fgetc(f) : -1;
}
char* f_gets(gr_fiomgr_t*, char* buf, int size, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? fgets(buf, size, f) : nullptr;
}
long f_tell(gr_fiomgr_t*, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? ftell(f) : -1;
}
// Returns the number of items converted, which can be fewer than the format asks for, or a
// negative value at end of input or for a null handle or format.
int f_scan(gr_fiomgr_t*, gr_fio_handle_t h, const char* format, ...) {
  FILE* f = fp_of(h);
  if (!f || !format) return -1;
  va_list ap;
  va_start(ap, format);
  int n = vfscanf(f, format, ap);
  va_end(ap);
  return n;
}
// The record is freed even when fclose reports an error, so h must not be used again whatever the
// result.
int f_close(gr_fiomgr_t*, gr_fio_handle_t h) {
  if (!h) return -1;
  FILE* f = fp_of(h);
  int rc = f ? fclose(f) : -1;
  free(h);
  return rc;
}
// A null handle counts as being at the end, so a loop that reads until eof stops.
int f_eof(gr_fiomgr_t*, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? feof(f) : 1;
}
int f_error(gr_fiomgr_t*, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? ferror(f) : 1;
}
int f_ungetc(gr_fiomgr_t*, int c, gr_fio_handle_t h) {
  FILE* f = fp_of(h);
  return f ? ungetc(c, f) : -1;
}
int f_iterate(gr_fiomgr_t*) { return 0; }

gr_fiomgr_t* g_default_fio = nullptr;
// Guards the lazy creation of the shared default manager, so threads that ask for it at the same
// moment still create one.
pthread_once_t g_default_once = PTHREAD_ONCE_INIT;
void make_default() { g_default_fio = gr_fiomgr_create_file(); }

}  // namespace

extern "C" {

gr_fiomgr_t* gr_fiomgr_create_file(void) {
  gr_fiomgr_t* t = (gr_fiomgr_t*)calloc(1, sizeof *t);
  if (!t) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_fiomgr_create_file");
    return nullptr;
  }
  t->size = sizeof *t;
  t->stream_flag = 0;
  t->init = f_init;
  t->fini = f_fini;
  t->open = f_open;
  t->read = f_read;
  t->seek = f_seek;
  t->getc = f_getc;
  t->gets = f_gets;
  t->tell = f_tell;
  t->scan = f_scan;
  t->close = f_close;
  t->eof = f_eof;
  t->error = f_error;
  t->ungetc = f_ungetc;
  t->iterate = f_iterate;
  return t;
}

// Lends out the FILE* itself. The handle still owns it, so the caller must not fclose it: f_close
// would then close it a second time.
void* gr_fiomgr_convert(gr_fio_handle_t h) { return fp_of(h); }

// Tries the resource manager's hook first, then the application's own manager if it has an open
// function, and last the process-wide default. That default is shared by all callers, and it is
// null if its one allocation failed, since pthread_once does not run make_default again.
gr_fiomgr_t* gr_get_fio_mgr(gr_application_t* app) {
  if (app && app->managers && app->managers->resource && app->managers->resource->get_fio_mgr) {
    gr_fiomgr_t* fm = app->managers->resource->get_fio_mgr(app->managers->resource);
    if (fm) return fm;
  }
  if (app && app->managers && app->managers->fio && app->managers->fio->open) return app->managers->fio;
  pthread_once(&g_default_once, make_default);
  return g_default_fio;
}

}  // extern "C"
