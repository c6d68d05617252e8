// Radar interface: ego inputs out, race cars, object ids and status in, the freshness
// word ZRV_Errors and the seed/key exchange that unlocks the radar.
//
// Race-car frames are only copied (1 ms raster); the object-id frame closes a burst and
// decodes all four cars at once. Every input has a freshness counter that the 10 ms
// hook advances and a receive resets; the counters start stale, so a silent radar
// shows as missing from the first cycle. ZRVMutex is recursive because the 10 ms hook
// injects the empty burst through the object-id handling while holding it.
#include <atomic>
#include <cmath>
#include <cstring>

#include "modules/apal/can.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/warning.h"
#include "platform/rtos/rtos.h"

#define ZRV_LOG (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define ZRV_INTF 1u

namespace {

// Staleness limits in cycles of the 10 ms hook: 10 is 100 ms, 5 is 50 ms, 30 is 300 ms. kOidMax
// lies one above kOidStale so that the object-id counter passes the value 5 instead of resting on
// it; the empty burst is injected on equality with 5 and so comes once per silence.
constexpr uint32_t kEgoStale = 10, kCarStale = 5, kOidStale = 5, kOidMax = 6, kStatusStale = 30;

// Everything one ego input needs: where it is measured and how it is converted (data page), and
// where its freshness counter, physical value and CAN word are kept (signal page). The row holds
// pointers, so each conversion uses the calibration values of that moment.
struct InputRow {
  const char* name;
  const uint32_t* address;
  const uint16_t* dataType;
  const float* quant[6];
  uint32_t* timeoutCtr;
  float* value;
  uint16_t* can;
};

// The order is fixed: the row index is the context given to the gateway, and Zorvane_meas_read and
// Zorvane_10ms take index 0 as speed and index 1 as yaw rate when they choose the scaling, the
// invalid value and the transmit handle.
const InputRow inputChannels[2] = {
    {"vehicle speed",
     &seramDataPage.CfgMat_VehSpeed_address,
     &seramDataPage.CfgMat_VehSpeed_data_type,
     {&seramDataPage.CfgMat_VehSpeed_quant_a, &seramDataPage.CfgMat_VehSpeed_quant_b,
      &seramDataPage.CfgMat_VehSpeed_quant_c, &seramDataPage.CfgMat_VehSpeed_quant_d,
      &seramDataPage.CfgMat_VehSpeed_quant_e, &seramDataPage.CfgMat_VehSpeed_quant_f},
     &seramSignalPage.ZRV_EgoVehSpeed_timeoutCtr,
     &seramSignalPage.ZRV_EgoVehSpeed,
     &seramSignalPage.ZRV_EgoVehSpeedCAN},
    {"yaw rate",
     &seramDataPage.CfgMat_YawRate_address,
     &seramDataPage.CfgMat_YawRate_data_type,
     {&seramDataPage.CfgMat_YawRate_quant_a, &seramDataPage.CfgMat_YawRate_quant_b,
      &seramDataPage.CfgMat_YawRate_quant_c, &seramDataPage.CfgMat_YawRate_quant_d,
      &seramDataPage.CfgMat_YawRate_quant_e, &seramDataPage.CfgMat_YawRate_quant_f},
     &seramSignalPage.ZRV_EgoYawRate_timeoutCtr,
     &seramSignalPage.ZRV_EgoYawRate,
     &seramSignalPage.ZRV_EgoYawRateCAN},
};

// Signal-page words of one car. The receive callback writes only msgCtr and timeoutCtr; the
// remaining values change together in decodeBurst, when the object-id frame arrives.
struct CarRow {
  uint32_t* timeoutCtr;
  uint16_t *msgCtr, *valid;
  int16_t *dx, *dy, *vx, *tto, *rtg;
  uint16_t* lane;
  uint8_t* oid;
};

// The initialisers must follow the member order of CarRow, since several neighbours have the same
// pointer type and a swap would compile unnoticed.
#define ZRV_CAR(n)                                                                                         \
  {&seramSignalPage.ZRV_RaceCar##n##_timeoutCtr, &seramSignalPage.ZRV_RaceCar##n##_msgCtr,                 \
   &seramSignalPage.ZRV_RaceCar##n##_valid,      &seramSignalPage.ZRV_RaceCar##n##_dx,                     \
   &seramSignalPage.ZRV_RaceCar##n##_dy,         &seramSignalPage.ZRV_RaceCar##n##_vx,                     \
   &seramSignalPage.ZRV_RaceCar##n##_TTO,        &seramSignalPage.ZRV_RaceCar##n##_RTG,                    \
   &seramSignalPage.ZRV_RaceCar##n##_lane,       &seramSignalPage.ZRV_RaceCar##n##_OID}
const CarRow raceCars[4] = {ZRV_CAR(0), ZRV_CAR(1), ZRV_CAR(2), ZRV_CAR(3)};

// Signal-page words of the status frame. The two validity flags also gate the validity of every
// car in decodeBurst.
struct StatusRow {
  uint32_t* timeoutCtr;
  uint16_t* msgCtr;
  int8_t* temperature;
  uint8_t *vehSpeedValid, *yawRateValid;
};
const StatusRow radarStatus = {&seramSignalPage.ZRV_Status_timeoutCtr, &seramSignalPage.ZRV_Status_msgCtr,
                               &seramSignalPage.ZRV_Status_temperature, &seramSignalPage.ZRV_Status_vehSpeedValid,
                               &seramSignalPage.ZRV_Status_yawRateValid};

// Guards the freshness counters, the raw and decoded car data, the burst counter and the ego
// values. The key exchange words are not under it.
SEM_ID ZRVMutex = SEM_ID_NULL;
// Raw frames of the burst being collected, one row per car. Rows are zeroed after decoding, so a
// car whose frame is missing from the next burst decodes as zeros with valid 0 rather than
// repeating old data.
uint8_t carDataCANBuffer[4][8];
Zorvane_carData_t carData[4];
uint32_t carDataBurstCtr;
// Transmit handles; a negative one means not registered, and the send helpers then do nothing.
int32_t txSpeed = -1, txYaw = -1, txKey = -1;

// Atomic because Zorvane_RX_Seed writes them without the mutex while the 10 ms hook reads and
// changes them. A key of 0 means that no key is waiting to be sent.
std::atomic<uint32_t> Zorvane_Key{0}, Zorvane_AttackCtr{0}, Zorvane_AttackDelay{0};
// Progress of the exchange, advanced only by Zorvane_Crypto: state 1 while radar data flows and 0
// otherwise, cycles since the last request, cycles since the last key frame, the key being sent
// and how often it has gone out.
uint32_t Zorvane_CryptoState, requestCtr = 10, keyCtr, lastKey, keySends;

const gw_callback_list_t Zorvane_callbacks = {{{nullptr, 0}, {Zorvane_meas_read, 0}}};

// Words that other tasks read or write without the lock (message counters, the
// temperature and the error word) are accessed as relaxed atomics.
template <class T>
void bump(T* v) {
  std::atomic_ref<T>(*v).fetch_add(1, std::memory_order_relaxed);
}
template <class T>
void put(T* v, T x) {
  std::atomic_ref<T>(*v).store(x, std::memory_order_relaxed);
}

// Uses a timeout of 1 so that a raster or receive callback gives up its input instead of waiting
// for long. It also fails before Zorvane_ini has created the mutex, which keeps early callers away
// from the shared data.
bool take(void) { return ZRVMutex != SEM_ID_NULL && semTake(ZRVMutex, 1) == OK; }
void give(void) { semGive(ZRVMutex); }

// Sign-extended field of width bits.
int32_t sext(uint32_t raw, int bits) {
  // Flipping the sign bit and subtracting its weight extends the sign without a branch. With 12
  // bits m is 0x800: 0xFFF becomes 0x7FF - 0x800 = -1, and 0x7FF becomes 0xFFF - 0x800 = 2047.
  // Bits above the field must be zero.
  uint32_t m = 1u << (bits - 1);
  return (int32_t)((raw ^ m) - m);
}

// Left-aligned raw field with its sign inverted; -32768 has no inverse and becomes 32767.
int16_t inverted(int32_t left) {
  int32_t v = -left;
  return (int16_t)(v > 32767 ? 32767 : v);
}

// Unpacks the four buffered frames into the signal page and the GUI records, pairs car n with byte
// n of the object-id frame, then counts the burst and clears the buffer. The caller must hold
// ZRVMutex, so that readers never see half a burst.
void decodeBurst(const uint8_t* oids) {
  for (int n = 0; n < 4; n++) {
    const uint8_t* b = carDataCANBuffer[n];
    const CarRow& c = raceCars[n];
    // Fields are packed low bits first across byte borders. Example: b[0] = 0xF0 and a low nibble
    // of 0xF in b[1] give 0xFF0, which is -16 in 12 bits; times 16 is -256, inverted 256, and
    // divided by 256 carDX is 1.0.
    uint32_t dx = b[0] | ((uint32_t)(b[1] & 0x0F) << 8);
    uint32_t vx = (b[1] >> 4) | ((uint32_t)b[2] << 4);
    // dy has 14 bits, so it is aligned to 16 bits by a factor of 4 where dx and vx need 16. After
    // that all three share the divisor 256.
    uint32_t dy = b[3] | ((uint32_t)(b[4] & 0x3F) << 8);
    uint16_t lane = (uint16_t)(b[4] >> 6);
    // tto (10 bits) and rtg (13 bits) are unsigned and neither aligned nor inverted: their largest
    // values, 1023 / 32 and 8191 / 256, both stay just below 32.
    int16_t tto = (int16_t)(b[5] | ((b[6] & 0x03) << 8));
    uint16_t valid = (uint16_t)((b[6] >> 2) & 1);
    int16_t rtg = (int16_t)((b[6] >> 3) | ((uint32_t)b[7] << 5));
    *c.dx = inverted(sext(dx, 12) * 16);
    *c.dy = inverted(sext(dy, 14) * 4);
    *c.vx = inverted(sext(vx, 12) * 16);
    *c.tto = tto;
    *c.rtg = rtg;
    *c.lane = lane;
    // A car counts as valid only while the radar confirms both ego inputs. Zorvane_10ms clears
    // these flags when the status frame goes stale, so a lost status also invalidates the cars.
    if (*radarStatus.vehSpeedValid == 0 || *radarStatus.yawRateValid == 0) valid = 0;
    *c.valid = valid;
    *c.oid = oids[n];
    Zorvane_carData_t& r = carData[n];
    r.carDX = (float)*c.dx / 256.0f;
    r.carDY = (float)*c.dy / 256.0f;
    r.carVX = (float)*c.vx / 256.0f;
    r.carTTO = (float)tto / 32.0f;
    r.carRTG = (float)rtg / 256.0f;
    r.carIdx = (uint8_t)n;
    r.carLane = (uint8_t)lane;
    r.carValid = (uint8_t)valid;
    r.OID = oids[n];
    // Object id 0xFF stands for no object, so it must go with an invalid car and any other id with
    // a valid one. A mismatch is only logged; the record keeps both values. The injected empty
    // burst has valid 0 and id 0xFF and passes quietly.
    if ((valid != 0) != (oids[n] != 0xFF))
      SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_OIDs(): inconsistent validity (%i vs. 0x%02X)", (int)valid,
                    (unsigned)oids[n]);
  }
  // Advances for injected empty bursts too, so a reader of Zorvane_getCarInfo notices that the
  // cars have become invalid.
  carDataBurstCtr++;
  memset(carDataCANBuffer, 0, sizeof carDataCANBuffer);
}

// Low byte first, the rest of the 8 bytes zero: 725 (0x02D5) goes out as D5 02 00 and so on.
void sendU16(int32_t handle, uint16_t v) {
  uint8_t d[8] = {(uint8_t)(v & 0xFF), (uint8_t)(v >> 8), 0, 0, 0, 0, 0, 0};
  if (handle >= 0) canTxMsg((uint32_t)handle, 8, d);
}

// High byte first, the same order in which the seed arrives. The word 0 is used as the request for
// a seed.
void sendKeyWord(uint32_t k) {
  uint8_t d[4] = {(uint8_t)(k >> 24), (uint8_t)(k >> 16), (uint8_t)(k >> 8), (uint8_t)k};
  if (txKey >= 0) canTxMsg((uint32_t)txKey, 4, d);
}

// One step of the unlock exchange per 10 ms. While radar data flows nothing is sent; in silence it
// requests a seed every 10 cycles until Zorvane_RX_Seed has stored a key, then sends that key
// three times.
void Zorvane_Crypto(void) {
  uint32_t e = std::atomic_ref<uint32_t>(seramSignalPage.ZRV_Errors).load(std::memory_order_relaxed);
  // 0x1F0 joins the four car bits 0x10 to 0x80 and the object-id bit 0x100. One of them being
  // clear is enough to treat the radar as unlocked, and a waiting key is dropped.
  if ((e & 0x1F0u) != 0x1F0u) {  // some race-car or object-id frame is fresh: data flow
    Zorvane_CryptoState = 1;
    Zorvane_Key = 0;
    return;
  }
  // First cycle after the data stopped: the exchange begins anew, with a full request interval
  // before the first seed request.
  if (Zorvane_CryptoState == 1) {
    Zorvane_Key = 0;
    Zorvane_CryptoState = 0;
    requestCtr = 0;
    keyCtr = 0;
  }
  uint32_t delay = Zorvane_AttackDelay.load();
  // The pause stops both requests and key frames. A key computed meanwhile stays stored and is
  // sent once the pause has run out. The count does not run down while data flows, since that path
  // returned earlier.
  if (delay != 0) {
    Zorvane_AttackDelay = delay - 1;
    return;
  }
  uint32_t key = Zorvane_Key.load();
  // A new key goes out in every second cycle. Seen in cycle 1, it is sent in cycles 2, 4 and 6,
  // then dropped; with the radar still silent, the next seed request follows ten cycles later, in
  // cycle 16.
  if (key != 0) {
    keyCtr++;
    if (key != lastKey) {
      lastKey = key;
      keySends = 0;
    }
    if (keyCtr >= 2 && keySends < 3) {
      sendKeyWord(key);
      keySends++;
      keyCtr = 0;
    }
    // lastKey is cleared as well, so that the same key, computed again from a repeated seed,
    // counts as new. Otherwise keySends would still be 3 and the key would be discarded without
    // being sent.
    if (keySends >= 3) {
      Zorvane_Key = 0;
      lastKey = 0;
    }
    requestCtr = 0;
  } else {
    keyCtr = 0;
    if (++requestCtr >= 10) {
      sendKeyWord(0);
      requestCtr = 0;
    }
  }
}

// Identifier and length checks of a receive callback; each expansion is a message site
// of its own with its own flood counter.
#define ZRV_CHECK_FRAME(fn, id, want, dlc, len, data)                                                        \
  do {                                                                                                     \
    if ((id) != (want)) {                                                                                  \
      SYSLOGX_FLOOD(ZRV_LOG, fn "(): unexpected message id (0x%03X)", (unsigned)(id));                     \
      return;                                                                                              \
    }                                                                                                      \
    if ((dlc) != (len) || (data) == nullptr) {                                                             \
      SYSLOGX_FLOOD(ZRV_LOG, fn "(): invalid message 0x%03X length %i (!= " #len "), message dropped",     \
                    (unsigned)(id), (int)(dlc));                                                           \
      return;                                                                                              \
    }                                                                                                      \
  } while (0)

// The part of the object-id handling that needs ZRVMutex held. Only the first four of the eight
// bytes are used.
void oidsLocked(const uint8_t* data) {
  seramSignalPage.ZRV_OIDs_timeoutCtr = 0;
  uint8_t oids[4];
  memcpy(oids, data, 4);
  decodeBurst(oids);
}

}  // namespace

