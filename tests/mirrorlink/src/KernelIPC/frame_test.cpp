// The frame event loop, its queues and the process manager, with the
// library's times divided by 100 (a "second" is 10 ms here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <frame/frame.h>
#include <frame/time_scale.h>

#include "kipc_test_peer.h"

namespace {

// Tests the frame library from the bottom up: the bounded packet queue, the loop thread that feeds
// event_handler, the heartbeats it reports to a process manager, and loops fed by a kernel IPC
// broker or by named queues. A test starts a loop with run, and join stops it and waits for its
// thread. The time scale is set while globals are initialised, before gtest runs a test, so that
// the library finds it in the environment; the first test checks that this worked.
const bool kScaled = [] { return setenv("MIRRORLINK_TIME_SCALE", "100", 1) == 0; }();

using Clock = std::chrono::steady_clock;

TEST(FrameMessage, HoldsAHundredPackets) {
  ASSERT_TRUE(kScaled);
  frame::Message queue;
  for (int i = 0; i < 101; ++i) {
    std::string text = std::to_string(i);
    // The packet number serves as source and as text, so each packet can be told apart later. The
    // queue takes 100; the push with i = 100 finds it full.
    queue.push(static_cast<unsigned long>(i), static_cast<unsigned int>(text.size()), text.c_str());
  }
  // The caller owns a popped packet and has to delete it.
  frame::RecvMsgPkt* first = queue.pop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->src, 0u);
  EXPECT_EQ(std::string(first->data, first->len), "0");
  delete first;
  queue.push(500, 3, "new");  // room again after one pop
  std::vector<unsigned long> rest;
  while (frame::RecvMsgPkt* packet = queue.pop()) {
    rest.push_back(packet->src);
    delete packet;
  }
  // Packets 1 to 99 were left after the first pop, and 500 filled the freed place, which makes
  // 100.
  ASSERT_EQ(rest.size(), 100u);
  EXPECT_EQ(rest[98], 99u);   // packet 100 (src 100) was the 101st: dropped
  EXPECT_EQ(rest[99], 500u);
}

TEST(FrameMessage, BlockedPopReturnsNullAtItsDeadline) {
  ASSERT_EQ(frame::time_scale(), 100);
  frame::Message queue;
  auto start = Clock::now();
  EXPECT_EQ(queue.blocked_pop(), nullptr);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The bound sits a little under the scaled 150 ms to allow for timer rounding; the upper one is
  // wide for loaded machines.
  EXPECT_GE(waited, 140);  // 15 s / 100
  EXPECT_LT(waited, 5000);

  // Pushes after 20 ms, well before the 150 ms deadline, so the pop below is normally already
  // waiting when the packet comes.
  std::thread producer([&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(7, 2, "hi");
  });
  frame::RecvMsgPkt* packet = queue.blocked_pop();
  producer.join();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->src, 7u);
  delete packet;
}

// A loop without source that handles one event per (scaled) second.
class TickingFrame : public frame::Frame {
 public:
  explicit TickingFrame(frame::ProcessMgr* mgr) : frame::Frame(mgr) {}
  int event_handler(unsigned long, unsigned int, char*) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A set keeps one entry per thread, so its size tells how many threads ever ran the handler.
      threads_.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  }
  size_t thread_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

