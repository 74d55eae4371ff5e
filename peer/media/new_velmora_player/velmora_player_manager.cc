/*
 * Keeps the registry of live players and settles with the audio management, through one client,
 * which of them may sound. A bridge takes an id, has a player made under it, finds that player by
 * both ids, and gives first the player and then the bridge id back. A request to play goes to the
 * host until its render group is granted, then to the client, whose answer, or whose silence past
 * a deadline, opens, starts or fails the waiting players. mutex_ guards the registry and the audio
 * state; it is released before listeners, the client or the host's callables are called, since
 * they may call back in.
 */
#include "velmora_player_manager.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio_mgmt/audio_mgmt.h"
#include "audio_mgmt_focus_client.h"
#include "ending_threads.h"
#include "include/cef_command_line.h"
#include "log_message.h"

namespace peer {
namespace media {

namespace {

// The registered manager. Taken, and cleared by the destructor, under
// InstanceMutex(), so that a manager whose last reference is being dropped
// is never handed out again.
VelmoraPlayerManager* g_instance = nullptr;

// Built on first use, so a manager constructed during another file's static initialisation still
// finds a ready mutex.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until SetAudioClientFactory fills it; the constructor then falls back on
// MakeAudioMGMTFocusClient. Read and write it only under FactoryMutex().
VelmoraPlayerManager::AudioClientFactory& Factory() {
  static VelmoraPlayerManager::AudioClientFactory factory;
  return factory;
}

// There must be at least kMaxPlayers ids here: CreateVelmoraPlayer takes the front of the free
// list without testing whether the list is empty.
const int kPlayerIds[] = {190, 980, 981, 982, 983, 984};
// Bridge ids run from 0 to 100 inclusive, so 101 bridges can hold one at the same time.
constexpr int kLastBridgeId = 100;
// The time in which new loop audio can still keep the host from being told to inactivate;
// time_wait reads the flag only when it is over.
constexpr auto kInactivateWait = std::chrono::milliseconds(500);

// Removes the first occurrence of `value`; true when there was one.
bool RemoveFirst(std::list<int>& list, int value) {
  auto found = std::find(list.begin(), list.end(), value);
  if (found == list.end()) return false;
  list.erase(found);
  return true;
}

// The error goes out before the state change. Call it without mutex_, which is not recursive: a
// listener that calls back into the manager would otherwise deadlock.
void TellFailure(const CefRefPtr<VelmoraPlayer>& player) {
  player->CallListener([](PlayerListener* listener) {
    listener->onError(1);
    listener->onPlaybackStateChanged();
  });
}

}  // namespace

// ---- life ------------------------------------------------------------------

VelmoraPlayerManager::VelmoraPlayerManager()
    : proxy_(std::string(), std::string()), answer_deadline_(audio_mgmt::AudioMGMT::RequestTimeout()) {
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    g_instance = this;
  }
  // Ids are handed out from the front, so the first player gets 190 and the second 980.
  free_player_ids_.assign(std::begin(kPlayerIds), std::end(kPlayerIds));