// Stores one car frame for the burst in progress. The row comes from the registration argument,
// not from the identifier; Zorvane_ini registers 0x3D3 + n with argument n to keep the two in
// step.
void Zorvane_RX_RaceCar(uint32_t arg, uint32_t id, uint8_t, uint32_t dlc, uint8_t* data) {
  if (id < 0x3D3 || id > 0x3D6) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_RaceCar(): unexpected message id (0x%03X)", (unsigned)id);
    return;
  }
  if (dlc != 8 || data == nullptr) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_RaceCar(): invalid message 0x%03X length %i (!= 8), message dropped",
                  (unsigned)id, (int)dlc);
    return;
  }
  if (arg >= 4) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_RaceCar(): invalid car index (%i)", (int)arg);
    return;
  }
  // Counted before the mutex is tried, so the message counter also includes frames that are then
  // dropped for want of the mutex.
  bump(raceCars[arg].msgCtr);
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_RaceCar(): failed to get mutex");
    return;
  }
  *raceCars[arg].timeoutCtr = 0;
  memcpy(carDataCANBuffer[arg], data, 8);
  give();
}

// Takes over the radar temperature and its verdict on the two ego inputs. These flags have effect
// in the next decoded burst and in the next ZRV_Errors.
void Zorvane_RX_Status(uint32_t, uint32_t id, uint8_t, uint32_t dlc, uint8_t* data) {
  ZRV_CHECK_FRAME("Zorvane_RX_Status", id, 0x3D2u, dlc, 8, data);
  bump(radarStatus.msgCtr);
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_Status(): failed to get mutex");
    return;
  }
  *radarStatus.timeoutCtr = 0;
  put(radarStatus.temperature, (int8_t)data[0]);
  *radarStatus.vehSpeedValid = data[2] & 1;
  *radarStatus.yawRateValid = data[1] & 1;
  give();
}

