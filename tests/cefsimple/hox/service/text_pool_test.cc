/*
 * Tests a pool that lends out strings and takes their buffers back for reuse. A text goes back
 * when its last shared_ptr is released, on whatever thread that happens, and the next Take may
 * receive the same buffer, emptied. The pool limits how many spares it keeps and does not hand out
 * one far too large for the request. Texts may outlive the pool, so their release has to work
 * after it is gone.
 */
#include "hox/service/text_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hox {
namespace {

TEST(TextPool, ATextLetGoLendsItsBufferToTheNextOneEmptied) {
  std::shared_ptr<TextPool> pool = TextPool::Make();
  std::shared_ptr<std::string> first = pool->Take(60000);
  first->assign(50000, 'x');
  const char* buffer = first->data();
  std::shared_ptr<std::string> copy = first;  // a second holder, as a connection's frame
  first.reset();
  EXPECT_EQ(0u, pool->SpareCount()) << "still held";
  copy.reset();
  EXPECT_EQ(1u, pool->SpareCount());

  std::shared_ptr<std::string> next = pool->Take(100);
  EXPECT_TRUE(next->empty());
  EXPECT_EQ(buffer, next->data()) << "the buffer is reused, not allocated anew";
  EXPECT_GE(next->capacity(), 50000u);
  EXPECT_EQ(0u, pool->SpareCount());
}

// The 4 MB spare is not handed out for a 50000 byte request, and it does not stay in the pool
// either: SpareCount drops from 1 to 0.
TEST(TextPool, ASpareFarLargerThanTheTextAskedForIsFreedNotReused) {
  std::shared_ptr<TextPool> pool = TextPool::Make();
  std::shared_ptr<std::string> huge = pool->Take(4 * 1024 * 1024);  // a list that has since shrunk
  huge->assign(4 * 1024 * 1024, 'x');
  const char* buffer = huge->data();
  huge.reset();
  ASSERT_EQ(1u, pool->SpareCount());

  std::shared_ptr<std::string> small = pool->Take(50000);
  EXPECT_NE(buffer, small->data());
  EXPECT_LT(small->capacity(), 1024u * 1024u);
  EXPECT_EQ(0u, pool->SpareCount());
}

TEST(TextPool, KeepsNoMoreThanItsSpareBuffers) {
  std::shared_ptr<TextPool> pool = TextPool::Make();
  std::vector<std::shared_ptr<std::string>> texts;
  // Holds all the texts at once; letting each go before the next Take would reuse a single buffer
  // and never reach the limit.
  for (std::size_t i = 0; i < TextPool::kMaxSpare + 3; ++i) texts.push_back(pool->Take(1000));
  texts.clear();
  EXPECT_EQ(TextPool::kMaxSpare, pool->SpareCount());
}

// Under AddressSanitizer: no use of the freed pool and no leak.
TEST(TextPool, ATextOutlivingThePoolIsFreedWhenLetGo) {
  std::shared_ptr<TextPool> pool = TextPool::Make();
  std::shared_ptr<std::string> text = pool->Take(1000);
  text->assign("kept by a connection");
  pool.reset();
  EXPECT_EQ("kept by a connection", *text);
  text.reset();
}

// Texts are let go on connection and publisher threads while the resource
// (and its pool) may be going away; run under ThreadSanitizer too.
TEST(TextPool, TextsTakenAndLetGoOnManyThreadsWhileThePoolGoesAway) {
  std::shared_ptr<TextPool> pool = TextPool::Make();
  // The threads hold only a weak reference, so the reset below can end the pool. A successful lock
  // keeps it alive for one round, which means the last reference may drop on a worker thread.
  std::weak_ptr<TextPool> weak = pool;
  std::atomic<int> taken(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<std::string>> held;
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<TextPool> alive = weak.lock();
        if (alive) {
          held.push_back(alive->Take(64));
          held.back()->assign(static_cast<std::size_t>(i % 50 + 1), static_cast<char>('a' + t));
          ++taken;
        }
        // Keeps up to three texts across rounds, so some are let go after the pool has gone.
        if (held.size() > 3) held.erase(held.begin());
      }
    });
  }
  while (taken < 1000) std::this_thread::yield();
  pool.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace hox