  AudioClientFactory factory;
  {
    // Copied out and called after the lock is gone, so a factory may itself call
    // SetAudioClientFactory.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  CefRefPtr<AudioFocusClient> client = factory ? factory() : MakeAudioMGMTFocusClient();
  {
    // Stored before the callbacks are set, because SetAudioMGMTCallbackFunc fetches the client
    // through GetAudioMGMT. The callbacks in turn are set before Init(), so an answer that comes
    // during Init() finds them in place.
    std::lock_guard<std::mutex> lock(mutex_);
    audio_mgmt_ = client;
  }
  SetAudioMGMTCallbackFunc();
  // A client that fails to start is shut down and dropped. The manager goes on without one, and
  // later requests to play end in AnswerWithoutClient instead of waiting for an answer.
  if (!client || client->Init() != 0) {
    PEER_LOG(128) << "AudioMGMT::Init() error.";
    if (client) client->Shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    audio_mgmt_ = nullptr;
  }

  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  // Without a command line, or with this switch, the setup ends here: no certificate path is read
  // and proxy_ keeps the two empty texts it was constructed with.
  if (!command_line || command_line->HasSwitch("ignore-certificate-errors")) return;
  std::string proxy_server;
  std::string bypass_list;
  if (command_line->HasSwitch("CURLOPT_CAINFO")) {
    ca_cert_path_ = command_line->GetSwitchValue("CURLOPT_CAINFO").ToString();
    PEER_LOG(128) << ca_cert_path_;
  }
  if (command_line->HasSwitch("proxy-server")) {
    proxy_server = command_line->GetSwitchValue("proxy-server").ToString();
    PEER_LOG(128) << proxy_server;
  }
  if (command_line->HasSwitch("proxy-bypass-list")) {
    bypass_list = command_line->GetSwitchValue("proxy-bypass-list").ToString();
    PEER_LOG(128) << bypass_list;
  }
  proxy_ = ProxySelection(proxy_server, bypass_list);
}

// The order matters: unregister first, so that no other thread takes a new reference, then stop
// the timer, then shut the client down, and only then let the players go.
VelmoraPlayerManager::~VelmoraPlayerManager() {
  PEER_LOG(128) << "~VelmoraPlayerManager";
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    // A manager constructed later has put itself in this place; its registration must survive the
    // end of the older one.
    if (g_instance == this) g_instance = nullptr;
  }
  // Pending waits are dropped and one under way is waited for: nothing of the
  // manager runs on another thread afterwards.
  timer_.Stop();
  // The client's callables and subscriptions end before anything they could
  // reach goes.
  CefRefPtr<AudioFocusClient> client;
  std::vector<Entry> players;
  std::map<int, CefRefPtr<VelmoraPlayer>> evicted;
  {
    // Everything is moved out under the lock and ended after it, because Shutdown() and release()
    // can set off callbacks that need mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    client.swap(audio_mgmt_);
    players.swap(players_);
    evicted.swap(evicted_players_);
  }
  if (client) client->Shutdown();
  // A player's events end before its last reference goes.
  for (Entry& entry : players) {
    entry.player->DetachListener();
    entry.player->release();
  }
  // These were already released when they were evicted, so only the listener is left to detach.
  for (auto& entry : evicted) entry.second->DetachListener();
}

// Relaxed order is enough, since whoever adds a reference already holds one.
void VelmoraPlayerManager::AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }

// True when this call deleted the manager. The acquire-release order makes the writes of the other
// holders visible to the thread that runs the destructor.
bool VelmoraPlayerManager::Release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}

bool VelmoraPlayerManager::HasOneRef() const {
  return ref_count_.load(std::memory_order_acquire) == 1;
}

// The pointer carries no reference, so by itself it does not keep the manager alive. time_wait
// uses it only for a comparison.
VelmoraPlayerManager* VelmoraPlayerManager::GetSingleInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  return g_instance;
}

// The caller owns one reference on the result and must give it back. Null when no manager is
// registered or its count has reached zero.
VelmoraPlayerManager* VelmoraPlayerManager::TakeSingleInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance == nullptr) return nullptr;
  // Only a count above zero may grow: at zero the destructor is on its way
  // and waits for this lock to unregister the manager.
  int count = g_instance->ref_count_.load(std::memory_order_relaxed);
  // A failed exchange reloads `count`, so the zero test is made again on each round. With a count
  // of 1 the exchange writes 2; if the last holder drops it to 0 in between, the next round
  // returns null.
  do {
    if (count <= 0) return nullptr;
  } while (!g_instance->ref_count_.compare_exchange_weak(count, count + 1,
                                                         std::memory_order_acquire));
  return g_instance;
}

// The count goes from n to n+1 by the taking and to n+2 by the CefRefPtr, then back to n+1. The
// plain subtraction cannot reach zero, because `manager` holds its own reference by then, so no
// delete is needed here.
CefRefPtr<VelmoraPlayerManager> VelmoraPlayerManager::AcquireSingleInstance() {
  VelmoraPlayerManager* taken = TakeSingleInstance();
  if (taken == nullptr) return nullptr;
  CefRefPtr<VelmoraPlayerManager> manager(taken);
  taken->ref_count_.fetch_sub(1, std::memory_order_relaxed);
  return manager;
}

// For callbacks on threads that the manager's teardown waits for. Were the last reference dropped
// there in the ordinary way, the destructor would run on that thread and wait for itself. It may
// be empty, so test it before use.
VelmoraPlayerManager::ForeignThreadReference::ForeignThreadReference()
    : manager_(TakeSingleInstance()) {}

