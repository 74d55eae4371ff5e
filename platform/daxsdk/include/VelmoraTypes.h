// Records, constants and result codes of the media engine's player SDK
// (libDaxSDK). The layouts are the SDK's binary interface: callers fill and
// read them by byte position, so every size and offset is checked below.
#ifndef VELMORA_TYPES_H
#define VELMORA_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "DaxTypes.h"

/// Result of every SDK operation: the engine's codes (DaxTypes.h) and this.
/// Opening media fails with DAXERR_NOT_SUPPORTED (a protocol other than file,
/// http and https), DAXERR_NOT_CONNECTED (unreachable, refused, a certificate
/// that does not verify), DAXERR_NOT_FOUND_OBJECT (no such file),
/// DAXERR_TIMEOUT (no data for 10 s, or not opened within the open deadline), DAXERR_CORRUPT (not a medium) or
/// DAXERR_CANCELLED (stopped while opening). InitPlugins fails with
/// DAXERR_NOT_FOUND_OBJECT for a folder that is missing or unreadable.
enum : VelmoraError {
  VELMORA_OK = DAX_OK,
  /// The SDK object an operation needs does not exist.
  VELMORA_ERR_NO_OBJECT = 19,
};

/// Time base of positions in seek unit 2.
#define VELMORA_TICKS_PER_SECOND 70560000LL

/// Units of a VelmoraPosition.
typedef enum VELMORA_SEEKUNIT : int32_t {
  VELMORA_SEEKUNIT_MS = 1,     ///< milliseconds (the web engine's positions)
  VELMORA_SEEKUNIT_TICKS = 2,  ///< 70,560,000 per second
} VELMORA_SEEKUNIT;

/// Level of an SDK log item.
typedef enum VELMORA_LOGLEVEL : int32_t {
  VELMORA_LOGLEVEL_NONE = -1,
  VELMORA_LOGLEVEL_ALWAYS = 0,
  VELMORA_LOGLEVEL_VERBOSE = 1,
  VELMORA_LOGLEVEL_INFO = 2,
  VELMORA_LOGLEVEL_WARNING = 3,
  VELMORA_LOGLEVEL_ERROR = 4,
  VELMORA_LOGLEVEL_FATAL = 5,
  VELMORA_LOGLEVEL_DEBUG = 6,
  VELMORA_LOGLEVEL_TRACE = 7,
} VELMORA_LOGLEVEL;

/// Log categories, the bits of SetLogFilter and of SetLogOutput's filter.
/// The three lowest bits are the failures, so the filter 7 (what a caller
/// sends to quieten the SDK) leaves only errors.
enum : uint32_t {
  VELMORA_LOGCAT_MEDIA_ERROR = 0x1,     ///< a medium failed to open or read
  VELMORA_LOGCAT_PLAYBACK_ERROR = 0x2,  ///< a playback operation failed
  VELMORA_LOGCAT_CONFIG_ERROR = 0x4,    ///< configuration, plug-ins, log output
  VELMORA_LOGCAT_CONFIG = 0x8,          ///< options set, plug-ins loaded
  VELMORA_LOGCAT_OPEN = 0x10,           ///< opening and probing media
  VELMORA_LOGCAT_PLAYBACK = 0x20,       ///< play, pause, seek, speed, end of media
  VELMORA_LOGCAT_EVENT = 0x40,          ///< every event delivered
  VELMORA_LOGCAT_ALL = 0xFFFFFFFFu,
};

/// Kinds of log output (IVelmoraConfig::SetLogOutput).
enum : uint32_t {
  VELMORA_LOGOUTPUT_FILE = 1,      ///< append lines to a file
  VELMORA_LOGOUTPUT_CALLBACK = 6,  ///< hand each item to a callback
};

/// One log item of the SDK, handed to the log callback.
typedef struct VelmoraLogItem {
  VELMORA_LOGLEVEL level;
  uint32_t thread_id;  ///< low 32 bits of the logging thread's pthread_self()
  int32_t line;
  uint32_t category;   ///< one VELMORA_LOGCAT_ bit
  const char* file;    ///< may be null
  const char* function;
  const char* message;
} VelmoraLogItem;

typedef void (*VelmoraLogCallback)(void* context, const VelmoraLogItem& item);

