// Track detection: picks the race track the car is on from the known tracks of
// "cfg:rtracks.xml", for the lap function's GPS trigger.
//
// The task "r_TrackDet" loads the file once and then, four times a second, follows
// up to ten tracks whose start point lies within 15 km. Each followed track measures
// the distance driven between two entries into its 50 m start circle; a track whose
// measured lap matches its length within 100 m wins. Before the first detection the
// track stored in NV memory, a track with a measured lap, or the nearest track is
// taken. The lap function's 10 ms step hands in positions and fetches results; both
// are shared through sequence locks, and the result flag is written last with release
// order, so the data are complete whichever task reads them.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/lap/lap.h"
#include "modules/lap/lapfunc_priv.h"
#include "modules/syslog/syslog.h"
#include "modules/util/util.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

#define TD_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define TD_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define TD_DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)
#define TD_NV_TRACKID 18u
#define TD_SLOTS 10
// Distances are compared squared, which saves a square root per track: 15000 * 15000 = 2.25e8 and
// 50 * 50 = 2500.
#define TD_RANGE_SQR 2.25e8f  // 15 km
#define TD_CIRCLE_SQR 2500.0f  // 50 m
#define TD_FILE "cfg:rtracks.xml"

namespace {

// ---- parsing
class tracksXmlLoad {
 public:
  // The tag parsers are given the addresses of the members, so each parse() leaves its values
  // there for block() to read. The members thus have to stay in place, and since the destructor
  // deletes the owned pointers, copying is disabled.
  explicit tracksXmlLoad(const char* text) : scan_(new XmlScan(text, TD_FILE)), hdr_(new XmlTagParser(2)),
                                             trk_(new XmlTagParser(5)) {
    hdr_->addAttribute("version", &version_, 4, XML_TYPE_INT, false);
    hdr_->addAttribute("num", &num_, 4, XML_TYPE_INT, false);
    trk_->addAttribute("name", name_, sizeof name_, XML_TYPE_STRING, false);
    trk_->addAttribute("trackId", &id_, 4, XML_TYPE_INT, false);
    trk_->addAttribute("latitude", &lat_, 4, XML_TYPE_FLOAT, false);
    trk_->addAttribute("longitude", &lon_, 4, XML_TYPE_FLOAT, false);
    trk_->addAttribute("tracklen", &len_, 4, XML_TYPE_FLOAT, false);
  }
  ~tracksXmlLoad() {
    delete scan_;
    delete hdr_;
    delete trk_;
    delete[] tracks_;  // only left after a failure; a success hands the array over
  }
  tracksXmlLoad(const tracksXmlLoad&) = delete;
  tracksXmlLoad& operator=(const tracksXmlLoad&) = delete;

  int32_t getTracks(tracks_s** out) {
    try {
      parse();
    } catch (const char* e) {
      syslogx(TD_ERR, "getTracks: %s", e);
      throw;
    }
    *out = tracks_;
    // Clearing the pointer passes ownership to the caller. The array can exist even when the count
    // is 0, for a header that announces tracks but holds none, so the caller frees it in that case
    // too.
    tracks_ = nullptr;
    return count_;
  }

