// Logic module types of the engine and their formula calculator.
//
// The calculator runs formulas in reverse Polish notation: a byte program of 5-byte
// instructions (opcode, 4-byte little-endian operand) over four f64 inputs, a value
// stack of 21 values and per-formula memory cells for the stateful instructions
// (derivative, integrator, filters, counters, edges). Every run has its own stack,
// started empty with a cleared bottom slot: a push onto 21 values is dropped, a pop of an
// empty stack returns the bottom slot. The n-th stateful instruction that runs takes the
// n-th cell(s); without enough cells it pushes 0.0. Time stamps count 100 us.
#pragma once

#include <cstdint>

#include "modules/awm/awm_man.h"

// Power good and more than 2000 ms since the application's start: the time and logic
// types change nothing before.
bool awm_logic_running(void);

// One 8-byte memory cell: an f64, or a u32 or u8 as the instruction using it says.
union upn_cell_t {
  double f;
  uint32_t u;
  uint8_t b;
};

// A formula's calculator state, owned by the formula.
struct upn_state_t {
  double last;       // the previous run's result (instruction 0xA3)
  upn_cell_t* mem;   // awm_man_upn_memsize cells, or null
  uint32_t mem_cnt;  // number of cells at mem
};

#define UPN_STACK_MAX 21u
#define UPN_INSTR_LEN 5u

// The value stack of one run.
struct upn_stack_t {
  double v[UPN_STACK_MAX];
  uint32_t depth;
  void init(void);
  void push(double x);  // dropped when 21 values are on it
  double pop(void);     // the bottom slot when empty
};

// Runs the program once; the result is the value popped after the last instruction.
// A null program or a length below 5 gives 0.0. The output type is not used here.
// The calculator's state of one run, and one stateful instruction of it (the integrator,
// the filters, the edges, the timers and counters: 0xA0 to 0xAB but 0xA3 and 0xA4): its
// operands from s, the next cells of mem, its result pushed.
struct upn_run_t {
  upn_cell_t* mem;
  uint32_t memCnt;
  uint32_t cell;  // the cells used so far
  bool timeOk;
  double dt;
  uint32_t curTs;
  uint8_t firstRun;
};
void awm_upn_stateful(uint8_t op, upn_stack_t& s, upn_run_t& r);
double awm_man_upn_calc(const uint8_t* prog, uint16_t len, uint16_t outType, upn_state_t* st, uint32_t prevTs,
                        uint32_t curTs, double in1, double in2, double in3, double in4, uint8_t firstRun);
// Cells the program needs: 1 per stateful instruction, 3 for 0xAB.
uint16_t awm_man_upn_memsize(const uint8_t* prog, uint16_t len);
// Initialises the state's cells in program order (at most mem_cnt) and its last result;
// takes the engine's first time stamp when it has none yet.
void awm_man_upn_init(const uint8_t* prog, uint16_t len, upn_state_t* st);
int checkNaN(double v);            // 1 for NaN or an infinite value
void awm_man_mem_init(double* p);  // 0.0 (null ignored)
// round(v): +0.5 above 0, -0.5 at or below 0, truncated into s32 (saturating, NaN 0).
int32_t awm_upn_round(double v);

// ------------------------------------------------------------------ logic module types
// Condition evaluation (0x0C) and combination (0x0D), gear lookup (0x0E), hysteresis
// (0x0F), math formula (0x10), conditional function (0x11), toggle switch (0x15) and
// time (0x16). Their inputs are gateway inputs; booleans count as true when the value
// rounded half away from zero is not 0. Delays are kept in ms and decreased by 10 per
// 10 ms step; a delay fires in the step in which it is at most 10.
extern const awm_entry_t entry_0x0C_condeval;
extern const awm_entry_t entry_0x0D_condcomb;
extern const awm_entry_t entry_0x0E_gearlookup;
extern const awm_entry_t entry_0x0F_hysteresis;
extern const awm_entry_t entry_0x10_math;
extern const awm_entry_t entry_0x11_condfunc;
extern const awm_entry_t entry_0x15_toggle;
extern const awm_entry_t entry_0x16_time;

// Body fields of the logic types (null, n = 0, for another type).
const awm_field_t* awm_logic_fields(uint16_t type, size_t* n);

