// String map, string pool, dynamic array, binary search and the wildcard matcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gui/engine/tests/test_support.h"

namespace {

// Compares instead of subtracting, as x - y could overflow for values far apart, such as INT_MIN
// and 1. The result is -1, 0 or 1.
int int_cmp(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  return x < y ? -1 : x > y;
}

TEST(StringMap, SetReplaceRemoveAndOrder) {
  // A starting size of 0 is allowed; the map grows with the first entry.
  gr_string_map_t* m = gr_string_map_create(0);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(nullptr, gr_string_map_set(m, "b", &b));
  EXPECT_EQ(nullptr, gr_string_map_set(m, "a", &a));
  EXPECT_EQ(&b, gr_string_map_set(m, "b", &c));  // replace returns the old value
  EXPECT_EQ(2, gr_string_map_get_size(m));
  // Setting a null value means removal, so for an absent key it adds nothing and the size stays 2.
  EXPECT_EQ(nullptr, gr_string_map_set(m, "missing", nullptr));
  EXPECT_EQ(2, gr_string_map_get_size(m));
  EXPECT_EQ(&c, gr_string_map_get(m, "b"));
  // The length limits the key to its first character, so "axyz" finds "a".
  EXPECT_EQ(&a, gr_string_map_getl(m, "axyz", 1));
  // "a" was added second but stands first, because entries are kept in key order. Equal pointers
  // show the interning, and this lookup takes a reference of its own.
  EXPECT_EQ(m->entries[0].key, gr_str_get(nullptr, "a"));  // keys are interned
  // Gives back the reference taken by the comparison above; the map still holds its own.
  gr_str_free(nullptr, m->entries[0].key);
  EXPECT_EQ(&a, gr_string_map_set(m, "a", nullptr));
  EXPECT_EQ(nullptr, gr_string_map_get(m, "a"));
  EXPECT_EQ(1, gr_string_map_get_size(m));
  // No callback is passed because the values are local variables, which must not be freed.
  gr_string_map_destroy(m, nullptr, nullptr);
  EXPECT_EQ(nullptr, gr_string_map_get(nullptr, "x"));
}

struct TravCtx {
  gr_string_map_t* m;
  std::vector<std::string> seen;
  // The default of -1 never equals the number of keys seen, so the traversal isn't stopped by the
  // callback.
  int stop_after = -1;
  bool remove = false;
  bool insert = false;
};

int trav_cb(const char* key, void*, void* user) {
  TravCtx* t = (TravCtx*)user;
  t->seen.push_back(key);
  if (t->remove) gr_string_map_set(t->m, key, nullptr);
  if (t->insert) {
    // Static because the map keeps only the pointer, which has to stay valid after the callback
    // returns.
    static int v = 9;
    gr_string_map_set(t->m, "zz_new", &v);
  }
  // A nonzero result ends the traversal. The key has already been recorded, so stop_after = 2
  // stops on the second entry, not after it.
  return (int)t->seen.size() == t->stop_after;
}

TEST(StringMap, RemovalInsideTraversalIsDeferred) {
  gr_string_map_t* m = gr_string_map_create(4);
  int v[4] = {0, 1, 2, 3};
  const char* keys[] = {"k0", "k1", "k2", "k3"};
  for (int i = 0; i < 4; ++i) gr_string_map_set(m, keys[i], &v[i]);

  struct Inner {
    static int cb(const char* key, void*, void* user) {
      gr_string_map_t* mm = (gr_string_map_t*)user;
      gr_string_map_set(mm, key, nullptr);
      // Gone for readers at once, though the entry is still in the array.
      EXPECT_EQ(nullptr, gr_string_map_get(mm, key));
      // The raw count stays 4 in every callback, because removed entries are only marked while the
      // traversal runs. They are dropped when it ends, and then both the size and the count are 0.
      EXPECT_EQ(4, mm->count);
      return 0;
    }
  };
  gr_string_map_traverse(m, Inner::cb, m, 1);
  EXPECT_EQ(0, gr_string_map_get_size(m));
  EXPECT_EQ(0, m->count);

  for (int i = 0; i < 4; ++i) gr_string_map_set(m, keys[i], &v[i]);
  // Going backwards from k3 and stopping after two removes k3 and k2, which leaves k0 and k1 for
  // the next step.
  TravCtx t{m, {}, 2, true, false};
  gr_string_map_traverse(m, trav_cb, &t, -1);  // backwards, stops after two
  EXPECT_EQ((std::vector<std::string>{"k3", "k2"}), t.seen);
  EXPECT_EQ(2, gr_string_map_get_size(m));
  EXPECT_EQ(2, m->count);

  // The first callback, for k0, inserts "zz_new" and raises the count from 2 to 3; k1 is then not
  // visited, so one key is seen.
  TravCtx ins{m, {}, -1, false, true};
  gr_string_map_traverse(m, trav_cb, &ins, 1);
  EXPECT_EQ(1u, ins.seen.size());  // stops after the callback that changed the count
  gr_string_map_destroy(m, nullptr, nullptr);
}

TEST(StringMap, FindPrefixAndDestroyCallback) {
  gr_string_map_t* m = gr_string_map_create(1);
  // The values come from strdup because the map is destroyed with the callback that frees them.
  // The two "app." keys go in out of order to show that the result is sorted.
  gr_string_map_set(m, "app.b", strdup("1"));
  gr_string_map_set(m, "app.a", strdup("2"));
  gr_string_map_set(m, "other", strdup("3"));
  int n = 0;
  const char** keys = gr_string_map_find_prefix(m, "app.", &n);
  ASSERT_EQ(2, n);
  EXPECT_STREQ("app.a", keys[0]);
  EXPECT_STREQ("app.b", keys[1]);
  // The caller owns the returned array but not the key strings in it.
  free(keys);
  // n still holds 2 from the search before, so the 0 checked next shows that a failed search
  // writes it too.
  EXPECT_EQ(nullptr, gr_string_map_find_prefix(m, "nope", &n));
  EXPECT_EQ(0, n);
  gr_string_map_destroy(m, gr_string_map_cb_free, nullptr);  // frees the heap values
}

TEST(StringMap, DestroyCallbackMayLookUpAndRemove) {
  gr_string_map_t* m = gr_string_map_create(2);
  int v[3] = {0, 1, 2};
  gr_string_map_set(m, "a", &v[0]);
  gr_string_map_set(m, "b", &v[1]);
  gr_string_map_set(m, "c", &v[2]);
  struct Ctx {
    gr_string_map_t* m;
    std::vector<std::string> seen;
  } ctx{m, {}};
  // The map must stay usable while it is being destroyed. The entries come in key order: "a"
  // removes "c", which has not been reached yet, so only "a" and "b" are handed out.
  gr_string_map_destroy(
      m,
      [](const char* key, void*, void* user) {
        Ctx* c = (Ctx*)user;
        c->seen.push_back(key);
        if (strcmp(key, "a") == 0) gr_string_map_set(c->m, "c", nullptr);  // "c" is not handed out
        EXPECT_EQ(nullptr, gr_string_map_get(c->m, "zz"));
        return 0;
      },
      &ctx);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), ctx.seen);
}