 private:
  int tok(XmlTok_t* t) {
    scan_->getTok(t);
    if (t->type == XML_TOK_NONE) scan_->next();
    return t->type;
  }
  static bool named(const XmlTok_t& t, const char* n) { return t.name != nullptr && strcmp(t.name, n) == 0; }
  [[noreturn]] void eof() { throw XmlError("unexpected EOF", scan_); }
  // Skips the rest of an element whose start token t was just read.
  void skip(XmlTok_t* t) {
    // Sums the nesting change of each token until the element is closed, so children of the same
    // name do not end the skip early.
    int depth = scan_->getNesting(t);
    while (depth > 0) {
      if (tok(t) == XML_TOK_EOF) eof();
      depth += scan_->getNesting(t);
    }
  }
  // Makes room for n entries in total and reserves twice that, so a second block often fits
  // without copying: 100 tracks reserve 200, and 80 more need only 180. If the allocation fails,
  // the old array is still in tracks_ and the destructor frees it.
  void extendTracks(int32_t n) {
    if (cap_ >= n) return;
    tracks_s* a = new (std::nothrow) tracks_s[(size_t)n * 2];
    if (a == nullptr) throw XmlError("out of memory!!!");
    if (count_ > 0) memcpy(a, tracks_, sizeof(tracks_s) * (size_t)count_);
    delete[] tracks_;
    tracks_ = a;
    cap_ = n * 2;
  }
  // Reads one BaseTracks or CustomTracks element, whose start token has been read but not its
  // attributes. Blocks append to the same array. The range check on num_ comes before it is used
  // as an array size.
  void block() {
    if (hdr_->parse(scan_) == XML_TOK_EMPTY_END) return;
    if (num_ < 0 || num_ > GPS_TRACKS_MAX) throw XmlError("num out of range", "num", scan_);
    extendTracks(count_ + num_);
    XmlTok_t t;
    for (;;) {
      int k = tok(&t);
      if (k == XML_TOK_EOF) eof();
      if (k == XML_TOK_END) return;
      if (k != XML_TOK_START && k != XML_TOK_START_ATTR) continue;
      if (!named(t, "track")) {
        skip(&t);
        continue;
      }
      // A track has to be a single self-closing tag with attributes; any other form aborts the
      // whole load, not just this entry.
      if (k != XML_TOK_START_ATTR || trk_->parse(scan_) != XML_TOK_EMPTY_END) throw XmlError("/> expected", scan_);
      if (count_ >= cap_) throw XmlError("parsed more track elements than mentioned in header", scan_);
      // The values are positional and follow the field order of tracks_s, longitude before
      // latitude. The name is parsed but not kept.
      tracks_[count_++] = tracks_s{lon_, lat_, len_, id_, 0.0f};
    }
  }
  void parse() {
    XmlTok_t t;
    for (;;) {
      int k = tok(&t);
      // The end of the text is the normal end out here, but an error inside an open Tracks
      // element.
      if (k == XML_TOK_EOF) return;
      if ((k != XML_TOK_START && k != XML_TOK_START_ATTR) || !named(t, "Tracks")) continue;
      if (k == XML_TOK_START_ATTR) {
        XmlTagParser none(1);
        if (none.parse(scan_) == XML_TOK_EMPTY_END) continue;
      }
      for (;;) {
        k = tok(&t);
        if (k == XML_TOK_EOF) eof();
        if (k == XML_TOK_END) break;  // </Tracks>
        if (k != XML_TOK_START && k != XML_TOK_START_ATTR) continue;
        // A block without attributes has no num to size the array with, so it is skipped together
        // with its tracks.
        if (k == XML_TOK_START_ATTR && (named(t, "BaseTracks") || named(t, "CustomTracks")))
          block();
        else
          skip(&t);
      }
    }
  }