// Closes a burst. Called by the CAN driver and also by Zorvane_10ms with eight 0xFF bytes while
// that already owns the mutex.
void Zorvane_RX_OIDs(uint32_t, uint32_t id, uint8_t, uint32_t dlc, uint8_t* data) {
  ZRV_CHECK_FRAME("Zorvane_RX_OIDs", id, 0x3D7u, dlc, 8, data);
  bump(&seramSignalPage.ZRV_OIDs_msgCtr);
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_RX_OIDs(): failed to get mutex");
    return;
  }
  oidsLocked(data);
  give();
}

// Turns a seed into the waiting key, replacing one not yet sent. It takes no mutex; the key is
// sent later by Zorvane_Crypto in the 10 ms hook, not from here.
void Zorvane_RX_Seed(uint32_t, uint32_t id, uint8_t, uint32_t dlc, uint8_t* data) {
  ZRV_CHECK_FRAME("Zorvane_RX_Seed", id, 0x300u, dlc, 4, data);
  uint32_t seed = ((uint32_t)data[0] << 24) | ((uint32_t)data[1] << 16) | ((uint32_t)data[2] << 8) | data[3];
  Zorvane_Key = SECA_CalcKey_UL(seed);
  uint32_t n = Zorvane_AttackCtr.load();
  // Stops at the maximum instead of wrapping, since a wrap to 0 would lift the pause. The count is
  // reset only by Zorvane_ini.
  if (n != 0xFFFFFFFFu) Zorvane_AttackCtr = ++n;
  // From the fourth seed on, each one imposes a pause of 100 cycles, about one second, before the
  // exchange goes on.
  if (n > 3) Zorvane_AttackDelay = 100;
}