VelmoraPlayerManager::ForeignThreadReference::~ForeignThreadReference() {
  if (manager_ == nullptr) return;
  // Any count but the last goes here.
  int count = manager_->ref_count_.load(std::memory_order_relaxed);
  // A plain decrement could land on zero here, on the wrong thread. The exchange lowers only
  // counts above one, 3 to 2 for example, and leaves a last reference to the code below.
  while (count > 1) {
    if (manager_->ref_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
      return;
    }
  }
  // Ours was the last (a taker may have come since: then the thread's
  // Release is not the last either). The thread waits until it is adopted:
  // the manager may end, and the host unload the library, only once the
  // unloading is bound to join it.
  const VelmoraPlayerManager* manager = manager_;
  // Shared with the thread, which sets it after this scope has ended.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> adopted;
  std::thread ending;
  try {
    // The raw pointer stays valid because the reference is still counted: the thread itself gives
    // it up, after go.wait() returns.
    ending = std::thread([manager, ended, go = adopted.get_future()] {
      go.wait();
      manager->Release();
      ended->store(true);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the manager ends here, as it would without one.
    manager->Release();
    return;
  }
  AdoptEndingThread(std::move(ending), std::move(ended));
  // What this thread still runs of the library's code after this is part
  // of the callback the manager's teardown waits for.
  adopted.set_value();
}

// Reaches only managers constructed afterwards. An empty factory brings the default client back.
void VelmoraPlayerManager::SetAudioClientFactory(AudioClientFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

// ---- the host's settings ---------------------------------------------------

void VelmoraPlayerManager::SetAudioMgmtEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gates what happens when playback ends: the check in OnFinishedAudio and the wait after the
  // last release. Requests to play go their way regardless of it.
  audio_mgmt_enabled_ = enabled;
}

// The manager passes this on when it creates a player; players that exist already are not told of
// a change.
void VelmoraPlayerManager::SetIviEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  ivi_enabled_ = enabled;
}

bool VelmoraPlayerManager::IsIviEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ivi_enabled_;
}

// Callables are copied under the lock and called outside it. One that is replaced may therefore
// still be running, or about to run, on another thread when the setter returns, and what it
// captured must last that long.
void VelmoraPlayerManager::SetOnAudioRequested(std::function<void(unsigned long)> callable) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_audio_requested_ = std::move(callable);
}

void VelmoraPlayerManager::SetOnJavascriptAudioRequested(
    std::function<void(unsigned long, JavascriptAudioRequestType)> callable) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_javascript_audio_requested_ = std::move(callable);
}

void VelmoraPlayerManager::SetOnAudioInactivate(std::function<void(unsigned long)> callable) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_audio_inactivate_ = std::move(callable);
}

// Asked once per player, at its creation, and only for video while IVI is enabled.
void VelmoraPlayerManager::SetGetDisplayId(std::function<int(unsigned long)> callable) {
  std::lock_guard<std::mutex> lock(mutex_);
  get_display_id_ = std::move(callable);
}

// ---- the registry ----------------------------------------------------------

int VelmoraPlayerManager::GetBridgeId() {
  // Ids go round instead of restarting at the lowest free one, which puts off reuse. After 100 the
  // counter stands at 101 and wraps to 0; if 0 is still live, 1 is tried. The 101 tries visit each
  // id once, so kNoBridgeId means that all of them are taken.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int tries = 0; tries <= kLastBridgeId; ++tries) {
    if (bridge_id_ > kLastBridgeId) bridge_id_ = 0;
    const int id = bridge_id_++;
    if (live_bridge_ids_.insert(id).second) return id;
  }
  return kNoBridgeId;
}

