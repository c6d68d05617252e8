// Backlight control. "r_Bright" reads "cfg:/display.xml" once (percentage per switch
// position and the switch channel), then starts the control; "r_DispCtrl" follows the
// switch every tick and drives PWM output 0 through the CL_DISP_BRIGHT_BG curve. The
// position and the PWM output are kept in NV memory, so that the backlight comes up
// as it was at the next start.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "modules/apal/gpio.h"
#include "modules/apal/pwm.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/display/display.h"
#include "modules/display/display_data.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/syslog/syslog.h"
#include "modules/util/util.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

// Turns a switch position 1..6 into a PWM duty and frequency. The constructor of BrightnessCtrl
// fills the percentage table and subscribes the switch channel; after that displayCtrl_start()
// sets state 1, and the next pass applies the position and moves to state 2. From there a pass
// changes the output only when the position changes. The control and the shell command both end in
// displayBrightness(), which therefore holds the lock around the output and its NV copy. The
// current position lives in the display_brightness byte of the signal page between passes.
#define DISP_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define DISP_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define DISP_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)

#define DISP_ERR_PATH 490u
#define DISP_ERR_TIMEOUT 22u

// Owns the measurement manager, which in turn owns each channel given to it; m_input only points
// at one of those and dies with m_man. m_perc holds -1 for a position without a percentage.
class BrightnessCtrl {
 public:
  explicit BrightnessCtrl(const char* path);
  ~BrightnessCtrl() { delete m_man; }
  BrightnessCtrl(const BrightnessCtrl&) = delete;
  BrightnessCtrl& operator=(const BrightnessCtrl&) = delete;
  void getBrightnessChan(int* level, int* updated);
  int calcBrightness(int index) const;
  bool hasInput() const { return m_input != nullptr; }

 private:
  void parseBrightness(XmlScan* scan);
  DisplayData* m_input = nullptr;
  DisplayDataManager* m_man = nullptr;
  int32_t m_perc[6];
  int32_t m_scratch = 0;
};

namespace {

struct ctrl_t {
  std::mutex mx;            // last-saved values and NV writes: shell task and r_DispCtrl
  // -1 is a value that displayBrightness() does not produce, so its first comparison differs and
  // forces a write.
  float savedDuty = -1.0f;  // the values in NV memory
  float savedFreq = -1.0f;
  volatile int state = 0;   // 0 stopped, 1 started, 2 running
  uint32_t timeoutCount = 0;
  bool timeoutSet = false;
};
ctrl_t& ctrl() {
  static ctrl_t* c = new ctrl_t();  // lives for the process: its tasks may run at exit
  return *c;
}

BrightnessCtrl* bright = nullptr;
XmlFile* xmlDisplay = nullptr;

// The array holds two rows of points floats, one after the other: for 6 points the lookup gets c,
// c + 6 and 5, so points must match the length of the curve.
float curve(const float* c, int points, float x) {
  float y = 0.0f;
  awm_0x02_lookup(&y, c + points, x, c, (uint16_t)(points - 1));
  return y;
}

uint8_t& displayBrightnessByte() { return seramSignalPage.display_brightness; }

int displayCtrl_task(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);

}  // namespace

// ---------------------------------------------------------------- configuration

