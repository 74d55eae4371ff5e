// What the player tests stand in for: the web engine's listener of a media
// element (records every call, optionally reacts inside one) and an
// audio-management client whose answers the test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_focus_client.h"
#include "include/media/peer_media_player.h"
#include "wait_until.h"

namespace peer_test {

// Calls recorded by a double, in order; any thread.
class CallLog {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // The calls so far, then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(calls_);
    return taken;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingListener : public peer::media::PlayerListener {
 public:
  void onError(int what) override { Add("onError " + std::to_string(what)); }
  void onVideoSizeChanged(int width, int height) override {
    Add("onVideoSizeChanged " + std::to_string(width) + "x" + std::to_string(height));
  }
  void onBufferingUpdate(int percent) override { Add("onBufferingUpdate " + std::to_string(percent)); }
  void onPrepared() override { Add("onPrepared"); }
  void onPlaybackComplete() override { Add("onPlaybackComplete"); }
  void onSeekComplete() override { Add("onSeekComplete"); }
  void onPlaybackStateChanged() override { Add("onPlaybackStateChanged"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls so far, then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(calls_);
    return taken;
  }
  // Waits until `call` was recorded (up to `timeout`).
  bool WaitFor(const std::string& call,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }
  // Runs inside each call, after it was recorded, outside the recorder's lock.
  void OnCall(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  void Add(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(call);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> hook_;
};

// Answers as the test says; records "UpdateStatus", "sources:<status>",
// "connections:<status>", "start", "active:<0|1>" and "shutdown".
class ScriptedAudioClient : public peer::media::AudioFocusClient {
 public:
  enum class StartAnswer { kGrant, kRefuse, kSilent };

  int init_result = 0;
  StartAnswer start_answer = StartAnswer::kGrant;
  int audio_status = kReadyToFade;
  bool pause_held = false;

  int Init() override { return init_result; }
  void SetAudioActive(bool active) override { Add(std::string("active:") + (active ? "1" : "0")); }
  bool IsPauseHeld() override { return pause_held; }
  void SetCallbacks(HandleResponse on_handle_response, AudioAction on_audio_action) override {
    std::lock_guard<std::mutex> lock(mutex_);
    on_handle_response_ = std::move(on_handle_response);
    on_audio_action_ = std::move(on_audio_action);
  }
  int UpdateStatus() override {
    Add("UpdateStatus");
    return 0;
  }
  int GetAudioStatus() override { return audio_status; }
  int PostToSourcesURL(const std::string& status) override {
    Add("sources:" + status);
    return 0;
  }
  int PostToConnectionURL(const std::string& status) override {
    Add("connections:" + status);
    return 0;
  }
  void DoAudioMGMTHandleStart() override {
    Add("start");
    if (start_answer == StartAnswer::kGrant) HandleResponse(true);
    if (start_answer == StartAnswer::kRefuse) HandleResponse(false);
  }
  void Shutdown() override {
    Add("shutdown");
    SetCallbacks(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_thread_ = std::this_thread::get_id();
  }
  // The thread of the last Shutdown (none before).
  std::thread::id ShutdownThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_thread_;
  }

  // What the service's messages would make the client call.
  void HandleResponse(bool ok) {
    AudioFocusClient::HandleResponse callable;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callable = on_handle_response_;
    }
    if (callable) callable(ok);
  }
  void Action(const std::string& action) {
    AudioFocusClient::AudioAction callable;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callable = on_audio_action_;
    }
    if (callable) callable(action);
  }
  bool HasCallbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(on_handle_response_) && static_cast<bool>(on_audio_action_);
  }
  std::vector<std::string> Take() { return log_.Take(); }

 private:
  void Add(const std::string& call) { log_.Add(call); }

  CallLog log_;
  std::mutex mutex_;  // guards the callables and shutdown_thread_
  AudioFocusClient::HandleResponse on_handle_response_;
  AudioFocusClient::AudioAction on_audio_action_;
  std::thread::id shutdown_thread_;

  IMPLEMENT_REFCOUNTING(ScriptedAudioClient);
};

}  // namespace peer_test