// Converts a measured ego value to physical units and to the word for the radar, and marks it
// fresh; Zorvane_10ms does the sending. It returns 1 on every path. A bad status or a null slot
// changes nothing, so the input simply ages.
uint16_t Zorvane_meas_read(uint32_t status, const void* slot, uintptr_t context) {
  if (context > 1) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_meas_read(): unknown input signal (%i)", (int)context);
    return 1;
  }
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_meas_read(): failed to get mutex");
    return 1;
  }
  if (status == GW_ST_OK && slot != nullptr) {
    const InputRow& row = inputChannels[context];
    // The value starts 4 bytes into the slot, big-endian. This matches the block sizes 5, 6 and 8
    // requested in Zorvane_ini: 4 bytes plus a value of 1, 2 or 4.
    const uint8_t* p = (const uint8_t*)slot + 4;
    uint32_t be16 = ((uint32_t)p[0] << 8) | p[1];
    uint32_t be32 = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
    double x;
    switch (*row.dataType) {
      case 0: x = (int8_t)p[0]; break;
      case 1:
      case 7: x = p[0]; break;
      case 2: x = (int16_t)be16; break;
      case 3: x = be16; break;
      case 4: x = (int32_t)be32; break;
      case 5: x = be32; break;
      case 6: {
        float f;
        memcpy(&f, &be32, 4);
        x = f;
        break;
      }
      default: x = 0; break;
    }
    const float* const* q = row.quant;
    // Rational conversion (a x² + b x + c) / (d x² + e x + f). With b = f = 1 and the others 0 the
    // value passes unchanged.
    float phys = (float)((*q[0] * x * x + *q[1] * x + *q[2]) / (*q[3] * x * x + *q[4] * x + *q[5]));
    *row.value = phys;
    uint16_t invalid = context == 0 ? seramDataPage.ZRV_EGOVEHSPEED_INVLD : seramDataPage.ZRV_EGOYAWRATE_INVLD;
    if (!std::isfinite(phys)) {
      // A conversion that divides by zero or overflows has no u16 value: the radar gets
      // the input's invalid value and the input does not count as fresh.
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true))
        syslogx(ZRV_LOG, "Zorvane_meas_read(): %s conversion is not finite, sent as invalid", row.name);
      *row.can = invalid;
    } else {
      // Speed is sent in steps of 0.1, so 72.5 becomes 725. Yaw rate is sent in steps of 1/200
      // around 32768, so -10 becomes 30768.
      double radar = context == 0 ? (double)phys * 10.0 : (double)phys * 200.0 + 32768.0;
      // Limited before the cast, because converting a double outside the range of uint16_t is
      // undefined behaviour.
      if (radar < 0.0) radar = 0.0;
      if (radar > 65535.0) radar = 65535.0;
      *row.can = (uint16_t)radar;
      // A result equal to the invalid value is stored but does not refresh the input, which
      // therefore turns stale unless a usable value follows.
      if (*row.can != invalid) *row.timeoutCtr = 0;
    }
  }
  give();
  return 1;
}

