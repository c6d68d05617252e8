// GUI engine test harness (see harness.h).
#include "gui/harness/harness.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/board/board_gpu.h"
#include "platform/testsupport/png_ref.h"

namespace gui_harness {

namespace {

// Marker event behind settle(). sync_round() queues it, on_event() recognises it by name and
// records how much work was left at that moment, and it is kept out of the recorded events.
const char* const k_sync_event = "gui_harness.sync";
// Has to match the struct in pointer() field by field: two 4-byte values and six 2-byte values, 20
// bytes in all.
const char* const k_pointer_fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
constexpr int k_max_rounds = 200;  // settle rounds before giving up (a timer keeps the loop busy)

// Follows symbolic links. A path that cannot be examined counts as no folder, so create() then
// treats it as a model file and reports the error of opening it.
bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lower-cases the characters of s but not those of tail, so tail has to be given in lower case:
// "APP.GAPP" matches ".gapp".
bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower((unsigned char)s[s.size() - n + i]) != tail[i]) return false;
  return true;
}

// Files of a folder and its sub-folders, relative to it, sorted.
void list_files(const std::string& root, const std::string& rel, std::vector<std::string>* out, int depth) {
  // The starting depth sets how deep the listing goes. create() passes 8, so a sub-folder is
  // entered at 9 and returns at once, leaving just the top level; register_bundle() passes 0 and
  // gets eight levels of sub-folders. The limit also ends a walk through links that lead back up.
  if (depth > 8) return;
  DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  // A folder that cannot be opened adds nothing and raises no error.
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (is_dir(root + "/" + r))
      list_files(root, r, out, depth + 1);
    else
      out->push_back(r);
  }
  closedir(d);
  // readdir() promises no order. Nested calls sort the same vector too, but the outermost call
  // sorts last, so the final order is by whole relative path.
  std::sort(out->begin(), out->end());
}

// Runs of blanks give no empty words, so each word has at least one character; run_command()
// relies on this when it looks at w[0][0].
std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  std::string w;
  while (in >> w) v.push_back(w);
  return v;
}

// Accepts the whole word or nothing. Base 0 lets the prefix choose: "16" is 16, "0x10" is 16 and
// "010" is 8. *out is left alone on failure.
bool parse_long(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 0);
  if (*end != '\0' || errno) {
    unsigned long long u = strtoull(s.c_str(), &end, 0);
    if (*end != '\0' || errno) return false;
    v = (long long)u;
  }
  *out = v;
  return true;
}

// One item of a format: "4u1 name".
struct item {
  int size;
  char type;
  int count;
};