  XmlScan* scan_;
  XmlTagParser* hdr_;
  XmlTagParser* trk_;
  int32_t version_ = 0, num_ = 0, id_ = 0;
  float lat_ = 0, lon_ = 0, len_ = 0;
  char name_[65] = "";
  tracks_s* tracks_ = nullptr;
  int32_t count_ = 0, cap_ = 0;
};

// ---- state shared with the lap function's step
// Single-writer sequence lock over a few words.
template <int N>
struct SeqBox {
  // The count is odd while a write is under way and even when the words are complete, for example
  // 4, 5, 6. The words are atomics, so a read that overlaps a write is no data race, merely a copy
  // to be thrown away.
  std::atomic<uint32_t> seq{0};
  std::atomic<uint32_t> w[N];
  // The fence keeps the odd count ahead of the new words, and the release store keeps the even
  // count behind them. Two writers at once could start from the same count and pass off mixed
  // words as complete, so there must be one at a time.
  void put(const uint32_t* v) {
    uint32_t s = seq.load(std::memory_order_relaxed);
    seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < N; i++) w[i].store(v[i], std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
  }
  // Copies the words and repeats if the count was odd or has changed meanwhile. The writer never
  // waits for a reader; the retry cost lies here.
  void get(uint32_t* v) const {
    for (;;) {
      uint32_t s1 = seq.load(std::memory_order_acquire);
      for (int i = 0; i < N; i++) v[i] = w[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((s1 & 1u) == 0 && seq.load(std::memory_order_relaxed) == s1) return;
    }
  }
};
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }
float bitsf(uint32_t u) { return std::bit_cast<float>(u); }

SeqBox<3> g_pos;     // latitude, longitude, distance
SeqBox<4> g_result;  // latitude, longitude, track length, id
// 0 means no new result, 1 a detected track whose id was already the stored one, 2 a track whose
// id has just replaced it.
std::atomic<int32_t> res_new{0};
std::atomic<int32_t> nv_trackId{-1};
std::atomic<TASK_ID> g_task{TASK_ID_NULL};
std::atomic<uint32_t> g_rounds{0};

// ---- detection
struct slot_t {
  // A value of 0 doubles as "none yet" in both fields: no entry into the start circle, no measured
  // lap. A track of -1 marks the slot as free.
  float entryDist, lapDist;
  uint32_t inside;
  int32_t track;
};

struct Detector {
  tracks_s* tracks = nullptr;
  int32_t n = 0;
  // slotOf maps a track index to its slot and slot_t::track maps back; both have to be changed
  // together. -1 stands for no slot.
  int32_t* slotOf = nullptr;
  slot_t slots[TD_SLOTS];
  int32_t remembered = -1, current = -1;
  bool detected = false;

  bool setup(tracks_s* t, int32_t count) {
    // The detector owns the array from here on, even if the allocation below fails, so callers
    // must not free it after setup().
    tracks = t;
    n = count;
    slotOf = new (std::nothrow) int32_t[(size_t)count];
    if (slotOf == nullptr) return false;
    for (int32_t i = 0; i < count; i++) slotOf[i] = -1;
    for (slot_t& s : slots) s = slot_t{0, 0, 0, -1};
    int32_t stored = nv_trackId.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; i++)
      if (t[i].trackId == stored) remembered = i;
    return true;
  }
  ~Detector() {
    delete[] tracks;
    delete[] slotOf;
  }

  // Publishes track index c once; a repeated choice of the current track returns at once, so
  // neither the result nor NV is written every round. With id 7 stored, taking track 7 gives flag
  // 1; taking track 9 later gives 2 and writes 9 to NV.
  void take(int32_t c, const char* reason) {
    if (c == current) return;
    current = c;
    detected = true;
    const tracks_s& t = tracks[c];
    uint32_t r[4] = {fbits(t.latitude), fbits(t.longitude), fbits(t.tracklen), (uint32_t)t.trackId};
    g_result.put(r);
    int32_t v = 1;
    if (t.trackId != nv_trackId.load(std::memory_order_relaxed)) {
      v = 2;
      nv_trackId.store(t.trackId, std::memory_order_relaxed);
      int32_t id = t.trackId;
      awm_engine().svc->nvWrite(TD_NV_TRACKID, 0, &id, 4);
    }
    syslogx(TD_DBG, "gps_trackdet_task: detected%s: %10.6f %10.6f, %8.1f id:%d", reason, (double)t.latitude, (double)t.longitude, (double)t.tracklen, (int)t.trackId);
    // Must stay after g_result.put(): the release order pairs with the exchange in
    // gps_trackdet_get(), so whoever sees the flag also sees these data.
    res_new.store(v, std::memory_order_release);
  }

