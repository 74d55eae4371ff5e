// The iAP1 link and engine against the fake Apple device as a process, over
// the Bluetooth transport (an AF_UNIX socket in the fake's own directory):
// notifications behind a busy handler, misuse and the lifecycle around
// Delete, and four threads sending, posting and aborting while the device
// floods notifications, then an unplug and Delete (also under
// ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP1.h"
#include "DaxIAP1Link.h"
#include "device_fixture.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "iap1_link_checks.h"
#include "iap1_link_support.h"
#include "transport/DaxIAPTransport.h"

namespace {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

const char kIAP1FakeDeviceUrl[] = "bluetooth://00:1B:DC:0F:AA:01";

/// Rules of the fake, each a "rule" command line.
const char kAnnounceGeneral[] =
    R"(rule {"match": {"codec": "iap1", "lingo": 0}, "actions": [{"event": "iap1_recv"}]})";
const char kAnswerName[] =
    R"(rule {"match": {"codec": "iap1", "lingo": 0, "command": 7},)"
    R"( "actions": [{"reply_iap1": {"lingo": 0, "command": 8, "payload": "4400"}}]})";
const char kAcknowledgeCancel[] =
    R"(rule {"match": {"codec": "iap1", "lingo": 0, "command": 80}, "actions": [{"ack": 0}]})";

std::string HexOf(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

/// The fake with transaction ids and a transport connected to it.
class IAP1FakeDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::thread([] {}).join(); }
  void SetUp() override {
    threads_at_start = ThreadCount();
    fake.reset(new FakeAppleProcess({"--profile", "iap1-ack", "--iap1-tids", "on"}, false, false));
    ASSERT_TRUE(fake->Ready());
    options = fake->TransportOptions();
    create_params.url = kIAP1FakeDeviceUrl;
    create_params.options = options.c_str();
    ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    params.SetPool(pool);
  }
  void TearDown() override {
    transport.Abort();
    link.Delete();
    if (engine) engine->Delete();
    transport.Delete();
    if (pool) pool->Release();
    fake.reset();
    // A joined thread can stay listed in /proc for a moment after the join.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_at_start; })) << ThreadCount();
  }
  VelmoraError StartLink() { return link.Create(&transport, DaxIAP1LinkParameters{65536}, &owner); }
  /// Waits until the fake announced n General-lingo packets in all.
  bool Announced(size_t n) {
    while (announced < n) {
      if (fake->WaitEvent("iap1_recv", 5).empty()) return false;
      ++announced;
    }
    return true;
  }
  /// Sends bytes from the device.
  void Push(const Bytes& bytes) { ASSERT_TRUE(fake->Command("send " + HexOf(bytes))); }

  int threads_at_start = 0;
  std::unique_ptr<FakeAppleProcess> fake;
  std::string options;
  ctli_create_params create_params{};
  DaxIAPTransport transport;
  RecordingLinkOwner owner;
  DaxIAP1Link link;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  RecordingEngineOwner engine_owner;
  std::unique_ptr<DaxIAP1> engine;
  size_t announced = 0;
};

TEST_F(IAP1FakeDeviceTest, NotificationsCollapseBehindABusyHandler) {
  ASSERT_TRUE(fake->Command(kAnswerName));
  ASSERT_EQ(StartLink(), DAX_OK);
  ExpectNotificationsCollapse(owner, [&](const Bytes& bytes) { Push(bytes); },
                              [&] {
                                // The device answers after the burst on the
                                // same stream: once the answer is in, the
                                // receive thread has queued the whole burst.
                                PlainCmd name(0x00, 0x07, 0x08, link.NextTransactionId());
                                EXPECT_EQ(link.Send(name.cmd, 0, 1, 2), DAX_OK);
                              });
}

TEST_F(IAP1FakeDeviceTest, MisuseIsRefusedWith13AndNothingIsWritten) {
  ASSERT_TRUE(fake->Command(kAnnounceGeneral));
  ASSERT_TRUE(fake->Command(kAnswerName));  // in front: answered, not announced
  ASSERT_EQ(StartLink(), DAX_OK);
  ExpectMisuseRefusedWith13(link);
  // The first packet the device sees is the one sent after the misuse.
  PlainCmd version(0x00, 0x09, -1, -1);
  ASSERT_EQ(link.Post(version.cmd, 0, 1, 2), DAX_OK);
  std::string first = fake->WaitEvent("iap1_recv", 5);
  EXPECT_EQ(FakeAppleProcess::Field(first, "command"), "9") << first;
}

TEST_F(IAP1FakeDeviceTest, LifecycleCreateTwiceDeleteTwiceAndCallsDuringDelete) {
  ASSERT_TRUE(fake->Command(kAnnounceGeneral));  // nothing is answered
  ASSERT_EQ(StartLink(), DAX_OK);
  ExpectLifecycleAroundDelete(link, transport, owner, [&](size_t n) { return Announced(n); });
}

