#ifndef DAX_NAV_IAP_H
#define DAX_NAV_IAP_H

// The navigator of one track of an Apple device (a source answering
// IDaxVfsIAPTrack). Two variants, chosen from the track's iAP media type:
// now playing (type 1: the device plays its own queue and the navigator
// never starts or stops it) and track by track (every other type: the
// navigator starts and stops device playback of its track and keeps the
// speed the user set).
//
// Threads: the navigator thread runs the state machine (stopped, playing,
// paused), every handler and ProcessCommand, and alone touches the fields
// below, without a lock. The clock thread's timers only post commands. The
// device completes the navigator's responses on its own threads; they
// reach the navigator only through the response manager while it lives.

#include "DaxAtomic.h"
#include "DaxChunker.h"
#include "DaxMedia.h"
#include "DaxNavBase.h"
#include "DaxNavIAPResponses.h"

/// The navigator's own commands (above the layer's ids).
enum : uint32_t {
  NAVCMD_IAP_REFRESH_KEYS = 1001,
  NAVCMD_IAP_KEY_EVENT = 1002,
  NAVCMD_IAP_STREAMING = 1003,
  NAVCMD_IAP_UPDATE_TIMEOUT = 1004,
};

/// Reference timers of the navigator.
enum : uint32_t {
  NAV_IAP_TIMER_REFRESH = 0xFFFFFFF5u,         // -11: refresh the device's key events
  NAV_IAP_TIMER_UPDATE_TIMEOUT = 0xFFFFFFFEu,  // -2: the track checks its update time-out
};

class DaxNavIAP : public DaxNavApplication, public DaxChunkCallback, public IDaxNavResponseOwner {
 public:
  /// Takes the track of the source, builds the response manager and
  /// factory and the audio buffer, reads the duration of the metapool.
  VelmoraError Create(DaxClassAttributes& attributes) override;

  VelmoraError QueryVfsInterface(void** out, const char* iid) override;
  const char* GetVfsIid() override { return IDaxVfsIAPTrack::iid; }

  /// The track's Unblock (a blocked Read answers 15), then the output's.
  void UnblockThread() override;

  NavCmd* ProcessCommand(NavCmd* cmd) override;

  // DaxChunkCallback (navigator thread, inside the chunker's Write and End).
  VelmoraError OnChunk(uint32_t stream, const uint8_t* data, size_t size, DaxTime pts, DaxTime duration,
                       uint32_t flags) override;
  VelmoraError OnChunkEnd(uint32_t stream) override;

  // IDaxNavResponseOwner (the completing thread, manager's lock held).
  VelmoraError PostResponseCommand(NavCmd* cmd) override { return PostCommand(cmd); }
  void FireResponseEvent(const DaxEvent& event) override;
  void AddReferenceTimer(int32_t id, uint64_t param, const struct timespec& deadline) override {
    DaxNavBase::AddReferenceTimer(static_cast<uint32_t>(id), static_cast<uint32_t>(param), deadline);
  }

  /// Test hook (any thread): the next chunk the navigator cuts carries
  /// flags as well (0x20, a new time base, which a PCM stream never sets).
  void MarkNextChunk(uint32_t flags) { DaxInterlockedExchange(&m_next_chunk_mark, static_cast<int32_t>(flags)); }

  /// Media type of artwork bytes (JPEG or PNG header): 0; 20 for neither;
  /// the analyser's code for a header it cannot read.
  static VelmoraError AnalyseImage(const uint8_t* bytes, size_t size, VelmoraMediaType* type);

  /// The thread state (tests read it through GetStatus' domain; this is
  /// for the navigator's own checks).
  enum State : uint32_t { kInitial = 0, kStopped = 1, kPlaying = 2, kPaused = 3 };

  /// Size of the audio buffer every read asks to fill.
  static constexpr size_t kAudioBufferSize = 192000;
  /// Engine time of the unknown duration.
  static constexpr DaxTime kUnknownDuration = 0x7FFFFFFFFFFFFFFFll;

 protected:
  DaxNavIAP();
  ~DaxNavIAP() override;
  /// Ends the navigator and clock threads and lets go of the responses
  /// the device still holds; the variants' destructors call it first,
  /// while their own operations can still run.
  void EndThreads();