// "4u1", "2s1", "1s0", "4f1": a format item's type word.
bool parse_item(const std::string& w, item* it) {
  // Position of the type letter, with digits required on both sides of it. In "4u1" it is 1; in a
  // name such as "button" the 'u' is also at 1, but the 'b' before it is no digit, which is how
  // names are told from items.
  size_t t = w.find_first_of("usf");
  if (t == 0 || t == std::string::npos || t + 1 >= w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (i != t && !isdigit((unsigned char)w[i])) return false;
  *it = {atoi(w.substr(0, t).c_str()), w[t], atoi(w.substr(t + 1).c_str())};
  bool ok = it->type == 's' && it->size == 1 && it->count == 0;  // text
  ok = ok || ((it->type == 'u' || it->type == 's') && (it->size == 1 || it->size == 2 || it->size == 4 || it->size == 8) &&
              it->count >= 1 && it->count <= 256);
  // Floats exist in four bytes only, since encode_values() copies a C float into the output.
  ok = ok || (it->type == 'f' && it->size == 4 && it->count >= 1 && it->count <= 256);
  return ok;
}

// Tells a data value from an item name. strtod() catches what parse_long() refuses, such as "1.5";
// it also accepts "nan" and "inf", so these words cannot serve as names.
bool is_number(const std::string& w) {
  long long v;
  char* end = nullptr;
  strtod(w.c_str(), &end);
  return parse_long(w, &v) || (end && *end == '\0' && !w.empty());
}

// The format at the front of words[from..]: items, each followed by an optional
// name. Gives the number of words it takes (0: none).
size_t format_words(const std::vector<std::string>& words, size_t from) {
  // For the words of "send my.event 4s1 x 2u1 y 7 9" and from = 2, the items 4s1 and 2u1 each take
  // their name and the loop stops at 7, giving 4.
  size_t i = from;
  item it;
  while (i < words.size() && parse_item(words[i], &it)) {
    ++i;
    // A word that is neither an item nor a number is taken as the name. Text data therefore needs
    // a named item before it: in "1s0 t hello" the name is t and hello is left as data, while in
    // "1s0 hello" the word hello would be the name.
    if (i < words.size() && !parse_item(words[i], &it) && !is_number(words[i])) ++i;
  }
  return i - from;
}

bool parse_format(const std::string& format, std::vector<item>* items, std::string* error) {
  std::vector<std::string> words = split_blanks(format);
  // Every word has to belong to the format, so an empty format or a stray number in it is refused.
  if (words.empty() || format_words(words, 0) != words.size()) {
    if (error) *error = "bad format \"" + format + "\"";
    return false;
  }
  // format_words() has accepted the whole list, so a word that does not parse here is a name and
  // can be skipped.
  item it;
  for (auto& w : words)
    if (parse_item(w, &it)) items->push_back(it);
  return true;
}

}  // namespace

// Writes the items one after another with no padding between them. A bad format leaves *out as it
// was; a later failure leaves the bytes encoded so far, so *out is meaningful only when the result
// is true.
bool encode_values(const std::string& format, const std::string& values, std::vector<uint8_t>* out,
                   std::string* error) {
  std::vector<item> items;
  if (!parse_format(format, &items, error)) return false;
  out->clear();
  size_t pos = 0;
  // Reads from the raw string through the shared pos instead of splitting it up front, because a
  // closing text item needs the remaining characters with their inner blanks.
  auto next_word = [&](std::string* w) {
    while (pos < values.size() && isspace((unsigned char)values[pos])) ++pos;
    size_t start = pos;
    while (pos < values.size() && !isspace((unsigned char)values[pos])) ++pos;
    *w = values.substr(start, pos - start);
    return !w->empty();
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const item& it = items[i];
    if (it.count == 0) {  // text: one word, or the rest of the line when last
      std::string w;
      // Blanks before the text are dropped, those inside and after it are kept.
      if (i + 1 == items.size()) {
        while (pos < values.size() && isspace((unsigned char)values[pos])) ++pos;
        w = values.substr(pos);
        pos = values.size();
      } else {
        // The result is ignored on purpose of the rule that missing text is empty text: such an
        // item still adds its terminating zero.
        next_word(&w);
      }
      out->insert(out->end(), w.begin(), w.end());
      out->push_back(0);
      continue;
    }
    // An item with a count takes that many separate values: "2u2" with "1 2" gives 01 00 02 00.
    for (int n = 0; n < it.count; ++n) {
      std::string w;
      if (!next_word(&w)) {
        if (error) *error = "too few values for the format";
        return false;
      }
      uint8_t buf[8] = {0};
      if (it.type == 'f') {
        char* end = nullptr;
        float f = strtof(w.c_str(), &end);
        if (*end) {
          if (error) *error = "bad number \"" + w + "\"";
          return false;
        }
        memcpy(buf, &f, 4);
      } else {
        long long v;
        if (!parse_long(w, &v)) {
          if (error) *error = "bad number \"" + w + "\"";
          return false;
        }
        uint64_t u = (uint64_t)v;
        // Negative numbers keep their two's complement form, so -2 in four bytes is fe ff ff ff.
        // Higher bytes are dropped without an error: 300 in a one-byte item stores 0x2c.
        memcpy(buf, &u, (size_t)it.size);  // little-endian host: the low bytes
      }
      out->insert(out->end(), buf, buf + it.size);
    }
  }
  // Blanks after the last value are fine, another word is not. A closing text item has already
  // consumed everything.
  std::string rest;
  if (next_word(&rest)) {
    if (error) *error = "more values than the format has items";
    return false;
  }
  return true;
}

