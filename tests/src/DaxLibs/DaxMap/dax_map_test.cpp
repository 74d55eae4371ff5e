/*
 * Runs DaxMap next to std::map and checks both its content and its inner shape. CheckTree walks
 * the nodes from the root and compares colours, links and count with what the map reports, while
 * ExpectSameContent compares the ordered walk with a reference map. CountingAlloc, passed as a
 * template argument, lets the tests count allocations and make them fail. Its state is static and
 * shared by all maps that use it, so DaxMapTest resets it before each test.
 */
#include "DaxMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Memory of the maps under test, counted, and refused on demand.
struct CountingAlloc {
  static int allocations;
  static bool fail;
  static void* Allocate(size_t size) {
    // A refused request returns before the counter, so it is not counted.
    if (fail) return nullptr;
    ++allocations;
    return malloc(size);
  }
  static void Free(void* p) { free(p); }
};
int CountingAlloc::allocations = 0;
bool CountingAlloc::fail = false;

class DaxMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingAlloc::allocations = 0;
    CountingAlloc::fail = false;
  }
  void TearDown() override { CountingAlloc::fail = false; }
};

using U16Map = DaxMap<uint16_t, uint32_t, DaxMapIntegerKey<uint16_t>, CountingAlloc>;

// Checks the red-black properties, parent links, header links and count;
// returns the black height of the subtree or -1 after a failure.
template <class Map>
int CheckSubtree(const Map& map, typename Map::Node* n, typename Map::Node* parent, uint64_t* count) {
  // The sentinel counts as one black level: a black node with two Nil children returns 2, a red
  // one 1.
  if (n == map.Nil()) return 1;
  EXPECT_EQ(n->parent, parent);
  EXPECT_EQ(n->nil, map.Nil());
  if (n->colour == Map::RED) {
    EXPECT_EQ(n->left->colour, Map::BLACK) << "red node with red child";
    EXPECT_EQ(n->right->colour, Map::BLACK) << "red node with red child";
  }
  if (n->left != map.Nil()) {
    EXPECT_LT(n->left->key, n->key);
  }
  if (n->right != map.Nil()) {
    EXPECT_GT(n->right->key, n->key);
  }
  ++*count;
  int l = CheckSubtree(map, n->left, n, count);
  int r = CheckSubtree(map, n->right, n, count);
  EXPECT_EQ(l, r) << "black heights differ under key " << n->key;
  return l + (n->colour == Map::BLACK ? 1 : 0);
}

template <class Map>
void CheckTree(const Map& map) {
  auto* h = map.Header();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->colour, Map::RED);
  EXPECT_EQ(map.Nil()->colour, Map::BLACK);
  EXPECT_EQ(map.Nil()->nil, map.Nil());
  if (map.empty()) {
    EXPECT_EQ(h->parent, map.Nil());
    EXPECT_EQ(h->left, h);
    EXPECT_EQ(h->right, h);
    return;
  }
  EXPECT_EQ(map.Root()->colour, Map::BLACK);
  uint64_t count = 0;
  CheckSubtree(map, map.Root(), h, &count);
  EXPECT_EQ(count, map.size());
  // The header's left and right must name the smallest and the largest node. Both are found here
  // by walking down from the root, without using those two links.
  auto* min = map.Root();
  while (min->left != map.Nil()) min = min->left;
  auto* max = map.Root();
  while (max->right != map.Nil()) max = max->right;
  EXPECT_EQ(h->left, min);
  EXPECT_EQ(h->right, max);
}

template <class Map, class Ref>
void ExpectSameContent(const Map& map, const Ref& ref) {
  ASSERT_EQ(map.size(), ref.size());
  auto it = ref.begin();
  for (auto* n = map.begin(); n != map.end(); n = Map::Next(n), ++it) {
    // Stops before the reference's end is dereferenced, should the walk yield more nodes than
    // size() says.
    ASSERT_NE(it, ref.end());
    EXPECT_EQ(n->key, it->first);
    EXPECT_EQ(n->value, it->second);
  }
  EXPECT_EQ(it, ref.end());
}

