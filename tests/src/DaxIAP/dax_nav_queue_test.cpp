// The navigator's command queue with a real navigator thread: what the
// thread's handlers do with a command decides what its sender gets back;
// posted commands are freed with their references; a command sent by the
// navigator thread itself runs inline; a cancelled queue refuses and
// releases; four senders at once; no allocation for a synchronous command.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxNavCommand.h"
#include "allocation_counter.h"

namespace {

// Records the order in which a command's references are released.
class ReleaseOrder final : public IDaxUnknown {
 public:
  ReleaseOrder(std::vector<int>* order, int name) : m_order(order), m_name(name) {}
  int32_t AddRef() override { return 2; }
  int32_t Release() override {
    m_order->push_back(m_name);
    return 1;
  }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }

 private:
  std::vector<int>* m_order;
  int m_name;
};

// The navigator: its thread reads the queue, runs each command through the
// handlers below and finishes what they pass on with 100 + id (command 0
// ends the thread).
//   5: finished with word 0        6: kept, finished later by Finish()
//   7: passed on to the body       8: sends command 5 (word 0) to itself
//   9: sends command 7 to itself, which its handler passes on
class TestNavigator final : public IDaxNavCommandProcessor {
 public:
  TestNavigator() { EXPECT_EQ(queue.Create(this), DAX_OK); }
  ~TestNavigator() { Stop(); }

  void Start() {
    thread = std::thread([this] {
      queue.SetNavigatorThread();
      while (NavCmd* cmd = queue.ReadCommand(true)) {
        NavCmd* left = ProcessCommand(cmd);
        if (!left) continue;
        bool end = left->id == 0;
        left->Error(end ? DAX_OK : static_cast<VelmoraError>(100 + left->id));
        if (end) return;
      }
    });
  }
  void Stop() {
    if (!thread.joinable()) return;
    NavCmd end(0);
    queue.SendCommand(&end);
    thread.join();
  }
  /// Finishes the command handler 6 kept, with code.
  void Finish(VelmoraError code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (kept) kept->Error(code);
    kept = nullptr;
  }
  bool HasKept() {
    std::lock_guard<std::mutex> lock(mutex);
    return kept != nullptr;
  }

  NavCmd* ProcessCommand(NavCmd* cmd) override {
    ++processed;
    switch (cmd->id) {
      case 5:
        return cmd->Error(static_cast<VelmoraError>(cmd->word[0]));
      case 6: {
        std::lock_guard<std::mutex> lock(mutex);
        kept = cmd;
        return nullptr;
      }
      case 8: {
        NavCmd inner(5, cmd->word[0]);
        VelmoraError err = queue.SendCommand(&inner);
        return cmd->Error(err);
      }
      case 9: {
        NavCmd inner(7);
        return cmd->Error(queue.SendCommand(&inner));
      }
      default:
        return cmd;
    }
  }
  void UnblockThread() override { ++unblocks; }

  DaxNavCommandQueue queue;
  std::thread thread;
  std::mutex mutex;
  NavCmd* kept = nullptr;
  std::atomic<int> processed{0};
  std::atomic<int> unblocks{0};
};

TEST(DaxNavQueueTest, TheHandlersDecideWhatTheSenderGets) {
  TestNavigator nav;
  nav.Start();
  struct Row {
    const char* what;
    uint32_t id;
    uint64_t word0;
    VelmoraError expected;
  } rows[] = {
      {"finished by its handler", 5, 42, 42},
      {"finished with 0", 5, 0, DAX_OK},
      {"passed on and finished by the thread's body", 7, 0, 107},
      {"an unknown id is passed on", 88, 0, 188},
      {"sent by the navigator thread itself: inline", 8, 3, 3},
      {"passed on inline: the body is the sender", 9, 0, DAXERR_NOT_AVAILABLE},
  };
  for (const Row& row : rows) {
    NavCmd cmd(row.id, row.word0);
    EXPECT_EQ(nav.queue.SendCommand(&cmd), row.expected) << row.what;
  }
  // A command kept for a later answer: its sender waits for that answer.
  NavCmd kept(6);
  std::future<VelmoraError> sent = std::async(std::launch::async, [&] { return nav.queue.SendCommand(&kept); });
  while (!nav.HasKept()) std::this_thread::yield();
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "waits for the answer";
  nav.Finish(9);
  EXPECT_EQ(sent.get(), 9);
  EXPECT_GE(nav.unblocks.load(), 7) << "every queued command releases a blocked read";
  EXPECT_EQ(nav.queue.SendCommand(nullptr), DAXERR_INVALID_ARG);
}

TEST(DaxNavQueueTest, APostedCommandIsFreedWithItsReferencesLastFirst) {
  TestNavigator nav;
  std::vector<int> order;
  ReleaseOrder first(&order, 1), second(&order, 2), third(&order, 3);
  NavCmd* posted = new (std::nothrow) NavCmd(5, 7);
  ASSERT_NE(posted, nullptr);
  posted->refs[0] = &first;
  posted->refs[1] = &second;
  posted->refs[2] = &third;
  ASSERT_EQ(nav.queue.PostCommand(posted), DAX_OK);
  EXPECT_TRUE(nav.queue.PeekCommand());
  nav.Start();
  nav.Stop();  // the end command queues behind the posted one
  EXPECT_FALSE(nav.queue.PeekCommand());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(nav.queue.PostCommand(nullptr), DAXERR_INVALID_ARG);
}