// The steps depend on their order: find the model, switch the clock, create the application,
// attach the listener, register the bundle, start the loop. The unique_ptr owns the half-built
// harness, so each early return runs the destructor, which undoes the steps taken so far.
std::unique_ptr<Harness> Harness::create(const std::string& bundle, const Options& options, std::string* error) {
  std::unique_ptr<Harness> h(new Harness());
  // Has to come before the application is created: on_log() reads opts_ during the creation, and
  // argv points into its strings.
  h->opts_ = options;
  if (is_dir(bundle)) {
    h->dir_ = bundle;
    std::vector<std::string> files;
    list_files(bundle, "", &files, 8);
    // The list is sorted, so the first match is the first model by name.
    for (auto& f : files)
      if (f.find('/') == std::string::npos && ends_with(f, ".gapp")) {
        h->model_ = bundle + "/" + f;
        break;
      }
    if (h->model_.empty()) {
      if (error) *error = "no model file (*.gapp) in " + bundle;
      return nullptr;
    }
  } else {
    size_t slash = bundle.rfind('/');
    h->dir_ = slash == std::string::npos ? "." : bundle.substr(0, slash);
    h->model_ = bundle;
    // Opened just to report a missing or unreadable file with the system's reason; the engine is
    // given the path, not this handle.
    FILE* f = fopen(bundle.c_str(), "rb");
    if (!f) {
      if (error) *error = "cannot open " + bundle + ": " + strerror(errno);
      return nullptr;
    }
    fclose(f);
  }
  // Switched before the application exists, so its creation already runs on the manual clock.
  // manual_ tells the destructor to restore the clock, also after a failed creation.
  if (options.manual_clock) {
    gr_clock_use_manual(0);
    h->manual_ = true;
  }
  // Name and option text alternate. The pointers belong to the strings in opts_.engine, so that
  // vector must not change while they are in use.
  std::vector<const char*> argv;
  for (auto& o : h->opts_.engine) {
    argv.push_back(o.first.c_str());
    argv.push_back(o.second.c_str());
  }
  // The writer goes in first, so the lines of the creation (model warnings, plugins,
  // scripts that fail to load) are the harness's too.
  h->app_ = gr_application_create_logged(h->model_.c_str(), GR_SOURCE_PATH, argv.data(), (int)argv.size(), on_log,
                                         h.get());
  if (!h->app_) {
    if (error) *error = "cannot create the application from " + h->model_ + " (see its log)";
    return nullptr;  // the destructor restores the clock
  }
  // Attached while no loop runs, so events sent at start-up, such as gre.init, are recorded as
  // well.
  gr_application_add_event_listener(h->app_, nullptr, on_event, h.get());
  // Fonts and images have to be known before the first frame is painted, and no loop thread is
  // using the render manager yet.
  if (h->register_bundle(error) != 0) return nullptr;
  if (options.start && h->start() != 0) {
    if (error) *error = "cannot start the loop";
    return nullptr;
  }
  return h;
}

// The loop thread uses app_, so it has to be joined before the application is freed. Members are
// destroyed after this body, so on_log() still finds its mutex and log while the application is
// being freed.
Harness::~Harness() {
  if (app_) {
    if (loop_.joinable()) {
      gr_application_quit(app_);
      loop_.join();
    }
    gr_application_free(app_);
  }
  if (manual_) gr_clock_set(nullptr);
}

