// Persistent variables: up to 32 named f32 values that survive a restart.
//
// Each variable is one instance of NV element 21 (name, value, state), mirrored in RAM
// and written through on every change; its value is also a measurable f32 signal of
// the signal page (one per slot, from 0x41888) registered under the variable's name in
// the label table. The shell's "setvar" and "getvar" and other modules reach the
// variables by name through a hash of 256 buckets whose entries (and their copies of
// the names) belong to this module, so a slot freed and taken again never changes a
// name under the hash.
//
// The state word of a slot in use is its age: variables_registration_complete, meant
// to run after every module has registered its variables, resets the age of the slots
// registered in this run to 0 and ages the others by one, freeing a slot whose age
// then exceeds 5. Names longer than 31 characters are refused, never cut.
#pragma once

#include <cstdint>

#define VARIABLES_SLOTS 32
#define VARIABLES_NAME_LEN 32  // with the NUL
#define VARIABLES_MAX_AGE 5

// The stored record of one slot (NV element 21, 40 bytes, little-endian).
struct variables_record_t {
  char name[VARIABLES_NAME_LEN];
  float value;
  int32_t state;  // -1 free, 0 or more in use (its age)
};
static_assert(sizeof(variables_record_t) == 40, "record of NV element 21");

int variables_ini(void);                      // 1
int variables_register(const char* name);      // 1 or 0
int variables_getValue(const char* name, float* value);  // 1 or 0
float* variables_getPointer(const char* name);
int variables_write(const char* name, float value);      // 1, or 0 (unknown name, not finite, NV write failed)
// Reads a decimal number as the variables' type (f32): 1 with *value set when the whole
// text is a number that is finite as an f32; 0 for other text, "nan", "inf" and values
// beyond the f32 range such as "1e40".
int variables_parseValue(const char* text, float* value);
void variables_add2meascalinfo(const char* name, float* signal);
void variables_registration_complete(void);
