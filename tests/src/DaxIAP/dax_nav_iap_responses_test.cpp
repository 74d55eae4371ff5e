// The iAP navigator's responses: what each completion hands the navigator
// (events, commands, timers on the test clock), the registry's numbering,
// order and growth, a registry that cannot grow, and completions that come
// twice, race each other or come after the navigator is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxClock.h"
#include "DaxNavIAPResponses.h"
#include "allocation_counter.h"

namespace {

std::atomic<uint64_t> g_responsesNow{5000};
uint64_t ResponsesNow() { return g_responsesNow.load(); }

struct PostedCommand {
  uint32_t id;
  uint64_t word[3];
};
struct ArmedTimer {
  int32_t id;
  uint64_t at_ms;
};

class RecordingOwner final : public IDaxNavResponseOwner {
 public:
  VelmoraError PostResponseCommand(NavCmd* cmd) override {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back({cmd->id, {cmd->word[0], cmd->word[1], cmd->word[2]}});
    cmd->Error(DAX_OK);  // a posted command is finished by its reader
    return DAX_OK;
  }
  void FireResponseEvent(const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({event.code, event.param[0], event.param[1], event.param[2]});
  }
  void AddReferenceTimer(int32_t id, uint64_t, const struct timespec& deadline) override {
    std::lock_guard<std::mutex> lock(mutex);
    timers.push_back({id, static_cast<uint64_t>(deadline.tv_sec) * 1000 + deadline.tv_nsec / 1000000});
  }
  std::mutex mutex;
  std::vector<PostedCommand> commands;
  std::vector<std::vector<uint32_t>> events;
  std::vector<ArmedTimer> timers;
};

class NavResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DaxSetMonotonicSource(&ResponsesNow);
    ASSERT_EQ(DaxSharedRef<DaxNavResponseManager>::Make(&manager, &owner), DAX_OK);
    ASSERT_EQ(manager->Create(), DAX_OK);
    factory = new DaxNavResponseFactory(manager);
  }
  void TearDown() override {
    delete factory;
    manager.reset();
    DaxSetMonotonicSource(nullptr);
  }
  DaxSharedRef<DaxNavResponse> Plain(uint32_t id, uint32_t value = 0) {
    DaxSharedRef<DaxNavResponse> r;
    EXPECT_EQ(factory->CreateResponse(&r, id, value), DAX_OK);
    return r;
  }

  RecordingOwner owner;
  DaxSharedRef<DaxNavResponseManager> manager;
  DaxNavResponseFactory* factory = nullptr;
};

TEST_F(NavResponsesTest, EachCompletionHandsTheNavigatorItsOutcome) {
  using Events = std::vector<std::vector<uint32_t>>;
  struct Row {
    const char* what;
    uint32_t id, value;
    VelmoraError error;
    Events events;
  } rows[] = {
      {"success: no event", 5, 0, DAX_OK, {}},
      {"a failure: the operation-error event", 5, 0, 38, {{35, 38, 5, 0}}},
      {"SetSpeed (12) carries the speed", 12, 2000, 17, {{35, 17, 12, 2000}}},
      {"a speed change while paused (17) too", 17, 1000, 30, {{35, 30, 17, 1000}}},
      {"another id does not", 14, 2000, 17, {{35, 17, 14, 0}}},
  };
  for (const Row& row : rows) {
    owner.events.clear();
    DaxSharedRef<DaxNavResponse> r = Plain(row.id, row.value);
    r->OperationResult(row.error);
    r->OperationResult(7);  // a second completion does nothing
    EXPECT_EQ(owner.events, row.events) << row.what;
    EXPECT_EQ(manager->Pending(), 0u) << row.what << ": the registry let it go";
  }
  EXPECT_TRUE(owner.commands.empty());
}

