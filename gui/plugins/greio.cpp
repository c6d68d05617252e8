// The greio plugin: the application's receive channel and the action "gra.greio".
//
// On "gre.internalinit" the plugin creates the channel (name from the option
// "channel", else GREIONAME, else the application's name), publishes it under
// "greio_channels" and starts "QVIO Receive Thread". Five request names are handled
// by the plugin itself; every other message becomes an application event. Values
// from outside are stored with the data manager's sized setter, which converts them
// into the variable's format or refuses them, and on the main loop between a hold
// and a release of the data listeners, so listeners run once, on the loop, after
// the whole request. Set records are checked against their record and the request
// before anything is read from them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gui/engine/greio.h"
#include "gui/engine/model.h"
#include "gui/plugins/plugins.h"

namespace {

struct greio_state {
  gr_application_t* app;
  gre_io_t* receiver;
  char* channel;
  int listener_started;
  int queue_mode;
  pthread_t thread;
};

int g_fail_thread = 0;

gr_datamgr_t* dm_of(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }
gr_iomgr_t* io_of(gr_application_t* app) { return app && app->managers ? app->managers->io : nullptr; }

void set_channels(gr_application_t* app, const char* name) {
  if (!app || !app->settings) return;
  char* old = (char*)gr_string_map_get(app->settings, GREIO_CHANNELS_KEY);
  gr_string_map_set(app->settings, GREIO_CHANNELS_KEY, name ? strdup(name) : nullptr);
  free(old);
}

// One variable set from outside, run on the main loop.
struct set_job {
  gr_application_t* app;
  const char* name;    // request name, for the log
  const char* target;  // "greio.iodata_set"
  const char* format;
  const void* data;
  int size;
  int result;
};

int set_one(gr_application_t* app, const char* key, const char* format, const void* data, int size) {
  gr_datamgr_t* dm = dm_of(app);
  if (!dm || !dm->set_data_sized || !format || !*format ||
      dm->set_data_sized(dm, key, format, data, size) != 0) {
    gre_app_log(app, 1, "Can't assign new data");
    return -1;
  }
  return 0;
}

void mainloop_iodata_set(gr_iomgr_t*, void* p) {
  set_job* j = (set_job*)p;
  if (!j->target || !*j->target) {
    gre_app_log(j->app, 3, "Ignoring untargetted data set request: [%s]", j->name);
    j->result = -1;
    return;
  }
  gr_datamgr_t* dm = dm_of(j->app);
  if (dm) dm->hold_listener(dm);
  j->result = set_one(j->app, j->target, j->format, j->data, j->size);
  if (dm) dm->release_listener(dm);
}

uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Set records: u16 record length, u16 key field length, u32 value length, 8 bytes
// of format, the key field, the value. A record is used only when it lies within
// the request, its key field and value lie within the record and its key and
// format are terminated within their fields; the first one that is not ends the
// request (the records before it stay set).
void mainloop_multi_data_set(gr_iomgr_t*, void* p) {
  set_job* j = (set_job*)p;
  gr_datamgr_t* dm = dm_of(j->app);
  const uint8_t* d = (const uint8_t*)j->data;
  int64_t left = j->size > 0 && d ? j->size : 0;
  j->result = 0;
  if (dm) dm->hold_listener(dm);
  while (left > 0) {
    if (left < 16) {
      gre_app_log(j->app, 0, "mdata buffer is incorrect size");
      j->result = -1;
      break;
    }
    uint32_t rlen = rd16(d), klen = rd16(d + 2), vlen = rd32(d + 4);
    const char* fmt = (const char*)d + 8;
    const char* key = (const char*)d + 16;
    if (rlen < 16 || rlen > left || 16u + (uint64_t)klen + vlen > rlen || !memchr(fmt, 0, 8) || klen == 0 ||
        !memchr(key, 0, klen) || !*key) {
      gre_app_log(j->app, 0, "mdata buffer is incorrect size");
      j->result = -1;
      break;
    }
    if (set_one(j->app, key, fmt, d + 16 + klen, (int)vlen) != 0) {
      j->result = -1;
      break;
    }
    d += rlen;
    left -= rlen;
  }
  if (dm) dm->release_listener(dm);
}

int run_on_loop(gr_application_t* app, gr_io_callback_t fn, set_job* job) {
  gr_iomgr_t* io = io_of(app);
  job->result = -1;
  if (!io) return -1;
  // Without a loop on another thread (not started, ended, or this is the loop) the
  // job runs here: a queued job would outlive this frame.
  if (!gr_iomgr_foreign_thread(io)) {
    fn(io, job);
    return job->result;
  }
  if (io->trigger_callback(io, fn, job) != 0) return -1;
  return job->result;
}

// A read request, answered on the receive thread (the data manager copies the
// value under its lock).
int iodata_get(gr_application_t* app, const gr_event_t* ev) {
  if (!ev->target || !*ev->target) {
    gre_app_log(app, 3, "Ignoring untargetted data get request: [%s]", ev->name);
    return -1;
  }
  if (ev->data_size != 25) {
    gre_app_log(app, 3, "Invalid data get event size [%d]", ev->data_size);
    return -1;
  }
  const char* reply = (const char*)ev->data;
  if (!memchr(reply, 0, 25) || !*reply) {
    gre_app_log(app, 3, "Invalid data get reply channel");
    return -1;
  }
  gr_datamgr_t* dm = dm_of(app);
  std::string value;
  const char* fmt = nullptr;
  int size = -1;
  for (int cap = 4096; dm && dm->copy_data && cap <= (1 << 24); cap *= 4) {
    value.resize((size_t)cap);
    size = dm->copy_data(dm, ev->target, &value[0], cap, &fmt);
    if (size >= 0) break;
    if (!dm->get_format(dm, ev->target)) break;  // missing, not too large
  }
  gre_io_t* out = gre_io_open(reply, GRE_IO_MODE_WRITE);
  if (!out) {
    gre_app_log(app, 3, "Data get can't access client channel [%s], error %d", reply, errno);
    return -1;
  }
  if (size < 0) {
    size = 0;
    fmt = nullptr;
  }
  gre_io_buffer_t* b = gre_io_serialize(nullptr, ev->target, "greio.iodata_get_reply", fmt ? fmt : "",
                                        size > 0 ? value.data() : nullptr, size);
  if (b) {
    gre_io_send(out, b);
    gre_io_free_buffer(b);
  }
  gre_io_close(out);
  return 0;
}

int handle(greio_state* s, gre_io_buffer_t* buffer) {
  gr_application_t* app = s->app;
  char *target = nullptr, *name = nullptr, *format = nullptr;
  void* data = nullptr;
  int size = gre_io_unserialize(buffer, &target, &name, &format, &data);
  if (size < 0 || !name || !*name) {
    gre_app_log(app, 3, "GREIO received a malformed message (%d bytes)", buffer ? buffer->used : 0);
    return 0;
  }
  gre_app_log(app, 3, "GREIO received event [%s] %d bytes", name, size);
  gr_event_t ev;
  memset(&ev, 0, sizeof ev);
  ev.name = name;
  ev.target = target && *target ? target : nullptr;
  ev.format = format && *format ? format : nullptr;
  ev.data_size = size;
  ev.data = size > 0 ? data : nullptr;
  if (strcmp(name, "greio.iodata_set") == 0) {
    set_job j = {app, name, ev.target, ev.format, ev.data, size, -1};
    run_on_loop(app, mainloop_iodata_set, &j);
    return 0;
  }
  if (strcmp(name, "greio.iodata_get") == 0) {
    iodata_get(app, &ev);
    return 0;
  }
  if (strcmp(name, "greio.mdata_set") == 0) {
    set_job j = {app, name, ev.target, ev.format, ev.data, size, -1};
    run_on_loop(app, mainloop_multi_data_set, &j);
    return 0;
  }
  if (strcmp(name, "greio.verbosity") == 0 && size == 4) {
    int32_t level;
    memcpy(&level, data, 4);
    gr_application_debug(app, 0, level, 0);
    return 0;
  }
  if (strcmp(name, "greio.quit") == 0) return 1;
  gr_iomgr_t* io = io_of(app);
  if (!io) return 0;
  if (s->queue_mode) io->queue_event(io, &ev);
  else io->trigger_event(io, &ev);
  return 0;
}

void* greio_event_listener(void* p) {
  greio_state* s = (greio_state*)p;
  gre_io_buffer_t* buffer = nullptr;
  for (;;) {
    if (gre_io_receive(s->receiver, &buffer) < 0) {
      gre_app_log(s->app, 6, "GREIO received error [%d]", s->receiver ? s->receiver->last_errno : errno);
      break;
    }
    if (handle(s, buffer)) break;
  }
  gre_io_free_buffer(buffer);
  return nullptr;
}

void app_init_event_handler(gr_iomgr_t* io, gr_event_t*, void* user) {
  greio_state* s = (greio_state*)user;
  io->rem_listener(io, app_init_event_handler, s);
  if (!s->channel) {
    const char* env = getenv("GREIONAME");
    if (env && *env) s->channel = strdup(env);
    else if (s->app->name && *s->app->name) s->channel = strdup(s->app->name);
    if (!s->channel) return;
  }
  s->receiver = gre_io_open(s->channel, GRE_IO_MODE_CREATE);
  if (!s->receiver) {
    gre_app_log(s->app, 1, "QVIO: Receiver can't open @ [%s] %d", s->channel, errno);
    gre_app_log(s->app, 1, "QVIO: %s", gre_io_open_failure());
    return;
  }
  gre_app_log(s->app, 3, "QVIO: Receiver registered @ [%s]", s->channel);
  set_channels(s->app, s->channel);
  int rc = g_fail_thread;
  g_fail_thread = 0;
  if (rc == 0) rc = greal_pthread_create(&s->thread, nullptr, greio_event_listener, s, "QVIO Receive Thread");
  if (rc != 0) {
    gre_app_log(s->app, 1, "QVIO: Can't create listener thread [%d]", rc);
    set_channels(s->app, nullptr);
    gre_io_close(s->receiver);
    s->receiver = nullptr;
    return;
  }
  s->listener_started = 1;
}

// Action "gra.greio": one event, with literal or variable data, to a channel.
enum { ARG_NAME, ARG_FORMAT, ARG_EVENT, ARG_TARGET };
const gr_arg_def_t k_action_args[] = {{ARG_NAME, "name", "1s0"},
                                      {ARG_FORMAT, "format", "1s0"},
                                      {ARG_EVENT, "event", "1s0"},
                                      {ARG_TARGET, "target", "1s0"},
                                      {0, nullptr, nullptr}};

struct action_params {
  std::string v[4];
  bool got[4] = {false, false, false, false};
};

void take_arg(uint32_t id, void* value, void* user) {
  action_params* p = (action_params*)user;
  if (id < 4 && value) {
    p->v[id] = (const char*)value;
    p->got[id] = true;
  }
}

bool is_reference(const char* t) {
  size_t n = strlen(t);
  return n >= 3 && t[0] == '$' && t[1] == '{' && t[n - 1] == '}';
}

void greio_action_handler(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  gr_application_t* app = ctx ? ctx->app : nullptr;
  if (!app || !args) return;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = app;
  m.screen = ctx->screen;
  m.control = ctx->control;
  m.layer = ctx->layer;
  m.layer_instance = ctx->instance;
  action_params p;
  gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS | GR_ARGMAP_ASSIGN, k_action_args, take_arg, &p);
  if (!p.got[ARG_NAME] || p.v[ARG_NAME].empty()) {
    gre_app_log(app, 0, "Missing channel name for greio action");
    return;
  }
  const char* data_text = (const char*)gr_arg_map_get(args, "data");
  std::string format;
  void* value = nullptr;  // owned when converted from literal text
  const void* send_data = nullptr;
  int size = 0;
  std::string copy;
  if (data_text) {
    if (is_reference(data_text)) {
      char* key = nullptr;
      void* v = redirect_data_key(app, ctx->control, ctx->layer, data_text, &key);
      if (v && key) {
        gr_datamgr_t* dm = dm_of(app);
        const char* fmt = dm ? dm->get_format(dm, key) : nullptr;
        if (!fmt || !*fmt) {
          gre_app_log(app, 0, "Missing data format for data key [%s]", key);
          free(key);
          return;
        }
        format = fmt;
        size = gr_format_calculate_size_and_unit(fmt, v, -1, nullptr);
        if (size > 0) {
          copy.assign((const char*)v, (size_t)size);
          send_data = copy.data();
        } else {
          size = 0;
        }
      }
      free(key);
    } else {
      if (!p.got[ARG_FORMAT] || p.v[ARG_FORMAT].empty()) {
        gre_app_log(app, 0, "Missing data format for greio action");
        return;
      }
      format = p.v[ARG_FORMAT];
      value = gr_format_str_to_type(format.c_str(), data_text);
      if (value) {
        size = gr_format_calculate_size_and_unit(format.c_str(), value, -1, nullptr);
        if (size < 0) size = 0;
        send_data = value;
      }
    }
  }
  const char* channel = p.v[ARG_NAME].c_str();
  gre_io_t* out = gre_io_open(channel, GRE_IO_MODE_WRITE);
  if (!out) {
    gre_app_log(app, 0, "Can't open greio channel [%s] %d", channel, errno);
    gre_app_log(app, 0, "%s", gre_io_open_failure());
    free(value);
    return;
  }
  gre_io_buffer_t* b = gre_io_serialize(nullptr, p.v[ARG_TARGET].c_str(), p.v[ARG_EVENT].c_str(), format.c_str(),
                                        send_data, size);
  if (!b) {
    gre_app_log(app, 0, "Can't serialize data for channel [%s] %d", channel, errno);
  } else {
    gre_io_send(out, b);
    gre_io_free_buffer(b);
  }
  gre_io_close(out);
  free(value);
}

