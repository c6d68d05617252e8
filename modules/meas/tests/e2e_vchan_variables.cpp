// The real process: its virtual channels come from "cfg:/channels.zip" of the device
// folder (or stay absent for a bad archive, and the process runs on), and persistent
// variables are set and read with setvar/getvar and survive a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "modules/meas/seram.h"
#include "modules/meas/tests/vchan_test_util.h"
#include "modules/meas/variables.h"
#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/nv_media.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

using namespace vchantest;

namespace {

// The tests prepare a device folder, start the real process on it and judge the run by its log,
// its exit status and the text the shell tool prints. The archive and any stored variable have to
// be in place before the start, because the process picks them up while it comes up. Commands go
// through a separate shell program whose error output is merged into the result. Each run is ended
// with postrun and must then exit with status 0, also when the archive was refused.
WoxCommandResult tool(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

// A failed assertion leaves only this helper, not the calling test. The directory is created first
// because an output stream does not create missing folders.
void writeArchive(const WoxProc& p, const std::vector<uint8_t>& z) {
  std::string dir = p.deviceDir() + "/volumes/cfg";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream f(dir + "/channels.zip", std::ios::binary);
  f.write((const char*)z.data(), (std::streamsize)z.size());
}

// Puts a record of NV element 21 on the device's medium, as an earlier run would have.
void storeVariable(uint32_t slot, const char* name, float value) {
  // This runs inside the test process, so kernel and NVRAM state left by an earlier test is reset
  // before the record is written.
  rtosSettingsReload();
  kernelResetForTest();
  kernelInit();
  nvram_dbs_reset();
  ASSERT_EQ(nvram_dbs_init(), 1);
  variables_record_t r;
  memset(&r, 0, sizeof r);
  // The record was zeroed, so copying at most one byte less than the field keeps the name
  // terminated.
  strncpy(r.name, name, sizeof r.name - 1);
  r.value = value;
  r.state = 0;
  ASSERT_EQ(nvram_dbs_write(21, slot, &r, sizeof r), (int)sizeof r);
  // State and medium are released again here, before the caller starts the real process on the
  // same folder.
  nvram_dbs_reset();
  nvMediaClose();
  kernelResetForTest();
}

class VchanWox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run, so a partial build does not count
    // as a failure.
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
      GTEST_SKIP() << "wox or wox-shell not built";
    unsetenv("WOX_TICK_MODE");
  }
  // The start-up line alone does not prove that commands are answered, so a harmless getvar is
  // repeated until the tool exits with 0. The printed text is ignored, so x need not exist.
  static bool shellUp(WoxProc& p) {
    return p.waitLog("Startup wox: took", 20000) &&
           woxWaitUntil([] { return tool("-t 500 0 getvar x").status == 0; }, 10000);
  }
};

