// Weak stand-in for the boot counter of the file and platform utilities, so the util
// component tests link on their own; the core's definition takes precedence once it
// is there.
#include <cstdint>

__attribute__((weak)) uint32_t boot_count_get(void) { return 0x1234A7; }