// Wakes the receive thread with "greio.quit". The message goes through the
// plugin's own descriptor, not the name: another receiver may since have taken the
// name over (same user, same settings), and its thread must not get our quit. The
// descriptor is switched to non-blocking first, so that a full queue whose reader
// already ended cannot block the stop; a reader still running then ends at the
// empty queue.
void greio_send_close(greio_state* s) {
  struct mq_attr a;
  memset(&a, 0, sizeof a);
  a.mq_flags = O_NONBLOCK;
  s->receiver->ops.setattr(s->receiver->queue, &a, nullptr);
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, "greio.quit", nullptr, nullptr, 0);
  if (b) {
    gre_io_send(s->receiver, b);
    gre_io_free_buffer(b);
  }
}

// A receiver of the same user may have taken the channel's name over since this
// queue was made; closing must then not remove that receiver's queue.
void forget_name_taken_over(gre_io_t* q) {
  if (q->queue_name && !gre_io_owns_name(q)) {
    free(q->queue_name);
    q->queue_name = nullptr;
  }
}

int greio_init(gr_application_t* app, const char* options, void* user) {
  greio_state* s = (greio_state*)user;
  s->app = app;
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->add_action(am, "gra.greio", greio_action_handler, s);
  if (options) {
    // "channel=name" and "queue"; anything else is ignored.
    std::string o = options;
    size_t pos = 0;
    while (pos <= o.size()) {
      size_t end = o.find(',', pos);
      if (end == std::string::npos) end = o.size();
      std::string item = o.substr(pos, end - pos);
      if (item.rfind("channel=", 0) == 0 && item.size() > 8) {
        free(s->channel);
        s->channel = strdup(item.c_str() + 8);
      } else if (item == "queue") {
        s->queue_mode = 1;
      }
      pos = end + 1;
    }
  }
  gr_iomgr_t* io = io_of(app);
  if (io) io->add_listener(io, "gre.internalinit", app_init_event_handler, s);
  return 0;
}