// The thread stays joinable after the loop has ended, until the destructor joins it. One harness
// therefore runs its loop once; a second call gives -1.
int Harness::start() {
  if (!app_ || loop_.joinable()) return -1;
  loop_ = std::thread([this] {
    int rc = gr_application_run(app_);
    // The result and the flag change together under the mutex, and the notification wakes a
    // sync_round() that would otherwise wait for an answer that no longer comes.
    std::lock_guard<std::mutex> g(m_);
    run_rc_ = rc;
    ended_ = true;
    cv_.notify_all();
  });
  return 0;
}

bool Harness::loop_ended() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_;
}

gr_rendermgr_t* Harness::render() const { return app_ && app_->managers ? app_->managers->render : nullptr; }

// Guards the calls to gr_memrender_ functions, which are for this render manager only.
bool Harness::memory_render() const {
  gr_rendermgr_t* r = render();
  return r && r->name && strcmp(r->name, "memory") == 0;
}

// Fonts are registered under their path relative to the bundle, such as "f.ttf", the same form in
// which a model names them.
int Harness::register_bundle(std::string* error) {
  if (!memory_render()) return 0;
  gr_rendermgr_t* r = render();
  std::vector<std::string> files;
  list_files(dir_, "", &files, 0);
  for (auto& f : files)
    if (ends_with(f, ".ttf") || ends_with(f, ".otf")) gr_memrender_add_font(r, f.c_str());
  std::ifstream in(dir_ + "/images.lst");
  if (!in) return 0;  // a bundle without images
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t hash = line.find('#');
    // The comment is cut before splitting, so an image name cannot contain '#'.
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = split_blanks(line);
    if (w.empty()) continue;
    // Values sit one place before their words: width, height and colour in v[0] to v[2], the four
    // guide spans in v[3] to v[6]. v[7] stays unused.
    long long v[8] = {0};
    bool ok = w.size() == 4 || w.size() == 8;
    // Stops at the first word that is no number or is negative.
    for (size_t i = 1; ok && i < w.size(); ++i) ok = parse_long(w[i], &v[i - 1]) && v[i - 1] >= 0;
    ok = ok && v[0] > 0 && v[1] > 0 && v[0] <= 8192 && v[1] <= 8192 && v[2] <= 0xffffffffLL;
    if (!ok) {
      // n also counts blank and comment lines, so the number matches the line in the file.
      if (error) *error = dir_ + "/images.lst:" + std::to_string(n) + ": expected <name> <width> <height> <colour> [4 guide spans]";
      return -1;
    }
    if (w.size() == 8) {
      // Words not set below stay zero.
      gr_ninepatch_guide_t g{};
      g.w[0] = 0x0101;  // horizontal and vertical guide present
      g.w[1] = (uint32_t)v[3];
      g.w[2] = (uint32_t)v[4];
      g.w[5] = (uint32_t)v[5];
      g.w[6] = (uint32_t)v[6];
      gr_memrender_add_image9(r, w[0].c_str(), (int)v[0], (int)v[1], (uint32_t)v[2], &g);
    } else {
      gr_memrender_add_image(r, w[0].c_str(), (int)v[0], (int)v[1], (uint32_t)v[2]);
    }
  }
  return 0;
}

// A sync event yields a measurement of the remaining work, any other named event goes into events_
// unless it carries the internal prefix.
void Harness::on_event(gr_application_t* app, gr_event_t* ev, void* user) {
  Harness* h = (Harness*)user;
  if (!ev->name) return;
  if (strcmp(ev->name, k_sync_event) == 0) {
    int queued = 0;
    // The engine is asked before m_ is taken: a line logged during such a call would enter
    // on_log(), which locks the same non-recursive mutex.
    gr_iomgr_get_queue_info(app->managers->io, &queued, nullptr, nullptr);
    // On the manual clock a timer whose time has come is work still to do.
    int due = h->manual_ && gr_timermgr_due(app->managers->timer);
    std::lock_guard<std::mutex> g(h->m_);
    ++h->sync_seen_;
    // With queued at 1 just this event is left and the loop is idle; with 2 something else waits
    // and settle() needs another round.
    h->sync_idle_ = queued <= 1 && !due;  // the sync event itself leaves the queue after its listeners
    h->cv_.notify_all();
    return;
  }
  if (strncmp(ev->name, "_gre.", 5) == 0) return;
  std::lock_guard<std::mutex> g(h->m_);
  h->events_.push_back(ev->name);
}