  void round() {
    uint32_t p[3];
    g_pos.get(p);
    float lat = bitsf(p[0]), lon = bitsf(p[1]), dist = bitsf(p[2]);
    // No fix yet (0.0) or no number: nothing this round.
    if (lat == 0.0f || lon == 0.0f || !std::isfinite(lat) || !std::isfinite(lon)) return;
    int inRange = 0, only = -1;
    for (int32_t i = 0; i < n; i++) {
      tracks_s& t = tracks[i];
      t.d2 = gps_distCalc_sqr(t.latitude, t.longitude, lat, lon);
      // Written as a negated "less than" so that a NaN distance counts as out of range too.
      // Leaving the range frees the slot with its measurements and drops the remembered track.
      if (!(t.d2 < TD_RANGE_SQR)) {
        if (slotOf[i] >= 0) slots[slotOf[i]].track = -1;
        slotOf[i] = -1;
        if (remembered == i) remembered = -1;
        continue;
      }
      if (slotOf[i] < 0) {
        for (int s = 0; s < TD_SLOTS; s++)
          if (slots[s].track < 0) {
            slots[s] = slot_t{0, 0, 0, i};
            slotOf[i] = s;
            break;
          }
        // Such a track does not count as in range this round and cannot be the nearest; it tries
        // again in the next one.
        if (slotOf[i] < 0) continue;  // all slots busy
      }
      slot_t& s = slots[slotOf[i]];
      if (t.d2 >= TD_CIRCLE_SQR) {
        s.inside = 0;
      } else if (s.inside == 0) {
        // Only the change from outside to inside counts, so standing in the circle does not
        // restart the lap. Entering at 1200 m and again at 5650 m gives a lap of 4450 m, which
        // matches a 4400 m track (4300 to 4500). The second entry also starts the next lap.
        if (s.entryDist != 0.0f) s.lapDist = dist - s.entryDist;
        s.entryDist = dist;
        s.inside = 1;
      }
      inRange++;
      only = i;
    }
    if (inRange == 0) return;
    // With a single candidate there is nothing to tell apart, so no measured lap is needed.
    if (inRange == 1) return take(only, " bc only track in range");
    int nearest = -1, lapdist = -1;
    for (const slot_t& s : slots) {
      if (s.track < 0) continue;
      const tracks_s& t = tracks[s.track];
      if (nearest < 0 || t.d2 < tracks[nearest].d2) nearest = s.track;
      if (s.lapDist != 0.0f) {
        // A matching lap is checked before the "detected" test below, so it can still replace an
        // earlier choice. If several match, the first slot wins.
        if (s.lapDist > t.tracklen - 100.0f && s.lapDist < t.tracklen + 100.0f)
          return take(s.track, " bc match found");
        lapdist = s.track;
      }
    }
    // The fallbacks below serve only the first detection; without this return, the nearest track
    // would change as the car moves.
    if (detected) return;
    if (remembered >= 0) {
      int32_t r = remembered;
      remembered = -1;
      return take(r, ", nvram was taken");
    }
    if (lapdist >= 0) return take(lapdist, " bc lapdist triggered");
    if (nearest >= 0) take(nearest, " bc nearest track taken");
  }
};

int trackdetTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  while (driveAvailable("cfg:") != 0) taskDelay(1);
  if (!fexist(TD_FILE)) {
    syslogx(TD_ERR, "gps_trackdet_task: could not find cfg:rtracks.xml, no track detection active");
    return 0;
  }
  char* text = fload(TD_FILE, nullptr);
  tracks_s* tracks = nullptr;
  int32_t n = text != nullptr ? xml_load_tracks(text, &tracks) : 0;
  // The track entries hold numbers and no pointers into the text, so it can go right after
  // parsing.
  free(text);
  if (tracks == nullptr || n <= 0) {
    delete[] tracks;
    syslogx(TD_WARN, "gps_trackdet_task: cfg:rtracks.xml does not contain any tracks, no track detetcion active");
    return 0;
  }
  Detector d;
  if (!d.setup(tracks, n)) {
    syslogx(TD_ERR, "gps_trackdet_task: out of memory ?!?");
    return 0;
  }
  for (;;) {
    d.round();
    g_rounds.fetch_add(1, std::memory_order_release);
    // A quarter of the clock rate is 250 ms in ticks. Returning on failure, rather than looping
    // on, runs the detector's destructor and frees the track array.
    if (taskDelay(sysClkRateGet() / 4) != OK) return 0;  // deleted
  }
}

}  // namespace

int32_t xml_load_tracks(const char* text, tracks_s** out) {
  // Cleared first, so that a failed parse leaves the caller with a null pointer. A return of 0 can
  // mean either a failure or a file without tracks.
  if (out != nullptr) *out = nullptr;
  if (text == nullptr || out == nullptr) return 0;
  try {
    tracksXmlLoad l(text);
    return l.getTracks(out);
  } catch (const char*) {
    syslogx(TD_ERR, "xml_load_tracks(): parsing trackdetection tracks failed, no track detection");
    return 0;
  }
}

