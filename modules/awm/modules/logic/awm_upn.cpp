// The formula calculator: programs in reverse Polish notation over four inputs.
#include <cmath>
#include <cstring>

#include "modules/awm/modules/logic/awm_logic.h"

// Only the bottom slot needs a value, because that is the one pop returns on an empty stack.
void upn_stack_t::init(void) {
  depth = 0;
  v[0] = 0.0;
}

// A push onto a full stack is dropped without a sign to the program.
void upn_stack_t::push(double x) {
  if (depth < UPN_STACK_MAX) v[depth++] = x;
}

// On an empty stack this returns the bottom slot again: 0.0 if nothing was pushed, otherwise the
// value last stored there. After pushing 7, two pops both give 7.
double upn_stack_t::pop(void) {
  if (depth > 0) depth--;
  return v[depth];
}

// Returns 1 for infinities as well as for NaN.
int checkNaN(double v) { return std::isfinite(v) ? 0 : 1; }

void awm_man_mem_init(double* p) {
  if (p != nullptr) *p = 0.0;
}

// Rounds half away from zero (2.5 to 3, -2.5 to -3) and saturates. The limits are tested before
// the cast because converting an out-of-range double or a NaN to an integer is undefined; NaN
// gives 0.
int32_t awm_upn_round(double v) {
  double t = v > 0.0 ? v + 0.5 : v - 0.5;
  if (std::isnan(t)) return 0;
  if (t >= 2147483648.0) return INT32_MAX;
  if (t <= -2147483649.0) return INT32_MIN;
  return (int32_t)t;
}