// Makes a player, registers it under a free id and returns that id. When kMaxPlayers are
// registered the oldest one is evicted first. The registry changes under a single lock; all talk
// with the evicted player, its listener and the host follows after it.
int VelmoraPlayerManager::CreateVelmoraPlayer(PlayerListener* listener,
                                              unsigned long render_group_id, int bridge_id,
                                              bool video) {
  PEER_LOG(128) << "CreateVelmoraPlayer";
  std::string ca_cert_path;
  std::string proxy_server;
  std::string bypass_list;
  bool ivi = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ca_cert_path = ca_cert_path_;
    proxy_server = proxy_.proxy_server_text();
    bypass_list = proxy_.proxy_bypass_list();
    ivi = ivi_enabled_;
  }
  CefRefPtr<VelmoraPlayer> player(
      new VelmoraPlayer(listener, render_group_id, ca_cert_path, proxy_server, bypass_list, ivi));
  // Set before the player is registered, because FindPlayerOfBridge and ReleaseVelmoraPlayer
  // compare this id as soon as the entry can be found.
  player->SetBridgeId(bridge_id);
  // The callback reaches the manager only while it lives; the player is
  // kept alive by the reference it is handed.
  player->SetFinishedCallback([](CefRefPtr<VelmoraPlayer> finished) {
    // The manager's reference ends with this statement, before the listener is told. The listener
    // hears of the end even when the manager is already gone.
    if (ForeignThreadReference manager{}) manager->OnFinishedAudio();
    finished->CallListener([](PlayerListener* l) { l->onPlaybackComplete(); });
  });

  CefRefPtr<VelmoraPlayer> evicted;
  std::function<int(unsigned long)> get_display_id;
  int player_id = kNoPlayerId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // New players are appended, so the front is the oldest. Its id joins the back of the queue:
    // another free id is used first, and only when there is none does the new player take over the
    // id just freed.
    if (players_.size() >= kMaxPlayers) {
      evicted = players_.front().player;
      free_player_ids_.push_back(players_.front().id);
      players_.erase(players_.begin());
      // The evicted player's own bridge is listed: a bridge released
      // earlier may still map the same player id.
      const int evicted_bridge = evicted->GetBridgeId();
      if (bridge_player_ids_.count(evicted_bridge) != 0) {
        evicted_bridge_ids_.push_back(evicted_bridge);
        evicted_players_[evicted_bridge] = evicted;
      }
    }
    player_id = free_player_ids_.front();
    free_player_ids_.pop_front();
    bridge_player_ids_.emplace(bridge_id, player_id);
    player->SetAppId(player_id);
    players_.push_back({player_id, player});
    // Copied only when it applies; an empty function below then means that no display id is to be
    // set.
    if (video && ivi_enabled_) get_display_id = get_display_id_;
  }
  // The listener stays attached through the eviction so that it can receive the error. It is
  // detached when the bridge releases the player or gives its id up.
  if (evicted) {
    if (evicted->PlaybackStarted()) {
      evicted->pause();
      evicted->seekTo(0);
    }
    evicted->release();
    evicted->CallListener([](PlayerListener* l) { l->onError(1); });
  }
  if (get_display_id) {
    player->SetIviAppID(102);
    player->SetDisplayId(get_display_id(render_group_id));
  }
  return player_id;
}

// Returns a counted reference, so the player outlives the lock even if it is evicted or released
// meanwhile. Null when the id is not registered.
CefRefPtr<VelmoraPlayer> VelmoraPlayerManager::FindPlayerByID(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : players_) {
    if (entry.id == id) return entry.player;
  }
  return nullptr;
}

// Player ids are reused, so the id alone can lead to a stranger. If bridge 3 held player 981 and
// was evicted, and bridge 9 now holds 981, then 981 with bridge 3 gives null and 981 with bridge 9
// gives the player.
CefRefPtr<VelmoraPlayer> VelmoraPlayerManager::FindPlayerOfBridge(int id, int bridge_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : players_) {
    if (entry.id == id) {
      return entry.player->GetBridgeId() == bridge_id ? entry.player : nullptr;
    }
  }
  return nullptr;
}

void VelmoraPlayerManager::ErasePlayerVectorByID(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(players_.begin(), players_.end(),
                            [id](const Entry& entry) { return entry.id == id; });
  if (found != players_.end()) players_.erase(found);
}

