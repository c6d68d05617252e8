// Resource manager: pools with limits and eviction, shared references, dumped
// references still held, file names kept inside the bundle, files read into
// memory, the file I/O manager stack and asynchronous loads on the loader thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

namespace fs = std::filesystem;
using wox_test::LogCapture;

namespace {

// An application loaded from a model file in its own folder (the bundle).
struct Bundle {
  // Stays empty when mkdtemp fails, which the destructor takes to mean there is no folder to
  // remove.
  fs::path dir;
  gr_application_t* app = nullptr;
  // rm and r are borrowed from the application's manager table, so they are valid only while app
  // lives. Both stay null when the set-up fails, which is why tests assert on rm before using it.
  gr_resourcemgr_t* rm = nullptr;
  gr_rendermgr_t* r = nullptr;

  // Options come in pairs, a manager name followed by its option string, as in {"resource_mgr",
  // "image=100"}.
  explicit Bundle(std::vector<const char*> opts = {}) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/wox_res_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;  // no folder (disk full): the test's asserts say so
    dir = tmpl;
    // The temporary stream closes at the end of this statement, so the model is completely on disk
    // before the application reads it.
    std::ofstream(dir / "app.gapp") << wox_test::mini_model("screen Main default");
    app = gr_application_create_args((dir / "app.gapp").c_str(), GR_SOURCE_PATH, opts.data(), (int)opts.size());
    if (!app) return;
    rm = app->managers->resource;
    r = app->managers->render;
  }
  // The application is freed first, while its folder still exists, and only then is the folder
  // deleted.
  ~Bundle() {
    if (app) gr_application_free(app);
    if (!dir.empty()) fs::remove_all(dir);
  }
  // An image of 256 x kb pixels (kb KiB in ARGB8888).
  void image(const char* name, int kb) { gr_memrender_add_image(r, name, 256, kb, 0xff102030); }
  // A non-null result is a held reference and needs one release_ref. The two zeros ask for no
  // particular size, so the pool key is the bare name.
  gr_resource_ref_t* get(const char* name) { return rm->get_ref(rm, "image", name, 0, 0); }
  std::vector<std::string> keys(const char* pool) {
    std::vector<std::string> out;
    // The callback is a plain function pointer and cannot capture, so the output vector travels
    // through the user pointer.
    rm->walk_pool(
        rm, pool,
        [](gr_resourcemgr_t*, const char* key, int, void* user) {
          ((std::vector<std::string>*)user)->push_back(key);
          // Zero lets the walk go on to the next entry.
          return 0;
        },
        &out);
    return out;
  }
  // Counts the render operations whose text starts with prefix. The operation list is not cleared
  // between calls, so the numbers are totals since the application was created.
  int ops(const std::string& prefix) {
    int n = 0;
    for (int i = 0; i < gr_memrender_op_count(r); ++i)
      if (std::string(gr_memrender_op(r, i)).rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

TEST(Resource, TableHasItsOperationsAndPools) {
  Bundle b;
  ASSERT_NE(b.rm, nullptr);
  EXPECT_EQ(b.rm->size, sizeof(gr_resourcemgr_t));
  // Pins the table's layout: an entry added or removed changes the size and has to be reflected
  // here.
  EXPECT_EQ(sizeof(gr_resourcemgr_t), 15 * sizeof(void*));
  // With a null pool name the walk visits the pools themselves instead of the entries of one pool.
  EXPECT_EQ(b.keys(nullptr), (std::vector<std::string>{"font", "image", "file_mem"}));
  EXPECT_EQ(gr_get_fio_mgr(b.app), b.app->managers->fio);
}

TEST(Resource, LimitsSharingAndEviction) {
  // The image pool is limited to 100 KiB. Images here are 256 pixels wide at 4 bytes each, so the
  // kb argument is directly the size in KiB.
  Bundle b({"resource_mgr", "image=100"});
  ASSERT_NE(b.rm, nullptr);
  LogCapture log;
  wox_test::LevelGuard level(9);
  // This only tells the renderer about the images. None enters the pool until it is requested.
  for (auto [n, kb] : std::vector<std::pair<const char*, int>>{
           {"big.png", 120}, {"a.png", 40}, {"b.png", 20}, {"c.png", 30}, {"d.png", 25}, {"f.png", 60}})
    b.image(n, kb);

  // Larger than the whole pool: refused, nothing evicted.
  gr_resource_ref_t* small = b.get("b.png");
  // Released but still pooled, so b.png could be evicted. Finding it there after big.png is
  // refused shows that no room was made for an image that can't fit anyway.
  b.rm->release_ref(b.rm, small);
  EXPECT_EQ(b.get("big.png"), nullptr);
  // The size is 256 * 120 * 4 = 122880 bytes.
  EXPECT_TRUE(log.has("Load a resource bigger than the pool: Pool: image Resource: big.png:122880"));
  EXPECT_EQ(b.keys("image"), (std::vector<std::string>{"b.png"}));

  // The same image twice: one reference, count 2, not evictable until released twice.
  gr_resource_ref_t* a1 = b.get("a.png");
  gr_resource_ref_t* a2 = b.get("a.png");
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(gr_resource_ref_count(a1), 2);
  EXPECT_EQ(b.ops("image_create"), 3);  // b, big, a once
  gr_resource_ref_t* c = b.get("c.png");
  // b 20 + a 40 + c 30 = 90; d (25) needs room and only b is unheld and too small.
  log.clear();
  // Requesting b again pins it and moves it to the end of the list. Now all three entries are
  // held, and 90 + 25 = 115 exceeds 100, so d has to fail and the pool keeps its three entries.
  gr_resource_ref_t* held_b = b.get("b.png");
  EXPECT_EQ(b.get("d.png"), nullptr);
  EXPECT_TRUE(log.has("Can't load resource - pool full: Pool: image Resource: d.png"));
  EXPECT_EQ(b.keys("image").size(), 3u);
  b.rm->release_ref(b.rm, held_b);
  b.rm->release_ref(b.rm, c);
  // a1 and a2 are the same pointer with a count of 2, so it takes both releases to make a
  // evictable. Reading the count afterwards works because the pool still owns the entry.
  b.rm->release_ref(b.rm, a1);
  b.rm->release_ref(b.rm, a2);
  EXPECT_EQ(gr_resource_ref_count(a1), 0);
  b.rm->release_ref(b.rm, a1);  // never below 0
  EXPECT_EQ(gr_resource_ref_count(a1), 0);

  // List now a, c, b (least recently requested first). d (25) evicts the first
  // unheld one at least as large: a (40).
  log.clear();
  // Dropping a leaves 30 + 20 + 25 = 75 KiB, and the newcomer goes to the end of the list.
  gr_resource_ref_t* d = b.get("d.png");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(log.has("Dumping resource: Pool: image Resource: a.png"));
  EXPECT_EQ(b.keys("image"), (std::vector<std::string>{"c.png", "b.png", "d.png"}));
  b.rm->release_ref(b.rm, d);
  // f (60) with c 30, b 20, d 25: none large enough, so the oldest go one by one.
  log.clear();
  // 75 + 60 = 135 is over the limit. Without c it is 105, still over, and without b it is 85, so
  // the eviction stops there and d survives.
  gr_resource_ref_t* f = b.get("f.png");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(b.keys("image"), (std::vector<std::string>{"d.png", "f.png"}));
  EXPECT_EQ(log.count("Dumping resource: Pool: image"), 2);
  b.rm->release_ref(b.rm, f);
}

TEST(Resource, LookupErrorsFontsAndSizedImages) {
  Bundle b;
  LogCapture log;
  wox_test::LevelGuard level(9);
  gr_memrender_add_font(b.r, "fonts/sans.ttf");
  b.image("i.png", 4);
  // An empty name and a null pool take the same error path, and the log prints NA for whichever
  // part is absent.
  EXPECT_EQ(b.rm->get_ref(b.rm, "image", "", 0, 0), nullptr);
  EXPECT_TRUE(log.has("Attempt to load unnamed resource. pool=image resource=NA"));
  EXPECT_EQ(b.rm->get_ref(b.rm, nullptr, "x", 0, 0), nullptr);
  EXPECT_TRUE(log.has("Attempt to load unnamed resource. pool=NA resource=x"));
  EXPECT_EQ(b.rm->get_ref(b.rm, "sound", "x", 0, 0), nullptr);
  EXPECT_TRUE(log.has("Can't find resource pool: sound"));
  EXPECT_EQ(b.get("missing.png"), nullptr);
  EXPECT_TRUE(log.has("Attempt to load image ["));
  EXPECT_TRUE(log.has("Resource load failed: Pool: image Resource: missing.png"));

  // The fourth value is the point size; the other two descriptors are copies that differ only
  // there.
  gr_font_desc_t f12 = {nullptr, 1, 0, 12, 0, 0, 100, 0, 0}, f14 = f12, f0 = f12;
  f14.size = 14;
  f0.size = 0;
  // For fonts the first extra argument carries the address of a descriptor, where the image pool
  // takes a width.
  gr_resource_ref_t* r12 = b.rm->get_ref(b.rm, "font", "fonts/sans.ttf", (intptr_t)&f12, 0);
  gr_resource_ref_t* r14 = b.rm->get_ref(b.rm, "font", "fonts/sans.ttf", (intptr_t)&f14, 0);
  ASSERT_TRUE(r12 && r14);
  EXPECT_NE(r12, r14);
  // The point size is part of the key, so one font file at two sizes makes two separate entries.
  EXPECT_EQ(b.keys("font"), (std::vector<std::string>{"fonts/sans.ttf:12", "fonts/sans.ttf:14"}));
  EXPECT_EQ(b.rm->get_ref(b.rm, "font", "fonts/sans.ttf", (intptr_t)&f0, 0), nullptr);
  EXPECT_TRUE(log.has("Invalid font size: 0. Font: fonts/sans.ttf must have a point size larger than 0"));
  b.rm->release_ref(b.rm, r12);
  b.rm->release_ref(b.rm, r14);

  // A requested size is its own key.
  gr_resource_ref_t* s = b.rm->get_ref(b.rm, "image", "i.png", 10, 20);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(b.keys("image"), (std::vector<std::string>{"i.png:10x20"}));
  EXPECT_NE(b.rm->get_data(b.rm, s), nullptr);
  b.rm->release_ref(b.rm, s);

  EXPECT_EQ(b.rm->walk_pool(b.rm, "none", nullptr, nullptr), -1);
  EXPECT_TRUE(log.has("Can't find resource pool: none"));
  // Without a callback the walk only counts, here the three pools.
  EXPECT_EQ(b.rm->walk_pool(b.rm, nullptr, nullptr, nullptr), 3);
}

TEST(Resource, NamesStayInsideTheBundleOrAConfiguredRoot) {
  // Several roots are separated by colons: /x and /opt/wox/share.
  Bundle b({"resource_mgr", "roots=/x:/opt/wox/share"});
  LogCapture log;
  wox_test::LevelGuard level(9);
  std::string d = b.dir.string();
  // A relative name is joined to the bundle folder, with backslashes read as slashes and ".."
  // folded. "icons/../a.png" ends inside the bundle and passes, while "icons/../../a.png" climbs
  // one level above it and is refused. A root matches whole path components only, so /xy/a.png
  // does not pass because of /x. Scheme and drive prefixes are refused.
  struct Case {
    const char* name;
    std::string want;  // empty: refused
  } cases[] = {
      {"icons/a.png", d + "/icons/a.png"},
      {"./a.png", d + "/a.png"},
      {".\\a.png", d + "/a.png"},
      {"icons/../a.png", d + "/a.png"},
      {"/x/a.png", "/x/a.png"},
      {"/opt/wox/share/f.ttf", "/opt/wox/share/f.ttf"},
      {"../a.png", ""},
      {"icons/../../a.png", ""},
      {"/x/../etc/passwd", ""},
      {"/etc/passwd", ""},
      {"/xy/a.png", ""},
      {"file:/etc/passwd", ""},
      {"http://host/a.png", ""},
      {"C:/a.png", ""},
      {"C:\\a.png", ""},
      {"", ""},
  };
  // The resolved name is allocated for the caller, who frees it. Null means refused and is turned
  // into an empty string to compare with want; free accepts null.
  for (auto& c : cases) {
    char* got = b.rm->resolve_filename(b.rm, c.name);
    EXPECT_EQ(got ? std::string(got) : std::string(), c.want) << c.name;
    free(got);
  }
  // An absolute name that already lies in the bundle comes back unchanged.
  std::string inside = d + "/a.png";
  char* got = b.rm->resolve_filename(b.rm, inside.c_str());
  EXPECT_EQ(std::string(got ? got : ""), inside);
  free(got);
  EXPECT_TRUE(log.has("Resource name refused (outside the bundle): ../a.png"));

  // Nothing is opened for a refused name.
  std::ofstream(b.dir.parent_path() / "outside.txt") << "secret";
  // Starts at -1 so that the 0 checked below shows the failing call wrote the length. The file
  // really exists beside the bundle, so null can't be put down to a missing file.
  int n = -1;
  EXPECT_EQ(b.rm->get_file_in_memory(b.rm, "../outside.txt", &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(b.rm->get_ref(b.rm, "file_mem", "../outside.txt", 0, 0), nullptr);
  // Lies outside the folder that the Bundle destructor deletes, so it is removed here.
  fs::remove(b.dir.parent_path() / "outside.txt");
}

// A file I/O manager whose files all report size 0.
long tell_zero(gr_fiomgr_t*, gr_fio_handle_t) { return 0; }

TEST(Resource, FilesInMemoryAndTheFileManagerStack) {
  Bundle b;
  std::string text;
  // The 26-letter cycle does not divide 1024, so a block put in the wrong place would change the
  // text.
  for (int i = 0; i < 5000; ++i) text += (char)('a' + i % 26);
  std::ofstream(b.dir / "data.txt") << text;

  int n = 0;
  char* bytes = (char*)b.rm->get_file_in_memory(b.rm, "data.txt", &n);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(std::string(bytes, (size_t)n), text);
  // A zero byte follows the contents and is not counted in n.
  EXPECT_EQ(bytes[n], 0);
  free(bytes);

  gr_fiomgr_t* zero = gr_fiomgr_create_file();
  // Only tell is replaced; the other operations still work on the real file. With a reported size
  // of 0 the reader can't size its buffer in advance and has to read until the end.
  zero->tell = tell_zero;
  // A last argument of 1 puts the manager on top of the stack, where it becomes the current one.
  // The later call with 0 puts it underneath, and the current manager stays as it was.
  b.rm->add_fio_mgr(b.rm, zero, 1);
  EXPECT_EQ(b.rm->get_fio_mgr(b.rm), zero);
  EXPECT_EQ(gr_get_fio_mgr(b.app), zero);
  bytes = (char*)b.rm->get_file_in_memory(b.rm, "data.txt", &n);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(n, 5000);  // 1024, grown by 1.5 until the whole file is in
  EXPECT_EQ(std::string(bytes, (size_t)n), text);
  free(bytes);
  EXPECT_EQ(b.rm->remove_fio_mgr(b.rm, zero), 0);
  EXPECT_EQ(b.rm->remove_fio_mgr(b.rm, zero), -1);
  EXPECT_EQ(b.rm->get_fio_mgr(b.rm), b.app->managers->fio);
  gr_fiomgr_t* last = gr_fiomgr_create_file();
  b.rm->add_fio_mgr(b.rm, last, 0);
  EXPECT_EQ(b.rm->get_fio_mgr(b.rm), b.app->managers->fio);
  b.rm->remove_fio_mgr(b.rm, last);
  // Removing a manager from the stack doesn't destroy it, so the test finishes both itself, after
  // the stack has let go of them.
  zero->fini(zero);
  last->fini(last);

  gr_resource_ref_t* f = b.rm->get_ref(b.rm, "file_mem", "data.txt", 0, 0);
  ASSERT_NE(f, nullptr);
  // Building the string without a length relies on the terminating zero; the pool size of 5000
  // checked below leaves that byte out.
  EXPECT_EQ(std::string((char*)b.rm->get_data(b.rm, f)), text);
  std::vector<int> sizes;
  b.rm->walk_pool(
      b.rm, "file_mem",
      [](gr_resourcemgr_t*, const char*, int size, void* u) {
        ((std::vector<int>*)u)->push_back(size);
        return 0;
      },
      &sizes);
  EXPECT_EQ(sizes, std::vector<int>{5000});
  b.rm->release_ref(b.rm, f);
}

TEST(Resource, DumpRefActionFreesNamedResourcesAndHeldOnesAtTheirRelease) {
  Bundle b;
  LogCapture log;
  wox_test::LevelGuard level(9);
  b.image("a.png", 1);
  b.image("b.png", 1);
  // Leaves a.png pooled with no holder, while b.png stays held.
  b.rm->release_ref(b.rm, b.get("a.png"));
  gr_resource_ref_t* held = b.get("b.png");

  gr_actionmgr_t* am = b.app->managers->action;
  gr_action_context_t ctx = {};
  ctx.app = b.app;
  // Goes through the action manager, not through dump_ref directly. The strings are duplicated
  // because the argument map frees its values when it is destroyed.
  auto dump = [&](const char* pool, const char* ref) {
    gr_arg_map_t* args = gr_arg_map_create(2);
    gr_arg_map_set(args, "pool", strdup(pool));
    gr_arg_map_set(args, "ref", strdup(ref));
    am->invoke(am, &ctx, "gra.resource.dump_ref", args);
    gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
  };
  dump("image", "a.png");
  EXPECT_EQ(b.keys("image"), std::vector<std::string>{"b.png"});
  EXPECT_EQ(b.ops("image_free"), 1);
  dump("image", "b.png");  // held: leaves the pool, freed at the release
  EXPECT_TRUE(b.keys("image").empty());
  EXPECT_EQ(b.ops("image_free"), 1);
  // The key has left the pool, but the data stays usable for whoever still holds the reference.
  EXPECT_NE(b.rm->get_data(b.rm, held), nullptr);
  b.rm->release_ref(b.rm, held);
  EXPECT_EQ(b.ops("image_free"), 2);
  dump("sound", "x");
  EXPECT_TRUE(log.has("Attempt to dump resource ref for unknown pool: pool=sound"));

  b.rm->release_ref(b.rm, b.get("a.png"));
  b.rm->release_ref(b.rm, b.get("b.png"));
  // A null name dumps the whole pool and returns how many entries went.
  EXPECT_EQ(b.rm->dump_ref(b.rm, "image", nullptr, 0), 2);
  EXPECT_TRUE(b.keys("image").empty());
}

TEST(Resource, AsyncRequestsLoadOnTheLoaderThreadAndAnnounceEachRequest) {
  Bundle b;
  b.image("a.png", 1);
  std::mutex mu;
  std::vector<std::string> loaded;
  // The listener gets a single user pointer, so the mutex and the vector are passed together as a
  // pair.
  std::pair<std::mutex*, std::vector<std::string>*> sink(&mu, &loaded);
  gr_application_add_event_listener(
      b.app, "gre.resource_loaded",
      [](gr_application_t*, gr_event_t* ev, void* u) {
        auto* p = (std::pair<std::mutex*, std::vector<std::string>*>*)u;
        // The test thread reads the same vector while it waits, hence the lock.
        std::lock_guard<std::mutex> g(*p->first);
        p->second->push_back(ev->data_size > 0 ? (const char*)ev->data : "");
      },
      &sink);
  std::thread loop([&] { gr_application_run(b.app); });
  gr_font_desc_t font = {nullptr, 1, 0, 12, 0, 0, 100, 0, 0};
  EXPECT_EQ(b.rm->async_request(b.rm, "image", "a.png", 0, 0), 0);
  EXPECT_EQ(b.rm->async_request(b.rm, "image", "a.png", 0, 0), 0);  // already pooled
  // The result 0 only says that the request was queued. Loads that fail later are still announced,
  // which the expected list below checks.
  EXPECT_EQ(b.rm->async_request(b.rm, "image", "missing.png", 0, 0), 0);
  EXPECT_EQ(b.rm->async_request(b.rm, "font", "nofont.ttf", (intptr_t)&font, 0), 0);
  // Quitting waits for all four announcements, since requests could otherwise still be pending.
  EXPECT_TRUE(wox_test::wait_until([&] {
    std::lock_guard<std::mutex> g(mu);
    return loaded.size() == 4;
  }));
  gr_application_quit(b.app);
  loop.join();
  // No lock is needed once the loop thread is joined. The order is that of the requests.
  EXPECT_EQ(loaded, (std::vector<std::string>{"a.png", "a.png", "missing.png", "nofont.ttf"}));
  EXPECT_EQ(b.keys("image"), std::vector<std::string>{"a.png"});
  // One for a.png and one for the attempt at missing.png; the repeated a.png request came from the
  // pool.
  EXPECT_EQ(b.ops("image_create"), 2);
}

TEST(Resource, ConcurrentLoadsOfOneKeyShareOneResource) {
  Bundle b;
  b.image("a.png", 1);
  // A race depends on timing, so it is tried twenty times.
  for (int round = 0; round < 20; ++round) {
    // Holds the threads at a common starting point so that their requests come as close together
    // as possible.
    std::atomic<int> go{0};
    gr_resource_ref_t* got[4] = {};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread writes its own slot, and the joins make the slots visible to the test
        // thread.
        got[i] = b.get("a.png");
      });
    go = 1;
    for (auto& t : ts) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], got[0]);
    // Four requests for one shared entry give a count of 4, so each slot is released once.
    EXPECT_EQ(gr_resource_ref_count(got[0]), 4);
    for (auto* r : got) b.rm->release_ref(b.rm, r);
    EXPECT_EQ(b.keys("image").size(), 1u);
    // Empties the pool so that the next round has to load the image again.
    b.rm->dump_ref(b.rm, "image", nullptr, 0);
  }
}

}  // namespace
