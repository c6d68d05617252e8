// wox-chanzip: builds the encrypted virtual-channel archive from a channel list XML.
//
//   wox-chanzip [-e <epk>] [-o <archive>] <channels.xml>
//
//   -e <epk>      EPK of the data set the archive is for (default: the program's
//                 built-in EPK)
//   -o <archive>  where to write (default "cfg:/channels.zip" of the device folder)
//
// Examples:
//   wox-chanzip channels.xml
//   wox-chanzip -e "WOX_EPK_2026_12_A" -o /tmp/channels.zip channels.xml
//
// The password is derived from the EPK and the settings vchan.pwd_text and
// vchan.pwd_table of the device folder (WOX_DEVICE_DIR, or WOX_VCHAN_PWD_TEXT and
// WOX_VCHAN_PWD_TABLE), exactly as the program derives it; it is never printed. The
// archive is one ZIP entry "channels.xml" (WinZip AES-128, deflate), readable by
// standard tools that know the password. Exit status 0, 1 on failure, 2 for a usage
// error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/meas/seram.h"
#include "modules/meas/vchan_archive.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

static int usage(void) {
  fprintf(stderr,
          "usage: wox-chanzip [-e <epk>] [-o <archive>] <channels.xml>\n"
          "  e.g. wox-chanzip channels.xml\n"
          "       wox-chanzip -e \"WOX_EPK_2026_12_A\" -o /tmp/channels.zip channels.xml\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* epk = nullptr;
  const char* outPath = VCHAN_ARCHIVE_PATH;
  int a = 1;
  for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
    if (strcmp(argv[a], "-e") == 0)
      epk = argv[a + 1];
    else if (strcmp(argv[a], "-o") == 0)
      outPath = argv[a + 1];
    else
      return usage();
  }
  if (argc - a != 1) return usage();
  const char* inPath = argv[a];

  uint32_t len = 0;
  char* text = fload(inPath, &len);
  if (text == nullptr) {
    fprintf(stderr, "wox-chanzip: cannot read %s\n", inPath);
    return 1;
  }
  vchan_pwdConsts_t consts;
  if (vchan_getPwdConsts(&consts) != 0) {
    fprintf(stderr, "wox-chanzip: settings vchan.pwd_text / vchan.pwd_table are not usable\n");
    free(text);
    return 1;
  }
  char pwd[VCHAN_PWD_LEN + 1];
  vchan_derivePwd(&consts, epk ? epk : seramGetEPKPtr(), pwd);
  pwd[VCHAN_PWD_LEN] = 0;
  memset(&consts, 0, sizeof consts);

  uint8_t salt[8];
  int rnd = open("/dev/urandom", O_RDONLY);
  if (rnd < 0 || read(rnd, salt, sizeof salt) != (ssize_t)sizeof salt) {
    fprintf(stderr, "wox-chanzip: no random salt\n");
    if (rnd >= 0) close(rnd);
    free(text);
    return 1;
  }
  close(rnd);

  uint8_t* zip = nullptr;
  size_t zipLen = 0;
  int rc = vchan_buildArchive(text, len, "channels.xml", pwd, salt, &zip, &zipLen);
  memset(pwd, 0, sizeof pwd);
  free(text);
  if (rc != 0) {
    fprintf(stderr, "wox-chanzip: compression failed\n");
    return 1;
  }
  char host[4096];
  if (rtosResolvePath(outPath, host, sizeof host) != 0) {
    fprintf(stderr, "wox-chanzip: bad output path %s\n", outPath);
    free(zip);
    return 1;
  }
  // Written beside the target and renamed, so a reader never sees half an archive.
  std::string tmp = std::string(host) + ".tmp";
  std::string dir = host;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos) {
    std::string cmdDir = dir.substr(0, slash);
    for (size_t i = 1; i <= cmdDir.size(); i++)
      if (i == cmdDir.size() || cmdDir[i] == '/') mkdir(cmdDir.substr(0, i).c_str(), 0755);
  }
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr && fwrite(zip, 1, zipLen, f) == zipLen;
  if (f != nullptr && fclose(f) != 0) ok = false;
  free(zip);
  if (!ok || rename(tmp.c_str(), host) != 0) {
    fprintf(stderr, "wox-chanzip: cannot write %s\n", outPath);
    unlink(tmp.c_str());
    return 1;
  }
  printf("wox-chanzip: %s written (%zu bytes)\n", outPath, zipLen);
  return 0;
}