// Handles two cases: a bridge whose player was evicted, which only needs its listener detached,
// and one whose player is still registered. A pair that matches neither is ignored, so a second
// release does nothing.
void VelmoraPlayerManager::ReleaseVelmoraPlayer(int player_id, int bridge_id) {
  CefRefPtr<VelmoraPlayer> evicted;
  CefRefPtr<VelmoraPlayer> player;
  bool wait = false;
  bool all_released = false;
  unsigned long render_group_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested first, because an evicted bridge still passes its old player id, which may stand for
    // another bridge's player by now.
    if (RemoveFirst(evicted_bridge_ids_, bridge_id)) {
      // The id now belongs to the player that replaced the evicted one.
      auto found = evicted_players_.find(bridge_id);
      if (found != evicted_players_.end()) {
        evicted = found->second;
        evicted_players_.erase(found);
      }
    } else {
      auto found = std::find_if(players_.begin(), players_.end(), [&](const Entry& entry) {
        return entry.id == player_id && entry.player->GetBridgeId() == bridge_id;
      });
      if (found == players_.end()) return;
      player = found->player;
      render_group_id = player->GetRenderGroupId();
      free_player_ids_.push_back(player_id);
      players_.erase(found);
      // The last player is gone, so the bookkeeping starts afresh. evicted_players_ is kept, as
      // DeleteBridgeId still has to detach those listeners. With loop audio on and not yet
      // inactivated, the host is told after the wait; if audio_inactivated_ was set, no wait
      // starts, and the flag is cleared for the next round.
      if (players_.empty()) {
        bridge_player_ids_.clear();
        evicted_bridge_ids_.clear();
        if (audio_mgmt_enabled_) {
          if (!audio_inactivated_ && loop_audio_) {
            // Cleared here, not when the thread starts: a player created
            // in between must count as loop audio.
            loop_audio_ = false;
            wait = true;
          }
          all_released = true;
          audio_inactivated_ = false;
        }
      }
    }
  }
  // An evicted player was released at its eviction; it only loses its
  // listener now.
  if (evicted) evicted->DetachListener();
  if (!player) return;
  player->DetachListener();
  player->release();
  if (wait) StartInactivateWait(render_group_id);
  if (all_released) PEER_LOG(128) << "All player released";
}

// The last step of a bridge, after ReleaseVelmoraPlayer. A player still registered is not touched
// here, and once the id is live again it would be found by the new bridge that carries it.
void VelmoraPlayerManager::DeleteBridgeId(int bridge_id) {
  CefRefPtr<VelmoraPlayer> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RemoveFirst(evicted_bridge_ids_, bridge_id);
    bridge_player_ids_.erase(bridge_id);
    live_bridge_ids_.erase(bridge_id);
    auto found = evicted_players_.find(bridge_id);
    if (found != evicted_players_.end()) {
      evicted = found->second;
      evicted_players_.erase(found);
    }
  }
  if (evicted) evicted->DetachListener();
}

// An id is listed once, with the latest insertion at the back. loop_audio_ is not changed here;
// SetLoopAudio does that.
void VelmoraPlayerManager::InsertLoopPlayerList(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveFirst(loop_players_, id);
  loop_players_.push_back(id);
}

std::string VelmoraPlayerManager::GetCaCertPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ca_cert_path_;
}

std::string VelmoraPlayerManager::GetProxyServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_.proxy_server_text();
}

std::string VelmoraPlayerManager::GetProxyServerBypassList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_.proxy_bypass_list();
}

const char* VelmoraPlayerManager::proxy_server(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_.proxy_server(url);
}

// ---- audio focus -----------------------------------------------------------

void VelmoraPlayerManager::SetAudioMGMTCallbackFunc() {
  CefRefPtr<AudioFocusClient> client = GetAudioMGMT();
  if (!client) return;
  // The callables take the manager anew at each call: the client's delivery
  // thread may outlast the manager's last reference.
  client->SetCallbacks(
      [](bool ok) {
        if (ForeignThreadReference manager{}) manager->OnAudioHandleResponse(ok);
      },
      [](const std::string& action) {
        if (ForeignThreadReference manager{}) manager->SetAudioActionResponse(action);
      });
}

// Null when Init() failed or the destructor has taken the client out, so callers must test it.
CefRefPtr<AudioFocusClient> VelmoraPlayerManager::GetAudioMGMT() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_mgmt_;
}

// Copies the players with the grant of their render group, so that callers can walk them without
// the lock while callbacks add or remove players. A group without a request counts as not granted,
// just like one still waiting for the host. The grants are those of the moment of copying.
std::vector<VelmoraPlayerManager::Granted> VelmoraPlayerManager::SnapshotWithGrants() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Granted> snapshot;
  snapshot.reserve(players_.size());
  for (const Entry& entry : players_) {
    auto request = audio_requests_.find(entry.player->GetRenderGroupId());
    snapshot.push_back({entry.player, request != audio_requests_.end() && request->second});
  }
  return snapshot;
}

std::vector<CefRefPtr<VelmoraPlayer>> VelmoraPlayerManager::PlayersOfGroup(
    unsigned long render_group_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CefRefPtr<VelmoraPlayer>> group;
  for (const Entry& entry : players_) {
    if (entry.player->GetRenderGroupId() == render_group_id) group.push_back(entry.player);
  }
  return group;
}

