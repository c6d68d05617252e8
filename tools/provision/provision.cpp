// wox-provision: gives a device folder the stored calibration data set it needs to start.
//
//   wox-provision [-k valid|wrong-epk|wrong-crc|wrong-size] [-o file] [device folder]
//   wox-provision -c [-o file] [device folder]
//
// Writes the built-in data set of this build (EPK at offset 32, CRC-16/ARC) as the
// kernel's calibration page image, "<device folder>/calpage.bin" (the device folder
// defaults to $WOX_DEVICE_DIR, else ./device; -o names the image file itself). The
// corrupt kinds are for tests of the start-up checks. -c only checks the stored image:
// exit status 0 when this build would start on it, 1 otherwise.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "modules/meas/seram.h"
#include "platform/kernel/calpage.h"

static int usage(void) {
  fprintf(stderr,
          "usage: wox-provision [-k valid|wrong-epk|wrong-crc|wrong-size] [-o file] [device folder]\n"
          "       wox-provision -c [-o file] [device folder]\n");
  return 2;
}

int main(int argc, char** argv) {
  seram_image_kind_t kind = SERAM_IMAGE_VALID;
  const char* out = nullptr;
  const char* dir = nullptr;
  bool check = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-c") == 0) {
      check = true;
    } else if (strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      const char* k = argv[++i];
      if (strcmp(k, "valid") == 0) kind = SERAM_IMAGE_VALID;
      else if (strcmp(k, "wrong-epk") == 0) kind = SERAM_IMAGE_WRONG_EPK;
      else if (strcmp(k, "wrong-crc") == 0) kind = SERAM_IMAGE_WRONG_CRC;
      else if (strcmp(k, "wrong-size") == 0) kind = SERAM_IMAGE_WRONG_SIZE;
      else return usage();
    } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (argv[i][0] == '-' || dir != nullptr) {
      return usage();
    } else {
      dir = argv[i];
    }
  }
  if (dir == nullptr) {
    const char* env = getenv("WOX_DEVICE_DIR");
    dir = env && *env ? env : "device";
  }
  char path[1024];
  if (out != nullptr) {
    snprintf(path, sizeof path, "%s", out);
  } else {
    mkdir(dir, 0755);
    if (!calPagePathFor(dir, path, sizeof path)) {
      fprintf(stderr, "wox-provision: path too long\n");
      return 1;
    }
  }
  if (check) {
    std::ifstream f(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.is_open() || image.size() > SERAM_IMAGE_SIZE ||
        seram_CheckDataValidity(image.data(), (uint32_t)image.size(), SERAM_PAYLOAD_SIZE) != 0) {
      printf("wox-provision: %s is no stored data set of this build (EPK '%s')\n", path, seramGetEPKPtr());
      return 1;
    }
    printf("wox-provision: %s holds the data set '%s'\n", path, seramGetEPKPtr());
    return 0;
  }
  if (seramProvisionFile(path, kind) != 0) {
    fprintf(stderr, "wox-provision: cannot write %s: %s\n", path, strerror(errno));
    return 1;
  }
  printf("wox-provision: wrote %s (EPK '%s')\n", path, seramGetEPKPtr());
  return 0;
}