TEST_F(DaxMapTest, RandomInsertEraseAgreesWithReferenceAndKeepsRedBlackProperties) {
  for (unsigned seed : {1u, 7u, 42u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    U16Map map;
    std::map<uint16_t, uint32_t> ref;
    for (int step = 0; step < 3000; ++step) {
      // Only 512 keys for 3000 steps, so inserts often meet a present key and erases an absent
      // one. Two steps in three insert, so the map settles at about 2/3 of 512, some 341 elements.
      uint16_t key = static_cast<uint16_t>(rng() % 512);
      if (rng() % 3 != 0) {
        uint32_t value = rng();
        auto r = map.FindOrInsert(key, value);
        auto ins = ref.emplace(key, value);
        ASSERT_EQ(r.inserted, ins.second);
        // For a present key both maps keep the old value, so the new one must not show up here.
        ASSERT_EQ(r.node->value, ins.first->second);
      } else {
        auto* n = map.Find(key);
        bool present = ref.erase(key) == 1;
        ASSERT_EQ(n != map.end(), present);
        if (present) map.Erase(n);
      }
      CheckTree(map);
      // An ASSERT inside CheckTree leaves only CheckTree, so the loop has to stop itself;
      // otherwise one broken link would be reported again at the later steps.
      if (HasFailure()) return;
    }
    ExpectSameContent(map, ref);
  }
}

TEST_F(DaxMapTest, UnsignedOrderAndBounds) {
  DaxMap<int16_t, int> map;
  for (int16_t k : {5, 1, 3, -1}) map.FindOrInsert(k, k * 10);
  std::vector<int16_t> keys;
  for (auto* n = map.begin(); n != map.end(); n = decltype(map)::Next(n)) keys.push_back(n->key);
  // -1 is 0xFFFF as an unsigned key, so it comes last.
  EXPECT_EQ(keys, (std::vector<int16_t>{1, 3, 5, -1}));
  // LowerBound gives the first key not below its argument, UpperBound the first one above it: for
  // 3 these are 3 and 5.
  EXPECT_EQ(map.LowerBound(2)->key, 3);
  EXPECT_EQ(map.LowerBound(3)->key, 3);
  EXPECT_EQ(map.UpperBound(3)->key, 5);
  EXPECT_EQ(map.Find(4), map.end());
  EXPECT_EQ(map.Find(5)->value, 50);
}

TEST_F(DaxMapTest, FindOrInsertOfExistingKeyKeepsItsValue) {
  U16Map map;
  auto first = map.FindOrInsert(7, 70);
  auto again = map.FindOrInsert(7, 99);
  EXPECT_TRUE(first.inserted);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.node, first.node);
  EXPECT_EQ(again.node->value, 70u);
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(DaxMapTest, ErasingTheOnlyElementEmptiesTheHeader) {
  U16Map map;
  map.Erase(map.FindOrInsert(1, 1).node);
  CheckTree(map);
  EXPECT_EQ(map.Header()->left, map.Header());
  EXPECT_EQ(map.Header()->right, map.Header());
  EXPECT_EQ(map.Header()->parent, map.Nil());
  EXPECT_EQ(map.begin(), map.end());
}

TEST_F(DaxMapTest, FirstBlockHoldsHeaderAndElementsThenNodesAreReused) {
  U16Map map;
  // One block and its list entry, with the header taken from the block.
  EXPECT_EQ(CountingAlloc::allocations, 2);
  // The header takes one node of the first block, which leaves this many for elements.
  const uint16_t fit = static_cast<uint16_t>(U16Map::kNodesPerBlock - 1);
  for (uint16_t k = 0; k < fit; ++k) ASSERT_TRUE(map.FindOrInsert(k, k).inserted);
  EXPECT_EQ(CountingAlloc::allocations, 2) << "the first block holds the header and " << fit << " elements";
  ASSERT_TRUE(map.FindOrInsert(fit, 0).inserted);
  EXPECT_EQ(CountingAlloc::allocations, 4) << "the next distinct key takes a second block";

  // Steady erase and insert cycles, and a clear, allocate nothing.
  for (uint16_t round = 0; round < 200; ++round) {
    // Each insertion follows an erase, so a freed node is at hand for it.
    map.Erase(map.Find(static_cast<uint16_t>(round % fit)));
    ASSERT_TRUE(map.FindOrInsert(static_cast<uint16_t>(1000 + round), 1).inserted);
    map.Erase(map.Find(static_cast<uint16_t>(1000 + round)));
    ASSERT_TRUE(map.FindOrInsert(static_cast<uint16_t>(round % fit), 1).inserted);
  }
  map.Clear();
  CheckTree(map);
  // k <= fit makes fit + 1 keys, which do not fit into the first block alone. The count stays at 4
  // only if Clear kept both blocks.
  for (uint16_t k = 0; k <= fit; ++k) ASSERT_TRUE(map.FindOrInsert(k, k).inserted);
  EXPECT_EQ(CountingAlloc::allocations, 4);
}

TEST_F(DaxMapTest, AllocationFailureLeavesTheMapUnchanged) {
  U16Map map;
  std::map<uint16_t, uint32_t> ref;
  const uint16_t fit = static_cast<uint16_t>(U16Map::kNodesPerBlock - 1);
  for (uint16_t k = 0; k < fit; ++k) {
    // Even keys fill the first block and leave 1 and 0xFFFF absent, so the insertions below need a
    // new node and must fail.
    map.FindOrInsert(static_cast<uint16_t>(k * 2), k);
    ref.emplace(static_cast<uint16_t>(k * 2), k);
  }
  CountingAlloc::fail = true;
  auto r = map.FindOrInsert(1, 5);
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.node, map.end());
  auto hinted = map.InsertAt(map.begin(), map.begin(), 0xFFFF, 1);
  EXPECT_FALSE(hinted.inserted);
  CheckTree(map);
  ExpectSameContent(map, ref);
  // An existing key is still found without memory, and a freed node serves
  // the next insertion.
  EXPECT_FALSE(map.FindOrInsert(2, 9).inserted);
  // Key 2 was stored for k = 1, so its value is 1 and the 9 is ignored.
  EXPECT_EQ(map.FindOrInsert(2, 9).node->value, 1u);
  map.Erase(map.Find(4));
  EXPECT_TRUE(map.FindOrInsert(1, 5).inserted);
  CheckTree(map);
}

