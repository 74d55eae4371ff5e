// A browser process as the manager and bridge tests need it: the engine's
// global command line, one manager held as the host holds it, a scripted
// audio-management client, a host that records its callables, and media
// elements made through Player::create.
#pragma once

#include <gtest/gtest.h>
#include <test/ilm_host.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_environment.h"
#include "include/cef_app.h"
#include "media_files.h"
#include "peer_doubles.h"
#include "velmora_player_bridge.h"
#include "velmora_player_manager.h"

namespace peer_test {

struct Element {
  RecordingListener listener;
  std::unique_ptr<peer::media::Player> player;
  peer::media::VelmoraPlayerBridge* bridge() {
    return static_cast<peer::media::VelmoraPlayerBridge*>(player.get());
  }
};

// Records the host callables: "requested <g>", "js <g> <type>",
// "inactivate <g>".
class RecordingHost {
 public:
  void Install(peer::media::VelmoraPlayerManager* manager) {
    manager->SetOnAudioRequested([this](unsigned long g) {
      Add("requested " + std::to_string(g));
      std::function<void(unsigned long)> react;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        react = on_requested;
      }
      if (react) react(g);
    });
    manager->SetOnJavascriptAudioRequested(
        [this](unsigned long g, peer::media::VelmoraPlayerManager::JavascriptAudioRequestType t) {
          Add("js " + std::to_string(g) + " " + std::to_string(static_cast<int>(t)));
        });
    manager->SetOnAudioInactivate([this](unsigned long g) { Add("inactivate " + std::to_string(g)); });
  }
  std::vector<std::string> Take() { return log_.Take(); }
  std::vector<std::string> Calls() { return log_.Calls(); }

  // Runs inside on_audio_requested_ (a host that answers at once).
  std::function<void(unsigned long)> on_requested;

 private:
  void Add(const std::string& call) { log_.Add(call); }
  CallLog log_;
  std::mutex mutex_;  // guards on_requested
};

class PeerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ResetEngineEnvironment();
    SetCommandLine({});
    client_ = new ScriptedAudioClient();
    CefRefPtr<ScriptedAudioClient> client = client_;
    peer::media::VelmoraPlayerManager::SetAudioClientFactory(
        [client]() -> CefRefPtr<peer::media::AudioFocusClient> { return client.get(); });
    manager_ = new peer::media::VelmoraPlayerManager();
    host_.Install(manager_.get());
    client_->Take();
  }
  void TearDown() override {
    elements_.clear();
    manager_ = nullptr;
    peer::media::VelmoraPlayerManager::SetAudioClientFactory(nullptr);
    ilm_hostReset();
  }

  // A fresh manager, as after a restart of the browser process.
  void Restart() {
    elements_.clear();
    manager_ = nullptr;
    manager_ = new peer::media::VelmoraPlayerManager();
    host_.Install(manager_.get());
    client_->Take();
  }

  static void SetCommandLine(const std::vector<std::string>& switches) {
    std::vector<const char*> argv{"browser"};
    for (const std::string& s : switches) argv.push_back(s.c_str());
    CefInitGlobalCommandLine(static_cast<int>(argv.size()), argv.data());
  }

  // A new media element of `group`, with `url` set as its source unless empty.
  Element& Create(unsigned long group = 1, const std::string& url = std::string()) {
    elements_.emplace_back(new Element());
    Element& element = *elements_.back();
    element.player.reset(peer::media::Player::create(&element.listener, group));
    if (!url.empty()) element.player->setDataSource(url, {});
    return element;
  }
  CefRefPtr<peer::media::VelmoraPlayer> PlayerOf(Element& element) {
    return manager_->FindPlayerOfBridge(element.bridge()->player_id(), element.bridge()->bridge_id());
  }

  CefRefPtr<ScriptedAudioClient> client_;
  CefRefPtr<peer::media::VelmoraPlayerManager> manager_;
  RecordingHost host_;
  std::vector<std::unique_ptr<Element>> elements_;
};

}  // namespace peer_test
