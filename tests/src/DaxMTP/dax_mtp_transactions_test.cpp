// The transaction table: the edge cases of waiting, index reuse, unknown
// indexes, allocation failure, and one poster with two finishing threads
// over 10,000 operations (also under ThreadSanitizer).

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxMTPTransactions.h"
#include "allocation_counter.h"
#include "log_capture.h"

namespace {

using dax_iap_test::LogCapture;

// An operation that records where and how often it was post-processed.
class CountingOp final : public DaxMTPOp {
 public:
  // The counter is borrowed and may be null. When given, it must outlive the last reference to the
  // operation, because the destructor increments it.
  CountingOp(int32_t trx, std::atomic<int>* destroyed) : DaxMTPOp(trx, nullptr, 1000, 0), m_destroyed(destroyed) {}
  ~CountingOp() override {
    if (m_destroyed) ++*m_destroyed;
  }
  const char* GetName() const override { return "Counting"; }
  VelmoraError Execute(DaxMTPLibImpl*) override { return DAX_OK; }
  // Records the calling thread as well as the count, so a test can check that post-processing ran
  // on the waiting thread and not on the one that called OpFinished.
  void PostProcess() override {
    ++postProcessed;
    thread = pthread_self();
    DaxMTPOp::PostProcess();
  }
  int postProcessed = 0;
  pthread_t thread = 0;

 private:
  std::atomic<int>* m_destroyed;
};

class MtpTransactionsTest : public testing::Test {
 protected:
  // The table is handed the address of the fixture's mutex, so the mutex is initialised before the
  // table exists and destroyed only after the table is gone.
  void SetUp() override {
    pthread_mutex_init(&m_mutex, nullptr);
    m_table.reset(new DaxMTPTransactions);
    m_table->SetMutex(&m_mutex);
  }
  void TearDown() override {
    m_table.reset();
    pthread_mutex_destroy(&m_mutex);
  }
  // Adopt takes over the reference the new object starts with, so dropping the returned handle and
  // its copies destroys the operation; the checks on m_destroyed depend on that.
  DaxMTPOpRef NewOp(int32_t trx) { return DaxMTPOpRef::Adopt(new CountingOp(trx, &m_destroyed)); }
  // The cast is unchecked; it holds because the operations in these tests come from NewOp.
  static CountingOp* As(const DaxMTPOpRef& r) { return static_cast<CountingOp*>(r.get()); }