TEST(DaxNavQueueTest, ACancelledQueueRefusesAndReleases) {
  TestNavigator nav;  // no thread reads: commands stay queued
  NavCmd waiting(5, 1);
  std::future<VelmoraError> sent = std::async(std::launch::async, [&] { return nav.queue.SendCommand(&waiting); });
  while (!nav.queue.PeekCommand()) std::this_thread::yield();
  std::vector<int> order;
  ReleaseOrder ref(&order, 1);
  NavCmd* posted = new (std::nothrow) NavCmd(5);
  posted->refs[0] = &ref;
  ASSERT_EQ(nav.queue.PostCommand(posted), DAX_OK);
  std::future<NavCmd*> reader = std::async(std::launch::async, [&] {
    NavCmd* cmd;
    // Takes the two queued commands back and finishes them, then waits.
    while ((cmd = nav.queue.ReadCommand(false)) != nullptr) cmd->Error(77);
    return nav.queue.ReadCommand(true);
  });
  EXPECT_EQ(sent.get(), 77);
  nav.queue.CancelQueue();
  EXPECT_EQ(reader.get(), nullptr) << "a waiting read is released";
  EXPECT_EQ(order, std::vector<int>{1}) << "the posted command was freed by its finish";
  NavCmd late(5, 1);
  EXPECT_EQ(nav.queue.SendCommand(&late), DAXERR_CANCELLED);
  NavCmd* refused = new (std::nothrow) NavCmd(5);
  refused->refs[0] = &ref;
  EXPECT_EQ(nav.queue.PostCommand(refused), DAXERR_CANCELLED);
  EXPECT_EQ(order, (std::vector<int>{1, 1})) << "a refused posted command is freed";

  // Queued commands are finished with 14 by the cancel itself.
  TestNavigator idle;
  NavCmd queued(5, 1);
  std::future<VelmoraError> pending = std::async(std::launch::async, [&] { return idle.queue.SendCommand(&queued); });
  while (!idle.queue.PeekCommand()) std::this_thread::yield();
  idle.queue.CancelQueue();
  EXPECT_EQ(pending.get(), DAXERR_CANCELLED);
}

TEST(DaxNavQueueTest, RemoveAllFinishesWhatIsQueued) {
  TestNavigator nav;
  std::vector<std::future<VelmoraError>> sent;
  std::vector<NavCmd> cmds(3);
  for (NavCmd& cmd : cmds) {
    cmd.Assign(5, 1, 0, 0);
    sent.push_back(std::async(std::launch::async, [&] { return nav.queue.SendCommand(&cmd); }));
  }
  for (int queued = 0; queued < 3;) {
    // Count by taking nothing: wait until all three are in.
    queued = nav.unblocks.load();
    std::this_thread::yield();
  }
  nav.queue.RemoveAll(DAXERR_UNBLOCKED);
  for (auto& f : sent) EXPECT_EQ(f.get(), DAXERR_UNBLOCKED);
  EXPECT_FALSE(nav.queue.PeekCommand());
}

TEST(DaxNavQueueTest, FourSendersAtOnce) {
  TestNavigator nav;
  nav.Start();
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        NavCmd cmd(i % 2 ? 5 : 7, static_cast<uint64_t>(t * 1000 + i));
        VelmoraError expected = i % 2 ? static_cast<VelmoraError>(t * 1000 + i) : 107;
        if (nav.queue.SendCommand(&cmd) != expected) ++wrong;
      }
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(nav.processed.load(), 2000);
}

TEST(DaxNavQueueTest, ASynchronousCommandAllocatesNothing) {
  TestNavigator nav;
  nav.Start();
  NavCmd warm(5, 1);
  nav.queue.SendCommand(&warm);
  NavCmd cmd(5, 4);
  uint64_t allocations;
  {
    dax_iap_test::CountingWindow window;
    EXPECT_EQ(nav.queue.SendCommand(&cmd), 4);
    allocations = window.Count();
  }
  EXPECT_EQ(allocations, 0u);
}

TEST(DaxNavQueueTest, WideArgumentsAndRetargeting) {
  NavCmd cmd(77, 2, 1, 0);
  EXPECT_EQ(cmd.Wide(), (1ull << 32) + 2) << "halves (2, 1)";
  NavCmd high(77, 0xFFFFFFFF00000005ull, 0x7);
  EXPECT_EQ(high.Wide(), (7ull << 32) | 5) << "only the low halves count";
  EXPECT_EQ(cmd.Assign(3, 16, 0, 0), &cmd);
  EXPECT_EQ(cmd.id, 3u);
  EXPECT_EQ(cmd.word[0], 16u);
  EXPECT_EQ(cmd.Error(16), nullptr);
  EXPECT_EQ(cmd.result, 16);
}

}  // namespace
