// Process index until the application-manager client defines it: weak, so the real
// definition replaces it without a clash.
#include <cstdint>

__attribute__((weak)) uint32_t RtpIndex = 0;
