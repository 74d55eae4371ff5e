// The player manager through the bridges the engine holds: player and bridge
// ids, eviction at six players, the release order, stale bridges, the
// engine's switches, the manager's life, and its lock under concurrent
// callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_fixture.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace peer {
namespace media {
namespace {

using peer_test::Element;
using peer_test::TraceCapture;
using Calls = std::vector<std::string>;

class ManagerTest : public peer_test::PeerFixture {};

TEST_F(ManagerTest, PlayerIdsAndTheirReleaseOrder) {
  // Each row: the elements made, those released (by index), and the id the
  // next element gets.
  const struct {
    const char* name;
    int made;
    std::vector<int> released;
    std::vector<int> next_ids;
  } cases[] = {
      {"first six in order", 6, {}, {}},
      {"a released id goes to the back", 3, {1}, {982, 983, 984, 980}},
      {"two released", 4, {0, 2}, {983, 984, 190, 981}},
  };
  for (const auto& c : cases) {
    Restart();
    for (int i = 0; i < c.made; ++i) Create();
    std::vector<int> ids;
    for (auto& element : elements_) ids.push_back(element->bridge()->player_id());
    const std::vector<int> first{190, 980, 981, 982, 983, 984};
    EXPECT_EQ(ids, std::vector<int>(first.begin(), first.begin() + c.made)) << c.name;
    for (int index : c.released) elements_[index]->player->release();
    std::vector<int> next;
    for (size_t i = 0; i < c.next_ids.size(); ++i) next.push_back(Create().bridge()->player_id());
    EXPECT_EQ(next, c.next_ids) << c.name;
    elements_.clear();
    EXPECT_TRUE(manager_->player_ids().empty()) << c.name;
    EXPECT_TRUE(manager_->bridge_player_ids().empty()) << c.name;
  }
}

// A seventh element evicts the oldest: paused and rewound only if playing,
// released, told onError 1; the new player takes its id; the evicted bridge
// is listed and from then on gets the defaults.
TEST_F(ManagerTest, TheSeventhEvictsTheOldest) {
  for (bool playing : {false, true}) {
    Restart();
    for (int i = 0; i < 6; ++i) Create(1, sdk_test::Media().wav);
    Element& oldest = *elements_[0];
    if (playing) {
      VelmoraEvent cue{};
      cue.words[0] = VELMORA_EC_CUE;
      cue.words[1] = 1;
      PlayerOf(oldest)->OnVelmoraEvent(cue);
    }
    CefRefPtr<VelmoraPlayer> evicted = PlayerOf(oldest);
    const int oldest_bridge = oldest.bridge()->bridge_id();
    const std::vector<int> before = manager_->player_ids();
    Element& seventh = Create(1, sdk_test::Media().wav);
    EXPECT_EQ(seventh.bridge()->player_id(), before[0]);
    EXPECT_EQ(oldest.listener.Take(),
              playing ? Calls({"onSeekComplete", "onSeekComplete", "onError 1"})
                      : Calls({"onError 1"}));
    EXPECT_FALSE(evicted->wrapper()) << "released";
    EXPECT_EQ(manager_->evicted_bridge_ids(), std::list<int>{oldest_bridge});
    const std::vector<int> ids = manager_->player_ids();
    EXPECT_EQ(ids, (std::vector<int>{980, 981, 982, 983, 984, 190}));
    EXPECT_EQ(before, (std::vector<int>{190, 980, 981, 982, 983, 984}));
    // The raw registry reaches the new player under the old id.
    EXPECT_EQ(manager_->FindPlayerByID(190)->GetBridgeId(), seventh.bridge()->bridge_id());

    TraceCapture trace;
    oldest.player->pause();
    oldest.player->seekTo(100);
    EXPECT_FALSE(oldest.player->isPlaying());
    EXPECT_EQ(oldest.player->getDuration(), 0);
    oldest.player->release();
    EXPECT_EQ(trace.Matching("cannot find player, maybe already releaseed").size(), 4u);
    EXPECT_TRUE(manager_->evicted_bridge_ids().empty());
    EXPECT_TRUE(seventh.listener.Calls().empty());
    EXPECT_TRUE(PlayerOf(seventh)->wrapper()) << "the new player is untouched";
    // The evicted element's listener is no longer called.
    EXPECT_TRUE(oldest.listener.Calls().empty());
    elements_.clear();
  }
}

// An evicted bridge's release, also after every other player went and the
// lists were emptied, never frees the player that holds its old id now.
TEST_F(ManagerTest, AStaleBridgeNeverReleasesAnotherElementsPlayer) {
  for (int i = 0; i < 7; ++i) Create();
  Element& evicted = *elements_[0];
  Element& seventh = *elements_[6];
  for (int i = 1; i < 6; ++i) elements_[i]->player->release();
  ASSERT_EQ(manager_->player_ids(), std::vector<int>{190});
  evicted.player->release();
  evicted.player->release();
  EXPECT_EQ(manager_->player_ids(), std::vector<int>{190});
  EXPECT_TRUE(PlayerOf(seventh));
  seventh.player->release();
  EXPECT_TRUE(manager_->player_ids().empty());
  EXPECT_TRUE(manager_->bridge_player_ids().empty());
  EXPECT_TRUE(manager_->evicted_bridge_ids().empty());
  // Six new players; one of them holds 190 again. The stale bridge reaches
  // none of them and frees nothing.
  std::vector<int> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Create().bridge()->player_id());
  EXPECT_EQ(ids, (std::vector<int>{980, 981, 982, 983, 984, 190}));
  TraceCapture trace;
  EXPECT_FALSE(evicted.player->isPlaying());
  evicted.player->release();
  EXPECT_EQ(manager_->player_ids().size(), 6u);
  EXPECT_EQ(trace.Matching("cannot find player, maybe already releaseed").size(), 1u);
}

TEST_F(ManagerTest, BridgeIdsWrapAndSkipIdsInUse) {
  // Ids given back at once: 0 to 100, then 0 again.
  std::vector<int> ids;
  for (int i = 0; i < 102; ++i) {
    ids.push_back(manager_->GetBridgeId());
    manager_->DeleteBridgeId(ids.back());
  }
  EXPECT_EQ(ids[100], 100);
  EXPECT_EQ(ids[101], 0);
  // 1 to 100 held, 0 free: the wrap passes over the held ones.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) held.push_back(manager_->GetBridgeId());
  EXPECT_EQ(held.front(), 1);
  EXPECT_EQ(held.back(), 100);
  EXPECT_EQ(manager_->GetBridgeId(), 0);
  // Every id held: none is handed out, until one is given back.
  EXPECT_EQ(manager_->GetBridgeId(), VelmoraPlayerManager::kNoBridgeId);
  manager_->DeleteBridgeId(57);
  EXPECT_EQ(manager_->GetBridgeId(), 57);
  for (int id = 0; id <= 100; ++id) manager_->DeleteBridgeId(id);
}

// With every bridge id held, an element gets a bridge without ids: it
// answers like a bridge without manager and never reaches another player.
TEST_F(ManagerTest, ABridgeWithoutIdsActsWithoutManager) {
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) held.push_back(manager_->GetBridgeId());
  Element& last_with_id = Create(1, sdk_test::Media().wav);
  Element& without = Create(1, sdk_test::Media().wav);
  EXPECT_NE(last_with_id.bridge()->bridge_id(), VelmoraPlayerManager::kNoBridgeId);
  EXPECT_EQ(without.bridge()->bridge_id(), VelmoraPlayerManager::kNoBridgeId);
  EXPECT_EQ(without.bridge()->player_id(), VelmoraPlayerManager::kNoPlayerId);
  EXPECT_EQ(manager_->player_ids().size(), 1u);
  EXPECT_FALSE(without.player->prepareAsync());
  EXPECT_TRUE(without.player->setDataSource("file:///nothing", {}));
  without.player->release();
  without.player.reset();
  EXPECT_EQ(manager_->player_ids().size(), 1u);
  EXPECT_TRUE(PlayerOf(last_with_id));
  for (int id : held) manager_->DeleteBridgeId(id);
}

