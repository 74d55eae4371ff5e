// The media engine's player SDK (libDaxSDK): a process-wide configuration,
// playlists with their players, event queues, live streams and a file-system
// object for probing. Objects are reference counted (AddRef, Release, then
// QueryInterface); the creator holds one reference, VelmoraAutoPtr holds one.
// Every operation answers a VelmoraError (0 success). All objects may be used
// from any thread.
#ifndef VELMORA_SDK_H
#define VELMORA_SDK_H

#include "VelmoraTypes.h"

#define VELMORA_API __attribute__((visibility("default")))

/// Names an interface for QueryInterface.
struct VelmoraIID {
  uint32_t value;
};

class IVelmoraUnknown {
 public:
  virtual uint32_t AddRef() = 0;
  /// Drops one reference; the last one destroys the object.
  virtual uint32_t Release() = 0;
  /// Another interface of the same object, with one reference more;
  /// DAXERR_NOT_MINE when the object has none by that id.
  virtual VelmoraError QueryInterface(const VelmoraIID& iid, void** out) = 0;

 protected:
  virtual ~IVelmoraUnknown() {}
};

/// A text value (what GetOption answers).
class IVelmoraText : public IVelmoraUnknown {
 public:
  virtual const char* GetText() = 0;
};

/// Named options with text values. A name the object does not know is
/// refused with DAXERR_INVALID_ARG.
class IVelmoraOption : public IVelmoraUnknown {
 public:
  static const VelmoraIID iid;
  virtual VelmoraError SetOption(const char* name, const char* value) = 0;
  virtual VelmoraError GetOption(const char* name, IVelmoraText** value) = 0;
};

/// The process-wide configuration, made once before any player.
class IVelmoraConfig : public IVelmoraOption {
 public:
  /// Where the SDK's log goes: kind VELMORA_LOGOUTPUT_FILE appends lines to
  /// `file` (created 0600, never through a symbolic link); kind
  /// VELMORA_LOGOUTPUT_CALLBACK calls `callback` with each item on the SDK's
  /// own threads. `filter` selects categories (VELMORA_LOGCAT_*).
  virtual VelmoraError SetLogOutput(uint32_t kind, uint32_t filter, const char* file,
                                    VelmoraLogCallback callback, void* context) = 0;
  /// Which categories are logged.
  virtual VelmoraError SetLogFilter(uint32_t filter) = 0;
  /// Loads the engine's plug-ins from `folder`.
  virtual VelmoraError InitPlugins(const char* folder) = 0;
};

/// Pushed media: what a playlist's player reads for a live-stream item.
class IVelmoraLiveStream : public IVelmoraUnknown {
 public:
  virtual VelmoraError Write(const void* data, unsigned long size) = 0;
  virtual VelmoraError WriteFormat(const VelmoraMediaType& type) = 0;
};

/// A queue of events; a player posts into it when given one.
class IVelmoraEventQueue : public IVelmoraUnknown {
 public:
  /// Takes the oldest event, waiting up to `timeout_ms`; DAXERR_TIMEOUT when
  /// none came.
  virtual VelmoraError Read(VelmoraEvent* event, uint32_t timeout_ms) = 0;
  virtual VelmoraError Post(const VelmoraEvent& event) = 0;
};

/// The tags of a medium (title, artist, album, ...); entries from 1.
class IVelmoraMetapool : public IVelmoraUnknown {
 public:
  virtual VelmoraError GetCount(uint64_t* count) = 0;
  virtual VelmoraError GetAttributes(uint64_t index, VelmoraMetaAttributes* attributes) = 0;
  virtual VelmoraError GetData(void* buffer, uint32_t key, uint64_t offset, uint64_t size) = 0;
};