BrightnessCtrl::BrightnessCtrl(const char* path) {
  for (int32_t& p : m_perc) p = -1;
  try {
    m_man = new DisplayDataManager();
    XmlTagParser display(1);
    display.addAttribute("version", &m_scratch, sizeof m_scratch, XML_TYPE_INT, true);
    delete xmlDisplay;
    xmlDisplay = new XmlFile(path);
    XmlScan* scan = xmlDisplay->getScanner();
    if (scan == nullptr) throw XmlError("could not load file", path);
    bool haveBrightness = false;
    XmlTok_t tok;
    XmlScan::resetToken(&tok);
    for (;;) {
      scan->getTok(&tok);
      if (tok.type == XML_TOK_EOF) break;
      if (tok.type == XML_TOK_ERROR) throw XmlError("parse error", scan);
      if (tok.type != XML_TOK_START_ATTR || strcmp(tok.name, "Display") != 0) continue;
      if (display.parse(scan) != XML_TOK_ATTR_END) continue;  // an empty Display holds nothing
      // Child elements consume their own end tags, so the only end tag expected here is that of
      // Display; another one means that the nesting is broken.
      for (bool inside = true; inside;) {
        scan->getTok(&tok);
        switch (tok.type) {
          case XML_TOK_EOF:
          case XML_TOK_ERROR: throw XmlError("unexpected end", scan);
          case XML_TOK_END:
            if (strcmp(tok.name, "Display") != 0) throw XmlError("unexpected tag close", scan);
            inside = false;
            break;
          case XML_TOK_START:
          case XML_TOK_START_ATTR:
            if (strcmp(tok.name, "BrightnessInput") == 0) {
              DisplayData* d = new DisplayData(scan);
              // A later one replaces it as input; both stay subscribed. A refused
              // channel is off: no input (the manager drops it).
              m_input = d->size() != 0 ? d : nullptr;
              // size() has to be read before this call, because addData() deletes a channel of
              // size 0 at once.
              m_man->addData(d, 4);
            } else if (strcmp(tok.name, "Brightness") == 0 && tok.type == XML_TOK_START) {
              if (haveBrightness) throw XmlError("brightness found second time", scan);
              haveBrightness = true;
              parseBrightness(scan);
            } else {
              scan->scanOverTag(&tok);
            }
            break;
          default: break;
        }
      }
    }
    syslogx(DISP_INFO, "brightnessCtrl_ini(): scanned display.xml until line:%d, column: %d", scan->getLine(),
            scan->getColumn());
    // The channels must all be filed before the request lists are built, and the lists built
    // before they are handed over for measuring.
    m_man->createMeaslists();
    m_man->startMeasurement();
  } catch (const char* e) {
    syslogx(DISP_ERR, "display_ini(): %s", e);
    // A constructor that throws gets no destructor call, so the manager is deleted here, and its
    // channels with it. The new throw is a plain string, as displayCtrl_readConfig() expects.
    delete m_man;
    m_man = nullptr;
    m_input = nullptr;
    delete xmlDisplay;
    xmlDisplay = nullptr;
    throw "BrightnessCtrl init failed";
  }
}

void BrightnessCtrl::parseBrightness(XmlScan* scan) {
  XmlTagParser perc(1);
  perc.addAttribute("value", &m_scratch, sizeof m_scratch, XML_TYPE_INT, false);
  int used = 0;
  XmlTok_t tok;
  XmlScan::resetToken(&tok);
  for (;;) {
    scan->getTok(&tok);
    switch (tok.type) {
      case XML_TOK_EOF:
      case XML_TOK_ERROR: throw XmlError("unexpected end", scan);
      case XML_TOK_END:
        if (strcmp(tok.name, "Brightness") != 0) throw XmlError("unexpected tag close", scan);
        return;
      case XML_TOK_START_ATTR:
        if (strcmp(tok.name, "perc") == 0) {
          // Reset before each tag, so that a value left from the previous one is not taken again.
          // With the values 20, none and 40 the table starts with 20, 40.
          m_scratch = -1;
          if (perc.parse(scan) == XML_TOK_ATTR_END) scan->scanOverTag(&tok);
          if (m_scratch == -1) break;  // not given: uses up no position
          if (used >= 6) throw XmlError("too many brightness tags found", scan);
          m_perc[used++] = m_scratch;
          break;
        }
        scan->scanOverTag(&tok);
        break;
      case XML_TOK_START: scan->scanOverTag(&tok); break;
      default: break;
    }
  }
}