TEST(FrameProcessMgr, FirstHeartbeatAfterSixteenSeconds) {
  ASSERT_EQ(frame::time_scale(), 100);
  frame::ProcessMgr mgr;
  TickingFrame loop(&mgr);
  auto start = Clock::now();
  loop.run();
  loop.run();  // a second run starts no second thread
  while (mgr.status(&loop) == -1) std::this_thread::yield();
  // A check succeeds when the loop was seen since the previous check, and it clears that mark.
  // Registration counts as seen, so this one passes and leaves status 0 until the first heartbeat
  // sets it to 1.
  EXPECT_TRUE(mgr.checkThread());  // registered as seen
  EXPECT_EQ(mgr.status(&loop), 0);
  while (mgr.status(&loop) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto beat = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Each event takes at least 10 ms, so sixteen of them need 160 ms or more; a beat before 150 ms
  // would be too early.
  EXPECT_GE(beat, 150);  // more than 15 (scaled) seconds
  EXPECT_LT(beat, 3000);
  EXPECT_TRUE(mgr.checkThread());
  // Fails because the check just before used up the heartbeat and the next one is not yet due.
  EXPECT_FALSE(mgr.checkThread());
  // Stops the thread before the loop is removed from the manager, so no later heartbeat can
  // interfere with the status checked below.
  loop.join();
  EXPECT_EQ(loop.thread_count(), 1u);
  mgr.del(&loop);
  EXPECT_EQ(mgr.status(&loop), -1);
  EXPECT_TRUE(mgr.checkThread());  // empty registry
}

TEST(FrameProcessMgr, WithoutManagerNothingRegisters) {
  frame::ProcessMgr mgr;
  TickingFrame loop(nullptr);
  loop.run();
  // Gives the loop five scaled seconds in which a registration would have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop.join();
  EXPECT_EQ(mgr.status(&loop), -1);
}

// A loop on the process's kernel IPC endpoint that collects its packets.
class CollectingFrame : public frame::Frame {
 public:
  explicit CollectingFrame(unsigned long id) : frame::Frame(id, nullptr) {}
  int event_handler(unsigned long src, unsigned int len, char* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the bytes, so that the test can read the packet after the handler has returned.
    packets_.push_back({src, std::string(data, len)});
    changed_.notify_all();
    return 0;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts all packets since the start, not just new ones, and gives up with false after 30
    // seconds instead of hanging the test.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return packets_.size() >= count; });
  }
  std::pair<unsigned long, std::string> at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<unsigned long, std::string>> packets_;
};

TEST(FrameOnKipc, HandsEveryPacketToTheHandler) {
  kipc_test::BrokerProcess broker;
  CollectingFrame loop(0x1000000);
  loop.run();
  kipc_test::RawPeer peer(broker.path(), 0x10000000000);
  // The broker lets a process speak only for an id it reads, so the loop's reader must be
  // registered before send. The ping also reaches the handler as packet 0, which is why "back" is
  // expected at index 1 and WaitFor asks for 2.
  ASSERT_TRUE(peer.Ping(0x1000000));
  char text[] = "hello";
  EXPECT_EQ(loop.send(0x10000000000, 5, text), 0);
  kipc_test::Packet packet;
  ASSERT_TRUE(peer.Receive(&packet));
  EXPECT_EQ(packet.src, 0x1000000u);
  EXPECT_EQ(packet.payload, "hello");
  EXPECT_EQ(peer.Send(0x10000000000, 0x1000000, "back"), 1);
  ASSERT_TRUE(loop.WaitFor(2));
  EXPECT_EQ(loop.at(1), std::make_pair(0x10000000000ul, std::string("back")));
  // The loop is blocked in the driver: a packet lets it see the stop. One
  // that arrives before the stop is set is only collected, so the peer keeps
  // waking it until the join has returned.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop.join();
    stopped = true;
  });
  while (!stopped) {
    peer.Send(0x10000000000, 0x1000000, "wake");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopper.join();
}

TEST(FrameOnKipc, FailedReceivesDoNotSpin) {
  // With no broker at this path each receive fails at once, so a loop that retried without pausing
  // would keep a processor busy.
  setenv("KIPC_BROKER_SOCKET", "/nonexistent/broker.sock", 1);
  testing::internal::CaptureStderr();
  CollectingFrame loop(0x1000000);
  struct timespec before, after;
  // Measures processor time of the whole process, not elapsed time: the 200 ms sleep itself costs
  // almost nothing, while a spinning loop thread would add its full share.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  loop.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  loop.join();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // Read after join, when the loop thread can write no more.
  std::string errors = testing::internal::GetCapturedStderr();
  double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 100.0);  // a spinning loop would take the whole 200 ms
  // One line for the whole run of failures.
  size_t first = errors.find("receive failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(errors.find("receive failed", first + 1), std::string::npos);
}

TEST(FrameQueues, NamedQueuesKeepTheirFirstQueue) {
  frame::Message a, b, own;
  class QueueFrame : public frame::Frame {
   public:
    QueueFrame(frame::Message* own, frame::Message* a, frame::Message* b)
        : frame::Frame(frame::NON_BLOCKING, own, std::vector<frame::QueueInfo>{{"a", a}, {"b", b}}, nullptr) {}
    int event_handler(unsigned long, unsigned int, char*) override { return 0; }
  } loop(&own, &a, &b);
  // The name "a" is already taken, so this entry is ignored and find still returns the first
  // queue.
  loop.add_lst(std::vector<frame::QueueInfo>{{"a", &b}});
  EXPECT_EQ(loop.find("a"), &a);
  EXPECT_EQ(loop.find("missing"), nullptr);
  loop.push("b", 3, 1, "x");
  // A push to an unknown name is dropped without an error.
  loop.push("missing", 3, 1, "x");
  frame::RecvMsgPkt* packet = b.pop();
  ASSERT_NE(packet, nullptr);
  delete packet;
  // Null shows that neither push landed in the queue the frame itself pops from.
  EXPECT_EQ(loop.pop(), nullptr);
}

}  // namespace