// Stores the line first, then passes it to the option's callback and to the engine's default
// writer. During create() app_ is still null when this runs.
void Harness::on_log(gr_application_t*, int level, const char* text, void* user) {
  Harness* h = (Harness*)user;
  {
    std::lock_guard<std::mutex> g(h->m_);
    h->log_.push_back(text);
  }
  // Called with m_ released, so the callback may itself use log() or count_log() without blocking
  // on the mutex.
  if (h->opts_.on_log) h->opts_.on_log(text);
  gre_default_log_writer(nullptr, level, text, nullptr);
}

// The result says whether the loop answered or ended in time, *idle whether it had nothing left to
// do. An ended loop counts as idle.
bool Harness::sync_round(bool* idle) {
  uint64_t target;
  {
    std::lock_guard<std::mutex> g(m_);
    if (ended_) {
      *idle = true;
      return true;
    }
    // Counted before sending, because the loop may handle the event before the send call returns.
    target = ++sync_sent_;
  }
  if (gr_application_send_event(app_, nullptr, k_sync_event, nullptr, nullptr, 0) != 0) {
    // A refused event means the application is quitting: its loop ends soon after.
    std::unique_lock<std::mutex> l(m_);
    // Takes back the count of the event that was never queued; otherwise sync_seen_ could not
    // catch up with sync_sent_ again.
    --sync_sent_;
    cv_.wait_for(l, std::chrono::milliseconds(opts_.settle_timeout_ms), [&] { return ended_; });
    *idle = ended_;
    return ended_;
  }
  std::unique_lock<std::mutex> l(m_);
  // Idle also requires sync_seen_ == sync_sent_, so that sync_idle_ belongs to the newest event.
  // If two threads have sent 5 and 6 and 5 is answered, the first thread stops waiting but sees 5
  // != 6 and goes round again.
  bool ok = cv_.wait_for(l, std::chrono::milliseconds(opts_.settle_timeout_ms),
                         [&] { return sync_seen_ >= target || ended_; });
  *idle = ended_ || (sync_seen_ >= target && sync_idle_ && sync_seen_ == sync_sent_);
  return ok;
}

// False before start(), as nobody would answer. After the loop has ended it still gives true,
// since the thread remains joinable and sync_round() reports idle.
bool Harness::settle() {
  if (!app_ || !loop_.joinable()) return false;
  // A round that is not idle means more work was queued behind the sync event, and the next one
  // lines up after it. The timeout applies to each wait, not to all rounds together.
  for (int i = 0; i < k_max_rounds; ++i) {
    bool idle = false;
    // The timers the clock made due go to the loop before the round's event.
    if (manual_ && gr_timermgr_wait_handover(app_->managers->timer, opts_.settle_timeout_ms) != 0) return false;
    if (!sync_round(&idle)) return false;
    if (idle) return true;
  }
  return false;
}

bool Harness::advance(int ms) {
  if (ms < 0) return false;
  if (!manual_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return settle();
  }
  // Small steps: a periodic timer then fires once per period as it would in time.
  bool ok = settle();
  // 25 ms become steps of 10, 10 and 5. The settle() before the loop lets work already queued
  // finish at the old time.
  for (int left = ms; left > 0;) {
    int step = left < 10 ? left : 10;
    gr_clock_manual_advance_ms(step);
    left -= step;
    // settle() stands on the left so that it runs even when an earlier step failed; the clock thus
    // moves by the full ms in any case.
    ok = settle() && ok;
  }
  return ok;
}

// Just queues the event; its effects can be read after settle(). An empty name or a negative size
// is refused with -1.
int Harness::send(const std::string& event, const std::string& format, const void* data, int size,
                  const char* target) {
  if (!app_ || event.empty() || size < 0) return -1;
  return gr_application_send_event(app_, target, event.c_str(), format.empty() ? nullptr : format.c_str(), data,
                                   size);
}