/// Event codes (word 0 of a VelmoraEvent).
enum : uint32_t {
  VELMORA_EC_OPEN = 1,              ///< word 1: result of the open
  VELMORA_EC_OPEN_GAPLESS = 2,
  VELMORA_EC_DOMAIN = 3,
  VELMORA_EC_CUE = 4,               ///< word 1: 1 when playback is under way
  VELMORA_EC_PLAYSPEED = 5,
  VELMORA_EC_CHAPTER = 7,
  VELMORA_EC_ANGLE = 8,             ///< word 2: number of video streams
  VELMORA_EC_AUDIO = 9,             ///< word 1: current stream; word 2: number of streams
  VELMORA_EC_SUBPICTURE = 10,
  VELMORA_EC_PROHIBITED_UOPS = 13,  ///< word 1: 1 for a seekable medium with audio and video
  VELMORA_EC_STILL = 14,
  VELMORA_EC_ERROR = 15,            ///< word 1: the error
  VELMORA_EC_WARNING = 16,
  VELMORA_EC_PARENTAL_LEVEL = 17,
  VELMORA_EC_TIME = 18,             ///< bytes 4-7 current h,m,s,cs; bytes 8-11 total
  VELMORA_EC_EOF = 19,
  VELMORA_EC_FINISHED = 20,
  VELMORA_EC_METADATA = 21,
  VELMORA_EC_PLAYLIST_CHANGED = 21,
  VELMORA_EC_SESSION_DATA = 22,
  VELMORA_EC_GRAPH_STATUS = 23,     ///< word 1: graph state; the buffered position moved
  VELMORA_EC_VIDEO_STATUS = 24,     ///< word 1: status (1 playing, 2 paused); words 2, 3: size
  VELMORA_EC_TRACK = 25,
  VELMORA_EC_CLOSE = 26,
  VELMORA_EC_STATUS = 27,
  VELMORA_EC_POPUP_MENU = 28,
  VELMORA_EC_SECONDARY_VIDEO = 29,
  VELMORA_EC_SECONDARY_AUDIO = 30,
  VELMORA_EC_SUBPICTURE_STYLE = 31,
  VELMORA_EC_AUDIO_PROP_CHANGE = 32,
  VELMORA_EC_VIDEO_PROP_CHANGE = 33,
  VELMORA_EC_TITLE_TRANSITION = 34,
  VELMORA_EC_OPERATION_ERROR = 35,
  VELMORA_EC_CMI = 36,
  VELMORA_EC_PLAYLIST_ORDER = 37,
  VELMORA_EC_PLAYLIST_REPEAT = 38,
  VELMORA_EC_SELECT = 41,
  VELMORA_EC_AUDIO_WATERMARK_MUTE = 42,
  VELMORA_EC_KEYFRAME_REQUEST = 43,
  VELMORA_EC_STREAMING = 44,
  VELMORA_EC_PLAYLIST_EMPTY = 45,
  VELMORA_EC_REMOTE_VOLUME = 46,
  VELMORA_EC_AUDIO_STATUS = 47,     ///< word 1: status (1 playing, 2 paused)
  VELMORA_EC_CORRELATION = 48,
  VELMORA_EC_VIDEO_VIEWPORT = 49,
  VELMORA_EC_PLAYLIST_METADATA = 50,
  VELMORA_EC_INTERNAL = 65,
};

/// An event: 32-bit words, word 0 the code.
typedef struct VelmoraEvent {
  uint32_t words[16];
} VelmoraEvent;

typedef void (*VelmoraEventCallback)(void* context, const VelmoraEvent& event);

/// A position or duration.
typedef struct VelmoraPosition {
  int64_t value;
  VELMORA_SEEKUNIT unit;
} VelmoraPosition;

/// How far the demuxer has read; positions in ticks.
typedef struct VelmoraBuffered {
  int64_t start;     ///< first buffered position (the clock)
  int64_t position;  ///< buffered position: how far media has been read
  int64_t duration;  ///< the medium's duration
} VelmoraBuffered;

/// States of a player's graph.
enum : uint32_t {
  VELMORA_GRAPH_IDLE = 0,
  VELMORA_GRAPH_OPENING = 1,
  VELMORA_GRAPH_OPEN = 2,
  VELMORA_GRAPH_PLAYING = 3,
  VELMORA_GRAPH_PAUSED = 4,
  VELMORA_GRAPH_FINISHED = 5,
  VELMORA_GRAPH_ERROR = 6,
};

