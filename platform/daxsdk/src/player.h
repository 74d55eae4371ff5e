// A playlist's player. Three parts: the calls of IVelmoraPlayer (any thread),
// the engine thread that opens media and runs the clock and the demuxer, and
// the delivery thread that hands events, in order, to the callback or queue.
// The threads hold the shared core, so a player released from inside its own
// event callback goes away safely once the callback returns.
#ifndef DAXSDK_SRC_PLAYER_H
#define DAXSDK_SRC_PLAYER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_source.h"
#include "unknown_impl.h"
#include "wav_dump.h"

namespace velmora {

class LiveStream;

// The items of one playlist, shared by the playlist and its player.
struct PlaylistItems {
  struct Item {
    std::string url;
    LiveStream* stream = nullptr;  // one reference, released by the playlist
  };
  std::mutex mutex;  // guards items
  std::vector<Item> items;
};

class PlayerCore;

class Player : public UnknownImpl<IVelmoraPlayer>, public IVelmoraOption {
 public:
  explicit Player(std::shared_ptr<PlaylistItems> items);

  uint32_t AddRef() override { return UnknownImpl::AddRef(); }
  uint32_t Release() override { return UnknownImpl::Release(); }
  VelmoraError QueryInterface(const VelmoraIID& iid, void** out) override;

  VelmoraError SetOption(const char* name, const char* value) override;
  VelmoraError GetOption(const char* name, IVelmoraText** value) override;

  VelmoraError SetEventCallback(void* context, VelmoraEventCallback callback) override;
  VelmoraError SetEventQueue(IVelmoraEventQueue* queue) override;
  VelmoraError SetAudioParams(const VelmoraAudioParams& params) override;
  VelmoraError GetAudioParams(VelmoraAudioParams* params) override;
  VelmoraError SetSpeed(int32_t speed) override;
  VelmoraError Open(uint64_t item) override;
  VelmoraError Pause() override;
  VelmoraError Play(const VelmoraPosition& position) override;
  VelmoraError GetGraphStatus(VelmoraGraphStatus* status) override;
  VelmoraError GetPosition(VelmoraPosition* position) override;
  VelmoraError GetDuration(VelmoraPosition* duration) override;
  VelmoraError GetBuffered(VelmoraBuffered* buffered) override;
  VelmoraError GetMetapool(IVelmoraMetapool** pool) override;

  PlayerCore& core() { return *core_; }

 private:
  ~Player() override;

  std::shared_ptr<PlayerCore> core_;
};

class PlayerCore {
 public:
  explicit PlayerCore(std::shared_ptr<PlaylistItems> items);
  ~PlayerCore();

  // Starts both threads, each holding `self`.
  void Start(const std::shared_ptr<PlayerCore>& self);
  // Stops the engine (interrupting a blocking read), waits for a delivery
  // under way on another thread and delivers nothing more.
  void Shutdown();

  // Queues an event for delivery.
  void Post(const VelmoraEvent& event);
  void SetCallback(void* context, VelmoraEventCallback callback);
  void SetQueue(IVelmoraEventQueue* queue);

  VelmoraError RequestOpen(uint64_t item);
  VelmoraError Play(const VelmoraPosition& position);
  VelmoraError Pause();
  VelmoraError SetSpeed(int32_t speed);
  VelmoraError Position(VelmoraPosition* position);
  VelmoraError Duration(VelmoraPosition* duration);
  VelmoraError Buffered(VelmoraBuffered* buffered);
  // GetBuffered answers `position` from now on (negative: the real one).
  void OverrideBuffered(int64_t position);
  VelmoraError GraphStatus(VelmoraGraphStatus* status);
  VelmoraError Metapool(IVelmoraMetapool** pool);
  void SetAudioParams(const VelmoraAudioParams& params);
  VelmoraAudioParams AudioParams();
  void SetOption(const std::string& name, const std::string& value);
  bool Option(const std::string& name, std::string* value);
  int32_t Speed();

 private:
  using Clock = std::chrono::steady_clock;

  void EngineLoop();
  void DeliveryLoop();
  void OpenOnEngine(uint64_t item);
  void CloseOnEngine();
  void TickOnEngine();
  // Moves the clock on by the wall time since the last move, at the speed;
  // never past the end. Needs mutex_.
  void AdvanceClockLocked(Clock::time_point now);
  int64_t EndLocked() const;
  bool VideoEventsLocked() const;
  void PostWords(uint32_t code, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0);
  void PostTime(int64_t current_ticks);
  void WaitForDeliveryUnderWay();

  const std::shared_ptr<PlaylistItems> items_;

  // Engine state.
  std::mutex mutex_;  // guards the members down to last_second_
  std::condition_variable wake_engine_;
  bool quit_ = false;
  bool open_requested_ = false;
  uint64_t open_item_ = 0;
  bool opened_ = false;
  MediaFacts facts_;
  bool video_events_ = false;
  uint32_t graph_state_ = VELMORA_GRAPH_IDLE;
  bool playing_ = false;
  int32_t speed_ = 1000;
  int64_t clock_ticks_ = 0;
  Clock::time_point last_move_;
  int64_t buffered_ticks_ = 0;
  int64_t buffered_override_ = -1;
  bool end_of_input_ = false;
  // Reading failed (or the medium ended short of its container's end) at
  // buffered_ticks_: what was read plays, then this error ends playback.
  VelmoraError pending_error_ = DAX_OK;
  bool seek_pending_ = false;
  int64_t seek_from_ = 0;
  int64_t seek_target_ = 0;
  int64_t last_second_ = 0;
  VelmoraAudioParams audio_params_;
  std::map<std::string, std::string> options_;

  // Interrupts blocking libavformat calls: set on stop and on a new open.
  std::atomic<bool> interrupt_{false};

  // Used on the engine thread only.
  MediaSource source_;
  WavDump dump_;
  int64_t reported_buffered_ = -1;
  int surface_id_ = -1;

  // Delivery.
  std::mutex events_mutex_;  // guards events_ and delivery_quit_
  std::condition_variable events_ready_;
  std::deque<VelmoraEvent> events_;
  bool delivery_quit_ = false;
  std::mutex delivering_mutex_;  // held while an event is handed on
  std::mutex callback_mutex_;    // guards callback_, context_, queue_
  VelmoraEventCallback callback_ = nullptr;
  void* context_ = nullptr;
  IVelmoraEventQueue* queue_ = nullptr;
  std::atomic<bool> delivery_stopped_{false};

  std::thread engine_;
  // Set by the delivery thread as its last act, once it has let go of the
  // core.
  std::shared_ptr<std::atomic<bool>> delivery_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread delivery_;
};

}  // namespace velmora

#endif  // DAXSDK_SRC_PLAYER_H
