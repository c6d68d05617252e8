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
