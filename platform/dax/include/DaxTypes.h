#ifndef DAX_TYPES_H
#define DAX_TYPES_H

// Basic types of the media engine shared by the engine and its plug-ins.
// Plug-ins are built without the C++ runtime, so this header and every header
// a plug-in includes stay free of anything that needs libstdc++ at run time.

#include <stddef.h>
#include <stdint.h>

/// Marks what the engine's libraries export. Default visibility on both
/// sides, so that plug-ins built with hidden visibility still import it.
#define DAX_API __attribute__((visibility("default")))

/// The engine's 32-bit result code; every plug-in operation returns one.
/// 0 is success, every other value a failure named below.
typedef int32_t VelmoraError;

/// Result codes the engine and the plug-ins give a fixed meaning.
enum : VelmoraError {
  DAX_OK = 0,
  DAXERR_UNEXPECTED = 10,          ///< Unexpected answer or state.
  DAXERR_INVALID_ARG = 11,         ///< Missing output pointer or bad argument.
  DAXERR_OUT_OF_MEMORY = 12,       ///< Allocation or resource creation failed.
  DAXERR_NOT_AVAILABLE = 13,       ///< Not available in this state.
  DAXERR_CANCELLED = 14,           ///< Cancelled or aborted.
  DAXERR_UNBLOCKED = 15,           ///< A blocking read was released.
  DAXERR_NOT_IMPLEMENTED = 16,     ///< Operation not implemented.
  DAXERR_INVALID_REQUEST = 17,     ///< Request refused or value out of range.
  DAXERR_NOT_APPLICABLE = 18,      ///< Operation not applicable to this object.
  DAXERR_WRONG_SOURCE = 20,        ///< Source object of the wrong kind.
  DAXERR_NOT_MINE = 23,            ///< Request not for this factory / interface unknown.
  DAXERR_TIMEOUT = 24,             ///< No answer in time.
  DAXERR_WRONG_TYPE = 25,          ///< Metapool entry holds another value type.
  DAXERR_BUSY = 26,                ///< Busy.
  DAXERR_NOT_CONNECTED = 30,       ///< Device not open or gone.
  DAXERR_DISCONTINUITY = 31,       ///< Audio discontinuity.
  DAXERR_CORRUPT = 38,             ///< Corrupt or malformed data.
  DAXERR_MORE_DATA = 39,           ///< More data needed.
  DAXERR_CHANGED = 40,             ///< Transient: metapool changed during a walk.
  DAXERR_END_OF_FILE = 50,         ///< End of file or limit reached.
  DAXERR_NOT_FOUND_OBJECT = 52,    ///< Object not found.
  DAXERR_NOT_FOUND = 118,          ///< No such entry.
  DAXERR_AUDIO_PARAMS_CHANGED = 122,  ///< Audio parameters changed.
  DAXERR_NOT_SUPPORTED = 162,      ///< Not supported by this device.
  DAXERR_NOT_HONOURED = 163,       ///< The device does not honour the request.
  DAXERR_AUDIO_SHUTDOWN = 166,     ///< Audio implementation shut down.
};

/// Engine time: signed 64-bit units of 70560 per millisecond.
typedef int64_t DaxTime;

/// Units of engine time per millisecond.
#define DAX_TIME_UNITS_PER_MS 70560

/// The whole 64-bit product of two 32-bit values: engine time from
/// milliseconds is mul32x32(ms, DAX_TIME_UNITS_PER_MS), which a 32-bit
/// multiplication would overflow after 30 s.
inline int64_t mul32x32(int32_t a, int32_t b) { return static_cast<int64_t>(a) * b; }

#endif  // DAX_TYPES_H
