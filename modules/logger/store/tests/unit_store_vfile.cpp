// Virtual files: slots and indexes of the registry, lookup by time, and the life of a
// file until its close action has passed every writer.
#include "modules/logger/store/tests/store_test_env.h"

using namespace storetest;

namespace {

class StoreVFile : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  void TearDown() override {
    delete be;
    virtualFiles.clearForTest();
    storeTimesReset();
  }
  Backend* be = nullptr;
};

TEST_F(StoreVFile, SlotsIndexesAndRemoval) {
  for (int i = 0; i < 32; i++) ASSERT_NE(virtualFiles.create(0, record(0, (uint8_t)i, 1000u * i)), nullptr) << i;
  MeasAppStore_FileInfo_s* extra = record(0, 40);
  EXPECT_EQ(virtualFiles.create(0, extra), nullptr);
  EXPECT_EQ(logtapCount(logtapDrain(), "VirtualFiles::create() file slots full"), 1);
  EXPECT_EQ(extra->vfIdx, -1);
  // another kind has slots of its own
  VirtualFile* other = virtualFiles.create(2, record(2, 1));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->vfIdx(), 0);

  struct Step {
    int remove;  // index to remove
    int oldestAfter;
  };
  const Step steps[] = {{5, 0}, {6, 0}, {0, 1}, {1, 2}, {3, 2}, {4, 2}, {2, 7}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.remove);
    VirtualFile* vf = virtualFiles.remove(0, s.remove);
    ASSERT_NE(vf, nullptr);
    delete vf;
    EXPECT_EQ(virtualFiles.oldest(0), s.oldestAfter);
  }
  EXPECT_EQ(virtualFiles.remove(0, 5), nullptr);  // already gone
  // the next file takes index 32 in the slot of index 0
  VirtualFile* vf = virtualFiles.create(0, extra);
  ASSERT_NE(vf, nullptr);
  EXPECT_EQ(vf->vfIdx(), 32);
  EXPECT_EQ(extra->vfIdx, 32);
  EXPECT_EQ(virtualFiles.get(0, 32), vf);
  EXPECT_EQ(virtualFiles.get(0, 0), nullptr);
}

TEST_F(StoreVFile, FindGivesTheOldestFileCoveringTheTime) {
  MeasAppStore_FileInfo_s* a = record(0, 1, 1000);
  MeasAppStore_FileInfo_s* b = record(0, 2, 5000);
  ASSERT_NE(virtualFiles.create(0, a), nullptr);
  ASSERT_NE(virtualFiles.create(0, b), nullptr);
  a->closeTs = 4999;
  struct Case {
    uint32_t ts;
    int want;
  };
  const Case cases[] = {{999, -1}, {1000, 0}, {4999, 0}, {5000, 1}, {0x7FFFFFFF, 1}};
  for (const Case& c : cases) EXPECT_EQ(virtualFiles.find(0, c.ts), c.want) << c.ts;
  EXPECT_EQ(virtualFiles.find(2, 2000), -1);
  // across the wrap of the time stamp
  MeasAppStore_FileInfo_s* w = record(2, 3, 0xFFFFFF00u);
  ASSERT_NE(virtualFiles.create(2, w), nullptr);
  EXPECT_EQ(virtualFiles.find(2, 0x10), 0);
  EXPECT_EQ(virtualFiles.find(2, 0xFFFFFE00u), -1);
}

TEST_F(StoreVFile, HeaderItemsFollowTheConfigurationAndTheFileRecord) {
  MeasAppStore_FileInfo_s* r = record(2, 3, 777);
  VirtualFile* vf = virtualFiles.create(2, r);
  ASSERT_NE(vf, nullptr);
  // 2 descriptors, the 64-byte image, identification, meta 1, 4 and 3
  EXPECT_EQ(vf->headerBytes(), 2u * 9u + 64u + 100u);
  EXPECT_EQ(r->byteCount, vf->headerBytes());
  char name[40];
  ASSERT_EQ(vf->getFileName(name, sizeof name), 1);
  EXPECT_STREQ(name, r->fileName);
  EXPECT_EQ(vf->getFileName(name, 5), 0);  // does not fit
}

TEST_F(StoreVFile, TheCloseActionDeletesTheFileOnlyAfterEveryWriterPassedIt) {
  storeTimes.headStartMs = 0;
  be = new Backend(0);
  FakeWriter* fast = new FakeWriter(1, *be);
  FakeWriter* slow = new FakeWriter(2, *be);
  fast->wantSubscribe.store(true);
  slow->wantSubscribe.store(true);
  fast->start("tVfFast");
  slow->start("tVfSlow");
  ASSERT_TRUE(waitFor([&] { return fast->isSubscribed() && slow->isSubscribed(); }));
  slow->paused.store(true);
  MeasAppStore_FileInfo_s* r = record(0, 1, 10);
  VirtualFile* vf = virtualFiles.create(0, r);
  ASSERT_NE(vf, nullptr);
  int idx = vf->vfIdx();
  be->add(data(20, 8, idx), 36);
  be->add(new ActionClose(0, idx), 24);
  EXPECT_EQ(r->vfIdx, -1);  // the record left the file queue at once
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(fast->m);
    return !fast->calls.empty() && fast->calls.back() == "close " + std::to_string(idx);
  })) << (fast->calls.empty() ? std::string("none") : fast->calls.back()) << " " << fast->calls.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(virtualFiles.get(0, idx), vf);  // the slow writer has not passed it
  slow->paused.store(false);
  ASSERT_TRUE(waitFor([&] { return slow->seenCount() == 1; }));
  // a node goes once every writer holds a later one
  be->add(data(30, 8, 99), 36);
  ASSERT_TRUE(waitFor([&] { return virtualFiles.get(0, idx) == nullptr; }));
  std::lock_guard<std::mutex> g(slow->m);
  ASSERT_GE(slow->calls.size(), 2u);
  EXPECT_EQ(slow->calls[1], "close " + std::to_string(idx));
}

}  // namespace