// Prepares all state first and registers the callbacks last, because they can run as soon as they
// are registered and must find the mutex and the counters ready.
void Zorvane_ini(void) {
  ZRVMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  // Without the mutex take() fails everywhere, so neither inputs nor cars are processed.
  if (ZRVMutex == SEM_ID_NULL) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to create mutex; abort initialisation");
    return;
  }
  for (const InputRow& r : inputChannels) *r.timeoutCtr = kEgoStale;
  for (const CarRow& c : raceCars) *c.timeoutCtr = kCarStale;
  *radarStatus.timeoutCtr = kStatusStale;
  seramSignalPage.ZRV_OIDs_timeoutCtr = 0;
  memset(carDataCANBuffer, 0, sizeof carDataCANBuffer);
  memset(carData, 0, sizeof carData);
  carDataBurstCtr = 0;
  Zorvane_Key = 0;
  Zorvane_AttackCtr = 0;
  Zorvane_AttackDelay = 0;
  Zorvane_CryptoState = 0;
  requestCtr = 10;
  keyCtr = lastKey = keySends = 0;
  SECA_CalcKey_UL(0);  // reads the secret now, at start-up, not in the 1 ms raster

  gw_handle_t h = gw_connect(&Zorvane_callbacks);
  if (h == nullptr) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): could not get handle from measgateway");
    return;
  }
  // An input without an address or with an unknown type is skipped; the other one is still set up.
  for (uintptr_t i = 0; i < 2; i++) {
    const InputRow& r = inputChannels[i];
    uint32_t addr = *r.address;
    if (addr == 0) {
      SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): no %s channel configured", r.name);
      continue;
    }
    int32_t sizeWord;
    uint16_t block;
    switch (*r.dataType) {
      case 0:
      case 1:
      case 7: sizeWord = -1, block = 5; break;
      case 2:
      case 3: sizeWord = -2, block = 6; break;
      case 4:
      case 5:
      case 6: sizeWord = -4, block = 8; break;
      default:
        SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): unknown type (%i) for %s, setup aborted", (int)*r.dataType, r.name);
        continue;
    }
    // The address is split: its top byte is passed on separately and the lower 24 bits go into the
    // request. 0x22000020 gives 0x22 and 0x000020.
    const uint32_t req[4] = {(uint32_t)sizeWord, addr & 0xFFFFFFu, 0, 0};
    if (gw_setup_list(h, req, i, 16, 3, (uint16_t)(addr >> 24), 0, 0, 1, 4, block, 10) == 0)
      SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to setup %s measurement", r.name);
  }
  gw_start_all(h);

  txSpeed = canRegisterTxFunc(ZRV_INTF, 0, 0x616, 8, 0);
  if (txSpeed < 0) SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register vehicle speed CAN message to ZRV");
  txYaw = canRegisterTxFunc(ZRV_INTF, 0, 0x174, 8, 0);
  if (txYaw < 0) SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register yaw rate CAN message to ZRV");
  if (canRegisterRxFunc(ZRV_INTF, 0, 0x3D2, Zorvane_RX_Status, 0) != 0)
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register ZRV status CAN message");
  // The index n is passed as the registration argument and selects the buffer row in
  // Zorvane_RX_RaceCar.
  for (uint32_t n = 0; n < 4; n++)
    if (canRegisterRxFunc(ZRV_INTF, 0, 0x3D3 + n, Zorvane_RX_RaceCar, n) != 0)
      SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register ZRV racecar %u CAN message", (unsigned)n);
  if (canRegisterRxFunc(ZRV_INTF, 0, 0x3D7, Zorvane_RX_OIDs, 0) != 0)
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register OIDs CAN message");
  txKey = canRegisterTxFunc(ZRV_INTF, 0, 0x301, 4, 0);
  if (txKey < 0) SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register key CAN message to ZRV");
  if (canRegisterRxFunc(ZRV_INTF, 0, 0x300, Zorvane_RX_Seed, 0) != 0)
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_ini(): failed to register ZRV seed CAN message");
}