TEST_F(ManagerTest, AnExistingBridgeIdKeepsItsMapping) {
  const int bridge = manager_->GetBridgeId();
  peer_test::RecordingListener listener;
  const int first = manager_->CreateVelmoraPlayer(&listener, 1, bridge, false);
  const int second = manager_->CreateVelmoraPlayer(&listener, 1, bridge, false);
  EXPECT_EQ(manager_->bridge_player_ids(), (std::map<int, int>{{bridge, first}}));
  EXPECT_EQ(manager_->player_ids(), (std::vector<int>{first, second}));
  manager_->ReleaseVelmoraPlayer(first, bridge);
  manager_->ReleaseVelmoraPlayer(second, bridge);
  manager_->DeleteBridgeId(bridge);
  EXPECT_TRUE(manager_->player_ids().empty());
}

// The engine deletes an element without release: its player goes with it,
// and a later eviction never calls the deleted element's listener.
TEST_F(ManagerTest, ABridgeDeletedWithoutReleaseTakesItsPlayerAlong) {
  for (int i = 0; i < 6; ++i) Create();
  elements_[0]->player.reset();
  EXPECT_EQ(manager_->player_ids().size(), 5u);
  Create();
  EXPECT_TRUE(elements_[1]->listener.Calls().empty()) << "six players: no eviction yet";
  Create();
  EXPECT_EQ(elements_[1]->listener.Calls(), Calls{"onError 1"});
}

