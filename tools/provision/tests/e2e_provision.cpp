// wox-provision against the real process: a corrupt image stops the start, the valid
// one lets it run, and the tool refuses what it cannot do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "modules/meas/seram.h"
#include "platform/testsupport/wox_proc.h"

namespace {

int provision(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " " + args + " >/dev/null 2>&1").status;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Provision, CorruptImageStopsTheStartAndTheValidOneRuns) {
  WoxProc p;
  ASSERT_EQ(provision("-k wrong-crc " + p.deviceDir()), 0);
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.wait(15000), -1);
  EXPECT_GE(p.find("SERAM: Refpage corrupted (Wrong CRC)"), 0) << p.logText();

  WoxProc q;
  ASSERT_EQ(unlink((q.deviceDir() + "/calpage.bin").c_str()), 0);
  ASSERT_EQ(provision(q.deviceDir()), 0);
  EXPECT_EQ(sizeOf(q.deviceDir() + "/calpage.bin"), (off_t)SERAM_IMAGE_SIZE);
  ASSERT_TRUE(q.start());
  ASSERT_TRUE(q.waitLog("Startup wox: took", 15000)) << q.logText();
  ASSERT_TRUE(q.postrun());
  EXPECT_EQ(q.wait(15000), 0);
}

TEST(Provision, KindsAndRefusals) {
  WoxProc p;
  std::string out = p.deviceDir() + "/short.bin";
  ASSERT_EQ(provision("-k wrong-size -o " + out), 0);
  EXPECT_EQ(sizeOf(out), (off_t)SERAM_IMAGE_SIZE - 1);
  EXPECT_EQ(provision("-k nonsense " + p.deviceDir()), 2);
  EXPECT_EQ(provision("-o " + p.deviceDir() + "/no/such/folder/x.bin"), 1);
}

TEST(Provision, CheckTellsWhetherThisBuildStartsOnTheImage) {
  WoxProc p;  // provisioned with the valid image
  EXPECT_EQ(provision("-c " + p.deviceDir()), 0);
  for (const char* kind : {"wrong-epk", "wrong-crc", "wrong-size"}) {
    ASSERT_EQ(provision(std::string("-k ") + kind + " " + p.deviceDir()), 0);
    EXPECT_EQ(provision("-c " + p.deviceDir()), 1) << kind;
  }
  ASSERT_EQ(unlink((p.deviceDir() + "/calpage.bin").c_str()), 0);
  EXPECT_EQ(provision("-c " + p.deviceDir()), 1);
}

}  // namespace
