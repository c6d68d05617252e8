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

// Yields the tool's exit status alone, since both output streams are discarded; a test that needs
// the message text has to run the command itself.
int provision(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " " + args + " >/dev/null 2>&1").status;
}

// A failed stat gives -1, which no expected image size equals, so a missing file fails the size
// checks instead of passing as empty.
off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Provision, CorruptImageStopsTheStartAndTheValidOneRuns) {
  WoxProc p;
  // The damaged image has to be in place before start(), because the start is what must reject it.
  ASSERT_EQ(provision("-k wrong-crc " + p.deviceDir()), 0);
  ASSERT_TRUE(p.start());
  EXPECT_EQ(p.wait(15000), -1);
  EXPECT_GE(p.find("SERAM: Refpage corrupted (Wrong CRC)"), 0) << p.logText();

  WoxProc q;
  // With the image removed first, the size check below proves that the tool wrote a new file and
  // did not just leave an existing one.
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
  // One byte short is enough to make the wrong size.
  EXPECT_EQ(sizeOf(out), (off_t)SERAM_IMAGE_SIZE - 1);
  // The two refusals have different statuses: 2 for a kind the tool does not know, 1 for an output
  // path whose folder does not exist.
  EXPECT_EQ(provision("-k nonsense " + p.deviceDir()), 2);
  EXPECT_EQ(provision("-o " + p.deviceDir() + "/no/such/folder/x.bin"), 1);
}

TEST(Provision, CheckTellsWhetherThisBuildStartsOnTheImage) {
  WoxProc p;  // provisioned with the valid image
  EXPECT_EQ(provision("-c " + p.deviceDir()), 0);
  for (const char* kind : {"wrong-epk", "wrong-crc", "wrong-size"}) {
    // Each pass writes over the damaged image of the pass before, so a bad stored image must not
    // keep the tool from writing.
    ASSERT_EQ(provision(std::string("-k ") + kind + " " + p.deviceDir()), 0);
    EXPECT_EQ(provision("-c " + p.deviceDir()), 1) << kind;
  }
  // A missing image gets the same status from -c as a damaged one.
  ASSERT_EQ(unlink((p.deviceDir() + "/calpage.bin").c_str()), 0);
  EXPECT_EQ(provision("-c " + p.deviceDir()), 1);
}

}  // namespace

namespace {

// Returns an empty string when the file cannot be opened, so check the size before indexing into
// the result.
std::string fileBytes(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  std::string s;
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// The steps build on each other: b is the baseline for the first refusals and for the array
// writes, c for the last refusals.
TEST(Provision, ParametersByLabelKeepTheRestOfAStoredImage) {
  std::string dir = woxMakeDeviceDir("provp");
  ASSERT_FALSE(dir.empty());
  std::string img = dir + "/calpage.bin";
  // No image: the built-in data set with the values.
  ASSERT_EQ(provision("-p NUVIK_SIMULATION=2 -p NUVIK_OFFSET_Z_ABSOLUTE=-5 " + dir), 0);
  ASSERT_EQ(provision("-c " + dir), 0);
  std::string a = fileBytes(img);
  // Has to be fatal: the offsets read below would lie outside a shorter string.
  ASSERT_EQ(a.size(), (size_t)SERAM_IMAGE_SIZE);
  EXPECT_EQ((uint8_t)a[offsetof(seram_dataPage_t, NUVIK_SIMULATION)], 2);
  int16_t z;
  // Copied out because the bytes in the string need not be aligned for an int16_t.
  memcpy(&z, a.data() + offsetof(seram_dataPage_t, NUVIK_OFFSET_Z_ABSOLUTE), 2);
  EXPECT_EQ(z, -5);
  // A stored image keeps what it holds; only the named parameter and the CRC change.
  ASSERT_EQ(provision("-p NUVIK_SIMULATION=0x0 -p NUVIK_WARN_RED_THRS=2.5e1 " + dir), 0);
  ASSERT_EQ(provision("-c " + dir), 0);
  std::string b = fileBytes(img);
  memcpy(&z, b.data() + offsetof(seram_dataPage_t, NUVIK_OFFSET_Z_ABSOLUTE), 2);
  EXPECT_EQ(z, -5);
  EXPECT_EQ((uint8_t)b[offsetof(seram_dataPage_t, NUVIK_SIMULATION)], 0);
  float red;
  memcpy(&red, b.data() + offsetof(seram_dataPage_t, NUVIK_WARN_RED_THRS), 4);
  // 2.5e1 is 25, which a float holds exactly, so comparing for equality is sound.
  EXPECT_EQ(red, 25.0f);
  // Refused: unknown names, signals, texts, values out of range or no number; the
  // image stays as it was.
  for (const char* bad : {"NOPE=1", "ZRV_Errors=1", "CARID=1", "NUVIK_SIMULATION=256", "NUVIK_SIMULATION=-1",
                          "NUVIK_SIMULATION=1.5", "NUVIK_SIMULATION=abc", "NUVIK_SIMULATION=", "=3"})
    EXPECT_NE(provision(std::string("-p ") + bad + " " + dir), 0) << bad;
  EXPECT_EQ(fileBytes(img), b);
  // Array elements by index; the other elements keep their values.
  const size_t mrid = offsetof(seram_dataPage_t, CfgMat_CcpMr_DAQ_MRID), evt = offsetof(seram_dataPage_t, CfgMat_CcpMr_DAQ_EVT_PRESC);
  // Index 19 is the highest one accepted; 20 is among the refusals below.
  ASSERT_EQ(provision("-p CfgMat_CcpMr_DAQ_MRID[1]=255 -p CfgMat_CcpMr_DAQ_MRID[19]=1 -p CfgMat_CcpMr_DAQ_EVT_PRESC[2]=0x1234 " + dir), 0);
  ASSERT_EQ(provision("-c " + dir), 0);
  std::string c = fileBytes(img);
  EXPECT_EQ((uint8_t)c[mrid + 0], (uint8_t)b[mrid + 0]);
  EXPECT_EQ((uint8_t)c[mrid + 1], 255);
  EXPECT_EQ((uint8_t)c[mrid + 19], 1);
  uint16_t presc[3];
  memcpy(presc, c.data() + evt, sizeof presc);
  EXPECT_EQ(presc[2], 0x1234);
  // Four bytes are the 16-bit elements 0 and 1; the changed element 2 starts at byte 4.
  EXPECT_EQ(memcmp(c.data() + evt, b.data() + evt, 4), 0);
  for (const char* bad : {"CfgMat_CcpMr_DAQ_MRID=255", "CfgMat_CcpMr_DAQ_MRID[20]=1", "CfgMat_CcpMr_DAQ_MRID[-1]=1",
                          "CfgMat_CcpMr_DAQ_MRID[1=1", "CfgMat_CcpMr_DAQ_MRID[]=1", "CfgMat_CcpMr_DAQ_MRID[1]x=1",
                          "CfgMat_CcpMr_DAQ_MRID[1]=256", "NUVIK_SIMULATION[1]=1"}) {
    // Run directly, with standard error merged into the output, so that the tool's own message can
    // be checked along with the status.
    auto r = woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " -p " + bad + " " + dir + " 2>&1");
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.out.find("wox-provision: "), std::string::npos) << r.out;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both binary images.
  EXPECT_TRUE(fileBytes(img) == c) << "the image changed";
}

}  // namespace
