// The formula calculator's threaded dispatch against the plain switch it replaced (kept
// here as written before, with the stateful instructions that both share): random
// programs over random inputs and states give the same results and cells, bit for bit,
// run after run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/awm/tests/awm_test.h"

namespace {

// Runs each random program through two interpreters, the plain switch in switchCalc and the
// production awm_man_upn_calc, and demands identical results and cells after every run. Each side
// owns a state and a set of cells that start out equal and receive the same timestamps and inputs,
// so the first difference points to the dispatch. Rounding, the stack type and the stateful
// instructions are shared by both, so a mistake inside those cannot show here; it takes a test
// with independent expected values.
bool truth(double v) { return awm_upn_round(v) != 0; }
double b2f(bool b) { return b ? 1.0 : 0.0; }
// Assembles the operand with its low byte first on any host: 20 63 00 00 00 gives 99. The caller
// must have made sure that five bytes are there. The casts keep a high byte from being shifted
// into the sign of an int.
uint32_t operand(const uint8_t* p) {
  return (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
}

// The reference interpreter. It decodes one instruction at a time, keeps its values on a fresh
// stack and returns the top one. It has to keep the exact arithmetic and order of operands, since
// the comparison is by bits.
double switchCalc(const uint8_t* prog, uint16_t len, uint16_t outType, upn_state_t* st, uint32_t prevTs, uint32_t curTs,
                  double in1, double in2, double in3, double in4, uint8_t firstRun) {
  (void)outType;
  if (prog == nullptr || len < UPN_INSTR_LEN) return 0.0;
  upn_stack_t s;
  s.init();
  // A time step counts only after the first run and with a previous timestamp other than 0.
  const bool timeOk = firstRun == 0 && prevTs != 0;
  // The unsigned difference survives a wrap of the clock: from 4294967290 to 94 is 100 units, or
  // 0.01 s.
  const double dt = (double)(uint32_t)(curTs - prevTs) * 0.0001;
  upn_cell_t* mem = st != nullptr ? st->mem : nullptr;
  // A missing state or missing memory gives a cell count of 0, so the stateful instructions find
  // no room. The object lives across the whole loop because they share the cells in program order.
  upn_run_t run{mem, mem != nullptr ? st->mem_cnt : 0, 0, timeOk, dt, curTs, firstRun};
  // A partial instruction at the end is not run: with 12 bytes, those at 0 and 5 run and the two
  // bytes left over are ignored.
  for (uint32_t i = 0; i + UPN_INSTR_LEN <= len; i += UPN_INSTR_LEN) {
    const uint8_t* p = prog + i;
    const uint8_t op = p[0];
    if (op == 0xFF) break;
    const uint32_t w = operand(p);
    double a, b;
    switch (op) {
      case 0x00: {
        float f;
        std::memcpy(&f, &w, 4);
        s.push((double)f);
        break;
      }
      case 0x01:
        s.push((double)(int32_t)w);
        break;
      case 0x02:
        s.push((double)w);
        break;
      case 0x03:
        s.push(b2f(w != 0));
        break;
      case 0x10:
        s.push(in1);
        break;
      case 0x11:
        s.push(in2);
        break;
      case 0x12:
        s.push(in3);
        break;
      case 0x13:
        s.push(in4);
        break;
      case 0x45:
        s.push(-s.pop());
        break;
      case 0x53:
        s.push(b2f(!truth(s.pop())));
        break;
      case 0x63:
        s.push((double)~awm_upn_round(s.pop()));
        break;
      case 0x80:
        s.push(std::fabs(s.pop()));
        break;
      case 0x81:
        s.push(std::acos(s.pop()));
        break;
      case 0x82:
        s.push(std::asin(s.pop()));
        break;
      case 0x83:
        s.push(std::atan(s.pop()));
        break;
      case 0x84:
        s.push(std::cos(s.pop()));
        break;
      case 0x85:
        s.push(std::log(s.pop()));
        break;
      case 0x86:
        s.push(std::log10(s.pop()));
        break;
      case 0x8A:
        s.push(std::sin(s.pop()));
        break;
      case 0x8B:
        s.push(std::sqrt(s.pop()));
        break;
      case 0x8C:
        s.push(std::tan(s.pop()));
        break;
      case 0x40:
      case 0x41:
      case 0x42:
      case 0x43:
      case 0x44:
      case 0x50:
      case 0x51:
      case 0x52:
      case 0x60:
      case 0x61:
      case 0x62:
      case 0x70:
      case 0x71:
      case 0x72:
      case 0x73:
      case 0x74:
      case 0x75:
      case 0x87:
      case 0x88:
      case 0x89:
      case 0x8D: {
        // The top of the stack is the right operand, so b is popped first: pushing 2 and 3 and
        // then subtracting gives 2 - 3 = -1.
        b = s.pop();
        a = s.pop();
        double r = 0.0;
        switch (op) {
          case 0x40:
            r = a + b;
            break;
          case 0x41:
            r = a - b;
            break;
          case 0x42:
            r = a * b;
            break;
          case 0x43:
            r = (a == 0.0 && b == 0.0) ? 0.0 : a / b;
            break;
          case 0x44:
            // The test for a == 0 is more than a shortcut: with b infinite, the formula would
            // multiply 0 by infinity and give NaN. A zero divisor returns a unchanged.
            r = b == 0.0 ? a : a == 0.0 ? 0.0 : a - std::floor(a / b) * b;
            break;
          case 0x50:
            r = b2f(truth(a) || truth(b));
            break;
          case 0x51:
            r = b2f(truth(a) && truth(b));
            break;
          case 0x52:
            r = b2f(truth(a) != truth(b));
            break;
          case 0x60:
            r = (double)(awm_upn_round(a) | awm_upn_round(b));
            break;
          case 0x61:
          case 0x8D:
            r = (double)(awm_upn_round(a) & awm_upn_round(b));
            break;
          case 0x62:
            r = (double)(awm_upn_round(a) ^ awm_upn_round(b));
            break;
          case 0x70:
            r = b2f(a == b);
            break;
          case 0x71:
            r = b2f(a != b);
            break;
          case 0x72:
            r = b2f(a > b);
            break;
          case 0x73:
            r = b2f(a >= b);
            break;
          case 0x74:
            r = b2f(a < b);
            break;
          case 0x75:
            r = b2f(a <= b);
            break;
          case 0x87:
            // A comparison with NaN is false, so the maximum returns a whenever either operand is
            // NaN, while the minimum below returns b.
            r = a < b ? b : a;
            break;
          case 0x88:
            r = (a > b || std::isunordered(a, b)) ? b : a;
            break;
          case 0x89:
            r = std::pow(a, b);
            break;
        }
        s.push(r);
        break;
      }
      case 0xA3:
        // The last result belongs to the caller's state and is not updated here; without a state
        // it reads as 0.
        s.push(st != nullptr ? st->last : 0.0);
        break;
      case 0xA4:
        s.push(timeOk ? dt : 0.0);
        break;
      case 0xA0:
      case 0xA1:
      case 0xA2:
      case 0xA5:
      case 0xA6:
      case 0xA7:
      case 0xA8:
      case 0xA9:
      case 0xAA:
      case 0xAB:
        awm_upn_stateful(op, s, run);
        break;
      default:
        break;  // not an instruction: skipped
    }
  }
  return s.pop();
}

// The bits of a value, every NaN alike: which of two NaN operands a product or a sum
// passes on is the compiler's choice (it may swap them), in either form.
uint64_t bits(double d) {
  if (std::isnan(d)) return 0x7FF8000000000000u;
  // Comparing bits is stricter than ==, as it tells 0.0 from -0.0, whose sign would come out later
  // in a division.
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

}  // namespace

class UpnDispatch : public ::testing::Test {
 protected:
  awm_services_t svc_ = awmtest::fakeServices();
  void SetUp() override {
    awmtest::fake().stamp = 12345;
    awm_engine_restart(&svc_);
  }
  void TearDown() override { awm_engine_discard(); }
};

TEST_F(UpnDispatch, RandomProgramsMatchTheSwitchForm) {
  std::mt19937 rng(20261228);
  static const double vals[] = {0.0,  -0.0,  1.0,     -1.0, 0.5,      -0.5,      1.5,   -2.5, 7.0, 3e9,
                                -3e9, 1e308, -1e-310, NAN,  INFINITY, -INFINITY, 100.0, 0.25, 0.01};
  auto val = [&]() -> double {
    if (rng() % 3 == 0) return std::ldexp((double)(int32_t)rng(), -(int)(rng() % 40));
    return vals[rng() % (sizeof vals / sizeof vals[0])];
  };
  for (int c = 0; c < 4000; c++) {
    // Any byte as an opcode (most are skipped), biased to the instructions; lengths not
    // a multiple of an instruction, and stacks that over- and underflow.
    const uint32_t n = 1 + rng() % 30;
    // Adds up to four bytes after the last whole instruction. At most 154 bytes result, well
    // within the 16-bit length.
    std::vector<uint8_t> prog(n * UPN_INSTR_LEN + rng() % UPN_INSTR_LEN);
    for (uint8_t& b : prog) b = (uint8_t)rng();
    for (uint32_t i = 0; i + UPN_INSTR_LEN <= prog.size(); i += UPN_INSTR_LEN) {
      // Three of four opcodes are replaced by real instructions; the rest keep their random byte,
      // which tests how unknown opcodes are skipped.
      if (rng() % 4 != 0) {
        static const uint8_t ops[] = {
            0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x50, 0x51, 0x52, 0x53,
            0x60, 0x61, 0x62, 0x63, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
            0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
        prog[i] = ops[rng() % sizeof ops];
      }
      // Half of the float constants get a chosen value such as NaN, infinity or -0.0, which random
      // bits would seldom hit; the others keep their random pattern.
      if (prog[i] == 0x00 && rng() % 2) {
        float f = (float)val();
        std::memcpy(&prog[i + 1], &f, 4);
      }
      // The table above has no 0xFF, so a stop comes only from a random byte, and two of three
      // become a multiplication to let programs run on.
      if (prog[i] == 0xFF && rng() % 3 != 0) prog[i] = 0x42;
    }
    const uint16_t len = (uint16_t)prog.size();
    std::vector<upn_cell_t> cellsA(awm_man_upn_memsize(prog.data(), len)), cellsB;
    if (c % 7 == 0 && !cellsA.empty()) cellsA.pop_back();  // too few cells
    // Copied after the cell was dropped, so that both sides lack the same one. The states below
    // take their pointers only now, when neither vector changes size any more.
    cellsB = cellsA;
    upn_state_t A{0.0, cellsA.empty() ? nullptr : cellsA.data(), (uint32_t)cellsA.size()};
    upn_state_t B{0.0, cellsB.empty() ? nullptr : cellsB.data(), (uint32_t)cellsB.size()};
    awm_man_upn_init(prog.data(), len, &A);
    awm_man_upn_init(prog.data(), len, &B);
    uint32_t prev = c % 5 == 0 ? 0 : 4000000000u + (uint32_t)c;
    // Six runs over the same cells let a wrongly stored value come out in a later result. Run 2
    // repeats the previous timestamp, for a time step of 0.
    for (int r = 0; r < 6; r++) {
      uint32_t cur = prev + (r == 2 ? 0 : 100 + rng() % 50);
      double in[4] = {val(), val(), val(), val()};
      // Every eleventh program runs without a state, where the last result reads as 0 and no cells
      // are available.
      upn_state_t* sa = c % 11 == 0 ? nullptr : &A;
      upn_state_t* sb = c % 11 == 0 ? nullptr : &B;
      double want = switchCalc(prog.data(), len, 0, sb, prev, cur, in[0], in[1], in[2], in[3], r == 0);
      double got = awm_man_upn_calc(prog.data(), len, 0, sa, prev, cur, in[0], in[1], in[2], in[3], r == 0);
      // Stops at the first difference, since both states carry over and later runs would only
      // repeat it.
      ASSERT_EQ(bits(got), bits(want)) << "program " << c << " run " << r << ": " << got << " against " << want;
      // The cells are compared as well, because a wrong one may not affect this run's result at
      // all.
      for (size_t k = 0; k < cellsA.size(); k++)
        ASSERT_EQ(bits(cellsA[k].f), bits(cellsB[k].f)) << "program " << c << " run " << r << " cell " << k;
      // Each side gets its own result back for 0xA3, as a real caller would do.
      A.last = got;
      B.last = want;
      prev = cur;
    }
  }
}
