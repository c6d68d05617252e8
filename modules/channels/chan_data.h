// Channel adapter ChanData: one channel description element (type, adr, pid, mask,
// a to f, name, vtab) read with the XML reader, subscribed through the ViviDiro client
// at the user's raster, holding the newest value as received (big-endian bytes), as
// decoded raw value and as physical value.
//
// The values are written by the ViviDiro read callback in the raster task of the
// subscription and read by the users' tasks: they sit under a sequence lock (one
// writer per channel, readers retry while a write is in progress), the flags are
// atomics. A channel is subscribed once; a setup at another raster ends the old
// subscription first, and the destructor ends it, so no callback reaches a freed
// channel.
#pragma once
#include <atomic>
#include <cstdint>

#include "modules/channels/chan_element.h"
#include "modules/ryncom/gw_client.h"
#include "modules/xml/xml.h"

// Internal type codes of a channel.
#define CHAN_SINT8 0u
#define CHAN_UINT8 1u
#define CHAN_SINT16 2u
#define CHAN_UINT16 3u
#define CHAN_SINT32 4u
#define CHAN_UINT32 5u
#define CHAN_FLOAT 6u
#define CHAN_BOOL 7u

class ChanData {
 public:
  // `scan` stands behind the element's name (its start token was just taken). Parses
  // the attributes and skips any content; throws an XmlError text on a bad element.
  ChanData(XmlScan* scan, XmlTok_t* tok);
  // From attributes read elsewhere (the element readers that need no "pid").
  explicit ChanData(const chan_element_t& el);
  ~ChanData();
  ChanData(const ChanData&) = delete;
  ChanData& operator=(const ChanData&) = delete;

  // Internal type codes: 0 SINT8, 1 UINT8, 2 SINT16, 3 UINT16, 4 SINT32, 5 UINT32,
  // 6 FLOAT, 7 BOOL, 255 unknown.
  static uint32_t convDataType(int32_t typeEnum);
  static int elementSize(uint32_t type);  // 1, 2 or 4; 0 for an unknown code

  // Subscribes the channel at raster index `raster` with a data time-out of `timeout`
  // raster calls. The same raster again changes nothing; another raster ends the old
  // subscription first.
  void setup(uint16_t raster, uint16_t timeout);
  // Takes one big-endian element (the channel's size): decodes it, converts it and
  // sets the update flag.
  void putData(const uint8_t* element);

  void getRawData(uint32_t& v) const;
  void getRawData(int32_t& v) const;
  void getRawData(double& v) const;
  // min(n, element size) bytes of the raw value in host order (FLOAT: its f32).
  int getRawData(void* dst, int n) const;
  void getQuantData(uint32_t& v) const;
  void getQuantData(int32_t& v) const;
  void getQuantData(double& v) const;
  // min(n, element size) bytes of the newest element as received (big-endian); 0 before
  // the first value.
  int getNewestBytes(uint8_t* dst, int n) const;
  uint8_t getMeasUpdateState() const { return m_update.load(std::memory_order_acquire); }
  void setTimeout() { m_update.store(0, std::memory_order_release); }
  // Takes the update flag and clears it.
  uint8_t takeUpdate() { return m_update.exchange(0, std::memory_order_acq_rel); }
  uint8_t noData() const { return m_noData.load(std::memory_order_acquire); }
  magicNumber_t subscription() const { return m_handle.load(std::memory_order_acquire); }

  // ViviDiro read callback; context is the channel. Always consumes the slot.
  static uint16_t readCyclic(uint32_t status, const void* slot, uintptr_t context);

  // Configuration, fixed after construction.
  void* link = nullptr;
  uint32_t address = 0;  // adr + pid * 2^24
  uint32_t mask = 0;
  uint8_t shift = 0;     // zero bits below the lowest set bit of the mask
  uint32_t type = 255;
  char name[255] = {};
  char vtab[255] = {};
  float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;

 private:
  struct Snapshot {
    int64_t raw;    // integer types sign- or zero-extended
    double fraw;    // FLOAT: the value
    double phys;
    uint32_t bytes; // the element as received, first byte in the top byte
    bool have;
  };
  Snapshot read() const;
  double convert(int64_t raw, double fraw) const;

  std::atomic<uint32_t> m_seq{0};
  std::atomic<int64_t> m_raw{0};
  std::atomic<uint64_t> m_fraw{0};  // bit patterns of the doubles
  std::atomic<uint64_t> m_phys{0};
  std::atomic<uint32_t> m_bytes{0};
  std::atomic<uint8_t> m_have{0};
  std::atomic<uint8_t> m_update{0};
  std::atomic<uint8_t> m_noData{0};
  std::atomic<magicNumber_t> m_handle{0};
  uint16_t m_raster = 0;
};

// Plain wrappers for the telemetry senders; each does nothing (0) for a null channel.
void chan_meas_setup(ChanData* ch, uint16_t timeout, uint16_t raster);
// Writes the no-data flag and the physical value; returns the update flag and clears it.
uint8_t chan_meas_getValue(ChanData* ch, double* value, uint32_t* noData);
// Writes the no-data flag and copies min(max, element size) raw bytes (host order);
// returns the update flag and clears it.
uint8_t chan_meas_getRawData(ChanData* ch, void* dst, int max, uint32_t* noData);