TEST_F(NavResponsesTest, StreamingRefreshAndKeyResponses) {
  // Streaming: 1003 {word 1 = enable, word 2 = error}, also for 0.
  for (bool enable : {true, false}) {
    DaxSharedRef<DaxNavResponse> r;
    ASSERT_EQ(factory->CreateStreamingResponse(&r, enable), DAX_OK);
    r->OperationResult(enable ? DAX_OK : 16);
  }
  ASSERT_EQ(owner.commands.size(), 2u);
  EXPECT_EQ(owner.commands[0].id, 1003u);
  EXPECT_EQ(owner.commands[0].word[1], 1u);
  EXPECT_EQ(owner.commands[0].word[2], 0u);
  EXPECT_EQ(owner.commands[1].word[1], 0u);
  EXPECT_EQ(owner.commands[1].word[2], 16u);

  // Key events: 1 posts 1002 with the key (value sign-extended); 40 arms
  // timer -11 after the delay the device set, or now without one.
  owner.commands.clear();
  DaxSharedRef<DaxNavResponse> key;
  ASSERT_EQ(factory->CreateKeyEventResponse(&key, 18, 2, 7, -5), DAX_OK);
  key->OperationResult(1);
  ASSERT_EQ(owner.commands.size(), 1u);
  EXPECT_EQ(owner.commands[0].id, 1002u);
  EXPECT_EQ(owner.commands[0].word[0], 2u);
  EXPECT_EQ(owner.commands[0].word[1], 7u);
  EXPECT_EQ(static_cast<int64_t>(owner.commands[0].word[2]), -5);
  DaxSharedRef<DaxNavResponse> delayed;
  ASSERT_EQ(factory->CreateKeyEventResponse(&delayed, 18, 2, 7, 0), DAX_OK);
  int32_t ms = 250;
  delayed->SetData(&ms, sizeof(ms));
  delayed->OperationResult(40);
  DaxSharedRef<DaxNavResponse> undelayed;
  ASSERT_EQ(factory->CreateKeyEventResponse(&undelayed, 18, 2, 7, 0), DAX_OK);
  undelayed->OperationResult(40);
  DaxSharedRef<DaxNavResponse> refused;
  ASSERT_EQ(factory->CreateKeyEventResponse(&refused, 28, 2, 1281, 0), DAX_OK);
  refused->OperationResult(11);
  DaxSharedRef<DaxNavResponse> fine;
  ASSERT_EQ(factory->CreateKeyEventResponse(&fine, 28, 2, 1281, 0), DAX_OK);
  fine->OperationResult(DAX_OK);
  ASSERT_EQ(owner.timers.size(), 2u);
  EXPECT_EQ(owner.timers[0].id, -11);
  EXPECT_EQ(owner.timers[0].at_ms, 5250u);
  EXPECT_EQ(owner.timers[1].at_ms, 5000u);
  EXPECT_EQ(owner.events, (std::vector<std::vector<uint32_t>>{{35, 11, 28, 0}}));
  EXPECT_EQ(owner.commands.size(), 1u);

  // Refresh: 40 finishes the waiting 1001 with 0 and asks again after at
  // least 100 ms; another code finishes it with that code.
  owner.timers.clear();
  for (VelmoraError answer : {VelmoraError(40), VelmoraError(17)}) {
    NavCmd waiting(1001);  // not posted: its finish only records the code
    DaxSharedRef<DaxNavResponse> refresh;
    ASSERT_EQ(factory->CreateRefreshResponse(&refresh, &waiting), DAX_OK);
    refresh->OperationResult(answer);
    EXPECT_EQ(waiting.result, answer == 40 ? DAX_OK : 17);
  }
  ASSERT_EQ(owner.timers.size(), 1u);
  EXPECT_EQ(owner.timers[0].at_ms, 5000u + DaxNavResponse::kMinimumRefreshDelayMs);
}

TEST_F(NavResponsesTest, ADeviceAnswering40ForASecondIsAskedAboutTenTimes) {
  // The navigator asks again when the timer fires; the device answers 40
  // each time. With the clock moving by the timers' deadlines only, one
  // second holds at most ten refreshes.
  int refreshes = 0;
  while (g_responsesNow.load() < 6000) {
    NavCmd waiting(1001);
    DaxSharedRef<DaxNavResponse> refresh;
    ASSERT_EQ(factory->CreateRefreshResponse(&refresh, &waiting), DAX_OK);
    ++refreshes;
    refresh->OperationResult(40);
    ASSERT_FALSE(owner.timers.empty());
    g_responsesNow = owner.timers.back().at_ms;
  }
  EXPECT_LE(refreshes, 10);
  g_responsesNow = 5000;
}

