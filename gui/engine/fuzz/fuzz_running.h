// Shared by the fuzz targets that feed greio messages to a running application: the
// application runs its loop on a thread of its own, the input is cut into messages,
// and a triggered event at the end of each input waits until the loop has handled
// everything before it. A message that ends the loop ("gre.quit") makes the next
// input start a new application, which has started when the input ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"

class fuzz_running_app {
 public:
  fuzz_running_app(const char* model, const char** opts, int nopts) : model_(model), opts_(opts), nopts_(nopts) {
    start();
  }
  gr_application_t* app() const { return app_; }

  // Waits for the loop to handle what was queued before; starts a new application
  // when the loop has ended.
  void sync() {
    gr_iomgr_t* io = app_->managers->io;
    gr_event_t ev = {"fuzz.sync", nullptr, nullptr, 0, 0, nullptr};
    if (io->trigger_event(io, &ev) == 0) return;
    gr_application_quit(app_);
    loop_.join();
    gr_application_free(app_);
    start();
  }

 private:
  void start() {
    app_ = gr_application_create_args(model_, GR_SOURCE_TEXT, opts_, nopts_);
    if (!app_) abort();
    gr_application_t* app = app_;
    loop_ = std::thread([app] { gr_application_run(app); });
    while (!gr_iomgr_loop_running(app->managers->io)) std::this_thread::yield();
    // Until the loop has handled "gre.internalinit" (its first event) the plugins are
    // still starting on the loop's thread (the greio receiver, its queue and thread).
    // The leak check that may follow this input runs beside the other threads and
    // would find objects they have made but not yet linked: it must not find any.
    gr_iomgr_t* io = app->managers->io;
    gr_event_t ev = {"fuzz.started", nullptr, nullptr, 0, 0, nullptr};
    io->trigger_event(io, &ev);
  }

  const char* model_;
  const char** opts_;
  int nopts_;
  gr_application_t* app_ = nullptr;
  std::thread loop_;
};

// The input as a sequence of messages, each a u16 length followed by that many bytes
// (a length past the end takes what is left): each is handed to handle as a block of
// exactly its size, as gre_io_receive leaves it, and freed afterwards.
template <typename F>
void fuzz_each_message(const uint8_t* data, size_t size, F handle) {
  size_t off = 0;
  while (off + 2 <= size) {
    uint16_t len;
    memcpy(&len, data + off, 2);
    off += 2;
    if (len > size - off) len = (uint16_t)(size - off);
    gre_io_buffer_t* b = gre_io_size_buffer(nullptr, len);
    if (!b) break;
    if (len) memcpy(b->data, data + off, len);
    b->used = len;
    handle(b);
    gre_io_free_buffer(b);
    off += len;
  }
}