void BrightnessCtrl::getBrightnessChan(int* level, int* updated) {
  double v = 0.0;
  int upd = 0;
  if (m_input != nullptr) {
    upd = m_input->getMeasUpdateState();
    m_input->getQuantData(v);
  }
  // The limits also keep the cast below inside the range of int. Rounding goes to the nearest
  // number, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (!std::isfinite(v) || v > 1e6 || v < -1e6) {
    // A value that is no usable number keeps the position: report no data.
    upd = 0;
    v = 0.0;
  }
  *level = (int)(v > 0.0 ? v + 0.5 : v - 0.5);
  *updated = upd;
}

int BrightnessCtrl::calcBrightness(int index) const {
  if (index < 0) index = 0;
  if (index > 5) index = 5;
  return m_perc[index] < 0 ? 95 : m_perc[index];
}

// ---------------------------------------------------------------- C entries

int limit1toMax(int value, int max) {
  if (value < 1) return 1;
  return value > max ? max : value;
}

void displayGetBrightnessChan(int* level, int* updated) {
  *level = 0;
  *updated = 0;
  if (bright != nullptr) bright->getBrightnessChan(level, updated);
}

int displayCalcBrightness(int index) { return bright == nullptr ? 95 : bright->calcBrightness(index); }

float display_brightness_bg(float percent) { return curve(seramActivePage().CL_DISP_BRIGHT_BG, 6, percent); }

uint8_t display_brightness_colSat(float x) {
  float v = curve(seramActivePage().CL_DISP_BRIGHT_COLSAT, 8, x);
  // The negated comparison sends NaN to 0 as well. The cast drops the fraction, 12.9 gives 12, and
  // is reached only for values that a byte can hold.
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : (uint8_t)v;
}

void displayBrightness(int index) {
  float duty = display_brightness_bg((float)displayCalcBrightness(index));
  // A percentage above 100 extrapolates the curve past its end: the output stays 0..100.
  if (!(duty > 0.0f)) duty = 0.0f;
  if (duty > 100.0f) duty = 100.0f;
  // Below 2 percent the frequency falls with the duty, which keeps the pulse length at 1
  // microsecond: 2 percent at 20000 Hz and 1 percent at 10000 Hz both give it. At duty 0 the
  // frequency is 0 too.
  float freq = duty < 2.0f ? duty * 10000.0f : 20000.0f;
  std::lock_guard<std::mutex> lk(ctrl().mx);
  PwmOut_Set(0, duty, freq);
  // NV memory is written only on a change. After a failed write the saved value stays as it was,
  // so the next call tries again.
  if (duty != ctrl().savedDuty) {
    if (nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &duty, 4) != 4)
      syslogx(DISP_ERR, "displayBrightness(): failed to save brightness duty-cycle");
    else
      ctrl().savedDuty = duty;
  }
  if (freq != ctrl().savedFreq) {
    if (nvram_dbs_write(nvram_DispBright_Freq_Elem.id, 0, &freq, 4) != 4)
      syslogx(DISP_ERR, "displayBrightness(): failed to save brightness frequency");
    else
      ctrl().savedFreq = freq;
  }
}