TEST_F(IAP1FakeDeviceTest, FourThreadsWhileTheDeviceFloodsThenUnplugAndDelete) {
  ASSERT_TRUE(fake->Command(kAnswerName));         // names answered at once
  ASSERT_TRUE(fake->Command(kAcknowledgeCancel));  // software versions never: cancelled
  // The engine's notification entries log each notification they do not
  // serve yet: thousands of lines that show nothing here.
  DaxLogEx::SetThreshold("Velmora/iAP/iAP1/protocol", DaxLogEx::LEVEL_ERROR);
  struct RestoreThreshold {
    ~RestoreThreshold() { DaxLogEx::SetThreshold("Velmora/iAP/iAP1/protocol", DaxLogEx::LEVEL_WARNING); }
  } restore_threshold;
  engine.reset(new DaxIAP1());
  ASSERT_EQ(engine->Create(params, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr, &engine_owner), DAX_OK);

  std::atomic<bool> failed{false};
  std::atomic<int> sends{0};
  std::mutex requests_mutex;
  std::vector<std::unique_ptr<AsyncRequest>> requests;
  std::deque<int32_t> to_abort;  // ids of unanswered requests, under requests_mutex
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // synchronous sends, answered
    while (!failed) {
      DaxIAP1Cmd* answer = nullptr;
      VelmoraError rc = engine->SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, 0, nullptr, 0);
      if (answer) answer->Release();
      ++sends;
      if (rc == 30) break;
    }
  });
  threads.emplace_back([&] {  // posts that expect nothing
    while (!failed && engine->PostIAP1Command(0x00, 0x41, -1, 2, nullptr, 0) == DAX_OK) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  threads.emplace_back([&] {  // asynchronous requests: names answered, software versions left waiting
    for (int32_t i = 0; !failed; ++i) {
      auto r = std::make_unique<AsyncRequest>(0, 0, -1, -1);
      bool answered = i % 2 == 0;
      // Ids of their own, far from the engine's, so that an abort names one request.
      int32_t tid = 0x8000 + (i & 0x7FFF);
      VelmoraError rc = engine->AsyncIAP1Command(r->handler, 0x00, answered ? 0x07 : 0x09, answered ? 0x08 : 0x0A,
                                                 i % 3 ? 2 : 0, 0, nullptr, 0, tid);
      if (rc != DAX_OK) break;
      {
        std::lock_guard<std::mutex> lock(requests_mutex);
        requests.push_back(std::move(r));
        if (!answered) to_abort.push_back(tid);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  threads.emplace_back([&] {  // aborts: withdrawn while queued, or cancelled at the device
    while (!failed) {
      int32_t tid = -1;
      {
        std::lock_guard<std::mutex> lock(requests_mutex);
        if (!to_abort.empty()) {
          tid = to_abort.front();
          to_abort.pop_front();
        }
      }
      if (tid < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else if (engine->AbortIAP1Command(0x00, 0x09, tid) == 30) {
        break;
      }
    }
  });
  // The device floods notifications of three types while the threads run,
  // until some requests were answered and some cancelled (bounded).
  auto progressed = [&] {
    std::lock_guard<std::mutex> lock(requests_mutex);
    size_t ok = 0, withdrawn = 0;
    for (const auto& r : requests) {
      std::vector<VelmoraError> results = r->completion->Results();
      if (!results.empty() && results[0] == DAX_OK) ++ok;
      if (!results.empty() && results[0] == 19) ++withdrawn;
    }
    return sends > 10 && ok >= 10 && withdrawn >= 10;
  };
  for (int round = 0; round < 2000 && (round < 20 || !progressed()); ++round) {
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
      Bytes p = IAP1Packet(0x04, 0x0027, (round * 50 + i) & 0xFFFF,
                           {static_cast<uint8_t>(i % 3), static_cast<uint8_t>(round)});
      burst.insert(burst.end(), p.begin(), p.end());
    }
    Push(burst);
  }
  // Requests nobody answers or aborts are pending when the device goes.
  std::vector<std::unique_ptr<AsyncRequest>> left_waiting;
  for (int i = 0; i < 3; ++i) {
    left_waiting.push_back(std::make_unique<AsyncRequest>(0, 0, -1, -1));
    ASSERT_EQ(engine->AsyncIAP1Command(left_waiting.back()->handler, 0x00, 0x0B, 0x0C, 2, 0, nullptr, 0, -1), DAX_OK);
  }
  EXPECT_TRUE(fake->Command("unplug"));
  EXPECT_TRUE(Eventually([&] { return !engine_owner.Errors().empty(); }));
  failed = true;
  transport.Abort();  // ends the link now if the unplug did not
  for (std::thread& t : threads) t.join();
  engine->Delete();

  EXPECT_EQ(engine_owner.Errors(), std::vector<VelmoraError>{30}) << "the failure is reported once";
  EXPECT_GT(sends.load(), 0);
  size_t answered = 0, cancelled = 0;
  for (const auto& r : requests) {
    std::vector<VelmoraError> results = r->completion->Results();
    ASSERT_EQ(results.size(), 1u) << "every completion exactly once";
    if (results[0] == DAX_OK) ++answered;
    if (results[0] == 19) ++cancelled;
  }
  for (const auto& r : left_waiting) EXPECT_EQ(r->completion->Results(), std::vector<VelmoraError>{30});
  EXPECT_GT(answered, 0u);
  EXPECT_GT(cancelled, 0u);
  RecordProperty("async_requests", static_cast<int>(requests.size()));
  RecordProperty("async_answered", static_cast<int>(answered));
  RecordProperty("async_cancelled", static_cast<int>(cancelled));
}

}  // namespace