// Dataset offsets.
#define AWM_0C_A 0x28u
#define AWM_0C_B 0x4Cu
#define AWM_0C_P 0x70u
#define AWM_0C_COUNT 0x90u
#define AWM_0C_OP 0x91u
#define AWM_0C_MODE 0x92u
#define AWM_0D_ADR 0x28u
#define AWM_0D_COEF 0x68u  // six arrays of 16 f32, a to f
#define AWM_0D_TYPE 0x1E8u
#define AWM_0D_INVERT 0x208u
#define AWM_0D_ON 0x20Au
#define AWM_0D_OFF 0x20Cu
#define AWM_0D_MODE 0x20Eu
#define AWM_0E_GW 0x28u
#define AWM_0E_VALUES 0x4Cu
#define AWM_0E_GEARS 0x8Cu
#define AWM_0E_DEFAULT 0x9Cu
#define AWM_0E_N 0x9Du
#define AWM_0F_GW 0x28u
#define AWM_0F_UPPER 0x4Cu
#define AWM_0F_HIGH 0x50u
#define AWM_0F_LOWER 0x54u
#define AWM_0F_LOW 0x58u
#define AWM_0F_LOCK 0x5Cu
#define AWM_0F_RISE 0x5Eu
#define AWM_0F_FALL 0x60u
#define AWM_0F_INIT 0x62u
#define AWM_10_IN 0x28u  // four gateway records
#define AWM_10_LOWER 0xB8u
#define AWM_10_UPPER 0xBCu
#define AWM_10_PROG 0xC0u
#define AWM_10_RASTER 0x124u
#define AWM_11_COND 0xC0u
#define AWM_11_THEN 0x124u
#define AWM_11_ELSE 0x188u
#define AWM_11_START 0x1ECu
#define AWM_11_RASTER 0x1F0u
#define AWM_PROG_LEN 100u
#define AWM_15_UP 0x28u
#define AWM_15_DOWN 0x4Cu
#define AWM_15_COUNT 0x70u
#define AWM_15_N 0x94u
#define AWM_15_WRAP 0x95u
#define AWM_15_UPEDGE 0x96u
#define AWM_15_DOWNEDGE 0x97u
#define AWM_15_INST 0x98u
#define AWM_15_MAX 4u
#define AWM_16_START 0x28u
#define AWM_16_STOP 0x4Cu
#define AWM_16_RESET 0x70u
#define AWM_16_PRESET 0x94u
#define AWM_16_MODE 0x98u
#define AWM_16_EDGES 0x99u  // start, stop, reset
#define AWM_16_MAX 10u
#define AWM_16_NV_LEN 20u
#define AWM_NV_TOGGLE 14u
#define AWM_NV_TIME 262u

// The comparison operators of condition evaluation (0 = ... 6 every bit of b in a).
uint8_t awm_0x0C_evaluate(double a, double b, uint8_t op);
// A threshold word in input A's raw data type.
double awm_0x0C_conv2doubleParam(uint32_t word, uint16_t type);

// A gateway input of a logic type: the subscription of a record (none for address 0),
// its f32 value preset to NaN until something is received.
void awm_logic_gw_setup(const uint8_t* record, awm_gw_input_t* in, uint16_t raster);
void awm_logic_gw_stop(const uint8_t* record, awm_gw_input_t* in);
inline bool awm_gw_valid(const awm_gw_input_t& in) { return in.valid.load(std::memory_order_relaxed) == 1; }
// The gateway record of input i of a dataset that keeps its n inputs in columns: u32
// addresses at adrOff, six f32 arrays a to f from coefOff, u16 data types at typeOff.
awm_gw_channel_t awm_gw_channel_columns(const uint8_t* ds, uint32_t adrOff, uint32_t coefOff, uint32_t n,
                                        uint32_t typeOff, uint32_t i);
// The record's rational conversion in single precision.
float awm_gw_convert_f32(const uint8_t* record, float x);
// A boolean by the unsigned rule: rounded half away from zero, negative values false.
inline bool awm_truth_u(double v) { return v >= 0.5; }
// A boolean by the signed rule: rounded half away from zero, not 0.
inline bool awm_truth_s(double v) { return v >= 0.5 || v <= -0.5; }
// Slots shared by the types whose measurements read the module instance.
uint8_t awm_logic_meas_one(void* inst, uint32_t timeStamp);  // 1
uint16_t awm_logic_latency_none(void* inst);                // 0
uint8_t awm_logic_end_shared(void* inst);                   // nothing to free: 1

// ------------------------------------------------------------------ LED and shift lights
// Type 0x0B drives one LED row (1 top, 2 left, 3 right) of up to 10 LEDs every 10 ms
// from 32 prioritised condition rows (row 1 wins) and a shift-light row ranked among
// them, dimmed by the display's brightness switch through the LED colour curves.
extern const awm_entry_t entry_0x0B_led;
#define AWM_0B_ADR 0x28u
#define AWM_0B_COEF 0xA8u  // six arrays of 32 f32, a to f
#define AWM_0B_TYPE 0x3A8u
#define AWM_0B_VALUE 0x3E8u
#define AWM_0B_GEAR 0x40Cu
#define AWM_0B_COLORS 0x430u
#define AWM_0B_PATTERNS 0x468u
#define AWM_0B_MODES 0x5A8u
#define AWM_0B_HYST 0x5C8u
#define AWM_0B_THRESH 0x5CCu
#define AWM_0B_SHIFTPAT 0x734u
#define AWM_0B_GEARS 0x798u
#define AWM_0B_BRIGHT 0x7A0u
#define AWM_0B_RANK 0x7A6u
#define AWM_0B_ROW 0x7A7u
#define AWM_0B_SHIFTFLAG 0x7A8u
#define AWM_0B_COUNT 0x7A9u
#define AWM_0B_ROWS 32u
#define AWM_0B_LEDS 10u
// Forces the LEDs of ledMask of every LED row in rowMask (bit row - 1) to colour
// 0xRRGGBB00; before any LED dataset started, the rows are driven at once.
void awm_0x0B_led_overwrite(uint8_t rowMask, uint16_t ledMask, uint32_t color);
// The dimmed components of colour 0xRRGGBB00 by the dataset's brightness entries.
void awm_0x0B_led_adjust_brightness(const uint8_t* ds, uint32_t color, float* r, float* g, float* b);
// The factors of the red, green and blue curves at the row's brightness percentage (the
// display's brightness switch through the dataset's table), for all LEDs of one step.
void awm_0x0B_led_brightness(const uint8_t* ds, float factor3[3]);