  VelmoraError ThreadNavigatorInit() override;
  VelmoraError ThreadNavigatorExit() override;
  void ThreadResetOutput() override;
  void OnTimer(uint32_t id, uint32_t param) override;
  void OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) override;

  /// Starts (true) or stops device playback of the track.
  virtual VelmoraError ChangeDevicePlayback(bool start) = 0;
  /// The common part of a play status; the now-playing variant adds the
  /// shuffle and repeat events.
  virtual void UpdatePlayStatus(const DaxIAPPlayStatus& status);
  /// Prohibited user operations of a status (a set bit prohibits).
  virtual void GetProhibitedOperations(uint32_t* mask, const DaxIAPPlayStatus& status);
  /// Whether a device without audio streaming (16) still plays.
  virtual bool IgnoreMissingAudio() { return false; }

  // Handlers of the state's commands.
  NavCmd* OnThreadExit(NavCmd* cmd) override { return cmd; }
  NavCmd* OnFlush(NavCmd* cmd, uint32_t argument) override;
  NavCmd* OnPlay(NavCmd* cmd) override;
  NavCmd* OnStop(NavCmd* cmd) override;
  NavCmd* OnGetStatus(NavCmd* cmd, DaxNavStatus* status) override;
  /// Now playing: the device's speed (track by track replaces it).
  NavCmd* OnSetSpeed(NavCmd* cmd, int speed) override;
  /// The response of a speed, sent to the track: 0 or the factory's code.
  VelmoraError SendSpeed(int speed);

  // Command execution (DaxNavIAPExecute.cpp).
  NavCmd* OnNextTrack(NavCmd* cmd) override;
  NavCmd* OnPrevTrack(NavCmd* cmd) override;
  /// Now playing: the device seeks at once (track by track replaces it).
  NavCmd* OnSeek(NavCmd* cmd, const VelmoraPosition* position) override;
  NavCmd* OnSeekTitle(NavCmd* cmd, const DaxSeekTitle* title) override;
  NavCmd* OnPrevChapter(NavCmd* cmd) override;
  NavCmd* OnNextChapter(NavCmd* cmd) override;
  NavCmd* OnSetAngle(NavCmd* cmd, unsigned index) override;
  NavCmd* OnSetAudio(NavCmd* cmd, unsigned index) override;
  NavCmd* OnSetSubpicture(NavCmd* cmd, unsigned index) override;
  NavCmd* OnNotifyOpenGapless(NavCmd* cmd) override;
  NavCmd* OnFinishGapless(NavCmd* cmd) override;
  NavCmd* OnRevertGapless(NavCmd* cmd) override;
  NavCmd* OnGetTitleInfo(NavCmd* cmd, VelmoraTitle* title) override;
  NavCmd* OnGetPosition(NavCmd* cmd, VelmoraPosition* position) override;
  NavCmd* OnGetDuration(NavCmd* cmd, VelmoraPosition* duration) override;
  NavCmd* OnGetBuffered(NavCmd* cmd, VelmoraBuffered* buffered) override;
  NavCmd* OnGetAngleAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) override;
  NavCmd* OnGetAudioAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) override;
  NavCmd* OnGetSubpictureAttributes(NavCmd* cmd, unsigned index, VelmoraMediaType* type) override;
  NavCmd* OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT kind, VELMORA_KEY key, int value) override;
  NavCmd* OnScanForward(NavCmd* cmd) override;
  NavCmd* OnScanBackwards(NavCmd* cmd) override;
  NavCmd* OnGetAudiobookSpeed(NavCmd* cmd, int* speed) override;
  NavCmd* OnSetAudiobookSpeed(NavCmd* cmd, int speed) override;
  NavCmd* OnSignalAudio(NavCmd* cmd, NAV_SIGNAL signal) override;
  NavCmd* OnSignalVideo(NavCmd* cmd, NAV_SIGNAL signal) override;
  NavCmd* OnSignalStreamError(NavCmd* cmd, unsigned stream, VelmoraError error) override;
  /// A plain response of id with value, registered: 0 or the factory's code.
  VelmoraError NewResponse(DaxSharedRef<DaxIAPResponse>* out, uint32_t id, uint32_t value);
  /// The response call of an operation without arguments: a response of
  /// id, then the track's operation with it.
  NavCmd* TrackOperation(NavCmd* cmd, uint32_t id,
                         void (IDaxVfsIAPTrack::*operation)(const DaxSharedRef<DaxIAPResponse>&));
  /// The position of a seek in milliseconds, clamped to 0 and to a known
  /// duration: 0, or 11 for a format a seek does not take.
  VelmoraError SeekMs(const VelmoraPosition* position, uint32_t* ms);
  /// The device's seek to ms (response 1).
  NavCmd* SendSeek(NavCmd* cmd, uint32_t ms);
  /// The key handling of both variants (track_by_track: the stopped and
  /// paused states turn play and pause keys into the device speed).
  NavCmd* OnKeyUserEventImpl(NavCmd* cmd, uint32_t kind, uint32_t key, int32_t value, bool track_by_track);
  /// SetAngle, SetAudio and SetSubpicture: index up to the count of
  /// streams (signed), then the selection and the status.
  NavCmd* SelectStream(NavCmd* cmd, const char* handler, unsigned index, const DaxNavStreamState& streams,
                       void (DaxNavBase::*select)(uint32_t), void (DaxNavBase::*update)(uint32_t, uint32_t, uint32_t));
  /// The position or duration time in the format position asks for.
  NavCmd* AnswerTime(NavCmd* cmd, DaxTime time, VelmoraPosition* position);
  /// The attributes of stream index (1-based) of count streams of type.
  NavCmd* AnswerAttributes(NavCmd* cmd, unsigned index, uint32_t count, const DaxMedia* media,
                           VelmoraMediaType* type);

  // Steps of the state machines.
  void ThreadAttach();
  void ThreadDetach();
  NavCmd* ThreadStreaming(bool enable, NavCmd* cmd);
  void ResetState(uint32_t mask);
  NavCmd* ThreadHandleFlush();

  // Playback.
  NavCmd* ThreadPlay();
  NavCmd* ThreadPlayImpl(uint32_t mask);
  NavCmd* ThreadPlayLinear();
  NavCmd* ThreadReadFormat();
  NavCmd* ThreadReadAudio(size_t* read);
  void ThreadReadStatus();
  void ThreadUpdateCue();
  void ThreadHandleUnderflow();
  void UpdateMetadata(IDaxPool* pool);
  /// Delivers the metapool's image to the output (stream 513); when there
  /// is none or it cannot be delivered, the output's stream state (512, 6).
  void ThreadReadImage();
  /// The image's sample (the bytes become its payload): 0, 12, or the
  /// analyser's code.
  VelmoraError DeliverImage(DaxNavByteBuffer* image);
  void SetPlaylistEmpty(uint32_t value);
  void ReleaseTypes();
  void PostEvent(uint32_t code);

  IDaxVfsIAPTrack* m_track = nullptr;
  DaxTime m_duration = 0;
  uint32_t m_state = kInitial;
  uint32_t m_audio_ready = 0;
  uint32_t m_video_ready = 0;
  uint32_t m_end_of_stream = 0;
  DaxTime m_gapless_lead = 0;
  uint32_t m_first_status = 1;
  uint32_t m_last_playlist_empty = 0x7FFFFFFFu;
  DaxTime m_marker_end = 0;
  uint32_t m_last_shuffle = 3;
  uint32_t m_last_repeat = 3;
  int32_t m_device_speed = 0;
  uint32_t m_pending_seek = 0;
  DaxMedia* m_audio_type = nullptr;
  DaxNavByteBuffer m_audio_buffer;
  DaxSharedRef<DaxNavResponseManager> m_manager;
  DaxNavResponseFactory* m_factory = nullptr;
  // Never assigned: the stream list carries the audio entry only.
  DaxMedia* m_video_type = nullptr;
  DaxMedia* m_subpicture_type = nullptr;
  volatile int32_t m_next_chunk_mark = 0;  // MarkNextChunk (any thread)
};

