// Audio focus between the host, the audio-management client (scripted) and
// the players, as one table of events; the 500 ms wait before the host is
// told that the audio ended; and the paths without a client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media_server.h"
#include "peer_fixture.h"
#include "test/VelmoraSDKTest.h"
#include "trace_capture.h"

namespace peer {
namespace media {
namespace {

using peer_test::Element;
using peer_test::ScriptedAudioClient;
using peer_test::TraceCapture;
using Calls = std::vector<std::string>;

// What the players tell synchronously (opens and playback report later).
Calls Synchronous(const Calls& calls) {
  Calls kept;
  for (const std::string& call : calls) {
    if (call == "onPrepared" || call.rfind("onBufferingUpdate", 0) == 0 ||
        call.rfind("onVideoSizeChanged", 0) == 0 || call == "onPlaybackComplete") {
      continue;
    }
    kept.push_back(call);
  }
  return kept;
}

class AudioFocusTest : public peer_test::PeerFixture {
 public:
  // Elements of these groups with the test clip as source.
  void Make(const std::vector<unsigned long>& groups) {
    for (unsigned long group : groups) Create(group, sdk_test::Media().wav);
  }
  // Grants `group` without the client opening anything.
  void Grant(unsigned long group) {
    client_->start_answer = ScriptedAudioClient::StartAnswer::kSilent;
    manager_->ResponseActivateAudio(group);
    client_->start_answer = ScriptedAudioClient::StartAnswer::kGrant;
  }
  // Opens the elements by index, one answer each, and waits for each open.
  void Prepare(const std::vector<int>& indexes) {
    for (int index : indexes) {
      manager_->OnAudioHandleResponse(true);
      ASSERT_TRUE(elements_[index]->listener.WaitFor("onPrepared")) << index;
      Element& element = *elements_[index];
      ASSERT_TRUE(peer_test::WaitUntil([&] { return PlayerOf(element)->IsMediaPrepared(); }));
    }
  }
  void ForgetCalls() {
    for (auto& element : elements_) element->listener.Take();
    host_.Take();
    client_->Take();
    velmora_test::ResetCounters();
  }
};

TEST_F(AudioFocusTest, ArbitrationTable) {
  using Fixture = AudioFocusTest;
  const struct Row {
    const char* name;
    std::function<void(Fixture&)> given;
    std::function<void(Fixture&)> when;
    Calls host;
    Calls client;
    std::vector<Calls> listeners;  // per element, synchronous calls
    std::vector<int> opened;       // elements whose media opens
    int starts;                    // players started
    std::map<unsigned long, bool> requests;
    bool inactivated;
  } rows[] = {
      {"request, group absent", [](Fixture& f) { f.Make({1}); },
       [](Fixture& f) { f.elements_[0]->player->prepareAsync(); }, {"requested 1"}, {}, {{}}, {}, 0,
       {{1, false}}, false},
      {"request, group requested", [](Fixture& f) { f.Make({1}); f.elements_[0]->player->prepareAsync(); },
       [](Fixture& f) { f.elements_[0]->player->prepareAsync(); }, {"requested 1"}, {}, {{}}, {}, 0,
       {{1, false}}, false},
      {"request, group granted", [](Fixture& f) { f.Make({1}); f.Grant(1); },
       [](Fixture& f) { f.elements_[0]->player->prepareAsync(); }, {}, {"start"}, {{}}, {0}, 0,
       {{1, true}}, false},
      {"host grants inside its callable",
       [](Fixture& f) {
         f.Make({1});
         Fixture* self = &f;
         f.host_.on_requested = [self](unsigned long g) { self->manager_->ResponseActivateAudio(g); };
       },
       [](Fixture& f) { f.elements_[0]->player->prepareAsync(); }, {"requested 1"},
       {"active:1", "start"}, {{}}, {0}, 0, {{1, true}}, false},
      {"grant of a group that never asked", [](Fixture& f) { f.Make({1}); },
       [](Fixture& f) { f.manager_->ResponseActivateAudio(2); }, {}, {"active:1", "start"}, {{}}, {},
       0, {{2, true}}, false},
      {"refusal of a granted group",
       [](Fixture& f) { f.Make({1, 2, 1}); f.Grant(1); },
       [](Fixture& f) { f.manager_->ResponseAudioRejected(1); }, {}, {"active:0", "sources:idle"},
       {{"onError 1", "onPlaybackStateChanged"}, {}, {"onError 1", "onPlaybackStateChanged"}}, {}, 0,
       {{1, true}}, true},
      {"refusal of an unknown group", [](Fixture& f) { f.Make({1}); },
       [](Fixture& f) { f.manager_->ResponseAudioRejected(1); }, {}, {}, {{}}, {}, 0, {}, false},
      {"withdrawal of a requested group",
       [](Fixture& f) { f.Make({1}); f.elements_[0]->player->prepareAsync(); },
       [](Fixture& f) { f.manager_->ResponseDeactivateAudio(1); }, {}, {}, {{}}, {}, 0, {{1, false}},
       false},
      {"withdrawal of a granted group, one playing",
       [](Fixture& f) {
         f.Make({1, 1, 2});
         f.Grant(1);
         f.Prepare({0});
         f.PlayerOf(*f.elements_[0])->start();
       },
       [](Fixture& f) { f.manager_->ResponseDeactivateAudio(1); }, {"js 1 1"},
       {"active:0", "sources:idle"},
       {{"onSeekComplete", "onPlaybackStateChanged"}, {"onPlaybackStateChanged"}, {}}, {}, 0, {},
       false},
      {"inactivation with loop audio",
       [](Fixture& f) { f.Make({1}); f.Grant(1); f.manager_->SetLoopAudio(true); },
       [](Fixture& f) { f.manager_->ResponseInactivateAudio(1); }, {"js 1 1"},
       {"active:0", "sources:idle"}, {{"onPlaybackStateChanged"}}, {}, 0, {}, true},
      {"inactivation without loop audio",
       [](Fixture& f) { f.Make({1}); f.Grant(1); f.manager_->SetLoopAudio(false); },
       [](Fixture& f) { f.manager_->ResponseInactivateAudio(1); }, {"js 1 1"},
       {"active:0", "sources:idle"}, {{"onPlaybackStateChanged"}}, {}, 0, {}, false},
      {"may play: two granted unprepared, the first opens",
       [](Fixture& f) { f.Make({2, 1, 1}); f.Grant(1); },
       [](Fixture& f) { f.manager_->OnAudioHandleResponse(true); }, {}, {}, {{}, {}, {}}, {1}, 0,
       {{1, true}}, false},
      {"may play: only prepared granted players",
       [](Fixture& f) { f.Make({1}); f.Grant(1); f.Prepare({0}); },
       [](Fixture& f) { f.manager_->OnAudioHandleResponse(true); }, {}, {}, {{}}, {}, 0, {{1, true}},
       false},
      {"connection error: every player",
       [](Fixture& f) { f.Make({1, 2}); f.Grant(1); },
       [](Fixture& f) { f.manager_->OnAudioHandleResponse(false); }, {}, {},
       {{"onError 1", "onPlaybackStateChanged"}, {"onError 1", "onPlaybackStateChanged"}}, {}, 0,
       {{1, true}}, false},
      {"js_started over prepared, unprepared, prepared",
       [](Fixture& f) {
         f.Make({1, 1, 1});
         f.Grant(1);
         f.Prepare({0});
         // The third is opened before the second by the test alone.
         f.PlayerOf(*f.elements_[2])->openTrack();
         ASSERT_TRUE(f.elements_[2]->listener.WaitFor("onPrepared"));
         ASSERT_TRUE(peer_test::WaitUntil([&f] { return f.PlayerOf(*f.elements_[2])->IsMediaPrepared(); }));
       },
       [](Fixture& f) { f.client_->Action("js_started"); }, {"js 1 4"}, {}, {{}, {}, {}}, {1}, 1,
       {{1, true}}, false},
      {"stoped without a granted player",
       [](Fixture& f) { f.Make({1}); f.manager_->SetLoopAudio(true); },
       [](Fixture& f) { f.client_->Action("stoped"); }, {}, {}, {{}}, {}, 0, {}, true},
      {"stoped with granted players",
       [](Fixture& f) { f.Make({1, 2, 1}); f.Grant(1); f.manager_->SetLoopAudio(false); },
       [](Fixture& f) { f.client_->Action("stoped"); }, {"js 1 1"}, {},
       {{"onPlaybackStateChanged"}, {}, {"onPlaybackStateChanged"}}, {}, 0, {{1, true}}, false},
      {"paused, playing or not",
       [](Fixture& f) {
         f.Make({1, 1});
         f.Grant(1);
         f.Prepare({0});
         f.PlayerOf(*f.elements_[0])->start();
       },
       [](Fixture& f) { f.client_->Action("paused"); }, {"js 1 5"}, {},
       {{"onSeekComplete"}, {"onSeekComplete"}}, {}, 0, {{1, true}}, false},
      {"group 0 asks the page for every granted player",
       [](Fixture& f) { f.Make({0, 0}); f.Grant(0); },
       [](Fixture& f) { f.client_->Action("paused"); }, {"js 0 5", "js 0 5"}, {},
       {{"onSeekComplete"}, {"onSeekComplete"}}, {}, 0, {{0, true}}, false},
      {"an unknown action", [](Fixture& f) { f.Make({1}); f.Grant(1); },
       [](Fixture& f) { f.client_->Action("stopped"); }, {}, {}, {{}}, {}, 0, {{1, true}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    host_.on_requested = nullptr;
    row.given(*this);
    ForgetCalls();
    TraceCapture trace;
    row.when(*this);
    for (int index : row.opened) {
      EXPECT_TRUE(elements_[index]->listener.WaitFor("onPrepared")) << index;
    }
    EXPECT_EQ(velmora_test::CallCount("Open"), static_cast<int>(row.opened.size()));
    EXPECT_EQ(trace.Matching("]velmora_wrapper_ Start()").size(), static_cast<size_t>(row.starts));
    EXPECT_EQ(host_.Take(), row.host);
    EXPECT_EQ(client_->Take(), row.client);
    ASSERT_EQ(elements_.size(), row.listeners.size());
    for (size_t i = 0; i < elements_.size(); ++i) {
      EXPECT_EQ(Synchronous(elements_[i]->listener.Take()), row.listeners[i]) << "element " << i;
    }
    EXPECT_EQ(manager_->audio_requests(), row.requests);
    EXPECT_EQ(manager_->audio_inactivated(), row.inactivated);
    host_.on_requested = nullptr;
  }
}

// The end of playback tells the host 500 ms later, unless a player was
// created or started meanwhile.
TEST_F(AudioFocusTest, TheWaitBeforeTheHostIsTold) {
  manager_->SetAudioMgmtEnabled(true);
  Make({3});
  Grant(3);
  Prepare({0});
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "a player created during the wait" : "nothing during the wait");
    TraceCapture trace;
    ForgetCalls();
    VelmoraEvent finished{};
    finished.words[0] = VELMORA_EC_FINISHED;
    PlayerOf(*elements_[0])->OnVelmoraEvent(finished);
    EXPECT_EQ(elements_[0]->listener.Take(), Calls{"onPlaybackComplete"});
    EXPECT_FALSE(manager_->loop_audio());
    if (loop) Create(3, sdk_test::Media().wav);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (trace.Matching("This is").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(trace.Matching(loop ? "This is loop audio" : "This is no loop audio end").size(), 1u);
    // The line comes just before the host is told, on the waiting thread.
    while (!loop && host_.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(host_.Take(), loop ? Calls{} : Calls{"inactivate 3"});
    EXPECT_EQ(trace.Matching("OnFinishedAudio all player finished").size(), 1u);
  }
  // Someone granted still plays: no wait.
  Prepare({1});
  PlayerOf(*elements_[1])->start();
  TraceCapture trace;
  VelmoraEvent finished{};
  finished.words[0] = VELMORA_EC_FINISHED;
  PlayerOf(*elements_[0])->OnVelmoraEvent(finished);
  EXPECT_TRUE(trace.Matching("all player finished").empty());

  // Without audio management the end only writes its message.
  manager_->SetAudioMgmtEnabled(false);
  manager_->OnFinishedAudio();
  EXPECT_EQ(trace.Matching("OnFinishedAudio").size(), 2u);
}

// A second "may play" while the open of a slow source is under way (the
// grant's own answer, then the source ready to fade 0.7 s later, or a fade
// in): the source is fetched once, and the page hears of it once, prepared.
TEST_F(AudioFocusTest, ASecondAnswerWhileOpeningOpensNothing) {
  const struct {
    const char* name;
    std::function<void(ScriptedAudioClient&)> second;
  } cases[] = {
      {"ready to fade again", [](ScriptedAudioClient& c) { c.HandleResponse(true); }},
      {"faded in", [](ScriptedAudioClient& c) { c.Action("js_started"); }},
  };
  const std::string mp4 = sdk_test::ReadFile(sdk_test::Media().mp4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    sdk_test::ServingRules slow;
    slow.bytes_per_second = 3000;
    sdk_test::MediaServer server(mp4, "video/mp4", slow);
    Element& element = Create(1, server.url());
    ASSERT_TRUE(element.player->prepareAsync());
    manager_->ResponseActivateAudio(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(PlayerOf(element)->GetOpenState(), VelmoraPlayer::OpenState::kOpening);
    c.second(*client_);
    ASSERT_TRUE(element.listener.WaitFor("onPrepared", std::chrono::seconds(20)));
    // Late failures of an aborted open would come now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.gets(), 1);
    Calls told;
    for (const std::string& call : element.listener.Take()) {
      if (call.rfind("onBufferingUpdate", 0) != 0) told.push_back(call);
    }
    EXPECT_EQ(told, Calls{"onPrepared"});
    EXPECT_EQ(PlayerOf(element)->GetOpenState(), VelmoraPlayer::OpenState::kOpen);
    // Once open, a further answer opens nothing either.
    client_->HandleResponse(true);
    EXPECT_EQ(server.gets(), 1);
  }
}

// A rate set while paused is only noted: the medium stays where it paused
// (also through a start the audio management does not fade in) and plays
// at that rate from the next start that may play.
TEST_F(AudioFocusTest, ARateWhilePausedWaitsForTheNextStart) {
  Make({1});
  Grant(1);
  Prepare({0});
  Element& element = *elements_[0];
  IVelmoraPlayer* sdk = PlayerOf(element)->wrapper()->player_.get();
  element.player->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  element.player->pause();
  const int paused_at = element.player->getCurrentPosition();
  element.player->setRate(1.5);
  EXPECT_EQ(velmora_test::PlayerSpeed(sdk), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(element.player->getCurrentPosition(), paused_at);

  client_->audio_status = ScriptedAudioClient::kMuted;
  element.player->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(element.player->getCurrentPosition(), paused_at);
  EXPECT_EQ(velmora_test::PlayerSpeed(sdk), 0);

  client_->audio_status = ScriptedAudioClient::kFadedIn;
  element.player->start();
  EXPECT_EQ(velmora_test::PlayerSpeed(sdk), 1500);
  // While playing, a rate applies at once.
  element.player->setRate(1.0);
  EXPECT_EQ(velmora_test::PlayerSpeed(sdk), 1000);
  EXPECT_TRUE(peer_test::WaitUntil([&] { return element.player->getCurrentPosition() > paused_at; }));
}

// An audio management that never answers (it ignores a request that changes
// nothing, say): each element waiting for it learns within the answer
// deadline (shortened here from 2 s) that it cannot play; an element whose
// answer comes plays and hears no error; an answer after the deadline
// still opens.
TEST_F(AudioFocusTest, NoElementWaitsForTheAudioManagementWithoutEnd) {
  setenv("AUDIO_MGMT_REQUEST_TIMEOUT_MS", "300", 1);
  Restart();
  unsetenv("AUDIO_MGMT_REQUEST_TIMEOUT_MS");
  VelmoraPlayerManager* manager = manager_.get();
  host_.on_requested = [manager](unsigned long group) { manager->ResponseActivateAudio(group); };
  client_->start_answer = ScriptedAudioClient::StartAnswer::kSilent;
  Make({1, 1, 2});
  const auto began = std::chrono::steady_clock::now();
  for (auto& element : elements_) ASSERT_TRUE(element->player->prepareAsync());
  for (auto& element : elements_) {
    ASSERT_TRUE(element->listener.WaitFor("onPlaybackStateChanged", std::chrono::seconds(5)));
    EXPECT_EQ(element->listener.Take(), (Calls{"onError 1", "onPlaybackStateChanged"}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));

  // Answered: the first waiting element opens, and no watch tells it more.
  client_->start_answer = ScriptedAudioClient::StartAnswer::kGrant;
  ASSERT_TRUE(elements_[0]->player->prepareAsync());
  ASSERT_TRUE(elements_[0]->listener.WaitFor("onPrepared"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(elements_[0]->listener.Take(), Calls{"onPrepared"});

  // A page start on a muted source asks for the connection; nobody answers.
  client_->audio_status = ScriptedAudioClient::kMuted;
  elements_[0]->player->start();
  ASSERT_TRUE(elements_[0]->listener.WaitFor("onPlaybackStateChanged", std::chrono::seconds(5)));
  EXPECT_EQ(elements_[0]->listener.Take(), (Calls{"onError 1", "onPlaybackStateChanged"}));
  EXPECT_FALSE(PlayerOf(*elements_[0])->TakeStartWanted());
}

// Without a client every path that needs one answers as the client's
// refusal would: the group's players are told, nothing starts.
TEST_F(AudioFocusTest, WithoutAClient) {
  client_->init_result = -1;
  Restart();
  ASSERT_FALSE(manager_->GetAudioMGMT());
  Make({1, 2});
  TraceCapture trace;
  manager_->ResponseActivateAudio(1);
  EXPECT_EQ(elements_[0]->listener.Take(), (Calls{"onError 1", "onPlaybackStateChanged"}));
  EXPECT_TRUE(elements_[1]->listener.Take().empty());
  EXPECT_EQ(trace.Matching("AudioMGMT is not available").size(), 1u);
  elements_[0]->player->prepareAsync();
  EXPECT_EQ(elements_[0]->listener.Take(), (Calls{"onError 1", "onPlaybackStateChanged"}));
  velmora_test::ResetCounters();
  elements_[0]->player->start();
  EXPECT_EQ(velmora_test::CallCount("Play"), 0);
  elements_[0]->player->pause();
  EXPECT_EQ(elements_[0]->listener.Take(), Calls{"onSeekComplete"});
  manager_->ResponseAudioRejected(1);
  manager_->ResponseDeactivateAudio(1);
  EXPECT_TRUE(client_->Take().empty());
}

}  // namespace
}  // namespace media
}  // namespace peer