TEST_F(ManagerTest, TheLastReleaseEmptiesTheListsAndTellsOnlyWithAudioManagement) {
  for (bool enabled : {false, true}) {
    manager_->SetAudioMgmtEnabled(enabled);
    manager_->SetLoopAudio(false);
    for (int i = 0; i < 7; ++i) Create();
    TraceCapture trace;
    elements_.clear();
    EXPECT_TRUE(manager_->bridge_player_ids().empty());
    EXPECT_TRUE(manager_->evicted_bridge_ids().empty());
    EXPECT_EQ(trace.Matching("All player released").size(), enabled ? 1u : 0u) << enabled;
    EXPECT_FALSE(manager_->audio_inactivated());
  }
}

TEST_F(ManagerTest, TheEnginesSwitches) {
  const struct {
    std::vector<std::string> switches;
    std::string ca, proxy, bypass;
  } cases[] = {
      {{"--CURLOPT_CAINFO=/etc/ca.pem", "--proxy-server=http://p:3128", "--proxy-bypass-list=*.lan"},
       "/etc/ca.pem", "http://p:3128", "*.lan"},
      {{"--ignore-certificate-errors", "--CURLOPT_CAINFO=/etc/ca.pem", "--proxy-server=http://p:1",
        "--proxy-bypass-list=*.lan"},
       "", "", ""},
      {{"--proxy-server"}, "", "", ""},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    SetCommandLine(c.switches);
    CefRefPtr<VelmoraPlayerManager> manager(new VelmoraPlayerManager());
    EXPECT_EQ(manager->GetCaCertPath(), c.ca);
    EXPECT_EQ(manager->GetProxyServer(), c.proxy);
    EXPECT_EQ(manager->GetProxyServerBypassList(), c.bypass);
  }
  SetCommandLine({"--proxy-server=http://p:3128", "--proxy-bypass-list=*.lan"});
  CefRefPtr<VelmoraPlayerManager> manager(new VelmoraPlayerManager());
  EXPECT_EQ(manager->proxy_server("http://media.lan/a.mp4"), nullptr);
  EXPECT_STREQ(manager->proxy_server("http://example.com/a.mp4"), "http://p:3128");
  manager->InsertLoopPlayerList(3);
  manager->InsertLoopPlayerList(4);
  manager->InsertLoopPlayerList(3);
  EXPECT_EQ(manager->loop_players(), (std::list<int>{4, 3}));
}

TEST_F(ManagerTest, ItsLifeAndTheClient) {
  EXPECT_EQ(VelmoraPlayerManager::GetSingleInstance(), manager_.get());
  EXPECT_TRUE(client_->HasCallbacks());
  manager_ = nullptr;
  EXPECT_EQ(VelmoraPlayerManager::GetSingleInstance(), nullptr);
  EXPECT_FALSE(VelmoraPlayerManager::AcquireSingleInstance());
  EXPECT_EQ(client_->Take(), Calls{"shutdown"});
  EXPECT_FALSE(client_->HasCallbacks());
  // Without a manager an element answers the defaults.
  Element& element = Create();
  EXPECT_TRUE(element.player->setDataSource("file:///x", {}));
  EXPECT_FALSE(element.player->prepareAsync());
  EXPECT_EQ(element.player->getVideoWidth(), 1280);
  EXPECT_EQ(element.player->getVideoHeight(), 720);

  // A client that cannot start is dropped.
  client_->init_result = -1;
  TraceCapture trace;
  manager_ = new VelmoraPlayerManager();
  EXPECT_EQ(trace.Matching("AudioMGMT::Init() error.").size(), 1u);
  EXPECT_FALSE(manager_->GetAudioMGMT());
}

