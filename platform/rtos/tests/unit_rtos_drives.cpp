// Logger drives on host folders: drive states and their faults, and every file-system
// call of the drives.
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/tests/test_env.h"

namespace {

// Resolves a volume path to the host path behind it, so that a test can check or prepare a file
// with plain host calls, past the drive layer. EXPECT is used because a gtest ASSERT needs a
// function that returns void.
std::string host(const char* volumePath) {
  char out[PATH_MAX];
  EXPECT_EQ(rtosResolvePath(volumePath, out, sizeof out), 0);
  return out;
}

// Replaces the whole file if it exists. A failed ASSERT ends only this helper, so the calling test
// runs on.
void put(const char* volumePath, const std::string& data) {
  int fd = rtosOpen(volumePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << volumePath << " " << strerror(errno);
  ASSERT_EQ(rtosWrite(fd, data.data(), data.size()), (ssize_t)data.size());
  rtosClose(fd);
}

// Drive states outlive a single test, so the fixture resets them on both sides of each one. Only
// the folders of meas: and usb_meas: are emptied; files put on cfg: stay for the tests that
// follow.
class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    rtosDriveReset();
    // The folder itself goes too, and tests open meas: straight afterwards, so the layer is
    // expected to bring it back.
    std::string cmd = "rm -rf " + rtos_test::deviceDir() + "/volumes/meas " + rtos_test::deviceDir() +
                      "/volumes/usb_meas";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void TearDown() override { rtosDriveReset(); }
  // Reads the state, lets f edit it and writes it back, so fields that f leaves alone keep their
  // values from earlier steps. f is a plain function pointer: a lambda passed here cannot capture.
  static void change(const char* drive, void (*f)(RtosDriveState&)) {
    RtosDriveState s;
    ASSERT_EQ(rtosDriveGet(drive, &s), 0);
    f(s);
    ASSERT_EQ(rtosDriveSet(drive, &s), 0);
  }
  // A drive name alone opens the folder of the volume; the ioctls that concern a whole drive are
  // made on this descriptor.
  static int rootFd(const char* drive) { return rtosOpen(drive, O_RDONLY, 0); }
};

TEST_F(Drives, StatesStartFromTheSettings) {
  struct Case {
    const char* drive;
    uint32_t present;
  } cases[] = {{"cfg:", 1}, {"c:", 1}, {"meas:", 1}, {"meas2:", 0}, {"usb_meas:", 0}};
  for (const Case& c : cases) {
    RtosDriveState s;
    ASSERT_EQ(rtosDriveGet(c.drive, &s), 0) << c.drive;
    EXPECT_EQ(s.present, c.present) << c.drive;
    EXPECT_EQ(s.readonly, 0u);
    EXPECT_EQ(s.quota, 0u);
    EXPECT_EQ(s.capacity, 679u);
  }
  RtosDriveState s;
  // An unknown drive and a null name are both refused, with no state to read.
  EXPECT_EQ(rtosDriveGet("x:", &s), -1);
  EXPECT_EQ(rtosDriveGet(nullptr, &s), -1);
  EXPECT_EQ(rtosDriveIndex("usb_meas"), 4);
}

TEST_F(Drives, FaultsLandWhereTheCodeWrites) {
  put("meas:/a.dat", "0123456789");
  // pulled: open, write, flush and ioctl fail with EIO
  int fd = rtosOpen("meas:/a.dat", O_RDWR, 0);
  // Opened before the drive is pulled, so the faults must also show on a descriptor that was good
  // when it was made.
  ASSERT_GE(fd, 0);
  change("meas:", [](RtosDriveState& s) { s.present = 0; });
  errno = 0;
  EXPECT_EQ(rtosWrite(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(rtosIoctl(fd, FIOFLUSH, 0), -1);
  EXPECT_EQ(errno, EIO);
  RtosFileStat fst;
  EXPECT_EQ(rtosIoctl(fd, FIOFSTATGET, (intptr_t)&fst), -1);
  rtosClose(fd);
  EXPECT_EQ(rtosOpen("meas:/a.dat", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(rtosFopen("meas:/a.dat", "r"), nullptr);
  // read-only: reading works, creating and writing do not
  change("meas:", [](RtosDriveState& s) {
    // The drive has to be present again, or EIO would hide the read-only error.
    s.present = 1;
    s.readonly = 1;
  });
  fd = rtosOpen("meas:/a.dat", O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  rtosClose(fd);
  EXPECT_EQ(rtosOpen("meas:/b.dat", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  // Append mode is refused at the open, before any byte is written.
  EXPECT_EQ(rtosFopen("meas:/a.dat", "a"), nullptr);
  EXPECT_EQ(errno, EROFS);
  // quota: a write stores what fits, then fails with ENOSPC
  change("meas:", [](RtosDriveState& s) {
    s.readonly = 0;
    // a.dat already holds 10 of the 16 bytes, so 6 are left: the 10-byte write below returns 6 and
    // the next one finds no room.
    s.quota = 16;
  });
  fd = rtosOpen("meas:/b.dat", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rtosWrite(fd, "abcdefghij", 10), 6);
  EXPECT_EQ(rtosWrite(fd, "k", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The stream takes over fd, so the fclose below closes both.
  FILE* f = rtosFdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  fputs("more", f);
  // The text fits the stream's buffer, so the full drive shows only when the buffer is flushed.
  EXPECT_NE(fflush(f), 0);
  EXPECT_EQ(errno, ENOSPC);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat(host("meas:/b.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  // a stream whose flush fills the drive part of the way stores what fits and says why
  uintmax_t used = 0;
  // Adds up what the quota counts; names with a leading dot, such as the attribute sidecar, are
  // left out. Here that is 10 + 6 = 16 bytes.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(host("meas:/b.dat")).parent_path()))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') used += e.file_size();
  // Static because the lambda given to change() cannot capture a local variable.
  static uint64_t quota;
  // 16 used plus 10 gives a quota of 26, so the first 10 of the 20 characters fit.
  quota = used + 10;
  change("meas:", [](RtosDriveState& s) { s.quota = quota; });
  fd = rtosOpen("meas:/c.dat", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  f = rtosFdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  fputs("0123456789abcdefghij", f);
  errno = EEXIST;  // left over from an earlier call
  EXPECT_NE(fflush(f), 0);
  EXPECT_EQ(errno, ENOSPC);
  fclose(f);
  ASSERT_EQ(stat(host("meas:/c.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
}

TEST_F(Drives, StreamWritesThroughTheLayer) {
  int fd = rtosOpen("meas:/s.dat", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  FILE* f = rtosFdopen(fd, "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fwrite("hello", 1, 5, f), 5u);
  EXPECT_EQ(fflush(f), 0);
  // Stdio needs a flush or a reposition between writing and reading on one stream.
  rewind(f);
  char buf[8] = {0};
  EXPECT_EQ(fread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(fclose(f), 0);
}

TEST_F(Drives, FileNameStatusAndAttributes) {
  put("meas:/A0101000.001", "data");
  int fd = rtosOpen("meas:/A0101000.001", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char name[RTOS_FILENAME_MAX];
  ASSERT_EQ(rtosIoctl(fd, FIOGETNAME, (intptr_t)name), 0);
  EXPECT_STREQ(name, "meas:/A0101000.001");
  RtosFileStat st;
  ASSERT_EQ(rtosIoctl(fd, FIOFSTATGET, (intptr_t)&st), 0);
  EXPECT_EQ(st.size, 4u);
  EXPECT_EQ(st.attrib, RTOS_ATTR_ARCHIVE);  // written on a measurement volume
  // The read-only bit shows in the host mode as 0444. The 0x04 bit changes nothing there but must
  // still read back, so the mode alone cannot hold the attributes.
  st.attrib = RTOS_ATTR_READONLY | 0x04;
  ASSERT_EQ(rtosIoctl(fd, FIOFSTATSET, (intptr_t)&st), 0);
  struct stat hs;
  ASSERT_EQ(stat(host("meas:/A0101000.001").c_str(), &hs), 0);
  EXPECT_EQ(hs.st_mode & 0777, 0444u);
  ASSERT_EQ(rtosIoctl(fd, FIOFSTATGET, (intptr_t)&st), 0);
  EXPECT_EQ(st.attrib, RTOS_ATTR_READONLY | 0x04);
  st.attrib = 0;
  ASSERT_EQ(rtosIoctl(fd, FIOFSTATSET, (intptr_t)&st), 0);
  ASSERT_EQ(stat(host("meas:/A0101000.001").c_str(), &hs), 0);
  EXPECT_EQ(hs.st_mode & 0777, 0644u);
  rtosClose(fd);
  // a host file has no drive name; cfg: files get no archive bit
  put("cfg:/x.xml", "x");
  fd = rtosOpen("cfg:/x.xml", O_RDONLY, 0);
  ASSERT_EQ(rtosIoctl(fd, FIOFSTATGET, (intptr_t)&st), 0);
  EXPECT_EQ(st.attrib, 0);
  rtosClose(fd);
  // Opened with the host call, so no volume path belongs to this descriptor.
  fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(rtosIoctl(fd, FIOGETNAME, (intptr_t)name), -1);
  close(fd);
}

TEST_F(Drives, StatisticsDirectoryFlagAndSync) {
  for (const char* n : {"meas:/A1", "meas:/A2", "meas:/A3"}) put(n, "x");
  rtosMkdir("meas:/sub", 0755);
  int fd = rootFd("meas:");
  ASSERT_GE(fd, 0);
  // Starts non-zero, so the 0 expected below must come from the call.
  uint32_t d = 7;
  ASSERT_EQ(rtosIoctl(fd, FIOGETDIRATTR, (intptr_t)&d), 0);
  EXPECT_EQ(d, 0u);
  // The set call takes the value itself as its argument; the get call takes a pointer.
  ASSERT_EQ(rtosIoctl(fd, FIOSETDIRATTR, 1), 0);
  ASSERT_EQ(rtosIoctl(fd, FIOGETDIRATTR, (intptr_t)&d), 0);
  EXPECT_EQ(d, 1u);
  uint8_t raw[32];
  ASSERT_EQ(rtosIoctl(fd, FIOFSSTAT, (intptr_t)raw), 0);
  uint32_t files, freeEntries;
  // The counts sit at byte offsets 20 and 24; memcpy avoids reading a byte buffer through a wider,
  // perhaps misaligned, pointer.
  memcpy(&files, raw + 20, 4);
  memcpy(&freeEntries, raw + 24, 4);
  EXPECT_EQ(files, 3u);  // the sidecar and the folder do not count
  // 679 entries of capacity less 3 files.
  EXPECT_EQ(freeEntries, 676u);
  // Fewer entries than files present: the free count must stop at 0, as 2 - 3 would wrap to a huge
  // unsigned number.
  change("meas:", [](RtosDriveState& s) { s.capacity = 2; });
  ASSERT_EQ(rtosIoctl(fd, FIOFSSTAT, (intptr_t)raw), 0);
  memcpy(&freeEntries, raw + 24, 4);
  EXPECT_EQ(freeEntries, 0u);
  EXPECT_EQ(rtosIoctl(fd, FIOSYNC, 0), 0);
  rtosClose(fd);
  fd = rtosOpen("meas:/A1", O_RDWR, 0);
  EXPECT_EQ(rtosIoctl(fd, FIOFLUSH, 0), 0);  // fsync of the file
  rtosClose(fd);
}

TEST_F(Drives, FindFirstNextListsTheFilesSorted) {
  int fd = rootFd("meas:");
  ASSERT_GE(fd, 0);
  char name[RTOS_FINDNAME_LEN];
  EXPECT_EQ(rtosIoctl(fd, FIOFINDNEXT, (intptr_t)name), -1);  // no list yet
  ASSERT_EQ(rtosIoctl(fd, FIOFINDFIRST, (intptr_t)name), 0);
  // An empty drive is no error: the call succeeds and the empty name marks the end of the list.
  EXPECT_STREQ(name, "");
  rtosClose(fd);
  for (const char* n : {"meas:/B2", "meas:/A1", "meas:/C3"}) put(n, "x");
  rtosMkdir("meas:/dir", 0755);
  fd = rootFd("meas:");
  std::vector<std::string> seen;
  ASSERT_EQ(rtosIoctl(fd, FIOFINDFIRST, (intptr_t)name), 0);
  // A0 would sort first, so its absence from the result shows that the list is a snapshot.
  put("meas:/A0", "x");  // after the list was taken
  while (name[0]) {
    seen.push_back(name);
    ASSERT_EQ(rtosIoctl(fd, FIOFINDNEXT, (intptr_t)name), 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A1", "B2", "C3"}));  // sidecar ".wox_attrib" skipped
  // The sidecar does exist on the host, so the listing left it out on purpose.
  EXPECT_TRUE(woxFileExists(host("meas:/.wox_attrib")));
  rtosClose(fd);
}

TEST_F(Drives, UnlinkRemovesOnlyFilesDirectlyInTheFolder) {
  put("meas:/A1", "x");
  put("cfg:/keep.txt", "keep");
  rtosMkdir("meas:/dir", 0755);
  // A link inside the drive to a file on another one: unlinking must remove the link and leave its
  // target.
  ASSERT_EQ(symlink(host("cfg:/keep.txt").c_str(), host("meas:/link").c_str()), 0);
  int fd = rootFd("meas:");
  ASSERT_GE(fd, 0);
  // Refused by name: anything with a separator, the parent folder, an empty name and the sidecar.
  for (const char* bad : {"../x", "dir/y", "..", "", ".wox_attrib"}) {
    EXPECT_EQ(rtosIoctl(fd, FIOQLFUNLINK, (intptr_t)bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_EQ(rtosIoctl(fd, FIOQLFUNLINK, (intptr_t) "dir"), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(rtosIoctl(fd, FIOQLFUNLINK, (intptr_t) "link"), 0);
  EXPECT_TRUE(woxFileExists(host("cfg:/keep.txt")));
  struct stat st;
  // lstat looks at the link itself and does not follow it.
  EXPECT_NE(lstat(host("meas:/link").c_str(), &st), 0);
  EXPECT_EQ(rtosIoctl(fd, FIOQLFUNLINK, (intptr_t) "A1"), 0);
  EXPECT_FALSE(woxFileExists(host("meas:/A1")));
  EXPECT_EQ(rtosIoctl(fd, FIOQLFUNLINK, (intptr_t) "A1"), -1);
  EXPECT_EQ(errno, ENOENT);
  rtosClose(fd);
}

}  // namespace