TEST_F(DaxMapTest, HeaderFailureAtConstructionIsRetriedByTheFirstInsertion) {
  CountingAlloc::fail = true;
  U16Map map;
  // A null end() shows that the map has no header yet; the next insertion tries for one again.
  EXPECT_EQ(map.end(), nullptr);
  EXPECT_FALSE(map.FindOrInsert(3, 3).inserted);
  CountingAlloc::fail = false;
  auto r = map.FindOrInsert(3, 3);
  EXPECT_TRUE(r.inserted);
  CheckTree(map);
}

TEST_F(DaxMapTest, StringKeysAreCopiedOrderedAndDestroyed) {
  DaxMap<DaxString, int> map;
  for (const char* text : {"pear", "apple", "fig", "apple"}) {
    DaxString key;
    ASSERT_EQ(key.assign(text), DAX_OK);
    // The local key is destroyed after each pass, so the map must hold its own copy.
    map.FindOrInsert(key, 1);
  }
  std::vector<std::string> keys;
  for (auto* n = map.begin(); n != map.end(); n = decltype(map)::Next(n)) keys.push_back(n->key.c_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"apple", "fig", "pear"}));
  DaxString fig;
  fig.assign("fig");
  EXPECT_EQ(map.EraseKey(fig), 1u);
  EXPECT_EQ(map.size(), 2u);
  // The rest is destroyed with the map; the sanitizer build reports any leak.
}

TEST_F(DaxMapTest, RangeEraseAndWholeRangeClear) {
  U16Map map;
  for (uint16_t k = 0; k < 100; ++k) map.FindOrInsert(k, k);
  // The end of the range is not erased: keys 10 to 19 go, 20 stays, and 100 - 10 = 90 remain.
  map.Erase(map.LowerBound(10), map.LowerBound(20));
  EXPECT_EQ(map.size(), 90u);
  EXPECT_EQ(map.Find(15), map.end());
  CheckTree(map);
  map.Erase(map.begin(), map.end());
  EXPECT_TRUE(map.empty());
  CheckTree(map);
}

}  // namespace