// With no client no answer will come and no watch is set, so the group's players are failed at
// once.
void VelmoraPlayerManager::AnswerWithoutClient(unsigned long render_group_id) {
  PEER_LOG(160) << "AudioMGMT is not available: render group " << render_group_id
                << " cannot play";
  for (const CefRefPtr<VelmoraPlayer>& player : PlayersOfGroup(render_group_id)) {
    TellFailure(player);
  }
}

// A group's request has three states. Absent: it is entered as false and the host is asked. False:
// the host has not granted it yet and is asked again. True: the host is left out and the client is
// asked to start, with a watch on its answer.
void VelmoraPlayerManager::updateAudioRequested(unsigned long render_group_id, int /*player_id*/) {
  PEER_LOG(128) << "updateAudioRequested";
  CefRefPtr<AudioFocusClient> client;
  std::function<void(unsigned long)> ask_host;
  bool granted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = audio_requests_.find(render_group_id);
    if (found == audio_requests_.end()) {
      audio_requests_.emplace(render_group_id, false);
    } else {
      granted = found->second;
    }
    if (granted) {
      client = audio_mgmt_;
    } else {
      ask_host = on_audio_requested_;
    }
  }
  if (!granted) {
    if (ask_host) ask_host(render_group_id);
  } else if (client) {
    // Read before the request, because the answer may come inside it, on this thread. If the count
    // is 4 here and the answer makes it 5, AwaitAudioAnswer(4) sees the difference and sets no
    // watch. Read afterwards, that answer would be missed and the watch would run out.
    const uint64_t answers = AudioAnswers();
    client->DoAudioMGMTHandleStart();
    AwaitAudioAnswer(answers);
  } else {
    AnswerWithoutClient(render_group_id);
  }
}

// The host's consent. The grant is recorded even for a group that never asked, and even without a
// client, so later requests of the group no longer go to the host.
void VelmoraPlayerManager::ResponseActivateAudio(unsigned long render_group_id) {
  PEER_LOG(128) << "ResponseActivateAudio";
  CefRefPtr<AudioFocusClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_requests_[render_group_id] = true;
    client = audio_mgmt_;
  }
  if (!client) {
    AnswerWithoutClient(render_group_id);
    return;
  }
  client->SetAudioActive(true);
  const uint64_t answers = AudioAnswers();
  client->DoAudioMGMTHandleStart();
  AwaitAudioAnswer(answers);
}

// Ignored for a group that never asked. An entry of false stays false, so the next request asks
// the host again. audio_inactivated_ keeps the last release from starting another wait.
void VelmoraPlayerManager::ResponseAudioRejected(unsigned long render_group_id) {
  PEER_LOG(128) << "ResponseAudioRejected";
  CefRefPtr<AudioFocusClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audio_requests_.count(render_group_id) == 0) return;
    audio_inactivated_ = true;
    client = audio_mgmt_;
  }
  if (client) client->SetAudioActive(false);
  for (const CefRefPtr<VelmoraPlayer>& player : PlayersOfGroup(render_group_id)) {
    TellFailure(player);
  }
  if (client) client->PostToSourcesURL("idle");
}

void VelmoraPlayerManager::ResponseDeactivateAudio(unsigned long render_group_id) {
  PEER_LOG(128) << "ResponseDeactivateAudio";
  Withdraw(render_group_id, false);
}

// Differs from ResponseDeactivateAudio only in that it also marks loop audio as inactivated, which
// spares the host a further notice at the last release.
void VelmoraPlayerManager::ResponseInactivateAudio(unsigned long render_group_id) {
  PEER_LOG(128) << "ResponseInactivateAudio";
  Withdraw(render_group_id, true);
}

// Takes a grant back; without one nothing happens, so a repeated call is harmless. The entry is
// erased before the players are paused: snapshots taken from then on show no grant, and the next
// request to play goes to the host again.
void VelmoraPlayerManager::Withdraw(unsigned long render_group_id, bool inactivate) {
  CefRefPtr<AudioFocusClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = audio_requests_.find(render_group_id);
    if (found == audio_requests_.end() || !found->second) return;
    audio_requests_.erase(found);
    if (inactivate && loop_audio_) audio_inactivated_ = true;
    client = audio_mgmt_;
  }
  if (client) client->SetAudioActive(false);
  for (const CefRefPtr<VelmoraPlayer>& player : PlayersOfGroup(render_group_id)) {
    if (player->PlaybackStarted()) player->pause();
    player->CallListener([](PlayerListener* l) { l->onPlaybackStateChanged(); });
  }
  DoAudioJavaScriptRequested(render_group_id, audioStop);
  if (client) client->PostToSourcesURL("idle");
}