/// Plays one item of its playlist. Events go, in order, on the player's own
/// delivery thread, to the callback or into the event queue.
class IVelmoraPlayer : public IVelmoraUnknown {
 public:
  /// Null and null remove the callback; removing waits for a delivery under
  /// way on another thread (not on the delivery thread itself).
  virtual VelmoraError SetEventCallback(void* context, VelmoraEventCallback callback) = 0;
  virtual VelmoraError SetEventQueue(IVelmoraEventQueue* queue) = 0;
  virtual VelmoraError SetAudioParams(const VelmoraAudioParams& params) = 0;
  virtual VelmoraError GetAudioParams(VelmoraAudioParams* params) = 0;
  /// Thousandths of normal speed; 0 halts the clock.
  virtual VelmoraError SetSpeed(int32_t speed) = 0;
  /// Opens a playlist item on the player's engine thread; the result comes as
  /// VELMORA_EC_OPEN.
  virtual VelmoraError Open(uint64_t item) = 0;
  virtual VelmoraError Pause() = 0;
  /// Plays from `position`.
  virtual VelmoraError Play(const VelmoraPosition& position) = 0;
  virtual VelmoraError GetGraphStatus(VelmoraGraphStatus* status) = 0;
  /// The clock's position in the unit of `position->unit`.
  virtual VelmoraError GetPosition(VelmoraPosition* position) = 0;
  virtual VelmoraError GetDuration(VelmoraPosition* duration) = 0;
  virtual VelmoraError GetBuffered(VelmoraBuffered* buffered) = 0;
  virtual VelmoraError GetMetapool(IVelmoraMetapool** pool) = 0;
};

/// Items to play, and the one player that plays them.
class IVelmoraPlaylist : public IVelmoraUnknown {
 public:
  virtual VelmoraError AddUrl(const char* url, uint32_t flags) = 0;
  virtual VelmoraError AddStream(IVelmoraLiveStream* stream, uint32_t flags) = 0;
  /// The handle of item `index` (from 1).
  virtual VelmoraError GetItem(uint32_t index, uint64_t* item) = 0;
  virtual VelmoraError GetPlayer(IVelmoraPlayer** player) = 0;
};

/// Reads a medium's stream information without playing it.
class IVelmoraVFS : public IVelmoraUnknown {
 public:
  /// With VELMORA_VFS_OPEN_INFO, opens and reads the stream information.
  virtual VelmoraError Open(const char* url, uint32_t flags) = 0;
  virtual VelmoraError Close() = 0;
  /// Entry 1: the medium.
  virtual VelmoraError GetInfo(uint32_t entry, VelmoraProbeInfo* info) = 0;
};

extern "C" {
VELMORA_API VelmoraError VelmoraCreateConfig(IVelmoraConfig** config);
VELMORA_API VelmoraError VelmoraCreatePlaylist(IVelmoraPlaylist** playlist);
VELMORA_API VelmoraError VelmoraCreateLiveStream(const char* url, uint32_t flags,
                                                 IVelmoraLiveStream** stream);
VELMORA_API VelmoraError VelmoraCreateEventQueue(IVelmoraEventQueue** queue);
VELMORA_API VelmoraError VelmoraCreateVFS(IVelmoraVFS** vfs);
/// The text of an error code, or null for a code the SDK does not know.
VELMORA_API const char* VelmoraErrorToString(VelmoraError error);

/// Option names.
VELMORA_API extern const char* const VELMORA_OPTION_PLUGIN_AUDIO_DEVICE;
VELMORA_API extern const char* const VELMORA_OPTION_FILE_DUMP_FOLDER;
VELMORA_API extern const char* const VELMORA_OPTION_VIDEO_ENABLE;
VELMORA_API extern const char* const VELMORA_OPTION_HTTP_SSL_CA;
VELMORA_API extern const char* const VELMORA_OPTION_HTTP_PROXY_URL;
VELMORA_API extern const char* const VELMORA_OPTION_VIDEO_HARDWARE_DECODE;
VELMORA_API extern const char* const VELMORA_OPTION_VIDEO_ASPECT;
VELMORA_API extern const char* const VELMORA_OPTION_VIDEO_DEVICE_ID;
}

#endif  // VELMORA_SDK_H