  pthread_mutex_t m_mutex;
  std::unique_ptr<DaxMTPTransactions> m_table;
  std::atomic<int> m_destroyed{0};
};

// Runs on one thread without taking the mutex: all three operations are finished beforehand, so
// the wait has nothing to block on.
TEST_F(MtpTransactionsTest, FinishedBeforeTheFirstWaitComeBackAtOnce) {
  int32_t trx = -1;
  ASSERT_EQ(m_table->BeginTrx(&trx), DAX_OK);
  std::vector<DaxMTPOpRef> posted = {NewOp(trx), NewOp(trx), NewOp(trx)};
  for (auto& op : posted) ASSERT_EQ(m_table->AddOp(op.get()), DAX_OK);
  for (auto& op : posted) m_table->OpFinished(op);
  DaxArray<DaxMTPOpRef> ops;
  int32_t pending = -1;
  ASSERT_EQ(m_table->WaitForTrx(trx, &ops, &pending), DAX_OK);
  EXPECT_EQ(pending, 0);
  ASSERT_EQ(ops.length(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ops[i].get(), posted[i].get()) << "in the order they finished";
    EXPECT_EQ(As(ops[i])->postProcessed, 1);
  }
  EXPECT_EQ(m_table->EndTrx(trx), DAX_OK);
  // References are held both by the returned array and by posted. The count can reach 3 only once
  // both are cleared and the table holds none.
  ops.clear();
  posted.clear();
  EXPECT_EQ(m_destroyed.load(), 3) << "the table keeps no reference";
}

// The two threads may take the mutex in either order. If the waiter gets it first, the wait has to
// release it while blocked, or the finisher could never lock it. Both orders end with a returned
// and b still pending.
TEST_F(MtpTransactionsTest, WaitReturnsAsSoonAsOneFinished) {
  int32_t trx = -1;
  ASSERT_EQ(m_table->BeginTrx(&trx), DAX_OK);
  DaxMTPOpRef a = NewOp(trx), b = NewOp(trx);
  m_table->AddOp(a.get());
  m_table->AddOp(b.get());
  std::thread finisher([&] {
    pthread_mutex_lock(&m_mutex);
    m_table->OpFinished(a);
    pthread_mutex_unlock(&m_mutex);
  });
  DaxArray<DaxMTPOpRef> ops;
  int32_t pending = -1;
  pthread_mutex_lock(&m_mutex);
  ASSERT_EQ(m_table->WaitForTrx(trx, &ops, &pending), DAX_OK);
  pthread_mutex_unlock(&m_mutex);
  finisher.join();
  EXPECT_EQ(ops.length(), 1u);
  EXPECT_EQ(pending, 1);
  m_table->OpFinished(b);
  EXPECT_EQ(m_table->EndTrx(trx), DAX_OK);
}

TEST_F(MtpTransactionsTest, IndexesAreReusedAndUnknownOnesRefused) {
  LogCapture log;
  int32_t a = -1, b = -1, c = -1;
  ASSERT_EQ(m_table->BeginTrx(&a), DAX_OK);
  ASSERT_EQ(m_table->BeginTrx(&b), DAX_OK);
  ASSERT_EQ(m_table->BeginTrx(&c), DAX_OK);
  EXPECT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({0, 1, 2}));
  // Ending 2, the last slot, shrinks the table to two. Ending 0 afterwards leaves a hole, since
  // slot 1 is still open behind it, and the next BeginTrx fills that hole.
  EXPECT_EQ(m_table->EndTrx(c), DAX_OK);
  EXPECT_EQ(m_table->SlotCount(), 2u) << "the table shrinks past trailing empty slots";
  EXPECT_EQ(m_table->EndTrx(a), DAX_OK);
  int32_t again = -1;
  ASSERT_EQ(m_table->BeginTrx(&again), DAX_OK);
  EXPECT_EQ(again, 0) << "the lowest free slot";

  DaxArray<DaxMTPOpRef> ops;
  int32_t pending = 0;
  EXPECT_EQ(m_table->WaitForTrx(7, &ops, &pending), DAXERR_INVALID_ARG);
  EXPECT_EQ(m_table->EndTrx(-1), DAXERR_INVALID_ARG);
  EXPECT_EQ(m_table->EndTrx(2), DAXERR_INVALID_ARG);
  DaxMTPOpRef stray = NewOp(9);
  EXPECT_EQ(m_table->AddOp(stray.get()), DAXERR_INVALID_ARG);
  m_table->OpFinished(stray);  // only logs
  EXPECT_EQ(log.Count("Failed to locate the trx (9) of the returned op"), 1u);
  // The stray operation reaches the table twice, through AddOp and through OpFinished, hence at
  // least two messages for index 9.
  EXPECT_GE(log.Count("the index (9) doesnot exist"), 2u);
  // Finished operations never taken are dropped with a warning; open
  // transactions at teardown with another.
  DaxMTPOpRef left = NewOp(b);
  m_table->AddOp(left.get());
  m_table->OpFinished(left);
  // From here the table holds the last reference to this operation, so EndTrx has to release it.
  left.Reset();
  EXPECT_EQ(m_table->EndTrx(b), DAX_OK);
  EXPECT_EQ(log.Count("Pending finished OPs"), 1u);
  // The transaction opened as again is still in slot 0, which is what the teardown warning
  // reports.
  m_table.reset();
  EXPECT_EQ(log.Count("pending transactions"), 1u);
  // Only left has been destroyed; stray is still held by its local handle, which shows that a
  // refused operation is neither kept nor released by the table.
  EXPECT_EQ(m_destroyed.load(), 1);
}

