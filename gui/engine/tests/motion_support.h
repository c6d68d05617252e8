// Test fixture of the motion tests: an application on the manual clock whose loop
// runs on a worker thread, a record of every event with its target and data, calls
// run on the loop (model objects belong to it), and pointer events.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/motion/motion.h"
#include "gui/engine/tests/test_support.h"

namespace wox_test {

// Runs an application on a worker thread against a manual clock, so a test decides when time
// passes and then reads what was sent. The listener turns events into plain copies in a list
// guarded by the mutex, which the test filters by name prefix. Work on the model is posted to the
// loop and waited for, while the pointer and clock helpers end with settle(), so their effects are
// handled before the test looks.
struct SeenEvent {
  std::string name, target;
  std::string data;
  // Reads a 32-bit value in host byte order, or 0 if the data ends too early: with 8 bytes,
  // word(1) reads bytes 4 to 7 and word(2) gives 0.
  uint32_t word(int i) const {
    uint32_t v = 0;
    if (data.size() >= (size_t)(i + 1) * 4) memcpy(&v, data.data() + i * 4, 4);
    return v;
  }
  std::string text_at(int offset) const { return data.size() > (size_t)offset ? data.c_str() + offset : ""; }
};

struct MotionApp : LoopSync {
  std::thread loop;
  std::vector<SeenEvent> events;

  explicit MotionApp(const std::string& model, std::vector<const char*> opts = {}) {
    gr_clock_use_manual(1000LL * 1000000LL);
    app = gr_application_create_args(model.c_str(), GR_SOURCE_TEXT, opts.data(), (int)opts.size());
    if (!app) return;
    // Registered before the thread starts, so start-up events are recorded too.
    gr_application_add_event_listener(app, nullptr, on_event, this);
    loop = std::thread([this] { gr_application_run(app); });
    wait_until([&] { return gr_iomgr_loop_running(app->managers->io) == 1; });
    settle();
  }
  ~MotionApp() {
    if (app) {
      // The loop thread uses app until its run returns, so the join has to come before the free.
      gr_application_quit(app);
      loop.join();
      gr_application_free(app);
    }
    gr_clock_set(nullptr);
  }
  static void on_event(gr_application_t*, gr_event_t* ev, void* user) {
    MotionApp* a = (MotionApp*)user;
    std::lock_guard<std::mutex> l(a->m);
    // Sync events only wake the waiter and stay out of the record; sync_arrived() needs the lock
    // taken above.
    if (is_sync(ev)) {
      a->sync_arrived();
      return;
    }
    SeenEvent s{ev->name, ev->target ? ev->target : "", std::string()};
    if (ev->data && ev->data_size > 0) s.data.assign((const char*)ev->data, (size_t)ev->data_size);
    a->events.push_back(s);
  }
  // Runs fn on the main loop and waits for it.
  void on_loop(const std::function<void()>& fn) {
    struct job {
      const std::function<void()>* fn;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } j;
    j.fn = &fn;
    gr_iomgr_t* io = app->managers->io;
    io->trigger_callback(
        io,
        [](gr_iomgr_t*, void* d) {
          job* jb = (job*)d;
          (*jb->fn)();
          // The job lives in the waiting frame; notifying under the lock keeps that frame from
          // returning before notify_all is done.
          std::lock_guard<std::mutex> l(jb->m);
          jb->done = true;
          jb->cv.notify_all();
        },
        &j);
    std::unique_lock<std::mutex> l(j.m);
    j.cv.wait_for(l, std::chrono::seconds(10), [&] { return j.done; });
  }
  std::vector<SeenEvent> seen(const std::string& prefix = "") {
    std::lock_guard<std::mutex> l(m);
    std::vector<SeenEvent> v;
    for (auto& e : events)
      if (e.name.rfind(prefix, 0) == 0) v.push_back(e);
    return v;
  }
  std::vector<std::string> names(const std::string& prefix) {
    std::vector<std::string> v;
    // seen() takes the mutex itself, and it is not recursive, so no lock may be held here.
    for (auto& e : seen(prefix)) v.push_back(e.name);
    return v;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m);
    events.clear();
  }
  // Invokes an action with "k=v,..." arguments on the loop, as a model action would.
  void action(const std::string& name, const std::string& args, gr_control_t* control = nullptr) {
    on_loop([&] {
      gr_arg_map_t* map = gr_parse_arg_list(nullptr, args.c_str());
      gr_action_context_t ctx;
      memset(&ctx, 0, sizeof ctx);
      ctx.app = app;
      ctx.screen = gr_current_screen(app);
      ctx.control = control;
      ctx.layer = control ? control->layer : nullptr;
      gr_actionmgr_t* am = app->managers->action;
      am->invoke(am, &ctx, name.c_str(), map);
      gr_arg_map_destroy(map, gr_arg_map_cb_free, nullptr);
    });
  }
  void pointer(const char* name, int x, int y) {
    // Packed by hand to match the format: 4 + 4 + 2 bytes put x at offset 10 and y at 12, and the
    // rest stays zero.
    unsigned char d[20] = {0};
    int16_t sx = (int16_t)x, sy = (int16_t)y;
    memcpy(d + 10, &sx, 2);
    memcpy(d + 12, &sy, 2);
    gr_application_send_event(app, nullptr, name, "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state",
                              d, sizeof d);
    settle();
  }
  // Advances the manual clock in steps and lets the loop handle each one.
  void advance(int ms, int step = 16) {
    for (int done = 0; done < ms; done += step) {
      // The last step is cut to what is left: advance(40) moves 16, 16 and 8.
      gr_clock_manual_advance_ms(step < ms - done ? step : ms - done);
      settle();
    }
  }
  int32_t get_int(const std::string& key) {
    // Stays INT32_MIN when the key has no data or no format.
    int32_t v = INT32_MIN;
    on_loop([&] {
      gr_datamgr_t* dm = app->managers->data;
      void* p = dm->get_data(dm, key.c_str(), nullptr);
      const char* f = dm->get_format(dm, key.c_str());
      if (p && f) gr_format_make_int(f, p, &v);
    });
    return v;
  }
  gr_control_t* control(const char* fqn) {
    gr_control_t* c = nullptr;
    on_loop([&] { c = gr_application_find_control(app, fqn, nullptr); });
    return c;
  }
};

}  // namespace wox_test