/// The device plays its own queue.
class DaxNavIAPNowPlaying final : public DaxNavIAP {
 public:
  DaxNavIAPNowPlaying() {}
  VelmoraError GetCapabilities(uint32_t* caps) override;

 protected:
  ~DaxNavIAPNowPlaying() override { EndThreads(); }
  NavCmd* ThreadNavigator() override;
  VelmoraError ChangeDevicePlayback(bool start) override;
  void UpdatePlayStatus(const DaxIAPPlayStatus& status) override;

 private:
  NavCmd* ThreadStop();
};

/// The navigator starts and stops the device's playback of its track.
class DaxNavIAPTrackByTrack final : public DaxNavIAP {
 public:
  DaxNavIAPTrackByTrack() {}
  VelmoraError GetCapabilities(uint32_t* caps) override;
  NavCmd* ProcessCommand(NavCmd* cmd) override;

 protected:
  ~DaxNavIAPTrackByTrack() override { EndThreads(); }
  NavCmd* ThreadNavigator() override;
  VelmoraError ChangeDevicePlayback(bool start) override;
  void GetProhibitedOperations(uint32_t* mask, const DaxIAPPlayStatus& status) override;
  bool IgnoreMissingAudio() override { return m_params.ignore_missing_audio != 0; }
  void OnReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) override;
  NavCmd* OnSetSpeed(NavCmd* cmd, int speed) override;
  /// Stopped or paused: the position waits for the next play status.
  NavCmd* OnSeek(NavCmd* cmd, const VelmoraPosition* position) override;
  NavCmd* OnKeyUserEvent(NavCmd* cmd, VELMORA_KEYEVENT kind, VELMORA_KEY key, int value) override;

 private:
  NavCmd* ThreadStop();
  NavCmd* ThreadPause();
  /// Arms timer -2 for the next look at the track's update time-out.
  void ArmUpdateCheck();

  /// While the device plays for the navigator, timer -2 comes back every
  /// kUpdateCheckMs, so that a device that falls silent ends its item with
  /// 86 (navigator thread only).
  bool m_update_checks = false;
  static constexpr uint32_t kUpdateCheckMs = 250;
};

/// The plug-in's navigator factory (export DaxCreateNavIAP).
VelmoraError DaxNavIAPCreate(void** out, DaxClassAttributes& attributes);

#endif  // DAX_NAV_IAP_H