// Needs a format, so an event without data goes through send(). *error is filled when the values
// do not fit, but not when the engine refuses the event; run_command() tells the two apart by
// this.
int Harness::send_text(const std::string& event, const std::string& format, const std::string& values,
                       std::string* error) {
  std::vector<uint8_t> data;
  if (!encode_values(format, values, &data, error)) return -1;
  return send(event, format, data.empty() ? nullptr : data.data(), (int)data.size());
}

int Harness::pointer(const std::string& event, int x, int y, int button, int id) {
  // Coordinates are narrowed to 16 bits, so callers keep them within -32768 to 32767, as
  // run_command() checks.
  struct {
    uint32_t button, timestamp;
    uint16_t subtype;
    int16_t x, y, z, id, state;
  } pd = {(uint32_t)button, (uint32_t)gr_snapshot_time(), 0, (int16_t)x, (int16_t)y, 0, (int16_t)id, 0};
  // Padding would shift the fields against the format: 4 + 4 + 6 * 2 = 20.
  static_assert(sizeof pd == 20, "pointer data are 20 bytes");
  return send(event, k_pointer_fmt, &pd, (int)sizeof pd);
}

// Queued like an event, so the frame shows the new value after settle().
int Harness::set_data(const std::string& key, const std::string& format, const void* value, int size) {
  if (!app_) return -1;
  return gr_application_queue_set_data(app_, key.c_str(), format.c_str(), value, size);
}

int Harness::set_data_text(const std::string& key, const std::string& format, const std::string& value,
                           std::string* error) {
  std::vector<uint8_t> data;
  if (!encode_values(format, value, &data, error)) return -1;
  if (data.empty()) {
    if (error) *error = "no value";
    return -1;
  }
  return set_data(key, format, data.data(), (int)data.size());
}

int Harness::width() const { return app_ ? app_->width : 0; }
int Harness::height() const { return app_ ? app_->height : 0; }

namespace {

// The display's pixel: its layers composed bottom to top (source over).
uint32_t compose(gr_rendermgr_t* r, int layers, int x, int y) {
  uint32_t d = gr_memrender_layer_pixel(r, 0, x, y);
  for (int l = 1; l < layers; ++l) {
    uint32_t s = gr_memrender_layer_pixel(r, l, x, y);
    uint32_t a = s >> 24;
    // An opaque layer replaces what is below it, and one with zero alpha leaves it unchanged.
    if (a == 255) {
      d = s;
    } else if (a) {
      uint32_t o = 0;
      for (int sh = 0; sh < 24; sh += 8) {
        // Adding 127 rounds to the nearest value: 200 at alpha 128 over 100 is (25600 + 12700 +
        // 127) / 255 = 150.
        uint32_t sc = (s >> sh) & 0xff, dc = (d >> sh) & 0xff;
        o |= ((sc * a + dc * (255 - a) + 127) / 255) << sh;
      }
      // Alpha is composed likewise: 128 over an opaque 255 gives 128 + 127 = 255, so an opaque
      // base stays opaque.
      d = o | ((a + ((d >> 24) * (255 - a) + 127) / 255) << 24);
    }
  }
  return d;
}

}  // namespace

// Another render manager draws into the display's frame buffer: the shown frame.
uint32_t shown_pixel(int x, int y) {
  // The application may be larger than the display; pixels beyond it read as 0. Negative
  // coordinates have to be excluded by the caller.
  if (x >= (int)BOARD_FB_WIDTH || y >= (int)BOARD_FB_LINES) return 0;
  // The stride is in bytes, hence the division by 4 to count pixels.
  return board_frameBuffer()[(size_t)y * (BOARD_FB_STRIDE / 4) + (size_t)x];
}

