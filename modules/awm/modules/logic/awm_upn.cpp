// The formula calculator: programs in reverse Polish notation over four inputs.
#include <cmath>
#include <cstring>

#include "modules/awm/modules/logic/awm_logic.h"

void upn_stack_t::init(void) {
  depth = 0;
  v[0] = 0.0;
}

void upn_stack_t::push(double x) {
  if (depth < UPN_STACK_MAX) v[depth++] = x;
}

double upn_stack_t::pop(void) {
  if (depth > 0) depth--;
  return v[depth];
}

int checkNaN(double v) { return std::isfinite(v) ? 0 : 1; }

void awm_man_mem_init(double* p) {
  if (p != nullptr) *p = 0.0;
}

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
uint32_t cellsOf(uint8_t op) {
  if (op == 0xAB) return 3;
  if (op >= 0xA0 && op <= 0xAA && op != 0xA3 && op != 0xA4) return 1;
  return 0;
}

uint32_t operand(const uint8_t* p) { return (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24; }

}  // namespace

uint16_t awm_man_upn_memsize(const uint8_t* prog, uint16_t len) {
  if (prog == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i + UPN_INSTR_LEN <= len; i += UPN_INSTR_LEN) n += cellsOf(prog[i]);
  return (uint16_t)n;
}

