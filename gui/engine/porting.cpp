// Porting layer: system identification and thread creation, the two things the
// engine asks of the platform, and access to the static plugin table.
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"

extern "C" {

}  // extern "C"

namespace {
struct thread_start {
  void* (*start)(void*);
  void* arg;
};

void* thread_trampoline(void* p) {
  thread_start s = *(thread_start*)p;
  free(p);
  return s.start(s.arg);
}
}  // namespace

extern "C" {

gr_plugin_info_fn* gr_application_get_plugins(void) { return gre_static_plugins; }

int greal_uname(greal_utsname_t* info) {
  if (!info) return -1;
  memset(info, 0, sizeof *info);
  strcpy(info->sysname, "vxworks");
  return 0;
}

int greal_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                         const char*) {
  thread_start* s = (thread_start*)malloc(sizeof *s);
  if (!s) return pthread_create(thread, attr, start, arg);
  s->start = start;
  s->arg = arg;
  int rc = pthread_create(thread, attr, thread_trampoline, s);
  if (rc != 0) free(s);
  return rc;
}

}  // extern "C"
