// GUI engine test harness: one GUI application made from a model bundle, its main
// loop on a worker thread, driven the way a display's surroundings drive it (events,
// pointer input, data set on the loop, a manual clock) and observed through its
// frame, the render manager's recorded operations, the events it saw and its log.
//
// settle() returns once the loop has nothing left to do: no event queued and no
// redraw pending (a redraw request is itself a queued event), and on the manual
// clock no timer (animation steps, transitions, script timers) whose time has come. Frames and recorded
// operations are read after settle(), when the loop is idle.
//
// On the memory render manager the bundle's images come from its list file
// "images.lst" (the memory render manager decodes no image file), one image a line:
//     <name> <width> <height> <colour> [<col start> <col width> <row start> <row height>]
// with the four optional numbers the stretched columns and rows of a nine-patch;
// '#' starts a comment. Every font file of the bundle (.ttf, .otf) is registered as
// the synthetic font. Other render managers ignore the list and load the files.
//
// The command interpreter behind wox-gui is here too, so that its commands are the
// harness's operations one for one (see run_command).
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/engine/engine.h"

namespace gui_harness {

struct Options {
  // Engine options, each a manager (or "plugin") name and its option text, e.g.
  // {"screen_mgr", "fps=1"}, {"render_mgr", "layers=4"}.
  std::vector<std::pair<std::string, std::string>> engine;
  // The engine's clock stands still until advance() moves it (process-wide while
  // the harness lives: one manual-clock harness at a time).
  bool manual_clock = false;
  // Start the loop at once; with false, call start() (e.g. after preparing the
  // render manager to fail).
  bool start = true;
  int settle_timeout_ms = 20000;
  // Called with every line of the engine log as it is written (on any thread),
  // from the first line of the application's creation on; e.g. wox-gui prints them.
  std::function<void(const char* line)> on_log;
};

// One recorded render-manager operation with the clip in force (display coordinates).
struct Op {
  std::string line;
  bool clipped = false;
  gr_rect_t clip{0, 0, 0, 0};
};

class Harness {
 public:
  // The bundle is a folder (its first "*.gapp" file, by name, is the model) or a
  // model file whose folder is the bundle. Null with the reason in *error.
  static std::unique_ptr<Harness> create(const std::string& bundle, const Options& options, std::string* error);
  ~Harness();  // quits and joins the loop, frees the application, restores the clock
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  int start();  // runs the loop on the worker thread; 0, or -1 when it already runs
  gr_application_t* app() const { return app_; }
  gr_rendermgr_t* render() const;
  bool memory_render() const;  // the render manager is the memory render manager
  const std::string& bundle_dir() const { return dir_; }
  const std::string& model_file() const { return model_; }

  // Input, queued onto the loop (any thread).
  int send(const std::string& event, const std::string& format = "", const void* data = nullptr, int size = 0,
           const char* target = nullptr);
  // The event's data given as text: one value per item of the format, separated by
  // blanks (a text item as the last one takes the rest of the line).
  int send_text(const std::string& event, const std::string& format, const std::string& values,
                std::string* error = nullptr);
  // "gre.press", "gre.motion", "gre.release" with the 20-byte pointer data.
  int pointer(const std::string& event, int x, int y, int button = 1, int id = 0);
  int press(int x, int y) { return pointer("gre.press", x, y); }
  int motion(int x, int y) { return pointer("gre.motion", x, y); }
  int release(int x, int y) { return pointer("gre.release", x, y); }
  // Sets a variable on the loop, the value given in the format or as text.
  int set_data(const std::string& key, const std::string& format, const void* value, int size);
  int set_data_text(const std::string& key, const std::string& format, const std::string& value,
                    std::string* error = nullptr);
  int set_u32(const std::string& key, uint32_t v) { return set_data(key, "4u1", &v, 4); }
  int set_s32(const std::string& key, int32_t v) { return set_data(key, "4s1", &v, 4); }
  int set_s16(const std::string& key, int16_t v) { return set_data(key, "2s1", &v, 2); }
  int set_text(const std::string& key, const std::string& v) {
    return set_data(key, "1s0", v.c_str(), (int)v.size() + 1);
  }

  // Waits until the loop is idle; false when it did not get there in time.
  bool settle();
  // Moves the manual clock by ms (in steps of at most 10 ms, settling after each) or,
  // without a manual clock, waits that long; then settles.
  bool advance(int ms);
  bool manual_clock() const { return manual_; }

  // The application's screen, composed from the display layers bottom to top.
  int width() const;
  int height() const;
  std::vector<uint32_t> frame() const;  // 0xAARRGGBB, width() * height()
  uint32_t pixel(int x, int y) const;
  bool write_png(const std::string& path) const;
  // Empty when the frame equals "<dir>/<name>.png" (see png_ref.h); else the reason.
  std::string check_reference(const std::string& dir, const std::string& name) const;

  // Recorded operations (memory render manager; empty for others).
  std::vector<Op> ops() const;
  std::vector<std::string> op_lines() const;
  std::vector<std::string> ops_with(const std::string& prefix) const;
  int count_op(const std::string& prefix) const;
  void clear_ops();

  // Events the loop dispatched, by name, in order (the harness's own left out).
  std::vector<std::string> events() const;
  int count_event(const std::string& name) const;
  void clear_events();
  // Lines of the engine log, from the first line of the application's creation on.
  std::vector<std::string> log() const;
  int count_log(const std::string& part) const;
  void clear_log();
  int run_rc() const { return run_rc_; }  // gr_application_run's result, once it ended
  bool loop_ended() const;

 private:
  Harness() = default;
  static void on_event(gr_application_t* app, gr_event_t* ev, void* user);
  static void on_log(gr_application_t* app, int level, const char* text, void* user);
  int register_bundle(std::string* error);
  bool sync_round(bool* idle);

  gr_application_t* app_ = nullptr;
  std::string dir_, model_;
  Options opts_;
  bool manual_ = false;
  std::thread loop_;
  int run_rc_ = -9;
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t sync_sent_ = 0, sync_seen_ = 0;
  bool sync_idle_ = false, ended_ = false;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

// Encodes values (text, one per format item) into the format's binary layout.
bool encode_values(const std::string& format, const std::string& values, std::vector<uint8_t>* out,
                   std::string* error);

// One command of wox-gui:
//   press x y | motion x y | release x y | set key format value |
//   send event [format data...] | advance ms | png file | quit
// Blank lines and lines starting with '#' do nothing. Returns 0 when done, 1 for
// quit, -1 with the reason in *error.
int run_command(Harness& h, const std::string& line, std::string* error);

}  // namespace gui_harness