int displayCtrl_ini(void) {
  float duty = 95.0f, freq = 20000.0f;
  // Read into copies, so that a failed read cannot disturb the defaults.
  float d = duty, f = freq;
  bool dutyOk = nvram_dbs_read(nvram_DispBright_Duty_Elem.id, 0, &d, 4) == 4;
  if (!dutyOk) syslogx(DISP_ERR, "displayCtrl_ini(): failed to load brightness duty-cycle");
  bool freqOk = nvram_dbs_read(nvram_DispBright_Freq_Elem.id, 0, &f, 4) == 4;
  if (!freqOk) syslogx(DISP_ERR, "displayCtrl_ini(): failed to load brightness frequency");
  if (dutyOk) duty = d;
  if (freqOk) freq = f;
  // NaN fails this test and is caught by the negated one below. A stored 1.5 percent at 15000 Hz
  // starts as 4 percent at 20000 Hz.
  if (duty < 4.0f) {
    duty = 4.0f;  // too dark to read: a safe minimum
    freq = 20000.0f;
  } else if (!(duty <= 100.0f) || !std::isfinite(freq) || !(freq > 0.0f)) {
    duty = 95.0f;  // not a usable output (NaN, above 100, no frequency)
    freq = 20000.0f;
  }
  {
    std::lock_guard<std::mutex> lk(ctrl().mx);
    // These mirror what NV memory holds, not the corrected output: with 1.5 stored and 4 shown, a
    // later request for 1.5 needs no write.
    ctrl().savedDuty = dutyOk ? d : -1.0f;
    ctrl().savedFreq = freqOk ? f : -1.0f;
    // An element without a valid copy (a new device) gets the start-up output, so that
    // the next start finds one even when no configuration ever starts the control.
    if (!dutyOk && nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &duty, 4) == 4) ctrl().savedDuty = duty;
    if (!freqOk && nvram_dbs_write(nvram_DispBright_Freq_Elem.id, 0, &freq, 4) == 4) ctrl().savedFreq = freq;
  }
  syslogx(DISP_INFO, "displayCtrl_ini(): initial output %.2f%% at %.1fHz", (double)duty, (double)freq);
  // Duty and frequency are set before digital output 5 goes to 1, so the PWM is already set up by
  // then.
  PwmOut_Set(0, duty, freq);
  digital_ioOut((dioOutChannel_t)5, 1);
  // In state 0 the new task only idles, until displayCtrl_start() runs.
  ctrl().state = 0;
  TASK_ID tid = taskSpawn("r_DispCtrl", 127, VX_FP_TASK, 10000, displayCtrl_task);
  if (tid == TASK_ID_NULL) {
    syslogx(DISP_ERR, "displayCtrl_ini(): could not start task: %s", strerror(errno));
    return 0;
  }
  if (taskCpuAffinitySet(tid, 1) != OK) {
    syslogx(DISP_ERR, "displayCtrl_ini() failed to set cpu affinity for DispCtrl, tid %X, cpuset %d, errno %s",
            (unsigned)(uintptr_t)tid, 1, strerror(errno));
  }
  return 1;
}

void displayCtrl_start(void) {
  if (ctrl().state != 0) return;
  uint8_t pos = 1;
  if (nvram_dbs_read(nvram_DispBright_Elem.id, 0, &pos, 1) != 1) {
    syslogx(DISP_ERR, "displayCtrl_start: could not read display brightness from nvram");
    pos = 1;
  }
  // A stored position outside 1..6 is corrected, 0 to 1 and 9 to 6, and written back only if that
  // changed it.
  uint8_t fixed = pos == 0 ? 1 : pos > 6 ? 6 : pos;
  if (fixed != pos && nvram_dbs_write(nvram_DispBright_Elem.id, 0, &fixed, 1) != 1)
    syslogx(DISP_ERR, "displayCtrl_start: could not write display brightness into nvram");
  displayBrightnessByte() = fixed;
  ctrl().timeoutCount = 0;
  // Set last: the task acts on this value and needs the position byte in place.
  ctrl().state = 1;
}

void displayCtrl_stop(void) {
  if (ctrl().state != 1) return;
  displayBrightnessByte() = 0;
  ctrl().state = 0;
}

int displayCtrl_state(void) { return ctrl().state; }

