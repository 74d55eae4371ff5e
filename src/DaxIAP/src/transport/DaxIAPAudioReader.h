#ifndef DAX_IAP_AUDIO_READER_H
#define DAX_IAP_AUDIO_READER_H

#include <pthread.h>

#include "DaxArray.h"
#include "DaxIAPPlayStatus.h"
#include "DaxInterfaces.h"
#include "DaxMedia.h"
#include "DaxThread.h"
#include "DaxTransport.h"
#include "IDaxPool.h"

class DaxIAPTransport;

/// Carries the Apple device's audio to the tracks: one per connection,
/// made with the transport by the device and lent to the protocol engines.
///
/// Tracks attach (the device's AttachPlayer) and start and stop streaming
/// (EnableStreaming / DisableStreaming). While at least one attached track
/// streams, the thread "DaxIAPAudioReader::ThreadProc()" opens the
/// transport's audio channel, reads it through the engine's audio processor
/// and writes the bytes to every streaming track. Independently, the
/// protocol engines write the media format, play status and metadata pool
/// of the current track, which the reader keeps and hands to the tracks.
///
/// Threads: front ends (through the device operations, holding the device
/// lock shared), the protocol engines and the reader thread. m_mutex guards
/// every field but the delete count; the reader thread holds it except
/// while it waits for a format and while it is inside a read. Tracks are
/// therefore called with m_mutex held and must not call back into the
/// reader. EnableStream waits for the channel and the thread's end waits
/// for the thread, both releasing m_mutex meanwhile.
class DaxIAPAudioReader {
 public:
  /// A reader of transport's audio; transport is not owned and must outlive it.
  explicit DaxIAPAudioReader(DaxIAPTransport* transport);
  /// Runs Delete and releases what is left.
  virtual ~DaxIAPAudioReader();
  DaxIAPAudioReader(const DaxIAPAudioReader&) = delete;
  DaxIAPAudioReader& operator=(const DaxIAPAudioReader&) = delete;

  /// Makes the locks and the audio processor; priority is the reader
  /// thread's. On USB with product id 0x120A the audio channel is opened at
  /// once. 0; 12; 13 when created twice; or the failing step's error (the
  /// channel's, 16 turned into 163).
  VelmoraError Create(int32_t priority);
  /// Stops the thread, gives every attached track WriteError(30) and drops
  /// them; only the first call after Create does so. Always 0.
  VelmoraError Delete();

  /// Attaches track (not owned; it stays valid until Detach or Delete) and
  /// hands it the stored play status and pool: 0 with *count the attached
  /// tracks; 12.
  VelmoraError Attach(IDaxVfsIAPTrack* track, uint32_t* count);
  /// Detaches track: 0 with *count the tracks left; 11 when not attached.
  /// The streaming count stays as it was.
  VelmoraError Detach(IDaxVfsIAPTrack* track, uint32_t* count);
  /// Starts streaming to an attached track: 0 with *count the streaming
  /// tracks. The first streaming track starts the reader thread and returns
  /// once the channel is open (or its opening failed: that error, 163 for a
  /// port without audio); later tracks return at once and get the format
  /// when one is known. 13 when not attached or already streaming; 12.
  /// After the thread ended by itself, the first track to start again gets
  /// the thread's end result and its slot stays clear.
  VelmoraError EnableStream(IDaxVfsIAPTrack* track, uint32_t* count);
  /// Stops streaming to track: 0 with *count; the last one stops the
  /// thread. 13 when the track does not stream. unused is ignored.
  VelmoraError DisableStream(IDaxVfsIAPTrack* track, uint32_t* count, uint32_t unused);

  /// A new format of the device's audio; the thread applies it to the
  /// channel before its next read. 0.
  VelmoraError WriteMediaFormat(DaxMedia* media);
  /// WriteMediaFormat of 16-bit stereo PCM at rate (four bytes a frame), the
  /// format both protocols' devices send.
  VelmoraError WritePcm16StereoFormat(uint32_t rate);
  /// Keeps a copy of status and hands it to every attached track. 0.
  VelmoraError WritePlayStatus(const DaxIAPPlayStatus& status);
  /// Keeps a reference to pool (null: none) and hands it to every attached
  /// track. 0.
  VelmoraError WritePool(IDaxPool* pool);

 private:
  static int32_t ThreadEntry(void* self);
  VelmoraError ThreadProc();
  void ThreadCreateAudio();
  VelmoraError ThreadLoop();
  VelmoraError ThreadReadAudioParams();
  VelmoraError ApplySampleRate(uint32_t rate);
  void TerminateThread();
  void UndoEnable(uint32_t slot);
  void ResetMediaType();
  bool FormatKnown() const;
  void WriteErrorToAll(VelmoraError error);
  void WriteFormatToStreaming();
  static VelmoraError ReadChannel(void* self, void* buffer, size_t size, size_t* received);
  static int32_t WriteTracks(void* self, const uint8_t* data, size_t size);

  volatile int32_t m_delete_count;
  DaxIAPTransport* m_transport;
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;  ///< -1 not created, 0 created, else the error
  pthread_cond_t m_format_cond;
  int32_t m_format_cond_status;
  pthread_cond_t m_connect_cond;
  int32_t m_connect_cond_status;
  DaxArray<IDaxVfsIAPTrack*> m_tracks;
  DaxArray<IDaxVfsIAPTrack*> m_streaming;  ///< parallel to m_tracks: the track while it streams
  uint32_t m_streaming_count;
  DaxMedia m_media;
  IDaxPool* m_pool;  ///< one reference owned
  uint8_t m_special_device;
  uint16_t m_product_id;
  uint32_t m_stop_request;
  uint32_t m_pending_rate;
  uint32_t m_thread_state;  ///< 0 none, 1 running, 2 inside a read, 3 ended
  uint32_t m_terminating;   ///< TerminateThread waits for the thread (the mutex let go)
  DaxIAPPlayStatus m_play_status;
  VelmoraError m_create_error;
  VelmoraError m_thread_result;  ///< how the thread ended (valid in state 3)
  uint8_t m_channel_opened;      ///< the running thread's channel was opened (it may have ended since)
  DaxTransportAudio* m_audio;    ///< owned by the transport while it exists
  int32_t m_priority;
  DaxThread m_thread;
  DaxTransportAudioProcessor m_processor;
};

#endif  // DAX_IAP_AUDIO_READER_H