TEST(StringPool, InternRefAndFree) {
  // A null pool means the default one, which other code in the process can use as well. The
  // process id keeps the text distinct, since the last check needs nobody else to hold it.
  std::string text = "pool-test-" + std::to_string(getpid());
  const char* a = gr_str_get(nullptr, text.c_str());
  const char* b = gr_str_get(nullptr, text.c_str());
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, gr_str_contains(nullptr, text.c_str()));
  // Two gets took two references, so the string must survive the first free and go with the
  // second.
  gr_str_free(nullptr, a);
  EXPECT_EQ(1, gr_str_contains(nullptr, text.c_str()));
  gr_str_free(nullptr, b);
  EXPECT_EQ(0, gr_str_contains(nullptr, text.c_str()));
  EXPECT_EQ(nullptr, gr_str_get(nullptr, nullptr));

  static gr_string_pool_t* p = gr_string_pool_create(0);  // pools live as long as the process
  std::vector<const char*> got;
  // Each temporary string dies at the end of its statement, so the pool has to keep its own copy.
  // The pointers must also survive the rehashing, which the second pass checks.
  for (int i = 0; i < 100; ++i) got.push_back(gr_str_get(p, std::to_string(i).c_str()));  // rehashes on the way
  EXPECT_EQ(100, gr_string_pool_count(p));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], gr_str_get(p, std::to_string(i).c_str()));
  for (int i = 0; i < 100; ++i) {
    // Freed twice because the two passes took one reference each; the count falls to 0 only when
    // both are given back.
    gr_str_free(p, got[i]);
    gr_str_free(p, got[i]);
  }
  EXPECT_EQ(0, gr_string_pool_count(p));
}

