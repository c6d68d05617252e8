// Event channels: measured signals turned into events for the device network.
//
// "cfg:/eventcfg.xml" lists up to 50 events; each names trigger signals (channel
// description elements "triggerInput"), an edge (rising, falling, both), a severity, a
// name and a text. The one-shot task "evChInit" reads the file once "cfg:" is there,
// builds one EventChData per trigger and subscribes all of them through the ViviDiro
// client in the 10 ms raster, grouped by EventChDataManager into measurement lists per
// node and raster (a list takes channels until its request reaches 464 bytes). A
// configuration error is logged with its position and leaves the events off, with
// nothing allocated and nothing subscribed.
//
// One evaluation cycle (eventchannels::cyclic, eventChannels_10ms) detects the edges
// of each event's last trigger, keeps the event's active flag in the signal
// Cfg_events_arr for its hold time and hands the event to the event logging. No raster
// calls the cycle here: the events are read and subscribed but not evaluated.
//
// The trigger values are written by the list's read callback in the raster task and
// read by the cycle: they sit in the channel adapter's sequence lock, the update flags
// are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "modules/channels/chan_data.h"
#include "modules/ryncom/gw_client.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

#define EVCH_MAX_EVENTS 50
#define EVCH_MAX_REQUEST 464   // request bytes at which a list takes no further channel
#define EVCH_RASTER_10MS 3
#define EVCH_CONFIG_FILE "cfg:/eventcfg.xml"

// One trigger signal: a channel description element without "pid" (the node id is in
// bits 31 to 24 of "adr"), chained into its measurement list.
class EventChData {
 public:
  // `scan` stands behind the element's name; reads the attributes and skips any
  // content. Throws an XmlError text on a bad element.
  EventChData(XmlScan* scan, XmlTok_t* tok);
  EventChData* next = nullptr;  // next channel of the list's chain of its size

  uint32_t address() const { return m_ch.address; }
  int elementSize() const { return ChanData::elementSize(m_ch.type); }
  void putData(const uint8_t* element) { m_ch.putData(element); }
  uint8_t getMeasUpdateState() const { return m_ch.getMeasUpdateState(); }
  void setTimeout() { m_ch.setTimeout(); }
  // The physical value truncated to s32 (saturated).
  int32_t stateValue() const {
    int32_t v;
    m_ch.getQuantData(v);
    return v;
  }

 private:
  ChanData m_ch;
};

class EventChDataManager;

// One ViviDiro measurement list: the channels of one node and raster.
struct CEvDataList {
  enum : uint16_t { MADE = 0, STARTED = 1, STOPPING = 2, STOPPED = 3 };
  uint16_t pid = 0;
  uint16_t raster = 0;
  EventChData* chain[3] = {};  // 4-, 2- and 1-byte channels, newest first
  uint16_t count[3] = {};
  std::atomic<uint16_t> state{MADE};
  CEvDataList* next = nullptr;
  uint32_t* request = nullptr;
  uint16_t requestLen = 0;  // words while channels are added, bytes after createMeaslists
  uint16_t maxRequest = EVCH_MAX_REQUEST;
  uint16_t blockSize = 0;
  std::atomic<uint16_t> noDataConsecutive{0};
  std::atomic<uint16_t> noDataCount{0};  // saturating at 65535
  std::atomic<uint8_t> dataValid{0};
  magicNumber_t handle = 0;
  EventChDataManager* manager = nullptr;
};

struct evch_status_t {
  bool allValid, anyValid;
  uint16_t minNoData, maxNoData;  // over the lists
  uint32_t noDataCount;
  uint32_t nodeGroupMask;
};

class EventChDataManager {
 public:
  EventChDataManager();  // connects to the ViviDiro client
  ~EventChDataManager(); // disconnects (ends the lists), frees lists and channels
  EventChDataManager(const EventChDataManager&) = delete;
  EventChDataManager& operator=(const EventChDataManager&) = delete;

  // Takes ownership of the channel and puts it into a list of its node and raster;
  // the channel, or null when its type has no element size (it is then freed).
  EventChData* addData(EventChData* ch, uint16_t raster);
  void createMeaslists();
  void startMeasurement();
  void stopMeasurement();
  uint16_t readCyclic(uint32_t status, const uint8_t* slot, CEvDataList* list);
  void replyStart(uint32_t status, CEvDataList* list);
  void replyStop(uint32_t status, CEvDataList* list);
  void getStatus(evch_status_t* out);
  uint32_t listCount() const;
  bool connected() const { return m_client != nullptr; }

 private:
  void freeList(CEvDataList* l);
  void unlinkAndFree(CEvDataList* l);

  std::atomic<uint32_t> m_noDataCount{0};
  std::atomic<uint32_t> m_nodeGroupMask{0};
  CEvDataList* m_lists = nullptr;
  uint32_t m_listCount = 0;
  gw_handle_t m_client = nullptr;
  // Guards the chain of lists; the stop callback may run inside gw_kill_all_lists.
  mutable std::recursive_mutex m_lock;
};

// ViviDiro callbacks; the context is the list.
uint16_t c2cpp_readCyclic(uint32_t status, const void* slot, uintptr_t list);
uint16_t c2cpp_startMeas(uint32_t status, const void* data, uintptr_t list);
uint16_t c2cpp_stopMeas(uint32_t status, const void* data, uintptr_t list);

// One configured event.
struct evch_record_t {
  evch_record_t* next;
  uint32_t startTime;
  uint32_t id;  // 0x02000000 + idx
  uint8_t severity;
  uint8_t edge;  // 0 rising, 1 falling, 2 both
  uint8_t lastState;
  uint8_t lastUpdate;
  uint8_t idx;
  uint8_t holdCount;
  uint8_t holdCounter;
  char name[21];
  char text[61];
  EventChData* trigger;  // owned by the manager's lists
};

class eventchannels {
 public:
  // Reads and subscribes the configuration file; throws the XML reader's text with the
  // position on a configuration error, leaving nothing allocated or subscribed.
  explicit eventchannels(const char* fileName);
  // The same over a text in memory (name: the file it stands for, in error texts).
  eventchannels(const char* text, size_t len, const char* name);
  ~eventchannels();
  eventchannels(const eventchannels&) = delete;
  eventchannels& operator=(const eventchannels&) = delete;

  int cyclic();  // one evaluation cycle; 1
  int eventCount() const { return m_count; }
  EventChDataManager* manager() { return m_manager.get(); }
  bool configured() const { return m_configured; }

 private:
  // Holders that release what a throwing constructor built so far.
  struct Sem {
    SEM_ID id = SEM_ID_NULL;
    ~Sem();
  };
  struct Records {
    evch_record_t* head = nullptr;
    ~Records();
  };
  void build(XmlScan* scan);
  void walk(XmlScan* scan);
  void event(XmlScan* scan);

  Sem m_sem;
  std::unique_ptr<EventChDataManager> m_manager;
  Records m_records;
  int m_count = 0;
  bool m_configured = false;  // this instance set the configuration flag
  std::unique_ptr<XmlFile> m_file;
};

// Start-up: spawns the one-shot task "evChInit" (a second call only logs); 1, or 0
// when the task could not be spawned.
int eventChannelsInit(void);
// The task's work: waits for "cfg:", then reads and subscribes the configuration.
void eventChannelsInitTask(void);
void eventChannels_10ms(void);  // one cycle of the instance when there is one
// Deletes the init task when it still runs and destroys the instance.
void eventChannelsDelete(void);
// The instance, null while none is configured.
eventchannels* eventChannelsInstance(void);
