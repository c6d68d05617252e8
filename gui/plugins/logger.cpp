// The logger plugin: where the engine's log lines go (the engine's default writer
// with an optional line buffer and error events, a file, or the system log), and
// diagnostic output of received events, variable changes and performance samples.
//
// One logger per process: the writers and listeners reach the state through a
// process-wide pointer. Writers run on whatever thread logs (main loop, greio
// receive thread, timer and resource threads), so one mutex guards the line
// buffer and the streams. A line longer than the whole buffer flushes the buffer
// and is printed at once, so the buffer is never overrun.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "gui/engine/model.h"
#include "gui/plugins/plugins.h"

namespace {

constexpr int k_max_filters = 5;
constexpr int k_default_buffer = 4096;
constexpr int k_dump_max = 200;

struct logger_state {
  gr_application_t* app;
  int perf_state;
  int header_written;
  char* perf_file;
  FILE* perf_stream;
  int io_verbosity;
  int data_changes;
  char* filters[k_max_filters];
  int filter_count;
  FILE* output;
  int buffer_used, buffer_size;
  char* buffer;
  char* event_name;
  void* io_handle;
  int data_listener;
  // The writer an embedding program installed before the plugin (at the creation of
  // the application), which then stands for the engine's default writer: lines the
  // plugin would give the default writer go to it, and it is back at fini.
  gr_log_writer_t host_writer;
  void* host_user;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
logger_state* g_logger = nullptr;

// Prints the buffered lines as one block and empties the buffer (lock held).
void flush_buffer(logger_state* s) {
  if (s->buffer && s->buffer_used > 0) {
    printf("%s\n", s->buffer);
    fflush(stdout);
    s->buffer_used = 0;
    s->buffer[0] = 0;
  }
}

void log_buffer_writer(logger_state* s, const char* text) {
  int len = (int)strlen(text);
  int sep = s->buffer_used > 0 ? 1 : 0;
  if (len == 0 || s->buffer_used + sep + len + 1 > s->buffer_size) flush_buffer(s);
  if (len == 0) return;
  if (len + 1 > s->buffer_size) {  // longer than the whole buffer: printed at once
    printf("%s\n", text);
    fflush(stdout);
    return;
  }
  if (s->buffer_used > 0) s->buffer[s->buffer_used++] = '\n';
  memcpy(s->buffer + s->buffer_used, text, (size_t)len + 1);
  s->buffer_used += len;
}

void logger_default_writer(gr_application_t* app, int level, const char* text, void* user) {
  logger_state* s = (logger_state*)user;
  if (!s) return gre_default_log_writer(app, level, text, nullptr);
  if (level == 0 && s->event_name) gr_application_send_event(app, nullptr, s->event_name, "1s0 msg", text,
                                                              (int)strlen(text) + 1);
  pthread_mutex_lock(&g_lock);
  if (s->buffer) log_buffer_writer(s, text);
  pthread_mutex_unlock(&g_lock);
  if (s->buffer) return;
  if (s->host_writer) s->host_writer(app, level, text, s->host_user);
  else gre_default_log_writer(app, level, text, nullptr);
}

void gre_file_log_writer(gr_application_t*, int, const char* text, void* user) {
  logger_state* s = (logger_state*)user;
  pthread_mutex_lock(&g_lock);
  FILE* f = s && s->output ? s->output : stdout;
  fprintf(f, "%s\n", text);
  fflush(f);
  pthread_mutex_unlock(&g_lock);
}

// The system log, at local2 with the severity of the level (the engine's default
// writer has exactly that mapping). The warning about the missing "gra.screen"
// handler, which every model without that plugin would repeat, is left out.
void gre_syslogx_writer(gr_application_t* app, int level, const char* text, void*) {
  static const char k_screen_line[] = "ACTION: Missing action handler [gra.screen] ... missing a plugin?";
  size_t n = strlen(text), m = sizeof k_screen_line - 1;
  if (level == 1 && n <= 100 && n >= m && strcmp(text + n - m, k_screen_line) == 0) return;
  gre_default_log_writer(app, level, text, nullptr);
}

// The filter: without filters everything passes. When the first filter is an
// exclusion ("^name"), a text passes unless it contains one of the exclusions up to
// the first inclusion; otherwise a text containing one of the inclusions before the
// first exclusion passes, and one containing none is dropped when the list holds
// inclusions only.
bool display_string(logger_state* s, const char* text) {
  if (s->filter_count == 0) return true;
  if (!text) text = "";
  if (s->filters[0][0] == '^') {
    for (int i = 0; i < s->filter_count && s->filters[i][0] == '^'; ++i)
      if (strstr(text, s->filters[i] + 1)) return false;
    return true;
  }
  bool only_inclusions = true;
  for (int i = 0; i < s->filter_count; ++i) {
    if (s->filters[i][0] == '^') {
      only_inclusions = false;
      break;
    }
    if (strstr(text, s->filters[i])) return true;
  }
  return !only_inclusions;
}

void io_logger_listener(gr_application_t*, gr_event_t* ev, void* user) {
  logger_state* s = (logger_state*)user;
  if (!display_string(s, ev->name)) return;
  pthread_mutex_lock(&g_lock);
  int size = ev->data_size > 0 && ev->data ? ev->data_size : 0;
  printf("EVENT Received: [%s] %lu bytes \n", ev->name ? ev->name : "??", (unsigned long)size);
  if (s->io_verbosity >= 2 && ev->format) printf("Format: [%s] \n", ev->format);
  if (s->io_verbosity >= 3 && size > 0) {
    const uint8_t* d = (const uint8_t*)ev->data;
    int n = size < k_dump_max ? size : k_dump_max;
    for (int row = 0; row < n; row += 16) {
      printf("0x%08x: ", row);
      for (int i = row; i < row + 16; ++i) {
        if (i < n) printf("%02x ", d[i]);
        else printf("   ");
      }
      for (int i = row; i < row + 16 && i < n; ++i) {
        char c = (char)d[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        putchar(alnum ? c : '.');
      }
      putchar('\n');
    }
  }
  putchar('\n');
  fflush(stdout);
  pthread_mutex_unlock(&g_lock);
}

void data_logger_listener(gr_datamgr_t*, const char** keys, int count, void* user) {
  logger_state* s = (logger_state*)user;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < count; ++i)
    if (keys[i] && display_string(s, keys[i])) printf("DATA CHANGE for key: [%s]\n", keys[i]);
  fflush(stdout);
  pthread_mutex_unlock(&g_lock);
}

void perf_line(logger_state* s, const char* line) {
  if (s->perf_stream && s->perf_stream != stdout) {
    fprintf(s->perf_stream, "%s\n", line);
    fflush(s->perf_stream);
  } else {
    gre_app_log(s->app, -1, "%s", line);
  }
}

void logger_perf_cb(gr_application_t* app, const char* category, const char* operation, const char* object,
                    int64_t elapsed_ms) {
  logger_state* s = g_logger;
  if (!s || s->app != app) return;
  pthread_mutex_lock(&g_lock);
  int on = s->perf_state == 1;
  int header = on && !s->header_written;
  if (header) s->header_written = 1;
  pthread_mutex_unlock(&g_lock);
  if (!on) return;
  if (header) perf_line(s, "PERF,app_time,type,operation,name,duration");
  char line[1024];
  snprintf(line, sizeof line, "PERF,%lld,%s,%s,\"%s\",%lld", (long long)gr_snapshot_app_time(app),
           category ? category : "", operation ? operation : "", object ? object : "", (long long)elapsed_ms);
  perf_line(s, line);
}

const gr_arg_def_t k_perf_args[] = {{0, "state", "4s1"}, {0, nullptr, nullptr}};

void perf_call_action(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  logger_state* s = (logger_state*)user;
  if (!ctx || !args) return;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = ctx->app;
  m.control = ctx->control;
  m.layer = ctx->layer;
  int32_t state = 0;
  gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS | GR_ARGMAP_ASSIGN, k_perf_args,
                  [](uint32_t, void* v, void* u) { memcpy(u, v, 4); }, &state);
  gre_app_log(ctx->app, 5, "Logger perf state: %d ", state);
  pthread_mutex_lock(&g_lock);
  s->perf_state = state;
  if (state == 0 && s->buffer) flush_buffer(s);
  pthread_mutex_unlock(&g_lock);
}

// "%D" becomes the date (year-month-day, month 01 to 12), "%T" the time
// (hhmmss), both local.
std::string expand_path(const std::string& in) {
  time_t now = time(nullptr);
  struct tm tmv;
  bool ok = localtime_r(&now, &tmv) != nullptr;
  if (!ok && (in.find("%D") != std::string::npos || in.find("%T") != std::string::npos))
    fputs("Failure to compute the current time.\n", stderr);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (ok && in[i] == '%' && i + 1 < in.size() && (in[i + 1] == 'D' || in[i + 1] == 'T')) {
      char b[32];
      if (in[i + 1] == 'D') snprintf(b, sizeof b, "%d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
      else snprintf(b, sizeof b, "%02d%02d%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
      out += b;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

FILE* open_or_stdout(gr_application_t* app, const std::string& path, const char* mode) {
  FILE* f = fopen(path.c_str(), mode);
  if (!f) {
    gre_app_log(app, 0, "Logger can't open file %s : %s", path.c_str(), strerror(errno));
    return stdout;
  }
  return f;
}

int logger_init(gr_application_t* app, const char* options, void* user) {
  logger_state* s = (logger_state*)user;
  s->app = app;
  g_logger = s;
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->add_action(am, "gra.perf_state", perf_call_action, s);
  void* prev_user = nullptr;
  gr_log_writer_t prev = gr_register_log_cb(app, logger_default_writer, s, &prev_user);
  if (prev && prev != gre_default_log_writer && prev != logger_default_writer && prev != gre_file_log_writer &&
      prev != gre_syslogx_writer) {
    s->host_writer = prev;
    s->host_user = prev_user;
  }
  std::string output;
  bool have_output = false;
  std::string o = options ? options : "";
  size_t pos = 0;
  while (!o.empty() && pos <= o.size()) {
    size_t end = o.find(',', pos);
    if (end == std::string::npos) end = o.size();
    std::string item = o.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? item.substr(eq + 1) : "";
    if (key == "io") {
      s->io_verbosity = has_value && !value.empty() ? atoi(value.c_str()) : 1;
      if (!s->io_handle) s->io_handle = gr_application_add_event_listener(app, nullptr, io_logger_listener, s);
    } else if (key == "data") {
      gr_datamgr_t* dm = app && app->managers ? app->managers->data : nullptr;
      if (dm && !s->data_listener && dm->add_listener(dm, data_logger_listener, s) == 0) s->data_listener = 1;
    } else if (key == "perf") {
      s->perf_state = has_value && !value.empty() ? atoi(value.c_str()) : 1;
      gr_register_perf_cb(app, logger_perf_cb);
    } else if (key == "perf_file" && has_value) {
      free(s->perf_file);
      s->perf_file = strdup(value.c_str());
    } else if (key == "filter" && has_value) {
      for (int i = 0; i < s->filter_count; ++i) free(s->filters[i]);
      s->filter_count = 0;
      size_t p = 0;
      while (p <= value.size() && s->filter_count < k_max_filters) {
        size_t e = value.find(':', p);
        if (e == std::string::npos) e = value.size();
        if (e > p) s->filters[s->filter_count++] = strdup(value.substr(p, e - p).c_str());
        p = e + 1;
      }
    } else if (key == "output" && has_value && !value.empty()) {
      output = value;
      have_output = true;
      gr_register_log_cb(app, gre_file_log_writer, s, nullptr);
    } else if (key == "buffer") {
      long size = has_value && !value.empty() ? strtol(value.c_str(), nullptr, 0) : 0;
      if (size <= 1 || size > (1 << 24)) size = k_default_buffer;
      free(s->buffer);
      s->buffer = (char*)calloc(1, (size_t)size);
      s->buffer_size = s->buffer ? (int)size : 0;
      s->buffer_used = 0;
    } else if (key == "event" && has_value && !value.empty()) {
      free(s->event_name);
      s->event_name = strdup(value.c_str());
    } else if (key == "syslogx") {
      gr_register_log_cb(app, gre_syslogx_writer, s, nullptr);
    }
  }
  if (have_output) {
    bool append = output[0] == '+';
    std::string path;
    for (char c : output)
      if (c != '+') path += c;
    s->output = open_or_stdout(app, expand_path(path), append ? "a" : "w");
  }
  if (s->perf_file) s->perf_stream = open_or_stdout(app, s->perf_file, "w");
  else s->perf_stream = s->output ? s->output : stdout;
  return 0;
}

void logger_fini(gr_application_t* app, void* user) {
  logger_state* s = (logger_state*)user;
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->rem_action(am, "gra.perf_state");
  if (s->io_handle) gr_application_rem_event_listener(app, s->io_handle);
  s->io_handle = nullptr;
  gr_datamgr_t* dm = app && app->managers ? app->managers->data : nullptr;
  if (dm && s->data_listener) dm->rem_listener(dm, data_logger_listener, s);
  s->data_listener = 0;
  gr_register_perf_cb(app, nullptr);
  if (s->host_writer) gr_register_log_cb(app, s->host_writer, s->host_user, nullptr);
  else gr_register_log_cb(app, gre_default_log_writer, nullptr, nullptr);
  s->host_writer = nullptr;
  s->host_user = nullptr;
  pthread_mutex_lock(&g_lock);
  flush_buffer(s);
  if (s->perf_stream && s->perf_stream != stdout && s->perf_stream != s->output) fclose(s->perf_stream);
  if (s->output && s->output != stdout) fclose(s->output);
  s->perf_stream = s->output = nullptr;
  for (int i = 0; i < s->filter_count; ++i) free(s->filters[i]);
  s->filter_count = 0;
  free(s->buffer);
  s->buffer = nullptr;
  s->buffer_size = s->buffer_used = 0;
  free(s->event_name);
  s->event_name = nullptr;
  free(s->perf_file);
  s->perf_file = nullptr;
  if (g_logger == s) g_logger = nullptr;
  pthread_mutex_unlock(&g_lock);
}

}  // namespace

extern "C" int gre_plugin_logger(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "logger", sizeof(logger_state), logger_init, logger_fini);
}