// Ages every input, sends the fresh ego values, injects the empty burst on silence, publishes
// ZRV_Errors and finally runs the key exchange. The counters advance before they are tested, so a
// limit of 5 is reached in the fifth cycle after the last frame.
void Zorvane_10ms(void) {
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_10ms(): failed to get mutex");
  } else {
    for (int i = 0; i < 2; i++) {
      const InputRow& r = inputChannels[i];
      if (*r.timeoutCtr < kEgoStale) (*r.timeoutCtr)++;
      // The last value is repeated while it is fresh: one sample is sent in up to nine cycles, and
      // in the tenth the sending stops, so the radar never gets an outdated value.
      if (*r.timeoutCtr < kEgoStale) sendU16(i == 0 ? txSpeed : txYaw, *r.can);
    }
    for (const CarRow& c : raceCars)
      if (*c.timeoutCtr < kCarStale) (*c.timeoutCtr)++;
    uint32_t& oidCtr = seramSignalPage.ZRV_OIDs_timeoutCtr;
    if (oidCtr < kOidMax) oidCtr++;
    if (*radarStatus.timeoutCtr < kStatusStale) (*radarStatus.timeoutCtr)++;
    if (*radarStatus.timeoutCtr >= kStatusStale) {
      put(radarStatus.temperature, (int8_t)-128);
      *radarStatus.vehSpeedValid = 0;
      *radarStatus.yawRateValid = 0;
    }
    if (oidCtr == kOidStale) {
      // The fifth cycle without an object-id frame: one last burst of four invalid cars
      // without object ids, counted as if it had not been received. A radar that sends
      // every 50 ms may be in the middle of its next burst now: the car frames that came
      // since the last cycle belong to that burst and are kept for its object-id frame
      // (dropping them would decode those cars from zeros).
      uint8_t arriving[4][8];
      memcpy(arriving, carDataCANBuffer, sizeof arriving);
      memset(carDataCANBuffer, 0, sizeof carDataCANBuffer);
      uint8_t none[8];
      memset(none, 0xFF, sizeof none);
      Zorvane_RX_OIDs(0, 0x3D7, 0, 8, none);
      // The counters have already been advanced in this cycle, so 1 marks a frame received since
      // the previous one. Older frames belong to the broken burst and stay cleared.
      for (int n = 0; n < 4; n++)
        if (*raceCars[n].timeoutCtr <= 1) memcpy(carDataCANBuffer[n], arriving[n], 8);
      // Takes back the increment made by Zorvane_RX_OIDs, so the message counter shows only frames
      // from the bus.
      std::atomic_ref<uint16_t>(seramSignalPage.ZRV_OIDs_msgCtr).fetch_sub(1, std::memory_order_relaxed);
      // The injected frame has reset the counter to 0. Putting it back to 5 sets the error bit
      // below and lets the next cycle go on to 6; otherwise the silence would look fresh and an
      // empty burst would come every five cycles.
      oidCtr = kOidStale;
    }
    // Built in a local word and published in one store, so other tasks never see a partly filled
    // one. Cars 0 and 2 stale alone give 0x10 | 0x40 = 0x50.
    uint32_t e = 0;
    if (seramSignalPage.ZRV_EgoVehSpeed_timeoutCtr >= kEgoStale) e |= 0x1;
    if (seramSignalPage.ZRV_EgoYawRate_timeoutCtr >= kEgoStale) e |= 0x2;
    for (int n = 0; n < 4; n++)
      if (*raceCars[n].timeoutCtr >= kCarStale) e |= 0x10u << n;
    if (oidCtr >= kOidStale) e |= 0x100;
    // The two validity bits are reported only with a fresh status frame. When it is stale the
    // flags were cleared above, and only 0x1000 is set, not all three bits.
    if (*radarStatus.timeoutCtr < kStatusStale) {
      if (*radarStatus.vehSpeedValid == 0) e |= 0x10000;
      if (*radarStatus.yawRateValid == 0) e |= 0x20000;
    } else {
      e |= 0x1000;
    }
    put(&seramSignalPage.ZRV_Errors, e);
    give();
  }
  // Runs after the mutex is released and also when it could not be taken; in that case it works
  // with the error word published last.
  Zorvane_Crypto();
}