// Threads take the manager while its last reference goes: none ever gets a
// manager being destroyed (the sanitizers see a use after free otherwise).
TEST_F(ManagerTest, TheManagerIsNeverRevivedWhileItsLastReferenceGoes) {
  manager_ = nullptr;
  for (int round = 0; round < 50; ++round) {
    CefRefPtr<VelmoraPlayerManager> manager(new VelmoraPlayerManager());
    std::atomic<bool> stop{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t) {
      takers.emplace_back([&] {
        while (!stop.load()) {
          if (CefRefPtr<VelmoraPlayerManager> taken = VelmoraPlayerManager::AcquireSingleInstance()) {
            taken->GetCaCertPath();
          }
        }
      });
    }
    manager = nullptr;
    stop.store(true);
    for (std::thread& taker : takers) taker.join();
  }
  EXPECT_EQ(VelmoraPlayerManager::GetSingleInstance(), nullptr);
}

// The host is still inside the 500 ms wait's call when the manager's last
// reference goes: the teardown returns only after that call, so a host that
// frees what the call writes into right afterwards frees nothing in use.
TEST_F(ManagerTest, TheLastReferenceWaitsForAHostCallUnderWay) {
  manager_->SetAudioMgmtEnabled(true);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto host_record = std::make_unique<std::vector<std::string>>();
  std::vector<std::string>* record = host_record.get();
  manager_->SetOnAudioInactivate([&entered, &finished, record](unsigned long group) {
    entered.store(true);
    // A slow host: it returns only once the manager is being destroyed.
    peer_test::WaitUntil([] { return VelmoraPlayerManager::GetSingleInstance() == nullptr; });
    record->push_back("inactivate " + std::to_string(group));
    finished.store(true);
  });
  Create().player->release();  // the last player: the wait starts
  ASSERT_TRUE(peer_test::WaitUntil([&] { return entered.load(); }));
  manager_ = nullptr;
  EXPECT_TRUE(finished.load()) << "the teardown returned while the host call was under way";
  host_record.reset();
}

// The client's thread (the audio management's delivery, a thread of another
// library) is inside a listener call, holding the manager, when the host
// drops its own reference: the manager does not end on that thread, where
// the client could not wait for its own delivery to return, but on a thread
// of the peer's, which the library's unloading joins.
TEST_F(ManagerTest, TheLastReferenceLetGoOnTheClientsThreadEndsTheManagerOnAThreadOfThePeer) {
  Element& element = Create(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool host_let_go = false;
  element.listener.OnCall([&](const std::string& call) {
    if (call != "onError 1") return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    // A slow listener: it returns only once the host has let go.
    changed.wait(lock, [&] { return host_let_go; });
  });
  // A refused connection: every player of the manager hears onError(1).
  std::thread delivery([this] { client_->HandleResponse(false); });
  const std::thread::id delivery_id = delivery.get_id();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  manager_ = nullptr;
  EXPECT_NE(VelmoraPlayerManager::GetSingleInstance(), nullptr) << "the client's thread holds it";
  {
    std::lock_guard<std::mutex> lock(mutex);
    host_let_go = true;
    changed.notify_all();
  }
  delivery.join();
  ASSERT_TRUE(peer_test::WaitUntil([] { return VelmoraPlayerManager::GetSingleInstance() == nullptr; }));
  ASSERT_TRUE(peer_test::WaitUntil([this] { return client_->ShutdownThread() != std::thread::id(); }));
  EXPECT_NE(client_->ShutdownThread(), delivery_id) << "the manager ended on the client's thread";
  EXPECT_NE(client_->ShutdownThread(), std::this_thread::get_id());
}

// Elements made, used, released and deleted on several engine threads at
// once, while the client's thread passes its actions over the registry.
TEST_F(ManagerTest, ConcurrentElementsAndAudioActions) {
  manager_->SetAudioMgmtEnabled(true);
  manager_->ResponseActivateAudio(1);
  std::atomic<bool> stop{false};
  std::thread actions([&] {
    while (!stop.load()) {
      client_->Action("paused");
      client_->Action("stoped");
      client_->HandleResponse(false);
    }
  });
  std::vector<std::thread> engines;
  for (int t = 0; t < 3; ++t) {
    engines.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        peer_test::RecordingListener listener;
        std::unique_ptr<Player> player(Player::create(&listener, 1));
        Player* element = player.get();
        // A listener that pauses inside its error: no deadlock.
        listener.OnCall([element](const std::string& call) {
          if (call == "onError 1") element->pause();
        });
        player->pause();
        player->isPlaying();
        // The release waits for a listener call under way on the client's
        // thread; afterwards none can start.
        player->release();
        if (i % 2 == 0) player->release();
      }
    });
  }
  for (std::thread& engine : engines) engine.join();
  stop.store(true);
  actions.join();
  EXPECT_TRUE(manager_->player_ids().empty());
}

}  // namespace
}  // namespace media
}  // namespace peer