namespace {

// Runs fn on the application's loop and waits for it: the loop paints the frame,
// also on input from outside (a greio peer) that may arrive after a settle. At once
// when no loop runs on another thread, or once the loop has ended.
void on_loop(gr_application_t* app, const std::function<void()>& fn) {
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  // The engine takes a plain function pointer and one argument, so the function and the flag
  // travel through this struct on the caller's stack.
  struct Job {
    const std::function<void()>* fn;
    bool ran;
  } job{&fn, false};
  if (io && gr_iomgr_foreign_thread(io))
    io->trigger_callback(
        io,
        [](gr_iomgr_t*, void* p) {
          Job* j = (Job*)p;
          (*j->fn)();
          j->ran = true;
        },
        &job);
  // When the loop did not run the job, the calling thread does; the flag keeps fn from running
  // twice.
  if (!job.ran) fn();
}

}  // namespace

std::vector<uint32_t> Harness::frame() const {
  int w = width(), h = height();
  // Rows from top to bottom, w pixels each. Without a size the result is empty and the loop is not
  // disturbed.
  std::vector<uint32_t> out((size_t)(w > 0 ? w : 0) * (h > 0 ? h : 0), 0);
  if (out.empty()) return out;
  // The whole frame is copied in one job, so no repaint can fall between two rows.
  on_loop(app_, [&] {
    if (!memory_render()) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[(size_t)y * w + x] = shown_pixel(x, y);
      return;
    }
    gr_rendermgr_t* r = render();
    int layers = gr_memrender_layer_count(r);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out[(size_t)y * w + x] = compose(r, layers, x, y);
  });
  return out;
}

// Outside the screen the result is 0. Each call is its own job, so pixels of separate calls may
// come from different frames; frame() gives a consistent picture.
uint32_t Harness::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  uint32_t v = 0;
  on_loop(app_, [&] { v = memory_render() ? compose(render(), gr_memrender_layer_count(render()), x, y) : shown_pixel(x, y); });
  return v;
}

// Does not settle first; the caller does, as the png command shows.
bool Harness::write_png(const std::string& path) const {
  if (width() <= 0 || height() <= 0) return false;
  std::vector<uint32_t> f = frame();
  return woxPngWrite(path, width(), height(), f.data());
}

std::string Harness::check_reference(const std::string& dir, const std::string& name) const {
  if (width() <= 0 || height() <= 0) return "the application has no size";
  std::vector<uint32_t> f = frame();
  return woxCheckReference(dir, name, width(), height(), f.data());
}

// Reads the recording on the calling thread without going through on_loop(), so the loop has to be
// idle.
std::vector<Op> Harness::ops() const {
  std::vector<Op> v;
  if (!memory_render()) return v;
  gr_rendermgr_t* r = render();
  int n = gr_memrender_op_count(r);
  for (int i = 0; i < n; ++i) {
    const char* line = gr_memrender_op(r, i);
    if (!line) break;
    Op op;
    op.line = line;
    // The clip is meaningful only when clipped is true.
    op.clipped = gr_memrender_op_clip(r, i, &op.clip) == 1;
    v.push_back(op);
  }
  return v;
}

std::vector<std::string> Harness::op_lines() const {
  std::vector<std::string> v;
  for (auto& o : ops()) v.push_back(o.line);
  return v;
}

// Matches at the start of the line only, so "draw_" also finds "draw_begin"; an empty prefix
// matches every line.
std::vector<std::string> Harness::ops_with(const std::string& prefix) const {
  std::vector<std::string> v;
  for (auto& o : op_lines())
    if (o.rfind(prefix, 0) == 0) v.push_back(o);
  return v;
}

int Harness::count_op(const std::string& prefix) const { return (int)ops_with(prefix).size(); }

void Harness::clear_ops() {
  if (memory_render()) gr_memrender_clear_ops(render());
}

// Returns a copy made under the mutex, because the loop may append at the same time.
std::vector<std::string> Harness::events() const {
  std::lock_guard<std::mutex> g(m_);
  return events_;
}

