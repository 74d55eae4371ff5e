/*
 * Forwards each call to a reference-counted audio-management client and relays that client's
 * callbacks to whatever callables are installed at that moment. Two locks keep the directions
 * apart: the relay's mutex guards the installed callables, client_mutex_ guards the pointer to the
 * client. Calls copy what they need under the lock and work on the copy after releasing it. After
 * Shutdown the pointer is null, and calls do nothing or return a fallback value.
 */
#include "audio_mgmt_focus_client.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "audio_mgmt/audio_mgmt.h"

namespace peer {
namespace media {

namespace {

// The manager's callables, replaced or emptied at any time; the client's
// own callables, fixed before its Init, reach them through this relay.
struct Relay {
  std::mutex mutex;
  AudioFocusClient::HandleResponse on_handle_response;
  AudioFocusClient::AudioAction on_audio_action;
};

class AudioMGMTFocusClient : public AudioFocusClient {
 public:
  // The client's callbacks capture their own shared reference to the relay, not `this`, so they
  // stay valid even if the client outlives this object.
  AudioMGMTFocusClient() : relay_(std::make_shared<Relay>()), client_(new audio_mgmt::AudioMGMT()) {
    std::shared_ptr<Relay> relay = relay_;
    client_->audio_handle_response_callback_ = [relay](bool ok) {
      HandleResponse callable;
      {
        std::lock_guard<std::mutex> lock(relay->mutex);
        // Copied under the lock and called outside it: the callable may itself call SetCallbacks
        // without deadlocking, and replacing it does not destroy the copy being run. A call
        // already copied can therefore still run after SetCallbacks has returned.
        callable = relay->on_handle_response;
      }
      if (callable) callable(ok);
    };
    client_->audio_action_callback_ = [relay](std::string action) {
      AudioAction callable;
      {
        std::lock_guard<std::mutex> lock(relay->mutex);
        callable = relay->on_audio_action;
      }
      if (callable) callable(action);
    };
  }

  int Init() override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client ? client->Init() : -1;
  }
  void SetAudioActive(bool active) override {
    if (CefRefPtr<audio_mgmt::AudioMGMT> client = Client()) client->audio_activated_ = active;
  }
  bool IsPauseHeld() override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client && client->IsPausedByAudioMGMT();
  }
  void SetCallbacks(HandleResponse on_handle_response, AudioAction on_audio_action) override {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->on_handle_response = std::move(on_handle_response);
    relay_->on_audio_action = std::move(on_audio_action);
  }
  int UpdateStatus() override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client ? client->UpdateStatus() : -1;
  }
  int GetAudioStatus() override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client ? static_cast<int>(client->GetAudioStatus()) : kAudioStatusUnknown;
  }
  int PostToSourcesURL(const std::string& status) override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client ? client->PostToSourcesURL(status) : -1;
  }
  int PostToConnectionURL(const std::string& status) override {
    CefRefPtr<audio_mgmt::AudioMGMT> client = Client();
    return client ? client->PostToConnectionURL(status) : -1;
  }
  void SetPausedByPage(bool paused) override {
    if (CefRefPtr<audio_mgmt::AudioMGMT> client = Client()) client->SetPausedByPage(paused);
  }
  void DoAudioMGMTHandleStart() override {
    if (CefRefPtr<audio_mgmt::AudioMGMT> client = Client()) client->DoAudioMGMTHandleStart();
  }
  void Shutdown() override {
    // Emptied first, so a callback that arrives while the client is being released finds nothing
    // to call.
    SetCallbacks(nullptr, nullptr);
    CefRefPtr<audio_mgmt::AudioMGMT> client;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      // Only the pointer moves under the lock; the reference is dropped when the function returns,
      // with client_mutex_ free. A second Shutdown swaps null with null.
      client.swap(client_);
    }
    // The last reference ends the client's subscriptions.
  }

 private:
  // Hands out a counted reference, so a call under way keeps the client alive through a concurrent
  // Shutdown, and no lock is held during the call itself.
  CefRefPtr<audio_mgmt::AudioMGMT> Client() {
    std::lock_guard<std::mutex> lock(client_mutex_);
    return client_;
  }

  std::shared_ptr<Relay> relay_;
  std::mutex client_mutex_;
  CefRefPtr<audio_mgmt::AudioMGMT> client_;  // guarded by client_mutex_; null after Shutdown

  IMPLEMENT_REFCOUNTING(AudioMGMTFocusClient);
};

}  // namespace

CefRefPtr<AudioFocusClient> MakeAudioMGMTFocusClient() { return new AudioMGMTFocusClient(); }

}  // namespace media
}  // namespace peer
