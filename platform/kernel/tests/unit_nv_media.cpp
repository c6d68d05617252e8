// The NV medium: stores land in the kernel's image of the medium at once and reach the
// disk file behind the caller's back; the file never reads zeros where nothing was
// written; an image left by an earlier file is not taken for the current one.
#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/nv_media.h"
#include "platform/kernel/tests/kernel_test_env.h"

using namespace ktest;

namespace {

long store(const void* p, size_t n, long off) { return kernelSyscall((kword_t)p, (kword_t)n, off, 0, 0, 0, 0, 0, 2692); }
long load(void* p, size_t n, long off) { return kernelSyscall((kword_t)p, (kword_t)n, off, 0, 0, 0, 0, 0, 2693); }

std::vector<uint8_t> fileBytes(const std::string& path, long off, size_t n) {
  std::vector<uint8_t> out(n, 0xEE);  // neither erased nor zero: bytes the file lacks
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ssize_t got = pread(fd, out.data(), n, off);
    if (got >= 0) out.resize((size_t)got);
    close(fd);
  }
  return out;
}

std::vector<std::string> images() {
  std::vector<std::string> found;
  std::string pattern = std::string(rtosSetting("rtos.shmdir", "/dev/shm")) + "/wox." + getenv("WOX_NAMESPACE") +
                        ".nvimage-*";
  glob_t g;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) found.emplace_back(g.gl_pathv[i]);
    globfree(&g);
  }
  return found;
}

class NvMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    restart();
    nvMediaClose();
    path_ = nvMediaPath();
    nvMediaClose();
    unlink(path_.c_str());
  }
  void TearDown() override {
    nvMediaClose();
    unlink(path_.c_str());
    unsetenv("WOX_NV_SYNC");
    kernelResetForTest();
  }
  std::string path_;
};

}  // namespace

// The flusher writes the stores into the file and, with nv.sync = 1, syncs them, with
// nobody asking; with nv.sync = 0 they reach the file all the same, only unsynced.
TEST_F(NvMedium, StoresReachTheFileWithoutBeingAsked) {
  for (const char* sync : {"1", "0"}) {
    SCOPED_TRACE(std::string("nv.sync ") + sync);
    nvMediaClose();
    restart({{"WOX_NV_SYNC", sync}});
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t syncs = nvMediaSyncCount();
    ASSERT_EQ(store(bytes, sizeof bytes, 0x10000), 0);
    std::vector<uint8_t> want(bytes, bytes + sizeof bytes);
    EXPECT_TRUE(waitFor([&] { return fileBytes(path_, 0x10000, 8) == want; }, 10000));
    if (strcmp(sync, "1") == 0) {
      EXPECT_TRUE(waitFor([&] { return nvMediaSyncCount() > syncs; }, 10000));
    }
    EXPECT_EQ(images().size(), 1u);  // the image is held while the medium is open
    nvMediaClose();
    EXPECT_TRUE(images().empty());
    EXPECT_EQ(fileBytes(path_, 0x10000, 8), want);
  }
}

// A fresh medium stored to only near its end: the file holds erased bytes (0xFF), not
// a hole of zeros, before that range, and reads back the same through a new opening.
TEST_F(NvMedium, AFreshFileGrowsWithErasedBytes) {
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(store(bytes, sizeof bytes, 0x7EC00), 0);
  ASSERT_TRUE(nvMediaFlush());
  std::vector<uint8_t> head = fileBytes(path_, 0, 0x7EC00);
  ASSERT_EQ(head.size(), 0x7ECu * 0x100);
  for (size_t i = 0; i < head.size(); i++) ASSERT_EQ(head[i], 0xFF) << "file byte " << i;
  EXPECT_EQ(fileBytes(path_, 0x7EC00, 4), std::vector<uint8_t>(bytes, bytes + 4));
  nvMediaClose();
  uint8_t back[8];
  ASSERT_EQ(load(back, sizeof back, 0x7EBFC), 0);
  const uint8_t want[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(memcmp(back, want, 8), 0);
  ASSERT_EQ(load(back, 4, 0x7FFFC), 0);  // beyond the file's end
  EXPECT_EQ(memcmp(back, want, 4), 0);
}

// An image in the shared folder under the current file's numbers but made for another
// file (an earlier one that had the same inode number) is replaced, never read.
TEST_F(NvMedium, AnImageOfAnEarlierFileIsNotTaken) {
  const uint8_t bytes[] = {0xA5, 0xA5, 0xA5, 0xA5};
  ASSERT_EQ(store(bytes, sizeof bytes, 0x10000), 0);
  std::vector<std::string> held = images();
  ASSERT_EQ(held.size(), 1u);
  std::string image = held[0];
  // Keep a copy of the image, then close: the file holds the bytes, the image is gone.
  std::vector<uint8_t> copy = fileBytes(image, 0, 4096 + 0x80000);
  ASSERT_EQ(copy.size(), 4096u + 0x80000);
  nvMediaClose();
  ASSERT_TRUE(images().empty());
  // The copy, as an earlier file's image: another birth time, other contents.
  int64_t born;
  memcpy(&born, copy.data() + 24, 8);
  born -= 1000;
  memcpy(copy.data() + 24, &born, 8);
  memset(copy.data() + 4096 + 0x10000, 0x5A, 4);
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, copy.data(), copy.size()), (ssize_t)copy.size());
  close(fd);
  uint8_t back[4];
  ASSERT_EQ(load(back, 4, 0x10000), 0);
  EXPECT_EQ(memcmp(back, bytes, 4), 0) << "the earlier file's image was read";
  nvMediaClose();
  EXPECT_TRUE(images().empty());
  EXPECT_EQ(fileBytes(path_, 0x10000, 4), std::vector<uint8_t>(bytes, bytes + 4));
}

// Two openings of one medium (two processes on one device folder) share one image:
// what one stores the other reads, and the image stays until the last one closes.
// A second kernel is played by opening the image's file as a second user would, with
// a shared lock.
TEST_F(NvMedium, TheImageStaysWhileAnotherUserHoldsIt) {
  const uint8_t first[] = {1, 1, 1, 1};
  ASSERT_EQ(store(first, 4, 0x10000), 0);
  std::vector<std::string> held = images();
  ASSERT_EQ(held.size(), 1u);
  int other = open(held[0].c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  const uint8_t second[] = {2, 2, 2, 2};
  ASSERT_EQ(pwrite(other, second, 4, 4096 + 0x10004), 4);  // the other user's store
  nvMediaClose();
  EXPECT_EQ(images().size(), 1u) << "removed while another user holds it";
  uint8_t back[8];
  ASSERT_EQ(load(back, 8, 0x10000), 0);  // opens it again: the shared image
  const uint8_t want[8] = {1, 1, 1, 1, 2, 2, 2, 2};
  EXPECT_EQ(memcmp(back, want, 8), 0);
  close(other);  // the other user is gone (killed: its lock ends with it)
  nvMediaClose();  // the last user writes what differs, the other's store too
  EXPECT_TRUE(images().empty());
  EXPECT_EQ(fileBytes(path_, 0x10000, 8), std::vector<uint8_t>(want, want + 8));
}