// Compares whole names, unlike count_op() with its prefix and count_log() with its substring.
int Harness::count_event(const std::string& name) const {
  std::lock_guard<std::mutex> g(m_);
  return (int)std::count(events_.begin(), events_.end(), name);
}

void Harness::clear_events() {
  std::lock_guard<std::mutex> g(m_);
  events_.clear();
}

std::vector<std::string> Harness::log() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

int Harness::count_log(const std::string& part) const {
  std::lock_guard<std::mutex> g(m_);
  int n = 0;
  // A line counts once even when the part occurs in it twice.
  for (auto& l : log_) n += l.find(part) != std::string::npos;
  return n;
}

void Harness::clear_log() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}

// Each input command settles before it returns, so the next command sees its effects in the frame
// and the events.
int run_command(Harness& h, const std::string& raw, std::string* error) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::vector<std::string> w = split_blanks(line);
  if (w.empty() || w[0][0] == '#') return 0;
  const std::string& cmd = w[0];
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  long long a = 0, b = 0;
  if (cmd == "press" || cmd == "motion" || cmd == "release") {
    // The range is that of the 16-bit coordinates in pointer().
    if (w.size() != 3 || !parse_long(w[1], &a) || !parse_long(w[2], &b) || a < -32768 || a > 32767 || b < -32768 ||
        b > 32767)
      return fail("usage: " + cmd + " x y");
    if (h.pointer("gre." + cmd, (int)a, (int)b) != 0) return fail("cannot queue gre." + cmd);
    return h.settle() ? 0 : fail("the application did not settle");
  }
  if (cmd == "set") {
    if (w.size() < 4) return fail("usage: set key format value");
    // The format is one item ("4u1", "1s0"); the value is the rest of the line.
    size_t at = line.find(w[2], line.find(w[1]) + w[1].size()) + w[2].size();
    std::string value = line.substr(at);
    std::string why;
    if (h.set_data_text(w[1], w[2], value, &why) != 0) return fail("set " + w[1] + ": " + why);
    return h.settle() ? 0 : fail("the application did not settle");
  }
  if (cmd == "send") {
    if (w.size() < 2) return fail("usage: send event [format data]");
    std::string why;
    int rc;
    if (w.size() == 2) {
      rc = h.send(w[1]);
    } else {
      size_t words = format_words(w, 2);
      if (words == 0) return fail("send " + w[1] + ": bad format \"" + w[2] + "\"");
      std::string format;
      for (size_t i = 2; i < 2 + words; ++i) format += (format.empty() ? "" : " ") + w[i];
      size_t at = 0;
      // Each search begins where the previous word ended, so repeated words are found in order.
      // "send my.event 4s1 x 2u1 y 7 9" leaves " 7 9" as the values.
      for (size_t i = 0; i < 2 + words; ++i) at = line.find(w[i], at) + w[i].size();
      rc = h.send_text(w[1], format, line.substr(at), &why);
      // An empty reason means the values were fine but the event was refused; the check below
      // reports that.
      if (rc != 0 && !why.empty()) return fail("send " + w[1] + ": " + why);
    }
    if (rc != 0) return fail("cannot queue " + w[1]);
    return h.settle() ? 0 : fail("the application did not settle");
  }
  if (cmd == "advance") {
    // The limit of one hour also keeps the value within an int.
    if (w.size() != 2 || !parse_long(w[1], &a) || a < 0 || a > 3600000) return fail("usage: advance ms");
    return h.advance((int)a) ? 0 : fail("the application did not settle");
  }
  if (cmd == "png") {
    if (w.size() != 2) return fail("usage: png file");
    if (!h.settle()) return fail("the application did not settle");
    return h.write_png(w[1]) ? 0 : fail("cannot write " + w[1]);
  }
  // Stops nothing itself; the 1 tells the caller to end.
  if (cmd == "quit") return w.size() == 1 ? 1 : fail("usage: quit");
  return fail("unknown command \"" + cmd + "\"");
}

}  // namespace gui_harness
