// String hash table: hashing, chains, lookups and the statistics print.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "modules/util/rynhash.h"

namespace {

// A table for one test, released at the end. Entries the table allocated are freed;
// the caller's pre-allocated entries (listed in borrowed) are left alone.
struct Table {
  // n is the exponent: the table has 2^n buckets. A refused size leaves t null, which the
  // destructor checks first.
  explicit Table(uint32_t n) : t(rynhash_createTable(n)) {}
  ~Table() {
    if (!t) return;
    // The shift is done in 64 bits because 1 << 31 does not fit a signed int.
    for (uint64_t b = 0; b < ((uint64_t)1 << t->n); b++) {
      rynhash_entry_t* e = t->table[b];
      while (e) {
        // The link is read before the entry is freed, as it lies inside that entry.
        rynhash_entry_t* next = e->next;
        bool mine = true;
        // Borrowed entries do not come from the heap, so passing them to free would be undefined
        // behaviour. They are still walked, since they may sit in the middle of a chain.
        for (auto* x : borrowed) mine = mine && x != e;
        if (mine) {
          std::free((void*)e->name);
          std::free(e);
        }
        e = next;
      }
    }
    std::free(t->table);
    std::free(t);
  }
  // Lets a test pass the wrapper straight to the rynhash functions.
  operator rynhash_table_t*() const { return t; }
  rynhash_table_t* t;
  std::vector<rynhash_entry_t*> borrowed;
};

}  // namespace

TEST(Rynhash, Fnv1aHashAndFold) {
  EXPECT_EQ(fnv1b_hash(""), 0x811C9DC5u);
  EXPECT_EQ(fnv1b_hash("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv1b_hash("foobar"), 0xBF9CF968u);
  Table t(4);
  ASSERT_NE(t.t, nullptr);
  uint32_t h = 0xBF9CF968u;
  // The hash is folded before masking. For 0xBF9CF968 the two lowest hex digits are 6 and 8, and 8
  // xor 6 gives bucket 14 of 16.
  EXPECT_EQ(generate_hash(t, "foobar"), (h ^ (h >> 4)) & 15u);
  Table one(0);
  ASSERT_NE(one.t, nullptr);
  // With n = 0 there is one bucket, so each name must map to 0.
  EXPECT_EQ(generate_hash(one, "foobar"), 0u);
  EXPECT_EQ(rynhash_createTable(32), nullptr);
}

// 200 names go into 1, 8 and 4096 buckets, so the same lookups run through one long chain,
// middling chains and mostly empty buckets.
TEST(Rynhash, LookupsAcrossChains) {
  // One bucket holds every name: the chain order decides.
  for (uint32_t n : {0u, 3u, 12u}) {
    SCOPED_TRACE(n);
    Table t(n);
    ASSERT_NE(t.t, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 200; i++) names.push_back("label_" + std::to_string(i));
    // The stored values start at 1, so that no hit can be mistaken for the null of a miss.
    for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(rynhash_addElement(t, names[i].c_str(), (void*)(i + 1)), 1);
    for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(rynhash_getElement(t, names[i].c_str()), (void*)(i + 1));
    EXPECT_EQ(rynhash_getElement(t, "LABEL_1"), nullptr);
    EXPECT_EQ(rynhash_getElement(t, "label_"), nullptr);
    EXPECT_EQ(rynhash_getElement(t, ""), nullptr);
    // Duplicates: the first added wins.
    ASSERT_EQ(rynhash_addElement(t, "label_7", (void*)999), 1);
    // label_7 was first stored with 7 + 1 = 8. The second add is accepted, but its 999 stays
    // hidden behind the first entry.
    EXPECT_EQ(rynhash_getElement(t, "label_7"), (void*)8);
  }
}

TEST(Rynhash, NamesAreCopiedOrBorrowed) {
  Table t(5);
  char name[] = "speed";
  ASSERT_EQ(rynhash_addElement(t, name, (void*)1), 1);
  name[0] = 'x';  // the table kept its own copy
  EXPECT_EQ(rynhash_getElement(t, "speed"), (void*)1);

  // The entries are static because the table links to them directly and the destructor of t still
  // walks them after later locals are gone.
  static rynhash_entry_t entries[3];
  static const char* fixed[3] = {"rpm", "gear", ""};
  for (auto& e : entries) t.borrowed.push_back(&e);
  for (int i = 0; i < 3; i++) EXPECT_EQ(rynhash_addPreAllocElement(t, &entries[i], fixed[i], (void*)(intptr_t)(10 + i)), 1);
  // This compares pointers, not text: a pre-allocated entry keeps the caller's name, which must
  // therefore outlive the table.
  EXPECT_EQ(entries[0].name, fixed[0]);
  EXPECT_EQ(rynhash_getElement(t, "gear"), (void*)11);
  EXPECT_EQ(rynhash_getElement(t, ""), (void*)12);
}

TEST(Rynhash, NullArgumentsAreRefused) {
  Table t(2);
  rynhash_entry_t e;
  EXPECT_EQ(rynhash_getElement(nullptr, "a"), nullptr);
  EXPECT_EQ(rynhash_getElement(t, nullptr), nullptr);
  EXPECT_EQ(rynhash_addElement(nullptr, "a", nullptr), 0);
  EXPECT_EQ(rynhash_addElement(t, nullptr, nullptr), 0);
  EXPECT_EQ(rynhash_addPreAllocElement(t, nullptr, "a", nullptr), 0);
  EXPECT_EQ(rynhash_addPreAllocElement(t, &e, nullptr, nullptr), 0);
  testing::internal::CaptureStdout();
  rynhash_printStat(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Nullpointer Argument\n");
}

// Eight names in 16 buckets are checked through totals, so the test does not depend on how the
// names spread.
TEST(Rynhash, PrintStatCountsChains) {
  Table t(4);
  // The temporary string dies after the call, which works because addElement copies the name.
  for (int i = 0; i < 8; i++) rynhash_addElement(t, ("n" + std::to_string(i)).c_str(), nullptr);
  testing::internal::CaptureStdout();
  rynhash_printStat(t);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string head =
      "\n\nHash Table Size:\n2^4 (0x10)\n\nElement distribution:\n"
      "\tXXX times YYY indirections, which means ZZZZ saved objects\n";
  // An assertion, because the rows below are cut out behind this head and mean nothing if it
  // differs.
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  std::istringstream lines(out.substr(head.size()));
  std::string line;
  int rows = 0, buckets = 0, objects = 0;
  while (std::getline(lines, line)) {
    int count, len, product;
    ASSERT_EQ(std::sscanf(line.c_str(), "\t%d %d %d", &count, &len, &product), 3) << line;
    // Row k describes chains of length k, so the 32 rows run from 0 to 31. The row for 31 is
    // marked with a question mark at its end.
    EXPECT_EQ(len, rows);
    EXPECT_EQ(product, count * len);
    if (len == 0) {
      EXPECT_NE(line.find(" -> empty hash table entry!"), std::string::npos);
    }
    if (len == 31) {
      EXPECT_EQ(line.back(), '?');
    }
    buckets += count;
    objects += product;
    rows++;
  }
  EXPECT_EQ(rows, 32);
  // Each bucket is counted in one row, so the counts add up to 16, and count times length adds up
  // to the 8 stored names.
  EXPECT_EQ(buckets, 16);
  EXPECT_EQ(objects, 8);
}