void displayCtrl_pass(void) {
  ctrl_t& c = ctrl();
  int st = c.state;
  if (st != 1 && st != 2) return;
  int level = 0, updated = 0;
  displayGetBrightnessChan(&level, &updated);
  uint8_t cur = displayBrightnessByte();
  // Without a switch channel the stored position is applied once, in state 1; later passes return
  // here with nothing to do.
  if (bright == nullptr || !bright->hasInput()) {
    if (st == 1) {
      uint8_t pos = (uint8_t)limit1toMax(cur, 6);
      displayBrightnessByte() = pos;
      displayBrightness(pos - 1);
    }
    c.state = 2;
    return;
  }
  uint8_t pos = cur;
  if (!updated) {
    // One count per pass, held at the maximum instead of wrapping. At 100 ticks a second the error
    // is set after 6000 passes without data, and only once until fresh data clears it.
    if (c.timeoutCount < 0xFFFFFFFFu) c.timeoutCount++;
    if (!c.timeoutSet && c.timeoutCount >= (uint32_t)sysClkRateGet() * 60u) {
      error_mgr_set(DISP_ERR_PATH, DISP_ERR_TIMEOUT, 0);
      c.timeoutSet = true;
    }
  } else {
    pos = (uint8_t)limit1toMax(level, 6);
    c.timeoutCount = 0;
    if (c.timeoutSet) {
      error_mgr_clear(DISP_ERR_PATH);
      c.timeoutSet = false;
    }
  }
  // In state 1 the position is applied even when it is unchanged, because displayCtrl_start() sets
  // only the byte, not the output.
  if (pos != cur || st == 1) {
    pos = (uint8_t)limit1toMax(pos, 6);
    displayBrightnessByte() = pos;
    displayBrightness(pos - 1);
    if (nvram_dbs_write(nvram_DispBright_Elem.id, 0, &pos, 1) != 1)
      syslogx(DISP_ERR, "displayCtrl_task: could not write display brightness into nvram");
  }
  c.state = 2;
}

namespace {

int displayCtrl_task(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (;;) {
    // The second between start and first pass gives the channel time to deliver; otherwise that
    // pass may see no data yet and light the stored position first.
    if (ctrl().state == 1) taskDelay(sysClkRateGet());
    displayCtrl_pass();
    taskDelay(1);
  }
}

}  // namespace

// Returns 1 even when the file exists but cannot be used; the control then starts without a
// channel and each index gives 95 percent.
int displayCtrl_readConfig(const char* path) {
  // The control must still be stopped here, because a pass uses bright without taking the lock.
  delete bright;
  bright = nullptr;
  if (!fexist(path)) {
    // A device may run without the file: the backlight keeps its start-up output.
    syslogx(DISP_WARN, "brightness_task(): could not find display.xml, no brightness config!");
    return 0;
  }
  try {
    bright = new BrightnessCtrl(path);
  } catch (const char* e) {
    syslogx(DISP_ERR, "brightnessCtrl_task(): exeption thrown %s", e);
    bright = nullptr;
  }
  if (bright == nullptr || !bright->hasInput()) {
    syslogx(DISP_INFO, "brightness_task: no brightness channel configured, no brightness switching");
  } else {
    int level, upd;
    bright->getBrightnessChan(&level, &upd);
  }
  return 1;
}

namespace {
// Runs once and ends. The control is started only after the configuration has been read, so a pass
// does not meet a half-built object.
int brightness_task(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  while (driveAvailable("cfg:") != 0) taskDelay(1);
  if (displayCtrl_readConfig("cfg:/display.xml")) displayCtrl_start();
  return 0;
}
}  // namespace

int brightnessCtrl_ini(void) {
  TASK_ID tid = taskSpawn("r_Bright", 127, VX_FP_TASK, 10000, brightness_task);
  if (tid == TASK_ID_NULL) {
    syslogx(DISP_ERR, "brightnessCtrl_ini(): start of t_Bright task failed!");
    return 0;
  }
  return 1;
}

// NV memory and the PWM output are left alone; the -1 values make the next displayBrightness()
// write both elements again.
void displayCtrl_resetForTest(void) {
  std::lock_guard<std::mutex> lk(ctrl().mx);
  delete bright;
  bright = nullptr;
  ctrl().state = 0;
  ctrl().timeoutCount = 0;
  ctrl().timeoutSet = false;
  ctrl().savedDuty = -1.0f;
  ctrl().savedFreq = -1.0f;
}