TEST(Bsearch, InsertionIndex) {
  int v[3] = {10, 20, 30};
  struct Case {
    int key;
    bool found;
    int index;
  } cases[] = {{25, false, 2}, {5, false, 0}, {35, false, 3}, {20, true, 1}, {10, true, 0}, {30, true, 2}};
  for (auto& c : cases) {
    // Starts at a value no search returns, so an index left unwritten is noticed. A key that isn't
    // found yields the place to insert it: 25 belongs between 20 and 30, at index 2.
    int idx = -7;
    void* r = gr_bsearch(&c.key, v, 3, sizeof(int), &idx, int_cmp);
    EXPECT_EQ(c.found, r != nullptr) << c.key;
    EXPECT_EQ(c.index, idx) << c.key;
  }
  int idx = -1, k = 1;
  EXPECT_EQ(nullptr, gr_bsearch(&k, v, 0, sizeof(int), &idx, int_cmp));
  EXPECT_EQ(0, idx);
}

TEST(Darray, AddRemoveMergeSortSearch) {
  gr_darray_t* a = gr_darray_create(sizeof(int), 0, int_cmp);
  int x = 1, y = 2, z = 3;
  EXPECT_EQ(0, gr_darray_add(a, &x, -1));
  EXPECT_EQ(0, gr_darray_add(a, &y, 99));  // beyond the count appends
  EXPECT_EQ(0, gr_darray_add(a, &z, 0));   // prepends
  ASSERT_EQ(3, gr_darray_size(a));
  EXPECT_EQ(3, *(int*)gr_darray_item(a, 0));
  EXPECT_EQ(2, *(int*)gr_darray_item(a, 2));
  EXPECT_EQ(nullptr, gr_darray_item(a, 3));
  EXPECT_EQ(nullptr, gr_darray_item(a, -1));
  // The array is now 3, 1, 2, 1; removing 1 takes out both and leaves 3, 2.
  gr_darray_add(a, &x, -1);
  EXPECT_EQ(0, gr_darray_rem(a, &x));  // removes every equal element
  EXPECT_EQ(2, gr_darray_size(a));
  gr_darray_t* b = gr_darray_create(sizeof(int), 2, nullptr);
  for (int i = 10; i < 20; ++i) gr_darray_add(b, &i, -1);
  // Appends the ten elements of b to the two left in a, giving 12. The array b remains the
  // caller's and is freed separately below.
  EXPECT_EQ(0, gr_darray_merge(a, b));
  EXPECT_EQ(12, gr_darray_size(a));
  gr_darray_t* c = gr_darray_create(sizeof(char), 0, nullptr);
  // Refused because the element sizes differ, char against int.
  EXPECT_EQ(-1, gr_darray_merge(a, c));
  EXPECT_EQ(-1, gr_darray_qsort(b, nullptr));  // no comparison at all
  // A null comparison falls back to the one given at creation, which b lacks. The sort has to come
  // before the binary search, as the merge left 3, 2 in front.
  EXPECT_EQ(0, gr_darray_qsort(a, nullptr));
  int key = 15, idx = -1;
  EXPECT_NE(nullptr, gr_darray_bsearch_index(a, &key, nullptr, &idx));
  EXPECT_EQ(key, *(int*)gr_darray_item(a, idx));
  gr_darray_clear(a);
  EXPECT_EQ(0, gr_darray_size(a));
  gr_darray_free(a);
  gr_darray_free(b);
  gr_darray_free(c);
  EXPECT_EQ(-1, gr_darray_add(nullptr, &x, 0));
}

