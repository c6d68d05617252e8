// Engine log: every message of the engine, its plugins and widgets passes through
// gre_app_log, which drops lines above the active level (one comparison, no
// formatting), puts the level label and the time since the application started in
// front ("ERROR  [65.004]:abc") and hands the whole line to the application's log
// writer. The default writer, and the fallback without an application, pass the line
// to the system log as an argument of "%s", never as a format.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/engine/engine.h"
#include "modules/syslog/syslog.h"

extern "C" {

// Used when there is no application or the application has no level of its own. At 0, lines of
// level 0 and of negative levels still pass.
int32_t g_debug_log_level = 0;

static gre_log_sink_t g_sink = nullptr;

// The release store pairs with the acquire load in to_system_log, so the sink can be swapped while
// other threads log. A null sink sends lines to syslogx again.
void gre_log_set_sink(gre_log_sink_t sink) { __atomic_store_n(&g_sink, sink, __ATOMIC_RELEASE); }

static void to_system_log(int level, const char* line) {
  gre_log_sink_t sink = __atomic_load_n(&g_sink, __ATOMIC_ACQUIRE);
  if (sink)
    sink(gre_log_syslog_prio(level), line);
  else
    syslogx((SyslogPrio_t)gre_log_syslog_prio(level), "%s", line);
}

// Indexed by level 0 to 9. gre_log_format checks that range before it looks a label up.
static const char* const k_labels[10] = {"ERROR ", "WARN  ", "INFO  ", "EVENT ", "ACTION",
                                         "DIAG  ", "DIAG  ", "EVENT ", "TRACE ", "TRACE "};

// Level 0 gives 0x93, level 3 gives 0x96. Levels above 3 and negative ones all end up as 0x97.
int gre_log_syslog_prio(int level) {
  int sev = 7;
  if (level == 0) sev = 3;
  else if (level == 1) sev = 4;
  else if (level == 2) sev = 5;
  else if (level == 3) sev = 6;
  return 0x90 + sev;
}

static int32_t active_level(gr_application_t* app) {
  if (app) {
    int32_t* p = __atomic_load_n(&app->log_level, __ATOMIC_ACQUIRE);
    if (p) return __atomic_load_n(p, __ATOMIC_RELAXED);
  }
  return __atomic_load_n(&g_debug_log_level, __ATOMIC_RELAXED);
}

// Returns the length the whole line needs without its terminator, as vsnprintf does, even if buf
// was too small, so gre_app_vlog can size a second attempt. A negative level gets no prefix.
int gre_log_format(char* buf, size_t size, gr_application_t* app, int level, const char* fmt, va_list ap) {
  int prefix = 0;
  char head[64];
  if (level >= 0) {
    int64_t ms = gr_snapshot_time() - (app ? app->start_time : 0);
    // A clock reading before the start time would give a negative remainder and break the "%03d"
    // field.
    if (ms < 0) ms = 0;
    int sec = (int)(ms / 1000), milli = (int)(ms % 1000);
    if (level <= 9)
      prefix = snprintf(head, sizeof head, "%-5s [%d.%03d]:", k_labels[level], sec, milli);
    else
      prefix = snprintf(head, sizeof head, "LOG-%d [%d.%03d]:", level, sec, milli);
    if (prefix < 0) return prefix;
  }
  size_t used = 0;
  if (prefix > 0 && size > 0) {
    // A prefix that doesn't fit is cut to leave room for the terminator, and the message then gets
    // a single byte.
    used = (size_t)prefix < size - 1 ? (size_t)prefix : size - 1;
    memcpy(buf, head, used);
    buf[used] = 0;
  }
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(buf ? buf + used : nullptr, size > used ? size - used : 0, fmt, cp);
  va_end(cp);
  if (n < 0) return n;
  return prefix + n;
}

void gre_app_vlog(gr_application_t* app, int level, const char* fmt, va_list ap) {
  if (level > 0 && level > active_level(app)) return;
  char local[40];
  char* line = local;
  va_list cp;
  va_copy(cp, ap);
  // Short lines are built on the stack. A line of 40 or more characters is formatted again on the
  // heap, each pass with its own copy of ap.
  int n = gre_log_format(local, sizeof local, app, level, fmt, cp);
  va_end(cp);
  if (n <= 0) return;
  if ((size_t)n + 1 > sizeof local) {
    // One byte more than text and terminator need: the second pass reads the clock again, and the
    // time may have grown from "9.999" to "10.000".
    line = (char*)malloc((size_t)n + 2);
    if (!line) return;
    va_copy(cp, ap);
    n = gre_log_format(line, (size_t)n + 2, app, level, fmt, cp);
    va_end(cp);
    if (n <= 0) {
      free(line);
      return;
    }
  }
  // The line is freed or goes out of scope after the call, so a writer that keeps the text must
  // copy it.
  gr_log_writer_t w = app ? __atomic_load_n(&app->log_writer, __ATOMIC_ACQUIRE) : nullptr;
  if (w)
    w(app, level, line, __atomic_load_n(&app->log_user, __ATOMIC_ACQUIRE));
  else
    to_system_log(level, line);
  if (line != local) free(line);
}

void gre_app_log(gr_application_t* app, int level, const char* fmt, ...) {
  if (level > 0 && level > active_level(app)) return;
  va_list ap;
  va_start(ap, fmt);
  gre_app_vlog(app, level, fmt, ap);
  va_end(ap);
}

void gre_default_log_writer(gr_application_t*, int level, const char* text, void*) { to_system_log(level, text); }

gr_log_writer_t gr_register_log_cb(gr_application_t* app, gr_log_writer_t writer, void* user, void** prev_user) {
  if (!app) return nullptr;
  gr_log_writer_t prev = __atomic_load_n(&app->log_writer, __ATOMIC_ACQUIRE);
  if (prev_user) *prev_user = __atomic_load_n(&app->log_user, __ATOMIC_ACQUIRE);
  // Stored before the writer, so a thread that loads the new writer also finds its user pointer.
  __atomic_store_n(&app->log_user, user, __ATOMIC_RELEASE);
  __atomic_store_n(&app->log_writer, writer, __ATOMIC_RELEASE);
  return prev;
}

void gr_register_perf_cb(gr_application_t* app, gr_perf_cb_t cb) {
  if (app) __atomic_store_n(&app->perf_cb, cb, __ATOMIC_RELEASE);
}

void perf_log(gr_application_t* app, const char* category, const char* name, double value, const char* unit) {
  static int sysinfo_done = 0;
  // The exchange lets one call per process through, even when several threads arrive together.
  if (!__atomic_exchange_n(&sysinfo_done, 1, __ATOMIC_ACQ_REL)) {
    int prev = gr_application_debug(app, 0, 2, 0);
    gr_application_debug(app, 4, 0, 0);
    gr_application_debug(app, 0, prev, 0);
  }
  // Level -1 passes the level check whatever the active level is and adds no prefix, so the line
  // starts with "PERF:".
  gre_app_log(app, -1, "PERF: %s, %s, %.5f, %s", category ? category : "", name ? name : "", value,
              unit ? unit : "");
}

}  // extern "C"