TEST_F(MtpTransactionsTest, CallerArrayThatCannotGrowGetsTwelveAndNothingOfThisCall) {
  int32_t trx = -1;
  ASSERT_EQ(m_table->BeginTrx(&trx), DAX_OK);
  DaxMTPOpRef a = NewOp(trx), b = NewOp(trx);
  m_table->AddOp(a.get());
  m_table->AddOp(b.get());
  m_table->OpFinished(a);
  m_table->OpFinished(b);
  DaxArray<DaxMTPOpRef> ops;
  // With one entry already present, the outcomes can be told apart: 0 would mean the wait cleared
  // the caller's array, 2 or 3 that it left part of its own results there.
  ops.append(NewOp(trx));  // the caller's own entry stays
  int32_t pending = -1;
  {
    dax_iap_test::CountingWindow window(1, 1);  // every allocation fails
    EXPECT_EQ(m_table->WaitForTrx(trx, &ops, &pending), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(ops.length(), 1u);
  // The failed wait does not close the transaction, so it can still be ended normally.
  EXPECT_EQ(m_table->EndTrx(trx), DAX_OK);
  // BeginTrx without memory.
  dax_iap_test::CountingWindow window(1);
  int32_t none = -1;
  EXPECT_EQ(m_table->BeginTrx(&none), DAXERR_OUT_OF_MEMORY);
}

// One poster, two finishing threads: every operation comes back once and
// is post-processed once, on the poster's thread.
TEST_F(MtpTransactionsTest, TenThousandOperationsThroughTwoFinishers) {
  constexpr int kOps = 10000;
  std::mutex queueMutex;
  std::deque<DaxMTPOpRef> queue;
  std::atomic<bool> done{false};
  auto finisher = [&] {
    for (;;) {
      DaxMTPOpRef op;
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!queue.empty()) {
          op = queue.front();
          queue.pop_front();
        }
      }
      if (!op) {
        // done is set only after every operation has been returned, so an empty queue together
        // with done means no work is left behind.
        if (done) return;
        std::this_thread::yield();
        continue;
      }
      // queueMutex is already released here. The poster takes queueMutex while holding m_mutex, so
      // holding both here in the opposite order could deadlock.
      pthread_mutex_lock(&m_mutex);
      m_table->OpFinished(op);
      pthread_mutex_unlock(&m_mutex);
    }
  };
  std::thread f1(finisher), f2(finisher);
  // The mutex is held through posting and collecting. The finishers can enter OpFinished only
  // while WaitForTrx has released it.
  pthread_mutex_lock(&m_mutex);
  int32_t trx = -1;
  ASSERT_EQ(m_table->BeginTrx(&trx), DAX_OK);
  std::vector<DaxMTPOpRef> posted;
  for (int i = 0; i < kOps; ++i) {
    DaxMTPOpRef op = NewOp(trx);
    m_table->AddOp(op.get());
    // The extra reference keeps each operation alive after the table and the returned arrays let
    // go, so its counters can be read at the end.
    posted.push_back(op);
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(op);
  }
  size_t returned = 0;
  // Starting at 1 makes the loop wait at least once; after that the table's own figure decides
  // when to stop.
  int32_t pending = 1;
  while (pending > 0) {
    DaxArray<DaxMTPOpRef> ops;
    ASSERT_EQ(m_table->WaitForTrx(trx, &ops, &pending), DAX_OK);
    returned += ops.length();
  }
  EXPECT_EQ(m_table->EndTrx(trx), DAX_OK);
  pthread_mutex_unlock(&m_mutex);
  done = true;
  f1.join();
  f2.join();
  EXPECT_EQ(returned, static_cast<size_t>(kOps));
  // The total alone would not notice one operation returned twice and another lost; the count in
  // each operation does.
  for (const DaxMTPOpRef& op : posted) {
    ASSERT_EQ(As(op)->postProcessed, 1);
    ASSERT_TRUE(pthread_equal(As(op)->thread, pthread_self()));
  }
}

}  // namespace
