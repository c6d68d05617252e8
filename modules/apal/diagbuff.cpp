// Diagnostic bit latch: one set of rules, instantiated for 32- and 16-bit words.
#include "modules/apal/diagbuff.h"

namespace {

// Keeps fault bits so that a short fault survives until it is read. Writes set the present state
// and mark the masked bits as tested; a read returns present and latched faults together, then
// clears what it reported. The wrappers below bind these templates to the two word widths, and the
// casts to W undo the promotion of 16-bit operands to int.
template <typename B, typename W>
void dbInit(B* d) {
  d->current = 0;
  d->latched = 0;
  d->tested = 0;
}

// With current 0101, value 0010 and mask 0011, current becomes 0110 and bit 1 is latched. Writing
// 0 later clears current but not the latch.
template <typename B, typename W>
void dbWrite(B* d, W value, W mask) {
  d->current = (W)((d->current & ~mask) | (value & mask));
  d->latched = (W)(d->latched | (value & mask));
  d->tested = (W)(d->tested | mask);
}

// Unlike dbWrite this forgets latched faults under the mask, so the next read reports just the new
// value.
template <typename B, typename W>
void dbOverWrite(B* d, W value, W mask) {
  d->current = (W)((d->current & ~mask) | (value & mask));
  d->latched = (W)(d->latched & ~mask);
  d->tested = (W)(d->tested | mask);
}

template <typename B, typename W>
void dbRead(B* d, W mask, W* errors, W* tested) {
  W e = (W)((d->current | d->latched) & mask);
  W t = (W)(d->tested & mask);
  if (errors) *errors = e;
  if (tested) *tested = t;
  // Only the latch is cleared; a fault still present in current is reported again by the next
  // read.
  d->latched = (W)(d->latched & ~e);
  d->tested = (W)(d->tested & ~mask);
}

// Shows the present state without consuming anything, so the latch and the tested bits stay for
// dbRead.
template <typename B, typename W>
W dbRaw(const B* d, W mask, W* errors) {
  W e = (W)(d->current & mask);
  if (errors) *errors = e;
  return e;
}

}  // namespace

void DiagBuff_Initialize(DiagBuff* d) { dbInit<DiagBuff, uint32_t>(d); }
void DiagBuff_Write(DiagBuff* d, uint32_t v, uint32_t m) { dbWrite<DiagBuff, uint32_t>(d, v, m); }
void DiagBuff_OverWrite(DiagBuff* d, uint32_t v, uint32_t m) { dbOverWrite<DiagBuff, uint32_t>(d, v, m); }
void DiagBuff_Read(DiagBuff* d, uint32_t m, uint32_t* e, uint32_t* t) { dbRead<DiagBuff, uint32_t>(d, m, e, t); }
uint32_t DiagBuff_GetErrorRaw(const DiagBuff* d, uint32_t m, uint32_t* e) { return dbRaw<DiagBuff, uint32_t>(d, m, e); }

void DiagBuff16_Initialize(DiagBuff16* d) { dbInit<DiagBuff16, uint16_t>(d); }
void DiagBuff16_Write(DiagBuff16* d, uint16_t v, uint16_t m) { dbWrite<DiagBuff16, uint16_t>(d, v, m); }
void DiagBuff16_OverWrite(DiagBuff16* d, uint16_t v, uint16_t m) { dbOverWrite<DiagBuff16, uint16_t>(d, v, m); }
void DiagBuff16_Read(DiagBuff16* d, uint16_t m, uint16_t* e, uint16_t* t) { dbRead<DiagBuff16, uint16_t>(d, m, e, t); }
uint16_t DiagBuff16_GetErrorRaw(const DiagBuff16* d, uint16_t m, uint16_t* e) {
  return dbRaw<DiagBuff16, uint16_t>(d, m, e);
}