TEST(Darray, IteratorBoundsAndWrap) {
  gr_darray_t* a = gr_darray_create(sizeof(int), 5, nullptr);
  for (int i = 0; i < 5; ++i) gr_darray_add(a, &i, -1);
  gr_darray_iterator_t* w = gr_darray_iterator_create(a, 1);
  gr_darray_iterator_t* n = gr_darray_iterator_create(a, 0);
  // The arguments are the lower bound, the upper bound and the position; an upper bound of -1
  // stands for the last element. Every step below starts from the position the one before it left.
  w->set(w, 0, -1, 3);
  n->set(n, 0, -1, 3);
  // From 3, the upper bound, the wrapping iterator goes on to 1, the lower bound. The other one
  // returns null and keeps its index at 3.
  EXPECT_EQ(1, *(int*)w->next(w, 1, 3));
  EXPECT_EQ(nullptr, n->next(n, 1, 3));
  EXPECT_EQ(3, n->index);
  EXPECT_EQ(3, *(int*)w->prev(w, 1, 3));  // wraps from below the minimum to the maximum
  EXPECT_EQ(0, *(int*)n->first(n));
  EXPECT_EQ(nullptr, n->prev(n, 0, -1));
  EXPECT_EQ(4, *(int*)n->last(n));
  EXPECT_EQ(4, *(int*)n->set(n, 0, 2, 4));  // outside the bounds: position unchanged
  EXPECT_EQ(2, *(int*)n->set(n, 0, 2, 2));
  gr_darray_iterator_free(w);
  gr_darray_iterator_free(n);
  gr_darray_t* e = gr_darray_create(sizeof(int), 0, nullptr);
  gr_darray_iterator_t* ei = gr_darray_iterator_create(e, 1);
  EXPECT_EQ(nullptr, ei->first(ei));
  // Even with wrapping on, an empty array gives null, as there is no element to wrap to.
  EXPECT_EQ(nullptr, ei->next(ei, 0, -1));
  gr_darray_iterator_free(ei);
  gr_darray_free(e);
  gr_darray_free(a);
  EXPECT_EQ(nullptr, gr_darray_iterator_create(nullptr, 0));
}

// The accepted forms are a null pattern, "*", "*text*" and plain text, which must match the whole
// name. A star on one side only, "?", "|" and brackets are refused when the pattern is compiled.
TEST(Matcher, Patterns) {
  struct Case {
    const char* pattern;
    bool accepted;
    const char* name;
    int match;
  } cases[] = {
      {nullptr, true, "anything", 1},        {"*", true, "gre.press", 1},
      {"*press*", true, "gre.press", 1},     {"*press*", true, "gre.mtpress", 1},
      {"*press*", true, "gre.release", 0},   {"gre.press", true, "gre.press", 1},
      {"gre.press", true, "gre.pressed", 0}, {"gre.*", false, nullptr, 0},
      {"*press", false, nullptr, 0},         {"a?b", false, nullptr, 0},
      {"a|b", false, nullptr, 0},            {"[ab]", false, nullptr, 0},
  };
  for (auto& c : cases) {
    gr_string_match_t* m = gr_string_match_compile(c.pattern);
    EXPECT_EQ(c.accepted, m != nullptr) << (c.pattern ? c.pattern : "null");
    // The refused patterns have no name to match, so they must not get to the matcher.
    if (m) {
      EXPECT_EQ(c.match, gr_string_match_matches(m, c.name)) << c.pattern << " " << c.name;
    }
    // Also runs for the refused patterns, so freeing a null matcher has to be allowed.
    gr_string_match_free(m);
  }
  // A null matcher matches nothing, unlike a matcher compiled from a null pattern, which matches
  // everything.
  EXPECT_EQ(0, gr_string_match_matches(nullptr, "x"));
}

}  // namespace