void gps_trackdet_ini(void) {
  uint32_t none[4] = {0, 0, 0, (uint32_t)-1};
  g_result.put(none);
  res_new.store(0, std::memory_order_relaxed);
  int32_t id = -1;
  const awm_services_t* s = awm_engine().svc;
  // A short read counts as a damaged object: it is rewritten with -1, no track. nv_trackId has to
  // be set before the task starts, because Detector::setup() looks up the stored track only once.
  if (s->nvRead(TD_NV_TRACKID, 0, &id, 4) != 4) {
    id = -1;
    s->nvWrite(TD_NV_TRACKID, 0, &id, 4);
    syslogx(TD_ERR, "gps_trackdet_ini(): repaired nv object");
  }
  nv_trackId.store(id, std::memory_order_relaxed);
  TASK_ID running = g_task.load();
  if (running != TASK_ID_NULL && taskIdVerify(running) == OK) return;  // one task serves every start
  TASK_ID t = taskSpawn("r_TrackDet", 141, VX_FP_TASK, 10000, trackdetTask);
  if (t == TASK_ID_NULL) {
    syslogx(TD_ERR, "gps_trackdet_ini(): start of gps_trackdet_task task failed!");
    return;
  }
  g_task.store(t);
}

uint8_t gps_trackdet_get(float lat, float lon, float dist, float* trigLat, float* trigLon, float* trackLen,
                         int32_t* trackId) {
  // Taking the flag and clearing it in one step delivers each result once. A call that returns a
  // result does not hand in its position; the next call does. Each output pointer may be null.
  int32_t r = res_new.exchange(0, std::memory_order_acq_rel);
  if (r == 0) {
    uint32_t p[3] = {fbits(lat), fbits(lon), fbits(dist)};
    g_pos.put(p);
    return 0;
  }
  uint32_t v[4];
  g_result.get(v);
  if (trigLat != nullptr) *trigLat = bitsf(v[0]);
  if (trigLon != nullptr) *trigLon = bitsf(v[1]);
  if (trackLen != nullptr) *trackLen = bitsf(v[2]);
  if (trackId != nullptr) *trackId = (int32_t)v[3];
  return (uint8_t)r;
}

uint32_t gps_trackdet_testRounds(void) { return g_rounds.load(std::memory_order_acquire); }

void gps_trackdet_testStop(void) {
  TASK_ID t = g_task.exchange(TASK_ID_NULL);
  if (t != TASK_ID_NULL) {
    taskDelete(t);
    // The wait comes before the clearing below, because a round still running could set the flag
    // again.
    taskWait(t, WAIT_FOREVER);
  }
  res_new.store(0);
  uint32_t none[3] = {0, 0, 0};
  g_pos.put(none);
}

double gps_trackdet_benchRounds(const tracks_s* tracks, int32_t n, float lat, float lon, int rounds) {
  // Works on a copy because round() writes each track's distance into the array and the detector
  // deletes it at the end.
  tracks_s* copy = new (std::nothrow) tracks_s[(size_t)(n > 0 ? n : 1)];
  if (copy == nullptr) return 0.0;
  if (n > 0) memcpy(copy, tracks, sizeof(tracks_s) * (size_t)n);
  Detector d;
  if (!d.setup(copy, n)) return 0.0;
  // The distance stays 0, which the slots read as no entry, so no lap is ever measured and the
  // choice comes from the other rules.
  uint32_t p[3] = {fbits(lat), fbits(lon), fbits(0.0f)};
  g_pos.put(p);
  double sum = 0.0;
  for (int i = 0; i < rounds; i++) {
    d.round();
    // Summing the chosen index and returning it gives the rounds a result the caller can use.
    sum += d.current;
  }
  // Clears the flag so that gps_trackdet_get() does not deliver a track chosen by the benchmark.
  res_new.store(0);
  return sum;
}