void awm_man_upn_init(const uint8_t* prog, uint16_t len, upn_state_t* st) {
  if (prog == nullptr || len == 0 || st == nullptr) return;
  awm_engine_t& e = awm_engine();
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
  const bool timeOk = firstRun == 0 && prevTs != 0;
  const double dt = (double)(uint32_t)(curTs - prevTs) * 0.0001;
  upn_cell_t* mem = st != nullptr ? st->mem : nullptr;
  const uint32_t memCnt = mem != nullptr ? st->mem_cnt : 0;
  uint32_t cell = 0;
  for (uint32_t i = 0; i + UPN_INSTR_LEN <= len; i += UPN_INSTR_LEN) {
    const uint8_t* p = prog + i;
    const uint8_t op = p[0];
    if (op == 0xFF) break;
    const uint32_t w = operand(p);
    double a, b, x;
    switch (op) {
      case 0x00: {
        float f;
        std::memcpy(&f, &w, 4);
        s.push((double)f);
        break;
      }
      case 0x01: s.push((double)(int32_t)w); break;
      case 0x02: s.push((double)w); break;
      case 0x03: s.push(b2f(w != 0)); break;
      case 0x10: s.push(in1); break;
      case 0x11: s.push(in2); break;
      case 0x12: s.push(in3); break;
      case 0x13: s.push(in4); break;
      case 0x45: s.push(-s.pop()); break;
      case 0x53: s.push(b2f(!truth(s.pop()))); break;
      case 0x63: s.push((double)~awm_upn_round(s.pop())); break;
      case 0x80: s.push(std::fabs(s.pop())); break;
      case 0x81: s.push(std::acos(s.pop())); break;
      case 0x82: s.push(std::asin(s.pop())); break;
      case 0x83: s.push(std::atan(s.pop())); break;
      case 0x84: s.push(std::cos(s.pop())); break;
      case 0x85: s.push(std::log(s.pop())); break;
      case 0x86: s.push(std::log10(s.pop())); break;
      case 0x8A: s.push(std::sin(s.pop())); break;
      case 0x8B: s.push(std::sqrt(s.pop())); break;
      case 0x8C: s.push(std::tan(s.pop())); break;
      case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x50: case 0x51: case 0x52: case 0x60:
      case 0x61: case 0x62: case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x87:
      case 0x88: case 0x89: case 0x8D: {
        b = s.pop();
        a = s.pop();
        double r = 0.0;
        switch (op) {
          case 0x40: r = a + b; break;
          case 0x41: r = a - b; break;
          case 0x42: r = a * b; break;
          case 0x43: r = (a == 0.0 && b == 0.0) ? 0.0 : a / b; break;
          case 0x44: r = b == 0.0 ? a : a == 0.0 ? 0.0 : a - std::floor(a / b) * b; break;
          case 0x50: r = b2f(truth(a) || truth(b)); break;
          case 0x51: r = b2f(truth(a) && truth(b)); break;
          case 0x52: r = b2f(truth(a) != truth(b)); break;
          case 0x60: r = (double)(awm_upn_round(a) | awm_upn_round(b)); break;
          case 0x61: case 0x8D: r = (double)(awm_upn_round(a) & awm_upn_round(b)); break;
          case 0x62: r = (double)(awm_upn_round(a) ^ awm_upn_round(b)); break;
          case 0x70: r = b2f(a == b); break;
          case 0x71: r = b2f(a != b); break;
          case 0x72: r = b2f(a > b); break;
          case 0x73: r = b2f(a >= b); break;
          case 0x74: r = b2f(a < b); break;
          case 0x75: r = b2f(a <= b); break;
          case 0x87: r = a < b ? b : a; break;
          case 0x88: r = (a > b || std::isunordered(a, b)) ? b : a; break;
          case 0x89: r = std::pow(a, b); break;
        }
        s.push(r);
        break;
      }
      case 0xA3: s.push(st != nullptr ? st->last : 0.0); break;
      case 0xA4: s.push(timeOk ? dt : 0.0); break;
      case 0xA0: case 0xA1: case 0xA2: case 0xA5: case 0xA6: case 0xA7: case 0xA8: case 0xA9: case 0xAA:
      case 0xAB: {
        // operands first, in reverse order of their pushing
        double o[4] = {};
        const uint32_t nOps = (op == 0xAB) ? 4 : (op == 0xA0 || op == 0xA1 || op == 0xA5 || op == 0xA8) ? 1 : 2;
        for (uint32_t k = nOps; k-- > 0;) o[k] = s.pop();
        const uint32_t need = cellsOf(op);
        if (mem == nullptr || cell + need > memCnt) {
          s.push(0.0);
          break;
        }
        upn_cell_t* c = mem + cell;
        cell += need;
        x = o[0];
        switch (op) {
          case 0xA0:
            s.push(timeOk ? (x - c->f) / dt : 0.0);
            c->f = x;
            break;
          case 0xA1:
            s.push(firstRun == 0 ? x - c->f : 0.0);
            c->f = x;
            break;
          case 0xA2:
            if (!checkNaN(x) && timeOk) c->f = c->f + dt * x;
            if (truth(o[1])) c->f = 0.0;
            s.push(c->f);
            break;
          case 0xA5:
            if (truth(x)) c->u = curTs;
            s.push(((double)curTs - (double)c->u) * 0.0001);
            break;
          case 0xA6:
            if (truth(x)) c->u++;
            if (truth(o[1])) c->u = 0;
            s.push((double)c->u);
            break;
          case 0xA7:
            if (!checkNaN(x) && truth(o[1])) c->f = x;
            s.push(c->f);
            break;
          case 0xA8:
            if (truth(x)) c->b = c->b ? 0 : 1;
            s.push((double)c->b);
            break;
          case 0xA9: {
            const bool t = truth(x);
            if (firstRun) c->b = t ? 1 : 0;
            bool edge = truth(o[1]) ? (t && c->b == 0) : (!t && c->b == 1);
            s.push(b2f(edge));
            c->b = t ? 1 : 0;
            break;
          }
          case 0xAA: {
            double fc = o[1];
            double k = 1.0;
            if (timeOk) {
              if (!(fc >= 0.01)) fc = 0.01;
              k = dt / (dt + 1.0 / (6.28318530716 * fc));
            }
            if (firstRun == 0) {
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
            const double A = o[0], B = o[1], T = o[3];
            const bool hold = truth(o[2]);
            if (firstRun) {
              c[0].f = T;
              c[1].f = T;
              c[2].b = 0;
              s.push(0.0);
              break;
            }
            if (!hold && A > T && B > T) {
              if (c[2].b == 0) {
                c[0].f = T;
                c[1].f = T;
              }
              if (A > c[0].f) c[0].f = A;
              if (B > c[1].f) c[1].f = B;
              c[2].b = 1;
            } else {
              c[2].b = (A > T && B > T) ? 1 : 0;
            }
            s.push(c[0].f == 0.0 ? 0.0 : 100.0 * c[0].f / (c[0].f + c[1].f));
            break;
          }
        }
        break;
      }
      default: break;  // not an instruction: skipped
    }
  }
  return s.pop();
}
