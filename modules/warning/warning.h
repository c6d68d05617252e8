// Rear-approach warning: radar interface (Zorvane_), radar simulation, warning
// supervisor and GUI application link (nuvik_), camera control (gev_, in camera/).
//
// The radar on CAN interface 1 gets the ego speed and yaw rate, is unlocked by a
// seed/key exchange and sends bursts of four race-car frames closed by an object-id
// frame; every complete burst is decoded into four car records that the GUI feed
// fetches. Freshness of every input is one bit of ZRV_Errors, which the supervisor
// turns, with the camera's signals, into the published camera and radar states and
// the error-memory paths 499..509.
#pragma once
#include <cstddef>
#include <cstdint>

// Decoded race car: 24 bytes, little-endian; also the payload of the GUI event
// "updateCarData", so the layout is fixed.
struct Zorvane_carData_t {
  float carDX;
  float carDY;
  float carVX;
  float carTTO;
  float carRTG;
  uint8_t carIdx;
  uint8_t carLane;
  uint8_t carValid;
  uint8_t OID;
};
static_assert(sizeof(Zorvane_carData_t) == 24, "car record layout");

// ---- radar interface
void Zorvane_ini(void);
void Zorvane_10ms(void);
// The four car records (in car order) and the burst counter; 1, or 0 for a null
// pointer or when the radar mutex cannot be taken.
int Zorvane_getCarInfo(Zorvane_carData_t* cars, uint32_t* burstCounter);
// Receive callbacks of the radar frames (registration argument, identifier, format,
// length, data).
void Zorvane_RX_Status(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
void Zorvane_RX_RaceCar(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
void Zorvane_RX_OIDs(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
void Zorvane_RX_Seed(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data);
// ViviDiro read callback of the two ego inputs (context = input row 0 or 1).
uint16_t Zorvane_meas_read(uint32_t status, const void* slot, uintptr_t context);
// Seed/key state, read by tests.
struct Zorvane_cryptoInfo_t {
  uint32_t key, cryptoState, attackCtr, attackDelay;
};
void Zorvane_cryptoInfo(Zorvane_cryptoInfo_t* out);
// Test seam: takes (1) or gives (0) the radar mutex on the calling thread; the result
// of the take or give (0 = OK).
int Zorvane_lockForTest(int take);

// ---- seed and key (shared with the test radar peer tools/radar)
// The key of a seed: the first four bytes, big-endian, of HMAC-SHA1(secret, seed as
// four big-endian bytes). A real radar needs its supplier's algorithm and secret.
uint32_t Zorvane_keyOf(const uint8_t* secret, size_t secretLen, uint32_t seed);
// Reads the setting radar.key_secret (hex, 1..64 bytes) into out (64 bytes); a value
// that cannot be used is refused and the default test secret taken. The length.
size_t Zorvane_keySecret(uint8_t out[64]);
// The seed-to-key function of the program: Zorvane_keyOf with the setting's secret.
uint32_t SECA_CalcKey_UL(uint32_t seed);

// ---- radar simulation
void nuvik_simIni(void);
// One cycle of the simulation in the given mode: updates the targets and hands the
// six frames to send(id, 8 data bytes, ctx). Test seam of the task's loop.
typedef void (*nuvik_simSend_fn)(uint32_t id, const uint8_t* data, void* ctx);
void nuvik_simCycle(uint8_t mode, nuvik_simSend_fn send, void* ctx);
// Puts the targets back at their start values (mode 3: its own start values).
void nuvik_simReset(uint8_t mode);

// ---- warning supervisor
void nuvik_10ms(void);
void nuvik_shutdown(void);
// Forgets every count and flag (tests).
void nuvik_supReset(void);

// ---- GUI application link
// Start-up: opens the listen channel (setting vexil.listen_channel, "qvout") and
// spawns "t_VexilListen" and "t_Vexil", which after one second runs the application
// "/romfs/Vexil/NUVIK.gapp" with its greio channel (setting vexil.gui_channel, "plop")
// and the logger writing to the system log.
void nuvik_vexilIni(void);
// Asks the running application to quit; "t_Vexil" then ends.
void nuvik_vexilShutdown(void);
// Waits at most ms for "t_Vexil" to end a running application (freed, its channel
// names removed); true when none runs.
bool nuvik_vexilWaitEnded(uint32_t ms);
// 10 ms hooks: the render monitor (frame timing signals), then the feed (only after
// the application reported "app_init").
void nuvik_vexilMon(void);
void nuvik_vexilComm(void);
// Entries of the two tasks.
void nuvik_vexilTask(void);
void nuvik_vexilListen(void);
// One message received on the listen channel: unpacked and dispatched by its event
// name (the listener's step, also the fuzzing seam).
struct gre_io_buffer;
void nuvik_vexilTake(struct gre_io_buffer* message);
// The running application, null until it has been created (tests).
struct gr_application;
struct gr_application* nuvik_vexilApp(void);

// ---- camera
int gev_ini(void);
void gev_shutdown(void);