// Copies the cars and the counter under one lock, so they belong to the same burst. The caller
// provides room for four records; on failure neither output is written.
int Zorvane_getCarInfo(Zorvane_carData_t* cars, uint32_t* burstCounter) {
  if (cars == nullptr || burstCounter == nullptr) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_getCarInfo(): NULL pointer provided, cannot return data");
    return 0;
  }
  if (!take()) {
    SYSLOGX_FLOOD(ZRV_LOG, "Zorvane_getCarInfo(): failed to get mutex");
    return 0;
  }
  memcpy(cars, carData, sizeof carData);
  *burstCounter = carDataBurstCtr;
  give();
  return 1;
}

// The words are loaded one after another without a lock, so they may come from different moments
// of the exchange.
void Zorvane_cryptoInfo(Zorvane_cryptoInfo_t* out) {
  if (out == nullptr) return;
  out->key = Zorvane_Key.load();
  out->cryptoState = Zorvane_CryptoState;
  out->attackCtr = Zorvane_AttackCtr.load();
  out->attackDelay = Zorvane_AttackDelay.load();
}

// Waits without limit, unlike take(). The mutex is recursive, so holding it makes the module's
// functions fail only when they run on another thread.
int Zorvane_lockForTest(int takeIt) {
  if (ZRVMutex == SEM_ID_NULL) return -1;
  return takeIt ? semTake(ZRVMutex, WAIT_FOREVER) : semGive(ZRVMutex);
}
