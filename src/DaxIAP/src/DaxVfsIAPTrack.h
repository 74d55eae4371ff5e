#ifndef DAX_VFS_IAP_TRACK_H
#define DAX_VFS_IAP_TRACK_H

#include <pthread.h>
#include <time.h>

#include "DaxClass.h"
#include "DaxMedia.h"
#include "DaxString.h"
#include "IDaxIAPDevice.h"

/// The media engine's view of one playable track of an Apple device
/// ("iaptrack://<device name>?uid=..&..."): made by DaxCreateVfsIAPTrack, it
/// holds the device of its device name, keeps an iAP session open while it
/// lives and asks the device for the track's information. The navigator
/// attaches it to the device's audio reader, enables streaming, reads audio
/// (the newest 192000 bytes are kept), format, play status and metadata,
/// and passes transport commands on to the device; the audio reader writes
/// into it from the other side.
///
/// The iAP media type the device reports fixes the mode: 1 is now playing
/// (the track stands for whatever the device plays and never starts or
/// stops it); every other type is track by track: the track plays exactly
/// its item and decides from the play statuses and two timers whether the
/// item started, ended (50), was replaced by another one (44) or whether
/// the device went silent (86). The decision sticks until DetachTrack and
/// every later Read and ReadFormat return it.
///
/// Threads: the navigator's (attach, streaming, playback, reads, commands),
/// the audio reader's and the protocol stacks' (the writes), the engine's
/// task threads (Cancel, Enable). m_mutex guards every member below it that
/// changes after Create and is never held across a device call; m_cond
/// (with m_mutex) wakes the blocked Read and ReadFormat, which wait without
/// a time limit until a write, WriteError or Unblock. m_progressLock
/// guards only m_progress, so Cancel never waits for the device.
class DaxVfsIAPTrack : public DaxClass, public IDaxVfsIAPTrack, public IDaxVfsTrackSelector {
 public:
  /// Capacity of the audio ring: the newest bytes the track keeps.
  static constexpr size_t kRingCapacity = 192000;

  DaxVfsIAPTrack();
  DAX_UNKNOWN_FORWARD(DaxClass)

  /// Finds the device, opens it, waits for the open, reads the track's
  /// information and the device type: 0; 23 empty URL or device name; 12
  /// the track's own primitives or ring; 14 cancelled during the open; the
  /// registry's, task source's or device's failure.
  VelmoraError Create(DaxClassAttributes& attributes) override;
  /// Detaches, closes, disconnects a lifecycle instance's device, frees:
  /// once per Create (later calls only log). Always 0.
  VelmoraError Delete();

  /// Replaces the monotonic clock of every track's timers (null: the real
  /// one again). For tests, which move time without sleeping.
  static void SetClock(void (*now)(struct timespec* out));

