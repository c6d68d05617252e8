// Provisioning: the stored form of the built-in data set, written as the kernel's
// calibration page image, and corrupt forms of it for tests.
#include <vector>

#include "modules/meas/seram.h"
#include "modules/util/checksum.h"
#include "platform/kernel/calpage.h"

int seramProvisionFile(const char* path, seram_image_kind_t kind) {
  std::vector<uint8_t> image(SERAM_IMAGE_SIZE);
  seramBuildDefaultImage(image.data());
  size_t size = image.size();
  switch (kind) {
    case SERAM_IMAGE_VALID:
      break;
    case SERAM_IMAGE_WRONG_EPK: {
      // another data set: the EPK differs, the CRC is right for the changed payload
      char* epk = (char*)image.data() + SERAM_EPK_OFFSET;
      epk[0] = epk[0] == 'X' ? 'Y' : 'X';
      uint16_t crc = crc16_ibm_accu(image.data(), SERAM_PAYLOAD_SIZE, 0);
      image[SERAM_PAYLOAD_SIZE] = (uint8_t)crc;
      image[SERAM_PAYLOAD_SIZE + 1] = (uint8_t)(crc >> 8);
      break;
    }
    case SERAM_IMAGE_WRONG_CRC:
      image[SERAM_PAYLOAD_SIZE] ^= 0xFF;
      break;
    case SERAM_IMAGE_WRONG_SIZE:
      size -= 1;
      break;
  }
  return calPageWriteFile(path, image.data(), size);
}