namespace {

bool truth(double v) { return awm_upn_round(v) != 0; }
double b2f(bool b) { return b ? 1.0 : 0.0; }

// Cells each stateful opcode takes; 0 for every other one.
constexpr uint32_t cellsOf(uint8_t op) {
  if (op == 0xAB) return 3;
  if (op >= 0xA0 && op <= 0xAA && op != 0xA3 && op != 0xA4) return 1;
  return 0;
}

// The calculator's handlers in the order of its label table; kUpnHandler.h gives the
// handler of each opcode (H_SKIP: not an instruction).
enum upn_handler_t : uint8_t {
  // The order must match kLabel in awm_man_upn_calc entry by entry; the static_assert there
  // compares only the number of entries. H_SKIP has to stay 0.
  H_SKIP, H_PUSHF, H_PUSHI, H_PUSHU, H_PUSHB, H_IN1, H_IN2, H_IN3, H_IN4, H_NEG, H_NOT, H_INV,
  H_ABS, H_ACOS, H_ASIN, H_ATAN, H_COS, H_LOG, H_LOG10, H_SIN, H_SQRT, H_TAN, H_ADD, H_SUB,
  H_MUL, H_DIV, H_MOD, H_OR, H_AND, H_XOR, H_BOR, H_BAND, H_BXOR, H_EQ, H_NE, H_GT,
  H_GE, H_LT, H_LE, H_MAX, H_MIN, H_POW, H_LAST, H_DT, H_STATEFUL, H_END, H_COUNT
};

struct upn_handler_table_t {
  uint8_t h[256];
};

constexpr upn_handler_table_t handlerTable() {
  // Zero initialisation makes every opcode not listed below an H_SKIP.
  upn_handler_table_t t{};
  const uint8_t ops[][2] = {
      {0x00, H_PUSHF}, {0x01, H_PUSHI}, {0x02, H_PUSHU}, {0x03, H_PUSHB}, {0x10, H_IN1},  {0x11, H_IN2},
      {0x12, H_IN3},   {0x13, H_IN4},   {0x45, H_NEG},   {0x53, H_NOT},   {0x63, H_INV},  {0x80, H_ABS},
      {0x81, H_ACOS},  {0x82, H_ASIN},  {0x83, H_ATAN},  {0x84, H_COS},   {0x85, H_LOG},  {0x86, H_LOG10},
      {0x8A, H_SIN},   {0x8B, H_SQRT},  {0x8C, H_TAN},   {0x40, H_ADD},   {0x41, H_SUB},  {0x42, H_MUL},
      {0x43, H_DIV},   {0x44, H_MOD},   {0x50, H_OR},    {0x51, H_AND},   {0x52, H_XOR},  {0x60, H_BOR},
      {0x61, H_BAND},  {0x8D, H_BAND},  {0x62, H_BXOR},  {0x70, H_EQ},    {0x71, H_NE},   {0x72, H_GT},
      {0x73, H_GE},    {0x74, H_LT},    {0x75, H_LE},    {0x87, H_MAX},   {0x88, H_MIN},  {0x89, H_POW},
      {0xA3, H_LAST},  {0xA4, H_DT},    {0xFF, H_END}};
  for (const auto& o : ops) t.h[o[0]] = o[1];
  for (uint32_t op = 0xA0; op <= 0xAB; op++)
    if (cellsOf((uint8_t)op) != 0) t.h[op] = H_STATEFUL;
  return t;
}
constexpr upn_handler_table_t kUpnHandler = handlerTable();

// The four bytes after the opcode, lowest first.
uint32_t operand(const uint8_t* p) { return (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24; }

}  // namespace

void awm_upn_stateful(uint8_t op, upn_stack_t& s, upn_run_t& r) {
  // operands first, in reverse order of their pushing
  double o[4] = {};
  const uint32_t nOps = (op == 0xAB) ? 4 : (op == 0xA0 || op == 0xA1 || op == 0xA5 || op == 0xA8) ? 1 : 2;
  // The last pushed operand is popped first, so o[0] ends up as the first one pushed.
  for (uint32_t k = nOps; k-- > 0;) o[k] = s.pop();
  const uint32_t need = cellsOf(op);
  // Without enough cells the result is 0.0. The operands are already popped by then, so the stack
  // stays balanced for the instructions that follow.
  if (r.mem == nullptr || r.cell + need > r.memCnt) {
    s.push(0.0);
    return;
  }
  upn_cell_t* c = r.mem + r.cell;
  r.cell += need;
  const double x = o[0];
  switch (op) {
    case 0xA0:
      // Rate of change per second: from 2.0 to 2.5 in 0.01 s gives 50.
      s.push(r.timeOk ? (x - c->f) / r.dt : 0.0);
      c->f = x;
      break;
    case 0xA1:
      s.push(r.firstRun == 0 ? x - c->f : 0.0);
      c->f = x;
      break;
    case 0xA2:
      // Integral over time. Values that are not finite are left out, as one of them would spoil
      // the sum until the next reset. The reset comes after the addition and therefore wins.
      if (!checkNaN(x) && r.timeOk) c->f = c->f + r.dt * x;
      if (truth(o[1])) c->f = 0.0;
      s.push(c->f);
      break;
    case 0xA5:
      // Seconds since the operand was last true, with timestamps in units of 0.0001 s: 25000
      // against a stored 5000 gives 2.0.
      if (truth(x)) c->u = r.curTs;
      s.push(((double)r.curTs - (double)c->u) * 0.0001);
      break;
    case 0xA6:
      // Counts the runs in which the operand is true, not its edges; a reset in the same run wins.
      if (truth(x)) c->u++;
      if (truth(o[1])) c->u = 0;
      s.push((double)c->u);
      break;
    case 0xA7:
      // Takes over x while the second operand is true, and holds the last finite value otherwise.
      if (!checkNaN(x) && truth(o[1])) c->f = x;
      s.push(c->f);
      break;
    case 0xA8:
      // Flips in every run in which the operand is true, not only on a change.
      if (truth(x)) c->b = c->b ? 0 : 1;
      s.push((double)c->b);
      break;
    case 0xA9: {
      const bool t = truth(x);
      // On the first run the previous state is set to the present one, so no edge is reported. The
      // second operand chooses rising (true) or falling (false).
      if (r.firstRun) c->b = t ? 1 : 0;
      bool edge = truth(o[1]) ? (t && c->b == 0) : (!t && c->b == 1);
      s.push(b2f(edge));
      c->b = t ? 1 : 0;
      break;
    }
    case 0xAA: {
      double fc = o[1];
      double k = 1.0;
      if (r.timeOk) {
        // The negated comparison also catches NaN, so the division below always has a usable
        // cutoff.
        if (!(fc >= 0.01)) fc = 0.01;
        // First-order low-pass: a cutoff of 1 Hz and a step of 0.01 s give k = 0.01 / (0.01 +
        // 0.159), about 0.059. Without a usable time step k stays 1 and the output follows x.
        k = r.dt / (r.dt + 1.0 / (6.28318530716 * fc));
      }
      if (r.firstRun == 0) {
        if (std::isnan(k)) k = 0.0;
        if (k > 1.0) k = 1.0;
        if (!checkNaN(x)) c->f = c->f + k * (x - c->f);
      } else {
        c->f = checkNaN(x) ? 0.0 : x;
      }
      s.push(c->f);
      break;
    }
    case 0xAB: {
      // Share of the peak of A in the sum of both peaks, in percent. Peaks are gathered while A
      // and B are both above the threshold T.
      const double A = o[0], B = o[1], T = o[3];
      const bool hold = truth(o[2]);
      if (r.firstRun) {
        c[0].f = T;
        c[1].f = T;
        c[2].b = 0;
        s.push(0.0);
        break;
      }
      if (!hold && A > T && B > T) {
        // Both values have just risen above T, so the old peaks are dropped and a new gathering
        // starts from T.
        if (c[2].b == 0) {
          c[0].f = T;
          c[1].f = T;
        }
        if (A > c[0].f) c[0].f = A;
        if (B > c[1].f) c[1].f = B;
        c[2].b = 1;
      } else {
        // Peaks stay as they are during a hold or below T. Being above T during a hold still
        // counts as started, so gathering goes on afterwards without a restart.
        c[2].b = (A > T && B > T) ? 1 : 0;
      }
      // Peaks of 30 and 10 give 75. Before the first gathering both peaks equal T and the result
      // is 50, or 0 when T is 0.
      s.push(c[0].f == 0.0 ? 0.0 : 100.0 * c[0].f / (c[0].f + c[1].f));
      break;
    }
  }
}

// The result counts cells, not bytes; an incomplete instruction at the end is ignored.
uint16_t awm_man_upn_memsize(const uint8_t* prog, uint16_t len) {
  if (prog == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i + UPN_INSTR_LEN <= len; i += UPN_INSTR_LEN) n += cellsOf(prog[i]);
  return (uint16_t)n;
}

void awm_man_upn_init(const uint8_t* prog, uint16_t len, upn_state_t* st) {
  if (prog == nullptr || len == 0 || st == nullptr) return;
  awm_engine_t& e = awm_engine();
  // Taken once and shared by all programs, with 0 meaning not yet taken. It is the starting point
  // of 0xA5 until its operand is first true.
  if (e.upn_first_ts == 0) e.upn_first_ts = e.svc->timestamp();
  uint32_t c = 0;
  for (uint32_t i = 0; st->mem != nullptr && i + UPN_INSTR_LEN <= len; i += UPN_INSTR_LEN) {
    uint8_t op = prog[i];
    uint32_t need = cellsOf(op);
    if (need == 0) continue;
    if (c + need > st->mem_cnt) break;
    upn_cell_t* m = st->mem + c;
    std::memset(m, 0, need * sizeof *m);
    if (op == 0xA5) m[0].u = e.upn_first_ts;
    else if (op == 0xA6) m[0].u = 0;
    else if (op == 0xA8 || op == 0xA9) m[0].b = 0;
    else if (op == 0xAB) {
      m[0].f = 0.0;
      m[1].f = 0.0;
      m[2].b = 0;
    } else m[0].f = 0.0;
    c += need;
  }
  awm_man_mem_init(&st->last);
}

double awm_man_upn_calc(const uint8_t* prog, uint16_t len, uint16_t outType, upn_state_t* st, uint32_t prevTs,
                        uint32_t curTs, double in1, double in2, double in3, double in4, uint8_t firstRun) {
  (void)outType;
  if (prog == nullptr || len < UPN_INSTR_LEN) return 0.0;
  upn_stack_t s;
  s.init();
  // Rates and integrals need a previous timestamp; on the first run, or with prevTs 0, they do
  // without a time step.
  const bool timeOk = firstRun == 0 && prevTs != 0;
  // The unsigned 32-bit difference stays right across a counter overflow: from 0xFFFFFFCE to 50 is
  // 100 ticks, or 0.01 s.
  const double dt = (double)(uint32_t)(curTs - prevTs) * 0.0001;
  upn_cell_t* mem = st != nullptr ? st->mem : nullptr;
  upn_run_t run{mem, mem != nullptr ? st->mem_cnt : 0, 0, timeOk, dt, curTs, firstRun};
  // Threaded dispatch: each handler jumps straight to the handler of the next
  // instruction (an indirect jump per handler, each predicted on its own), by the handler
  // index of its opcode.
  static const void* const kLabel[] = {
      &&skip, &&pushF, &&pushI, &&pushU, &&pushB, &&in1L, &&in2L, &&in3L, &&in4L, &&neg, &&notL, &&inv,
      &&absL, &&acosL, &&asinL, &&atanL, &&cosL, &&logL, &&log10L, &&sinL, &&sqrtL, &&tanL, &&add, &&sub,
      &&mul, &&divL, &&modL, &&orL, &&andL, &&xorL, &&bor, &&band, &&bxor, &&eq, &&ne, &&gt,
      &&ge, &&lt, &&le, &&maxL, &&minL, &&powL, &&last, &&dtL, &&stateful, &&done};
  static_assert(sizeof kLabel / sizeof kLabel[0] == H_COUNT, "one label per handler");
  uint32_t i = 0;
  const uint8_t* p;
  uint32_t w;
  double a, b, x;
// Ends the program as soon as no whole instruction is left, so operand never reads past len. Only
// i moves on; p stays on the instruction being handled.
#define NEXT                                \
  do {                                      \
    if (i + UPN_INSTR_LEN > len) goto done; \
    p = prog + i;                           \
    i += UPN_INSTR_LEN;                     \
    w = operand(p);                         \
    goto* kLabel[kUpnHandler.h[p[0]]];      \
  } while (0)
#define UNARY(label, expr) \
  label:                   \
  x = s.pop();             \
  s.push(expr);            \
  NEXT;
// The right-hand operand b lies on top: pushing 7 and then 3 makes sub give 4.
#define BINARY(label, expr) \
  label:                    \
  b = s.pop();              \
  a = s.pop();              \
  s.push(expr);             \
  NEXT;
  NEXT;
skip:  // not an instruction
  NEXT;
pushF: {
  float f;
  std::memcpy(&f, &w, 4);
  s.push((double)f);
  NEXT;
}
pushI:
  s.push((double)(int32_t)w);
  NEXT;
pushU:
  s.push((double)w);
  NEXT;
pushB:
  s.push(b2f(w != 0));
  NEXT;
in1L:
  s.push(in1);
  NEXT;
in2L:
  s.push(in2);
  NEXT;
in3L:
  s.push(in3);
  NEXT;
in4L:
  s.push(in4);
  NEXT;
  // Logic handlers round first, so 0.4 is false. Division gives 0 for 0 / 0 only; other divisions
  // by zero follow floating-point rules. The modulo returns a for b = 0 and otherwise takes the
  // sign of the divisor: -7 mod 3 gives 2. With a NaN operand max returns a and min returns b.
  UNARY(neg, -x)
  UNARY(notL, b2f(!truth(x)))
  UNARY(inv, (double)~awm_upn_round(x))
  UNARY(absL, std::fabs(x))
  UNARY(acosL, std::acos(x))
  UNARY(asinL, std::asin(x))
  UNARY(atanL, std::atan(x))
  UNARY(cosL, std::cos(x))
  UNARY(logL, std::log(x))
  UNARY(log10L, std::log10(x))
  UNARY(sinL, std::sin(x))
  UNARY(sqrtL, std::sqrt(x))
  UNARY(tanL, std::tan(x))
  BINARY(add, a + b)
  BINARY(sub, a - b)
  BINARY(mul, a * b)
  BINARY(divL, (a == 0.0 && b == 0.0) ? 0.0 : a / b)
  BINARY(modL, b == 0.0 ? a : a == 0.0 ? 0.0 : a - std::floor(a / b) * b)
  BINARY(orL, b2f(truth(a) || truth(b)))
  BINARY(andL, b2f(truth(a) && truth(b)))
  BINARY(xorL, b2f(truth(a) != truth(b)))
  BINARY(bor, (double)(awm_upn_round(a) | awm_upn_round(b)))
  BINARY(band, (double)(awm_upn_round(a) & awm_upn_round(b)))
  BINARY(bxor, (double)(awm_upn_round(a) ^ awm_upn_round(b)))
  BINARY(eq, b2f(a == b))
  BINARY(ne, b2f(a != b))
  BINARY(gt, b2f(a > b))
  BINARY(ge, b2f(a >= b))
  BINARY(lt, b2f(a < b))
  BINARY(le, b2f(a <= b))
  BINARY(maxL, a < b ? b : a)
  BINARY(minL, (a > b || std::isunordered(a, b)) ? b : a)
  BINARY(powL, std::pow(a, b))
last:
  // The value is only read here; a calculation does not store its own result in it.
  s.push(st != nullptr ? st->last : 0.0);
  NEXT;
dtL:
  s.push(timeOk ? dt : 0.0);
  NEXT;
stateful:
  awm_upn_stateful(p[0], s, run);
  NEXT;
#undef BINARY
#undef UNARY
#undef NEXT
done:
  // The result is the top of the stack, or 0.0 when the program pushed nothing.
  return s.pop();
}