  // IDaxVfs.
  const char* GetURL() override { return m_szurl.c_str(); }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 0; }
  /// The VFS type code the device reported for the track.
  uint32_t GetType() override { return m_trackInfo.vfs_type; }
  /// size: bytes read through the ring, available: bytes written into it.
  VelmoraError GetStats(VelmoraVfsStats* stats) override;
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  /// Closes the track's session on the device without waiting: 0.
  VelmoraError Close() override;
  VelmoraError WakeDevice() override { return DAXERR_NOT_IMPLEMENTED; }
  /// During Create's open: closes the session and ends the wait with 14;
  /// afterwards: completes every pending device command with 14. 0.
  VelmoraError Cancel() override;
  /// Accepts device commands again after Cancel. 0.
  VelmoraError Enable() override;
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }

  // Writer side (the device's audio reader, with its lock held).
  /// Audio: 0 (also when dropped: before a format is known or while a
  /// track-by-track track waits for its item to start); 11 null data with a
  /// count. Never blocks: on overflow the oldest bytes go.
  VelmoraError Write(const void* data, size_t size) override;
  /// Stores the status and wakes the reader (which then gets 13); in
  /// track-by-track mode also judges it. 0; 11 for an unreadable record.
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus& status) override;
  /// Now playing: keeps pool for ReadPool (the one before is released).
  /// Track by track: ignored. 0.
  VelmoraError WritePool(IDaxPool* pool) override;
  /// Stores the format; the reader gets 106 and then ReadFormat. 0; 11 null.
  VelmoraError WriteFormat(const VelmoraMediaType* type) override;
  /// Stores error for the reader: 31 is reported once, others until
  /// DetachTrack. 0.
  VelmoraError WriteError(VelmoraError error) override;

  // Navigator side.
  /// Attaches to the device's audio reader: 0; 13 attached already or not
  /// in the reset state; the device's failure.
  VelmoraError AttachTrack() override;
  /// Detaches (device failures only logged) and restores the reset state. 0.
  VelmoraError DetachTrack() override;
  /// Starts the audio stream; response gets 0, 13 when not attached, or the
  /// device's answer.
  void EnableStreaming(const DaxIAPResponseRef& response) override;
  void DisableStreaming(const DaxIAPResponseRef& response) override;
  /// Track by track: start plays the item on the device and arms the
  /// timers; stop stops the device (not when it moved on to another item
  /// while streaming). Now playing: 0, nothing sent.
  VelmoraError ChangeDevicePlayback(bool start) override;
  /// Releases the blocked (or the next) Read or ReadFormat with 15. 0.
  VelmoraError Unblock() override;
  /// Track by track: 27 until the item has started. Else the device's.
  VelmoraError CanSeek() override;
  /// 0 available, 1 not, by iAP media type; 16 for a type above 7.
  VelmoraError CanNextTrack() override;
  VelmoraError CanPreviousTrack() override;
  VelmoraError HasChapters() override;
  VelmoraError GetIAPMediaType(uint32_t* type) override;
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override;
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override;
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override;
  void NextTrack(const DaxIAPResponseRef& response) override;
  void PreviousTrack(const DaxIAPResponseRef& response) override;
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override;
  void KeyUserEvent(uint32_t event, uint32_t key, int32_t value, const DaxIAPResponseRef& response) override;
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override;
  /// iAP2 track by track: 86 once no status came within the now-playing
  /// time-out while the device was playing or stopped.
  void CheckUpdateTimeout() override;
  VelmoraError GetAudiobookSpeed(int32_t* permille) override;
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override;
  void ScanForward(const DaxIAPResponseRef& response) override;
  void ScanBackwards(const DaxIAPResponseRef& response) override;
  /// Blocks until size bytes were copied or, with read, until at least one
  /// was copied and none is left. Codes, checked before every chunk: the
  /// stored write error, 15 after Unblock, the track's end code, 13 a
  /// status or pool to collect, 106 a format to collect; 11 null buffer.
  /// With read, a code met after bytes were copied this call is left for
  /// the next Read and the bytes are returned with 0. Without read the
  /// caller asked for all or nothing: a code met midway is returned and
  /// the bytes copied so far are dropped.
  VelmoraError Read(void* buffer, size_t size, size_t* read) override;
  /// The last status (while a track-by-track track waits for its start:
  /// position 0 and the item's duration). Never blocks. 0; 11.
  VelmoraError ReadPlayStatus(DaxIAPPlayStatus* status) override;
  /// Hands the pending pool over (the caller's reference): 0; 23 none; 11.
  VelmoraError ReadPool(IDaxPool** pool) override;
  /// Waits for a known format and copies it: 0; the end code; 30 a stored
  /// write error; 15 Unblock; 13 status or pool to collect; 11 null.
  VelmoraError ReadFormat(DaxMedia* media) override;

  // IDaxVfsTrackSelector: a track selects nothing (23).
  VelmoraError Select(const VelmoraTrackSelection* selection) override;

 protected:
  ~DaxVfsIAPTrack() override;

 private:
  bool NowPlaying() const { return m_trackInfo.media_type == 1; }
  IDaxIAPDevice* TakeDevice();
  void Lock();
  void Unlock();
  void Signal();
  void ResetTrackState();
  void DestroyDevice();
  VelmoraError ReadCheck(bool* consumed_unblock);
  int32_t OptionInt(const char* name, int32_t fallback);
  bool TitleHashMatching();
  void CreateTrackByTrack();
  VelmoraError ChangeDevicePlaybackTrackByTrack(bool start);
  void WritePlayStatusImpl(const DaxIAPPlayStatus& status);
  void ResetTrackByTrackTimeout();
  void SetTrackChangedError(uint64_t track_id);
  void Forwarded(const char* name, int level);

  volatile int32_t m_deleteCount;
  pthread_mutex_t m_progressLock;
  bool m_progressLockCreated;
  int32_t m_progress;  ///< 0 nothing, 1 OpenIAP running, 2 OpenIAP returned; m_progressLock
  pthread_mutex_t m_mutex;
  bool m_mutexCreated;
  pthread_cond_t m_cond;
  bool m_condCreated;
  DaxIAPResponseManager m_responseManager;
  DaxIAPOpenCompletion m_open;
  IDaxIAPDevice* m_pdevice;  ///< one reference or null
  IDaxPool* m_metapool;      ///< the track's attributes from GetTrackInfo (own reference)
  IDaxPool* m_pool;          ///< written by WritePool, not yet taken
  DaxIAPTrackInfo m_trackInfo;
  DaxString m_szurl;
  DaxString m_szdevice;
  uint8_t* m_ring;
  size_t m_ringCapacity;
  DaxMedia m_media;
  uint64_t m_bytesRead;
  uint64_t m_bytesWritten;
  uint32_t m_flags;
  DaxIAPPlayStatus m_status;
  size_t m_readPos;
  size_t m_writePos;
  size_t m_fill;
  uint32_t m_writeError;
  uint32_t m_unblock;
  uint32_t m_statusPending;
  uint32_t m_formatChanged;
  uint32_t m_deviceType;  ///< 0x30000000 iAP1, 0x34000000 iAP2
  uint32_t m_startState;  ///< track by track: 0 idle, 1 waiting for the start, 2 started
  uint32_t m_trackError;  ///< 44, 50, 86 once decided; 0 before
  bool m_attached;
  bool m_streaming;
  bool m_noDataYet;
  uint32_t m_lastState;
  struct timespec m_lastData;
  struct timespec m_trackChangeDeadline;
  bool m_timerExpired;
  uint32_t m_playingCount;
  uint64_t m_timerTrackId;
  uint64_t m_titleHash;
  struct timespec m_nowPlayingDeadline;
};

#endif  // DAX_VFS_IAP_TRACK_H