TEST_F(VchanWox, ArchiveChannelsAndVariablesAcrossARestart) {
  WoxProc p;
  std::string doc = "<ChannelList><WOXChannels>";
  // Addresses are 4 bytes apart, from 0x26040000 for the first channel to 0x26040074 for the
  // thirtieth.
  for (int i = 0; i < 30; i++) doc += channel("vchwox_" + std::to_string(i), 0x26040000 + 4 * i);
  doc += "</WOXChannels></ChannelList>";
  writeArchive(p, archive(doc));
  storeVariable(4, "lapdist_offset", 1.5f);

  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meascalinfo_virtchan_task: found 30 virtual channels, measurement activate", 20000))
      << p.logText();
  ASSERT_TRUE(shellUp(p)) << p.logText();
  // The number is right-aligned: five spaces precede 1.500000 and four precede 27.125000. Both
  // values are exact in binary, so the six decimals can be compared as text.
  EXPECT_EQ(tool("0 getvar lapdist_offset").out, "value:     1.500000\nresult: 0\n");
  EXPECT_EQ(tool("0 setvar lapdist_offset 27.125").out, "ok\nresult: 0\n");
  EXPECT_EQ(tool("0 setvar nosuch 1").out, "variable nosuch not found\nresult: 0\n");
  // Values that are not finite numbers of the variable's type (f32) write nothing.
  for (const char* bad : {"1e40", "-1e40", "nan", "inf", "-inf", "27.5x", "abc"})
    EXPECT_EQ(tool(std::string("0 setvar lapdist_offset ") + bad).out,
              std::string("error: ") + bad + " is not a finite f32 number\nresult: 0\n");
  // Proves that none of the refused values replaced 27.125.
  EXPECT_EQ(tool("0 getvar lapdist_offset").out, "value:    27.125000\nresult: 0\n");
  ASSERT_TRUE(p.postrun(0));
  ASSERT_EQ(p.wait(20000), 0) << p.logText();

  // The same device folder is used and nothing is stored in between, so 27.125 can only come from
  // what the first run saved.
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(shellUp(p)) << p.logText();
  EXPECT_EQ(tool("0 getvar lapdist_offset").out, "value:    27.125000\nresult: 0\n");
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

TEST_F(VchanWox, BadArchiveLeavesTheProcessRunningWithoutVirtualChannels) {
  WoxProc p;
  std::vector<uint8_t> z = archive("<ChannelList/>");
  put32(z, 18, 5);  // a compressed size whose read length would wrap
  writeArchive(p, z);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meascalinfo_virtchan_task: cfg:/channels.zip not correct, no virtual channels registered",
                        20000))
      << p.logText();
  EXPECT_GE(p.find("unzip_decr(): unexpect header of zip file"), 0);
  // The shell must still answer after the refusal, which shows that the process runs on.
  ASSERT_TRUE(shellUp(p)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

// Two channels of one name: one line names the channel, the one taken (the first) and
// the one left out; the other channels are registered as usual.
TEST_F(VchanWox, DuplicateChannelNamesAreNamed) {
  WoxProc p;
  std::string doc = "<ChannelList><WOXChannels>" + channel("vchdup_speed", 0x26040000) +
                    channel("vchdup_other", 0x26040004) + channel("vchdup_speed", 0x26040008) +
                    "</WOXChannels></ChannelList>";
  writeArchive(p, archive(doc));
  ASSERT_TRUE(p.start());
  // The count is of the channels found in the archive, so it includes the duplicate: 3, although
  // only two names get registered.
  ASSERT_TRUE(p.waitLog("meascalinfo_virtchan_task: found 3 virtual channels, measurement activate", 20000))
      << p.logText();
  EXPECT_GE(p.find("virtual channel vchdup_speed (address 0x26040008) left out: the name is already registered "
                   "(address 0x26040000), that one is used"),
            0)
      << p.logText();
  // A negative position means the text is absent: the channel between the two duplicates must not
  // be reported as left out.
  EXPECT_LT(p.find("vchdup_other (address"), 0) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

// An entry above the size cap is refused with its size and the setting that caps it.
TEST_F(VchanWox, EntryAboveTheSizeCapNamesTheSetting) {
  std::string doc = "<ChannelList><WOXChannels>";
  for (int i = 0; i < 20; i++) doc += channel("vchcap_" + std::to_string(i), 0x26040000 + 4 * i);
  doc += "</WOXChannels></ChannelList>";
  std::vector<uint8_t> z = archive(doc);
  // Reads the compressed size, stored little-endian at offset 18 of the ZIP local file header, so
  // that the expected message can quote it.
  uint32_t c = (uint32_t)z[18] | (uint32_t)z[19] << 8 | (uint32_t)z[20] << 16 | (uint32_t)z[21] << 24;
  // Each cap lies below one of the two sizes and must produce the message for that size. The first
  // is the tightest case: a document of 1000 bytes would meet a cap of 999.
  struct Case {
    uint32_t cap;
    std::string says;
  } cases[] = {
      {(uint32_t)doc.size() - 1, "unzip_decr(): uncompressed size " + std::to_string(doc.size()) +
                                     " is above vchan.max_size (" + std::to_string(doc.size() - 1) + ")"},
      {c - 21, "unzip_decr(): compressed size " + std::to_string(c) + " is above vchan.max_size (" +
                   std::to_string(c - 21) + ")"},
  };
  for (const Case& k : cases) {
    WoxProc p;
    writeArchive(p, z);
    // Must be set before the start so that the new process inherits it.
    p.setEnv("WOX_VCHAN_MAX_SIZE", std::to_string(k.cap));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("meascalinfo_virtchan_task: cfg:/channels.zip not correct, no virtual channels registered",
                          20000))
        << p.logText();
    EXPECT_GE(p.find(k.says), 0) << k.says << "\n" << p.logText();
    // The entry has to be refused by the size comparison and not by an allocation that failed.
    EXPECT_LT(p.find("out of memory"), 0) << p.logText();
    ASSERT_TRUE(p.postrun(0));
    EXPECT_EQ(p.wait(20000), 0) << p.logText();
  }
}

TEST_F(VchanWox, WithoutTheDriveNoVirtualChannelIsMeasurable) {
  WoxProc p;
  // The archive is present, so the missing drive is the only reason for having no channels.
  writeArchive(p, archive("<ChannelList/>"));
  p.setEnv("WOX_DRIVE_CFG_PRESENT", "0");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meascalinfo_virtchan_task(): drive: cfg: not found, no virtual channel measurable", 20000))
      << p.logText();
  // No unpacker message may appear: the drive check ends the task before the archive is touched.
  EXPECT_LT(p.find("unzip_decr()"), 0);
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
