// Diagnostic bit latch.
//
// A driver keeps its fault bits in a DiagBuff so that a fault seen once is not lost
// before someone asks for it, and so that the reader also learns which bits were
// tested at all since its last read. Three words: current (the present state of each
// fault bit), latched (faults seen since the last read) and tested (bits written since
// the last read). Every operation takes a mask and leaves the other bits alone. The
// record belongs to its driver; the operations keep no state and take no lock.
// DiagBuff16_* are the same rules on 16-bit words.
#pragma once

#include <cstdint>

struct DiagBuff {
  uint32_t current;
  uint32_t latched;
  uint32_t tested;
};

struct DiagBuff16 {
  uint16_t current;
  uint16_t latched;
  uint16_t tested;
};

void DiagBuff_Initialize(DiagBuff* d);
void DiagBuff_Write(DiagBuff* d, uint32_t value, uint32_t mask);
void DiagBuff_OverWrite(DiagBuff* d, uint32_t value, uint32_t mask);
void DiagBuff_Read(DiagBuff* d, uint32_t mask, uint32_t* errors, uint32_t* tested);
uint32_t DiagBuff_GetErrorRaw(const DiagBuff* d, uint32_t mask, uint32_t* errors);

void DiagBuff16_Initialize(DiagBuff16* d);
void DiagBuff16_Write(DiagBuff16* d, uint16_t value, uint16_t mask);
void DiagBuff16_OverWrite(DiagBuff16* d, uint16_t value, uint16_t mask);
void DiagBuff16_Read(DiagBuff16* d, uint16_t mask, uint16_t* errors, uint16_t* tested);
uint16_t DiagBuff16_GetErrorRaw(const DiagBuff16* d, uint16_t mask, uint16_t* errors);
