// wox-provision: gives a device folder the stored calibration data set it needs to start.
//
//   wox-provision [-k valid|wrong-epk|wrong-crc|wrong-size] [-o file] [device folder]
//   wox-provision -c [-o file] [device folder]
//   wox-provision -p NAME[INDEX]=VALUE [-p ...] [-o file] [device folder]
//
// Writes the built-in data set of this build (EPK at offset 32, CRC-16/ARC) as the
// kernel's calibration page image, "<device folder>/calpage.bin" (the device folder
// defaults to $WOX_DEVICE_DIR, else ./device; -o names the image file itself). The
// corrupt kinds are for tests of the start-up checks. -c only checks the stored image:
// exit status 0 when this build would start on it, 1 otherwise. -p sets a parameter of
// the reference page by its label name to a decimal, 0x-hex or floating-point value (an
// element of an array parameter by its index, "CfgMat_CcpMr_DAQ_MRID[3]=255"):
// a stored image this build starts on keeps everything else (a calibration stored over
// XCP survives) and gets its CRC anew; without one the built-in data set is written
// with the values.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <cmath>
#include <utility>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/util/checksum.h"
#include "platform/kernel/calpage.h"

static int usage(void) {
  fprintf(stderr,
          "usage: wox-provision [-k valid|wrong-epk|wrong-crc|wrong-size] [-o file] [device folder]\n"
          "       wox-provision -c [-o file] [device folder]\n"
          "       wox-provision -p NAME[INDEX]=VALUE [-p ...] [-o file] [device folder]\n"
          "  -p NAME=VALUE sets a parameter, NAME[INDEX]=VALUE one element of an array\n"
          "     parameter (index from 0): -p CfgMat_CcpMr_DAQ_MRID[3]=255 -p SIMU16_1=0x10\n");
  return 2;
}

// Writes text as the value of the reference-page parameter spec ("NAME" of a single
// value or "NAME[INDEX]" of an array element) into image; false with a message when
// there is no such parameter or element or the value does not fit.
static bool setParam(uint8_t* image, const std::string& spec, const std::string& text) {
  std::string name = spec;
  long index = -1;
  size_t br = spec.find('[');
  if (br != std::string::npos) {
    name = spec.substr(0, br);
    const char* digits = spec.c_str() + br + 1;
    char* end = nullptr;
    errno = 0;
    index = strtol(digits, &end, 10);
    if (*digits < '0' || *digits > '9' || errno != 0 || strcmp(end, "]") != 0) {
      fprintf(stderr, "wox-provision: %s: bad element index\n", spec.c_str());
      return false;
    }
  }
  const meascalinfo_t* info = nullptr;
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (name == labelNames[i]) info = &allmeascalinfo[i];
  static const uint32_t sizes[7] = {1, 1, 2, 2, 4, 4, 4};
  uint64_t addr = info ? info->pAdr & 0x00FFFFFFu : 0;  // bits 24..31 hold the node id
  if (info == nullptr || info->dType > 6 || info->dLength == 0 ||
      addr + (uint64_t)sizes[info->dType] * info->dLength > SERAM_PAYLOAD_SIZE) {
    fprintf(stderr, "wox-provision: %s is no parameter of the reference page\n", name.c_str());
    return false;
  }
  if (index < 0 && info->dLength != 1) {
    fprintf(stderr, "wox-provision: %s has %u elements: give one as %s[INDEX]\n", name.c_str(),
            (unsigned)info->dLength, name.c_str());
    return false;
  }
  if (index >= (long)info->dLength) {
    fprintf(stderr, "wox-provision: %s: index %ld out of range 0..%u\n", name.c_str(), index,
            (unsigned)info->dLength - 1);
    return false;
  }
  if (index > 0) addr += (uint64_t)sizes[info->dType] * (uint64_t)index;
  const char* t = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v;
  long long iv = strtoll(t, &end, 0);
  if (*t != '\0' && *end == '\0' && errno == 0) {
    v = (double)iv;
  } else {
    errno = 0;
    v = strtod(t, &end);
    if (*t == '\0' || *end != '\0' || errno != 0 || !std::isfinite(v)) {
      fprintf(stderr, "wox-provision: %s: '%s' is no number\n", spec.c_str(), t);
      return false;
    }
  }
  static const double lo[6] = {0, -128, 0, -32768, 0, -2147483648.0};
  static const double hi[6] = {255, 127, 65535, 32767, 4294967295.0, 2147483647.0};
  uint8_t bytes[4];
  if (info->dType == 6) {
    float f = (float)v;
    memcpy(bytes, &f, 4);
  } else {
    if (v != std::floor(v) || v < lo[info->dType] || v > hi[info->dType]) {
      fprintf(stderr, "wox-provision: %s: %s does not fit its type\n", spec.c_str(), t);
      return false;
    }
    uint32_t u = (uint32_t)(int64_t)v;
    for (int b = 0; b < 4; b++) bytes[b] = (uint8_t)(u >> (8 * b));
  }
  memcpy(image + addr, bytes, sizes[info->dType]);
  return true;
}

int main(int argc, char** argv) {
  seram_image_kind_t kind = SERAM_IMAGE_VALID;
  const char* out = nullptr;
  const char* dir = nullptr;
  bool check = false;
  std::vector<std::pair<std::string, std::string>> params;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-c") == 0) {
      check = true;
    } else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
      const char* a = argv[++i];
      const char* eq = strchr(a, '=');
      if (eq == nullptr || eq == a) return usage();
      params.emplace_back(std::string(a, (size_t)(eq - a)), std::string(eq + 1));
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
  if (!params.empty()) {
    if (check || kind != SERAM_IMAGE_VALID) return usage();
    std::vector<uint8_t> image;
    {
      std::ifstream f(path, std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    bool kept = image.size() == SERAM_IMAGE_SIZE &&
                seram_CheckDataValidity(image.data(), (uint32_t)image.size(), SERAM_PAYLOAD_SIZE) == 0;
    if (!kept) {
      image.assign(SERAM_IMAGE_SIZE, 0);
      seramBuildDefaultImage(image.data());
    }
    for (const auto& p : params)
      if (!setParam(image.data(), p.first, p.second)) return 1;
    uint16_t crc = crc16_ibm_accu(image.data(), SERAM_PAYLOAD_SIZE, 0);
    image[SERAM_PAYLOAD_SIZE] = (uint8_t)crc;
    image[SERAM_PAYLOAD_SIZE + 1] = (uint8_t)(crc >> 8);
    if (calPageWriteFile(path, image.data(), image.size()) != 0) {
      fprintf(stderr, "wox-provision: cannot write %s: %s\n", path, strerror(errno));
      return 1;
    }
    printf("wox-provision: %s %s (EPK '%s'), %zu parameter(s) set\n", kept ? "changed" : "wrote", path,
           seramGetEPKPtr(), params.size());
    return 0;
  }
  if (seramProvisionFile(path, kind) != 0) {
    fprintf(stderr, "wox-provision: cannot write %s: %s\n", path, strerror(errno));
    return 1;
  }
  printf("wox-provision: wrote %s (EPK '%s')\n", path, seramGetEPKPtr());
  return 0;
}