TEST_F(NavResponsesTest, TheRegistryNumbersKeepsOrderAndGrows) {
  DaxSharedRef<DaxNavResponse> a = Plain(1), b = Plain(2), c = Plain(3);
  EXPECT_EQ(a->index(), 1u);
  EXPECT_EQ(b->index(), 2u);
  EXPECT_EQ(c->index(), 3u);
  b->OperationResult(DAX_OK);
  DaxArray<uint32_t> indexes;
  manager->PendingIndexes(&indexes);
  ASSERT_EQ(indexes.length(), 2u);
  EXPECT_EQ(indexes[0], 1u);
  EXPECT_EQ(indexes[1], 3u);
  a->OperationResult(DAX_OK);
  c->OperationResult(DAX_OK);
  // 300 pending: the registry grows past its first 256.
  std::vector<DaxSharedRef<DaxNavResponse>> many;
  for (int i = 0; i < 300; ++i) many.push_back(Plain(5));
  EXPECT_EQ(manager->Pending(), 300u);
  for (auto& r : many) r->OperationResult(38);
  EXPECT_EQ(manager->Pending(), 0u);
  EXPECT_EQ(owner.events.size(), 300u);
}

TEST_F(NavResponsesTest, ARegistryThatCannotGrowRefusesTheResponse) {
  // Allocations of a creation: the response, its control block, the
  // registry's first array.
  DaxSharedRef<DaxNavResponse> r;
  {
    dax_iap_test::CountingWindow window(3);
    EXPECT_EQ(factory->CreateResponse(&r, 5, 0), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_FALSE(r);
  EXPECT_EQ(manager->Pending(), 0u);
  for (uint64_t fail_at : {1, 2}) {
    dax_iap_test::CountingWindow window(fail_at);
    EXPECT_EQ(factory->CreateResponse(&r, 5, 0), DAXERR_OUT_OF_MEMORY) << fail_at;
  }
  // The streaming response's command is made with it.
  {
    dax_iap_test::CountingWindow window(2);
    EXPECT_EQ(factory->CreateStreamingResponse(&r, true), DAXERR_OUT_OF_MEMORY);
  }
  EXPECT_EQ(manager->Pending(), 0u);
  r = Plain(5);
  EXPECT_TRUE(r) << "works again";
}

TEST_F(NavResponsesTest, CompletionsAfterTheNavigatorWentDoNothing) {
  DaxSharedRef<DaxNavResponse> plain = Plain(5), streaming, key;
  ASSERT_EQ(factory->CreateStreamingResponse(&streaming, true), DAX_OK);
  ASSERT_EQ(factory->CreateKeyEventResponse(&key, 18, 2, 7, 0), DAX_OK);
  NavCmd* waiting = new NavCmd(1001);
  waiting->self_deleting = 1;  // posted: freed by its finish
  DaxSharedRef<DaxNavResponse> refresh;
  ASSERT_EQ(factory->CreateRefreshResponse(&refresh, waiting), DAX_OK);
  // The navigator goes: the factory's and its own references.
  delete factory;
  factory = nullptr;
  manager.reset();
  plain->OperationResult(38);
  streaming->OperationResult(DAX_OK);
  key->OperationResult(1);
  key->OperationResult(40);
  EXPECT_TRUE(owner.events.empty());
  EXPECT_TRUE(owner.commands.empty());
  EXPECT_TRUE(owner.timers.empty());
  // The refresh response still holds the waiting command: dropping it
  // finishes (and so frees) the command, which AddressSanitizer watches.
  refresh.reset();
}

TEST_F(NavResponsesTest, CompletionsRaceTheNavigatorsRelease) {
  for (int round = 0; round < 50; ++round) {
    std::vector<DaxSharedRef<DaxNavResponse>> pending;
    for (int i = 0; i < 8; ++i) {
      DaxSharedRef<DaxNavResponse> r;
      ASSERT_EQ(i % 2 ? factory->CreateStreamingResponse(&r, true) : factory->CreateResponse(&r, 12, 1000), DAX_OK);
      pending.push_back(r);
    }
    std::vector<std::thread> devices;
    for (int t = 0; t < 4; ++t) {
      devices.emplace_back([&pending, t] {
        for (size_t i = t; i < pending.size(); i += 4) pending[i]->OperationResult(17);
      });
    }
    delete factory;
    factory = nullptr;
    manager.reset();
    for (std::thread& d : devices) d.join();
    pending.clear();
    ASSERT_EQ(DaxSharedRef<DaxNavResponseManager>::Make(&manager, &owner), DAX_OK);
    ASSERT_EQ(manager->Create(), DAX_OK);
    factory = new DaxNavResponseFactory(manager);
  }
  std::lock_guard<std::mutex> lock(owner.mutex);
  EXPECT_LE(owner.events.size(), 50u * 4);
  EXPECT_LE(owner.commands.size(), 50u * 4);
}

}  // namespace