// Answers do not say which request they belong to, so they are merely counted. A watch regards any
// change of the count as its answer.
void VelmoraPlayerManager::CountAudioAnswer() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++audio_answers_;
}

uint64_t VelmoraPlayerManager::AudioAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_answers_;
}

// `since` is the count read before the request. An answer that arrives between this check and the
// scheduling is no loss, because AnswerWatchEnded compares again.
void VelmoraPlayerManager::AwaitAudioAnswer(uint64_t since) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answered already (inside the request, on this thread).
    if (audio_answers_ != since) return;
  }
  timer_.Schedule(answer_deadline_, [this, since] { AnswerWatchEnded(since); });
}

// Runs on the timer when the deadline is over. If two requests were both made at count 7, the
// first watch raises it to 8 and tells the players; the second finds 8 instead of 7 and ends
// silently.
void VelmoraPlayerManager::AnswerWatchEnded(uint64_t answers) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audio_answers_ != answers) return;
    // The deadline is the answer: the watches of the same requests end too.
    ++audio_answers_;
  }
  // Nobody answered: the players that wait for the audio management learn
  // that they cannot play now, instead of waiting without end.
  bool told = false;
  for (const Granted& entry : SnapshotWithGrants()) {
    if (!entry.granted) continue;
    // Only a player that has not begun to open counts as waiting; one whose opening is under way
    // is left to finish.
    const bool waits_to_open = !entry.player->IsMediaPrepared() &&
                               entry.player->GetOpenState() == VelmoraPlayer::OpenState::kClosed;
    const bool waits_to_start = entry.player->TakeStartWanted();
    if (!waits_to_open && !waits_to_start) continue;
    if (!told) {
      PEER_LOG(160) << "no answer from the audio management within " << answer_deadline_.count()
                    << " ms: the waiting players cannot play";
      told = true;
    }
    TellFailure(entry.player);
  }
}

// A refusal fails all registered players, granted or not. A consent walks the granted ones, oldest
// first: with A prepared and waiting to start, and B and C unprepared, A starts, B opens, and C is
// left for a later answer.
void VelmoraPlayerManager::OnAudioHandleResponse(bool ok) {
  CountAudioAnswer();
  if (!ok) {
    PEER_LOG(128) << "AudioMGMT Connection error";
    for (const Granted& entry : SnapshotWithGrants()) TellFailure(entry.player);
    return;
  }
  PEER_LOG(128) << "OnAudioHandleResponse true";
  for (const Granted& entry : SnapshotWithGrants()) {
    if (!entry.granted) continue;
    if (!entry.player->IsMediaPrepared()) {
      // One opening at a time: a player still opening ends the walk too.
      entry.player->openTrack();
      return;
    }
    PEER_LOG(128) << "Already Media Prepared";
    // The page asked to play while the source was muted: this is the answer.
    if (entry.player->TakeStartWanted()) entry.player->start();
  }
}

// The action is compared letter by letter, "stoped" with its single p included. Any other text is
// ignored and does not count as an answer, so the watches go on.
void VelmoraPlayerManager::SetAudioActionResponse(const std::string& action) {
  const bool started = action == "js_started";
  const bool stopped = action == "stoped";
  const bool paused = action == "paused";
  if (!started && !stopped && !paused) return;
  CountAudioAnswer();
  if (started) PEER_LOG(128) << "SetAudioActionResponse js_started";
  const JavascriptAudioRequestType type = started ? audioStart : stopped ? audioStop : audioPause;
  // One request per pass, with the first granted player's group; a group of
  // 0 counts as none sent yet.
  unsigned long sent = 0;
  for (const Granted& entry : SnapshotWithGrants()) {
    if (!entry.granted) continue;
    if (sent == 0) {
      sent = entry.player->GetRenderGroupId();
      DoAudioJavaScriptRequested(sent, type);
    }
    // Each prepared player is started here whether or not it had a start pending, unlike in
    // OnAudioHandleResponse. The first unprepared one is opened and ends the walk.
    if (started) {
      if (!entry.player->IsMediaPrepared()) {
        entry.player->openTrack();
        break;
      }
      PEER_LOG(128) << "Already Media Prepared";
      entry.player->start();
    } else if (stopped) {
      PEER_LOG(128) << "SetAudioActionResponse stop";
      entry.player->CallListener([](PlayerListener* l) { l->onPlaybackStateChanged(); });
    } else {
      entry.player->pause();
    }
  }
  if (stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_audio_) audio_inactivated_ = true;
  }
}

