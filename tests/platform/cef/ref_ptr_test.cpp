/*
 * Checks that a reference-counted object dies at its last release, on one thread and after eight
 * threads have copied the same pointer. Counted adds to a counter outside itself when destroyed,
 * so a test can still read the result once the object is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "include/cef_base.h"

namespace {

class Counted : public virtual CefBase {
 public:
  explicit Counted(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~Counted() override { ++*deleted_; }

 private:
  std::atomic<int>* deleted_;
  IMPLEMENT_REFCOUNTING(Counted);
};

}  // namespace

TEST(CefRefPtrTest, LastReleaseDeletes) {
  std::atomic<int> deleted{0};
  CefRefPtr<Counted> first = new Counted(&deleted);
  EXPECT_TRUE(first->HasOneRef());
  {
    CefRefPtr<Counted> second = first;
    EXPECT_FALSE(first->HasOneRef());
    CefRefPtr<CefBase> as_base = second;
    CefRefPtr<Counted> moved = std::move(second);
    EXPECT_EQ(second.get(), nullptr);
  }
  // Until the block ended, as_base and moved held the two extra references; the move passed on
  // second's reference without adding one.
  EXPECT_TRUE(first->HasOneRef());
  EXPECT_EQ(deleted, 0);

  first = first.get();  // self-assignment keeps the object
  EXPECT_EQ(deleted, 0);
  first = nullptr;
  EXPECT_EQ(deleted, 1);
}

TEST(CefRefPtrTest, CountIsAtomicAcrossThreads) {
  std::atomic<int> deleted{0};
  CefRefPtr<Counted> shared = new Counted(&deleted);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      // Eight threads make 160000 copy and release pairs in total; lost updates would leave the
      // count off 1.
      for (int i = 0; i < 20000; ++i) {
        CefRefPtr<Counted> copy = shared;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(shared->HasOneRef());
  shared = nullptr;
  EXPECT_EQ(deleted, 1);
}
