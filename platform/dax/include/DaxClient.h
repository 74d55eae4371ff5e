#ifndef DAX_CLIENT_H
#define DAX_CLIENT_H

#include "DaxTypes.h"

/// Player controls (Devctl codes) and the records they take.
enum : uint32_t {
  DAXCTL_SET_LOCAL_OPTIONS = 10,   ///< no input
  DAXCTL_OPEN_CLOUDCACHE = 19,     ///< DaxOpenCloudCacheRecord
  DAXCTL_STREAM_END = 23,          ///< no input; after the end of the stream
  DAXCTL_CANCEL = 24,              ///< no input; ends a pending Read and the transfer
  DAXCTL_INIT_PLAYBACK = 35,       ///< 20 bytes: 32-bit 1, then zeros
  DAXCTL_PLAY_START_MS = 37,       ///< 32-bit 1000
  DAXCTL_PLAY = 40,                ///< no input; starts the transfer
  DAXCTL_CLOSE = 42,               ///< no input; after every playback attempt
  DAXCTL_SET_OUTPUT = 44,          ///< 264 bytes, zero but the word at 256 = 1
  DAXCTL_SET_AUDIO_PARAMS = 47,    ///< 552 bytes, zero but the word at 260 = 1
  DAXCTL_SET_VIDEO_PARAMS = 48,    ///< 588 bytes, zero but the word at 260 = 1
  DAXCTL_SET_ACCESS_FLAGS = 140,   ///< 32-bit 0x200008
};

/// Player events, read as DaxClientEvent records.
enum : uint32_t {
  DAXEVENT_OPENED = 1,        ///< result: the open's result
  DAXEVENT_ERROR = 15,        ///< result: the error
  DAXEVENT_END_OF_STREAM = 68,
};

/// Input of DAXCTL_OPEN_CLOUDCACHE: four 64-bit words.
struct DaxOpenCloudCacheRecord {
  uint64_t trackUrl;   ///< const char*: the track's URL (below)
  uint64_t reserved;   ///< 0
  uint64_t cacheUrl;   ///< const char*: the cache's "cloudcache://" description URL ("" for none)
  uint64_t clientName; ///< const char*: the player's name, "shadow-player-cloudcache"
};

/// One event: code, result, then seven words the callers here do not use.
struct DaxClientEvent {
  uint32_t code;
  uint32_t result;
  uint32_t reserved[7];
};

/// The engine's player as a hidden client: it opens a track through the
/// track cache and plays it into the cache. The track URL is
///
///   cloudtrack://play?cacheuid=U&remoteurl=R&cacheinfo=C&service=S&user=N&playerparams=P
///
/// (values percent-escaped; a missing one reads as empty). On
/// DAXCTL_OPEN_CLOUDCACHE the player reads the cache's description, calls
/// its UpsertTrack action with those values (AdapterID: the client name of
/// the record) and posts event 1 with the result; DAXCTL_PLAY reads the
/// returned cache URL to its end on a thread of the player (the bytes pass
/// the cache server into the track storage) and posts event 68, or 15 with
/// the error. Every control checks its record byte for byte and answers 11,
/// with a log line naming the first differing byte, for any other.
/// Faults come from the engine's options (DAXOPTION_PLAYER_*).
/// Devctl(DAXCTL_CANCEL) may come from any thread while another waits in
/// Read; everything else is called by one thread at a time.
class DAX_API DaxClient {
 public:
  DaxClient();
  ~DaxClient();
  DaxClient(const DaxClient&) = delete;
  DaxClient& operator=(const DaxClient&) = delete;

  /// Makes the player: 0; 13 when made already; 11 for flags other than 0; 12.
  VelmoraError Create(uint32_t flags);
  /// Ends a transfer and frees the player; 0 also when never made.
  VelmoraError Delete();
  /// Runs control code with input (in_size bytes): 0 or the control's
  /// error (13 before Create, 16 for an unknown code, 11 for a record
  /// that differs).
  VelmoraError Devctl(uint32_t code, const void* input, uint32_t in_size, void* output, uint32_t out_size);
  /// Waits for the next event and copies it (size must be 36): 0; 11; 14
  /// when DAXCTL_CANCEL ended the wait; 24 when timeout_ms (< 0: none)
  /// passed; 13 before Create.
  VelmoraError Read(void* event, uint32_t size, int32_t timeout_ms);

  struct Impl;

 private:
  Impl* m_impl;
};

#endif  // DAX_CLIENT_H