void greio_fini(gr_application_t* app, void* user) {
  greio_state* s = (greio_state*)user;
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->rem_action(am, "gra.greio");
  gr_iomgr_t* io = io_of(app);
  if (io) io->rem_listener(io, app_init_event_handler, s);
  if (s->receiver) {
    if (s->listener_started) {
      greio_send_close(s);
      pthread_join(s->thread, nullptr);
      s->listener_started = 0;
    }
    forget_name_taken_over(s->receiver);
    gre_io_close(s->receiver);
    s->receiver = nullptr;
  }
  free(s->channel);
  s->channel = nullptr;
  set_channels(app, nullptr);
}

greio_state* state_of(gr_application_t* app) {
  gr_app_managers_t* m = app ? app->managers : nullptr;
  for (int i = 0; m && i < m->plugin_capacity; ++i)
    if (m->plugins[i].initialized && m->plugins[i].info.name && strcmp(m->plugins[i].info.name, "greio") == 0 &&
        m->plugins[i].info.init == greio_init)
      return (greio_state*)m->plugins[i].info.user_data;
  return nullptr;
}

}  // namespace

extern "C" {

int gre_plugin_greio(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "greio", sizeof(greio_state), greio_init, greio_fini);
}

void greio_fail_thread_start(int err) { g_fail_thread = err; }

int greio_handle_message(gr_application_t* app, void* state, gre_io_buffer_t* buffer) {
  greio_state* s = state ? (greio_state*)state : state_of(app);
  greio_state local;
  if (!s) {
    memset(&local, 0, sizeof local);
    local.app = app;
    s = &local;
  }
  return handle(s, buffer);
}

}  // extern "C"
