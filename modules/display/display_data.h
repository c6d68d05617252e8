// Display data channels: measurement channels of any node read through the ViviDiro
// client for the display control. DisplayData is one channel (from a channel
// description in XML), CDataList one measurement list (one node and raster, at most
// 464 request bytes), DisplayDataManager the lists of one user.
#pragma once

#include <cstdint>

#include "modules/ryncom/gw_client.h"
#include "modules/xml/xml.h"

class DisplayDataManager;

class DisplayData {
 public:
  explicit DisplayData(XmlScan* scan);  // a null scanner leaves the channel empty
  DisplayData(uint32_t address, uint32_t mask, uint32_t type, float b, float c);
  static uint32_t convDataType(int32_t typeEnum);
  static uint32_t convDataTypeMeasCalInfo(int32_t t);
  void putData(const void* data);  // big-endian bytes of the channel's size
  void updateData();
  void getQuantData(double& v);
  void getQuantData(int32_t& v);
  void getQuantData(uint32_t& v);
  uint8_t getMeasUpdateState() const { return update; }
  void setTimeout() { update = 0; }
  int size() const;  // 4, 2, 1, or 0 for an unknown type

  DisplayData* next = nullptr;
  uint32_t address = 0;
  uint32_t mask = 0;
  uint8_t shift = 0;
  uint32_t type = 0xFF;
  char name[255] = {};
  char vtab[255] = {};
  volatile uint8_t update = 0;
  volatile uint8_t converted = 0;
  int32_t rawS = 0;
  uint32_t rawU = 0;
  double rawF = 0.0;
  double quant = 0.0;
  float a = 0, b = 1, c = 0, d = 0, e = 0, f = 1;
};

struct CDataList {
  uint16_t pid = 0, raster = 0;
  DisplayData* chain[3] = {};  // 4-, 2- and 1-byte channels
  uint16_t count[3] = {};
  uint16_t state = 0;          // 0 new, 1 running, 2 stopping, 3 stopped
  CDataList* next = nullptr;
  uint32_t request[120] = {};
  uint16_t reqLen = 0;         // words while filling, bytes once built
  uint16_t capacity = 464;
  uint16_t slotSize = 0;
  uint16_t consecTimeouts = 0, timeouts = 0;
  uint8_t valid = 0;
  magicNumber_t magic = 0;
  DisplayDataManager* man = nullptr;
};

class DisplayDataManager {
 public:
  DisplayDataManager();
  ~DisplayDataManager();
  DisplayDataManager(const DisplayDataManager&) = delete;
  DisplayDataManager& operator=(const DisplayDataManager&) = delete;
  void addData(DisplayData* d, uint16_t raster);
  void createMeaslists();
  void startMeasurement();
  void stopMeasurement();
  uint16_t readCyclic(CDataList* l, uint32_t status, const uint8_t* slot);
  void replyStart(CDataList* l, uint32_t status);
  void replyStop(CDataList* l, uint32_t status);
  void getStatus(bool* allValid, bool* anyValid, uint16_t* minTimeouts, uint16_t* maxTimeouts, uint32_t* timeouts,
                 uint32_t* nodeErrors) const;
  CDataList* lists() const { return m_lists; }
  uint16_t listCount() const { return m_count; }

 private:
  void freeList(CDataList* l);
  uint16_t m_timeouts = 0;
  uint32_t m_nodeErrors = 0;
  CDataList* m_lists = nullptr;
  uint16_t m_count = 0;
  gw_handle_t m_gw = nullptr;
};
