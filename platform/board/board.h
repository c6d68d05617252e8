// The simulated board: the FPGA cores a fresh device carries, as register models.
//
// The default board has a plain identity model (identifier word at offset 0, version
// word at offset 4, further words that read back what was written) for every core the
// program identifies before use: the identification block "yeb1" at 0x40000000, the
// time-sync core "TSYN" at 0x40002000, the analog core "Madc" at 0x40006000, the
// frequency-input core "RevC" at 0x4000A000 and the LED-array core "SLED" at
// 0x4000B000, each with a version its driver accepts. The default board is put on the
// bus before the first bus access or registration (or by board_init), so models of
// later drivers always replace the plain blocks by registering the same base. The
// time-sync core is served by its register model (tsyn_model.h) from the start; its
// identity is set there, and board_reset puts that model back at its defaults.
//
// Tests change identity words with board_identSet, and put the default board back
// with board_reset.
#pragma once

#include <cstdint>

#define BOARD_ECFV_BASE 0x40000000u
#define BOARD_TSYN_BASE 0x40002000u
#define BOARD_MADC_BASE 0x40006000u
#define BOARD_REVC_BASE 0x4000A000u
#define BOARD_SLED_BASE 0x4000B000u

// Identifier words: four ASCII characters, the first in bits 24 to 31.
#define BOARD_ID(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

// Version word from major, minor, patch and build hash (dirty bit apart).
#define BOARD_VERSION(major, minor, patch, hash)                                 \
  ((((uint32_t)(major)&0x7u) << 28) | (((uint32_t)(minor)&0xFFu) << 20) |       \
   (((uint32_t)(patch)&0xFFu) << 12) | ((uint32_t)(hash)&0xFFFu))

// Puts the default board on the bus once (idempotent, thread-safe).
void board_init(void);
// Puts every plain identity block back with its default words, replacing whatever
// model is registered at those bases (tests).
void board_reset(void);

// A plain identity block of 1024 words: word 0 identifier, word 1 version, the rest
// read back what was written. Returns 0 on success.
int board_identRegister(uint32_t base, const char* name, uint32_t id, uint32_t version);
// Sets one word of the identity block registered at base (offset in bytes); -1 when no
// identity block is there.
int board_identSet(uint32_t base, uint32_t offset, uint32_t value);