// Reached from a player's finished callback. As long as one granted player still plays, nothing
// happens. Otherwise the wait starts for the group of the newest registered player, or for 0 when
// none is registered.
void VelmoraPlayerManager::OnFinishedAudio() {
  PEER_LOG(128) << "OnFinishedAudio";
  bool enabled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled = audio_mgmt_enabled_;
  }
  if (!enabled) return;
  unsigned long last_group = 0;
  for (const Granted& entry : SnapshotWithGrants()) {
    last_group = entry.player->GetRenderGroupId();
    if (entry.granted && entry.player->PlaybackStarted()) return;
  }
  MakeInActivateTimeWaitPthread(last_group);
  PEER_LOG(128) << "VelmoraPlayerManager::OnFinishedAudio all player finished";
}

// Clearing the flag first means that only loop audio reported during the wait can hold the notice
// back.
void VelmoraPlayerManager::MakeInActivateTimeWaitPthread(unsigned long render_group_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_audio_ = false;
  }
  StartInactivateWait(render_group_id);
}

void VelmoraPlayerManager::StartInactivateWait(unsigned long render_group_id) {
  // Each call waits on its own, so waits may overlap; the destructor joins
  // the timer, which is why the call may hold the manager without a count.
  timer_.Schedule(kInactivateWait, [this, render_group_id] { time_wait(render_group_id); });
}

void VelmoraPlayerManager::time_wait(unsigned long render_group_id) {
  // A manager whose last reference is going tells the host nothing more.
  if (GetSingleInstance() != this) return;
  PEER_LOG(128) << "loop audio check";
  std::function<void(unsigned long)> inactivate;
  bool loop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop = loop_audio_;
    inactivate = on_audio_inactivate_;
  }
  // The flag is read now, not when the wait began: a SetLoopAudio(true) within the 500 ms makes
  // this return without telling the host.
  if (loop) {
    PEER_LOG(128) << "This is loop audio";
    return;
  }
  PEER_LOG(128) << "This is no loop audio end";
  if (inactivate) inactivate(render_group_id);
}

// Called without the lock, so the host may answer from inside the callable, for example with
// ResponseDeactivateAudio.
void VelmoraPlayerManager::DoAudioJavaScriptRequested(unsigned long render_group_id,
                                                      JavascriptAudioRequestType type) {
  std::function<void(unsigned long, JavascriptAudioRequestType)> callable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callable = on_javascript_audio_requested_;
  }
  if (callable) callable(render_group_id, type);
}

void VelmoraPlayerManager::SetLoopAudio(bool loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  loop_audio_ = loop;
}

// ---- read-outs -------------------------------------------------------------

std::vector<int> VelmoraPlayerManager::player_ids() {
  // Like the read-outs below, this returns a copy, which may be out of date once the lock is gone.
  // The ids stand in order of creation, so the first is the next to be evicted.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> ids;
  for (const Entry& entry : players_) ids.push_back(entry.id);
  return ids;
}

// The front is the id the next player gets, unless an eviction has to free one first.
std::list<int> VelmoraPlayerManager::free_player_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_player_ids_;
}

// An entry can outlast its player: a release leaves it until the last player goes or the bridge id
// is given up.
std::map<int, int> VelmoraPlayerManager::bridge_player_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bridge_player_ids_;
}

std::list<int> VelmoraPlayerManager::evicted_bridge_ids() {
  std::lock_guard<std::mutex> lock(mutex_);
  return evicted_bridge_ids_;
}

std::list<int> VelmoraPlayerManager::loop_players() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_players_;
}

// True is a granted group, false one that has asked and waits for the host; a group whose grant
// was withdrawn is absent.
std::map<unsigned long, bool> VelmoraPlayerManager::audio_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_requests_;
}

bool VelmoraPlayerManager::loop_audio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_audio_;
}

bool VelmoraPlayerManager::audio_inactivated() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_inactivated_;
}

}  // namespace media
}  // namespace peer