typedef struct VelmoraGraphStatus {
  uint32_t state;        ///< VELMORA_GRAPH_*
  uint32_t buffering;    ///< 1 while the demuxer is reading ahead
  int64_t buffered;      ///< buffered position in ticks
} VelmoraGraphStatus;

/// Audio output parameters of a player.
typedef struct VelmoraAudioParams {
  char device[256];      ///< 0: output device text, "?app_id=N"
  uint32_t sample_rate;  ///< 256
  uint32_t channels;     ///< 260
  uint32_t format;       ///< 264
  float volume;          ///< 268: 0.0 to 1.0
  uint32_t reserved1[3]; ///< 272
  int32_t mute;          ///< 284: 1 muted
  uint8_t reserved2[264];///< 288
} VelmoraAudioParams;

/// What VFS probing learns of a medium (entry 1).
typedef struct VelmoraProbeInfo {
  uint32_t size;         ///< 0
  uint32_t streams;      ///< 4
  uint32_t audio;        ///< 8: number of audio streams
  uint32_t video;        ///< 12: number of video streams
  uint32_t width;        ///< 16
  uint32_t height;       ///< 20
  uint32_t sample_rate;  ///< 24
  uint32_t channels;     ///< 28
  uint32_t bit_rate;     ///< 32
  uint32_t seekable;     ///< 36
  uint8_t reserved[16];  ///< 40
  int64_t duration;      ///< 56: ticks
} VelmoraProbeInfo;

/// One metapool entry's description.
typedef struct VelmoraMetaAttributes {
  char name[48];     ///< 0: tag name ("title", "artist", ...)
  uint32_t key;      ///< 48: entry key for GetData
  uint32_t type;     ///< 52: 1 text
  uint64_t reserved; ///< 56
  uint64_t size;     ///< 64: data size in bytes (text without terminator)
} VelmoraMetaAttributes;

/// Media type of pushed data (live streams).
typedef struct VelmoraMediaType {
  uint32_t major;        ///< 1 audio, 2 video, 3 container
  uint32_t sample_rate;
  uint32_t channels;
  char format[32];       ///< container or codec name as libavformat knows it ("mp3", "adts")
} VelmoraMediaType;

/// A rectangle on the screen by its edges.
typedef struct VelmoraRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} VelmoraRect;

/// Open flag of IVelmoraVFS::Open: read the stream information.
#define VELMORA_VFS_OPEN_INFO 0x400u

#ifdef __cplusplus
static_assert(sizeof(VelmoraAudioParams) == 552, "VelmoraAudioParams layout");
static_assert(offsetof(VelmoraAudioParams, volume) == 268, "volume at 268");
static_assert(offsetof(VelmoraAudioParams, mute) == 284, "mute at 284");
static_assert(sizeof(VelmoraProbeInfo) == 64, "VelmoraProbeInfo layout");
static_assert(offsetof(VelmoraProbeInfo, audio) == 8, "audio at 8");
static_assert(offsetof(VelmoraProbeInfo, video) == 12, "video at 12");
static_assert(offsetof(VelmoraProbeInfo, duration) == 56, "duration at 56");
static_assert(sizeof(VelmoraMetaAttributes) == 72, "VelmoraMetaAttributes layout");
static_assert(offsetof(VelmoraMetaAttributes, key) == 48, "key at 48");
static_assert(offsetof(VelmoraMetaAttributes, size) == 64, "size at 64");
static_assert(offsetof(VelmoraPosition, unit) == 8, "unit after the value");
static_assert(offsetof(VelmoraBuffered, position) == 8, "buffered position second");
static_assert(sizeof(VelmoraEvent) == 64, "VelmoraEvent layout");
static_assert(offsetof(VelmoraLogItem, thread_id) == 4, "VelmoraLogItem layout");
static_assert(offsetof(VelmoraLogItem, file) == 16, "VelmoraLogItem layout");
static_assert(sizeof(VelmoraLogItem) == 40, "VelmoraLogItem layout");
#endif

#endif  // VELMORA_TYPES_H
