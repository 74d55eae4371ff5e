#ifndef DAX_NAV_TYPES_H
#define DAX_NAV_TYPES_H

// Records and values of the navigator interface (IDaxNav): positions, title
// and buffer queries, the navigator status, the engine's signals and key
// codes. Plain data, usable by plug-ins built without the C++ runtime.

#include "DaxTypes.h"

/// Formats of a VelmoraPosition.
enum : uint32_t {
  VELMORA_POSITION_DEFAULT = 0,  ///< queries only: answered in engine time, rewritten to 2
  VELMORA_POSITION_MS = 1,       ///< milliseconds
  VELMORA_POSITION_TIME = 2,     ///< engine time (70560 per millisecond)
  VELMORA_POSITION_START = 4,    ///< start of the track (value ignored)
  VELMORA_POSITION_END = 5,      ///< end of the track (value ignored)
};

/// A position or duration in one of the formats above.
struct VelmoraPosition {
  int64_t value;
  uint32_t format;
};

/// A title or chapter to seek to: one of the two is set.
struct DaxSeekTitle {
  uint32_t title;
  uint32_t chapter;
  uint64_t reserved;  ///< must be 0
};

/// How much of the source is buffered ahead.
struct VelmoraBuffered {
  int64_t start;
  int64_t position;
  int64_t duration;
  uint32_t percent;
  uint32_t flags;
};

/// One title of the source.
struct VelmoraTitle {
  uint32_t title;     ///< 1-based; 0 asks for the current one
  uint32_t flags;
  uint32_t chapters;
  uint32_t reserved;
  int64_t start;
  int64_t duration;   ///< engine time; the largest value: unknown
};

struct VelmoraChapter {
  uint32_t title;
  uint32_t chapter;
  int64_t start;
  int64_t duration;
};

struct VelmoraMediaInfo {
  uint32_t titles;
  uint32_t flags;
};

struct VelmoraPoint {
  int32_t x;
  int32_t y;
};

struct DaxRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

/// The user operations the navigator prohibits now (a set bit prohibits).
struct DaxOperations {
  uint32_t prohibited;
};

/// One stream count of the status: selected index, number of streams, flags.
struct DaxNavStreamState {
  uint32_t index;
  uint32_t count;
  uint32_t flags;
};

/// The navigator's state as the engine reads it (GetStatus). Written only
/// on the navigator thread.
struct DaxNavStatus {
  uint32_t domain;           ///< 4 playing or paused, 5 stopped
  uint32_t cue;              ///< 1 while the presentation waits for its audio
  uint32_t puops;            ///< prohibited user operations
  int32_t playspeed;         ///< speed the source reports, thousandths
  uint32_t playspeed_flags;  ///< the last UpdatePlayspeed's flag
  uint32_t title;
  uint32_t titles;
  uint32_t chapter;
  uint32_t chapters;
  uint32_t chapter_flags;
  DaxTime position;
  DaxTime duration;
  DaxTime start;
  DaxTime end;
  uint32_t time_flags[3];
  DaxNavStreamState audio;
  DaxNavStreamState angle;
  DaxNavStreamState subpicture;
  VelmoraError error;        ///< the last UpdateError's code (0: none)
  uint32_t error_param;
  VelmoraError warning;      ///< the last warning (UpdateWarning, UpdateWarningLocal)
  int32_t selected_speed;    ///< the speed the engine's clock runs at (SelectPlayspeed)
};

/// What an engine signal (SignalAudio, SignalVideo) says.
enum NAV_SIGNAL : uint32_t {
  NAV_SIGNAL_READY = 1,
  NAV_SIGNAL_DEVICE_DETACHED = 2,
  NAV_SIGNAL_UNDERFLOW = 3,
  NAV_SIGNAL_BUFFERFULL_STARVING = 4,
  NAV_SIGNAL_CUE_TIMER = 5,
  NAV_SIGNAL_KEYFRAME_REQUIRED = 6,
};

enum VELMORA_MENU : uint32_t { VELMORA_MENU_ROOT = 0 };
enum DAXBUTTONDIR : uint32_t { DAXBUTTONDIR_UP = 0 };
enum VELMORA_KEYEVENT : uint32_t { VELMORA_KEYEVENT_DOWN = 1, VELMORA_KEYEVENT_PRESS = 2, VELMORA_KEYEVENT_UP = 3 };
enum VELMORA_KEY : uint32_t {
  VELMORA_KEY_PLAY = 1,
  VELMORA_KEY_PAUSE = 3,
  VELMORA_KEY_PLAYPAUSE = 4,
  VELMORA_KEY_STOP = 6,
  VELMORA_KEY_NEXT = 7,
  VELMORA_KEY_PREVIOUS = 8,
  VELMORA_KEY_REMOTE_VOLUME = 1281,
};
enum VELMORA_KEYMODIFIER : uint32_t { VELMORA_KEYMODIFIER_NONE = 0 };
enum VELMORA_MOUSEEVENT : uint32_t { VELMORA_MOUSEEVENT_MOVE = 0 };

/// Event codes the navigator sends to its event sink.
enum : uint32_t {
  VELMORA_EC_ERROR = 15,
  VELMORA_EC_EOF = 19,
  VELMORA_EC_FINISHED = 20,
  VELMORA_EC_METADATA = 21,
  VELMORA_EC_WARNING = 22,
  VELMORA_EC_OPERATION_ERROR = 35,
  VELMORA_EC_CMI = 36,
  VELMORA_EC_PLAYLIST_ORDER = 37,
  VELMORA_EC_PLAYLIST_REPEAT = 38,
  VELMORA_EC_PLAYLIST_EMPTY = 45,
};

/// Stream identifiers of the navigator's output.
enum : uint32_t {
  NAV_MIN_AUDIO = 0x101,
  NAV_MIN_VIDEO = 0x201,
  NAV_MIN_SUBPICTURE = 0x401,
};

#endif  // DAX_NAV_TYPES_H
