// What tests read and steer in the player SDK stand-in: the options and log
// settings a caller made, the number of live SDK objects, failures of named
// operations on demand and events injected into a player's delivery.
#ifndef VELMORA_TEST_VELMORA_SDK_TEST_H
#define VELMORA_TEST_VELMORA_SDK_TEST_H

#include <string>

#include "VelmoraSDK.h"

namespace velmora_test {

/// A process option of the configuration made last; false when never set.
VELMORA_API bool ProcessOption(const std::string& name, std::string* value);
/// An option set on `player` through its IVelmoraOption.
VELMORA_API bool PlayerOption(IVelmoraPlayer* player, const std::string& name, std::string* value);
/// The speed `player` was last given (thousandths; 1000 before any).
VELMORA_API int32_t PlayerSpeed(IVelmoraPlayer* player);
/// The folder of the last InitPlugins call (empty when none).
VELMORA_API std::string PluginFolder();

struct LogSettings {
  bool output_set = false;  ///< SetLogOutput was called
  uint32_t kind = 0;
  uint32_t output_filter = 0;
  std::string file;
  VelmoraLogCallback callback = nullptr;
  void* context = nullptr;
  bool filter_set = false;  ///< SetLogFilter was called
  uint32_t filter = 0;      ///< the last SetLogFilter value
};
/// The log settings of the configuration made last.
VELMORA_API LogSettings CurrentLogSettings();

/// SDK objects alive in the process (configurations, playlists, players, ...).
VELMORA_API int LiveObjects();
/// How often `operation` ("VelmoraCreateConfig", "InitPlugins", "SetOption",
/// "GetOption", "SetLogOutput", "SetLogFilter", "AddUrl", "GetPlayer",
/// "GetAudioParams", "SetAudioParams", "Play", "Pause", "Open", "SetSpeed",
/// "GetPosition", "GetDuration", "QueryInterface", "GetInfo", ...) was called
/// since the last ResetCounters.
VELMORA_API int CallCount(const std::string& operation);
VELMORA_API void ResetCounters();
/// The next call of `operation` fails with `error` (after being counted).
/// `option` narrows SetOption/GetOption failures to one option name.
VELMORA_API void FailNext(const std::string& operation, VelmoraError error,
                          const std::string& option = std::string());
/// `player`'s GetBuffered answers `position` as the buffered position from
/// now on; a negative one gives the real position back.
VELMORA_API void OverrideBuffered(IVelmoraPlayer* player, int64_t position);
/// Hands `event` to `player`'s delivery as if the engine had raised it.
VELMORA_API void InjectEvent(IVelmoraPlayer* player, const VelmoraEvent& event);
/// Forgets pending failures, counters and the recorded settings.
VELMORA_API void Reset();

}  // namespace velmora_test

#endif  // VELMORA_TEST_VELMORA_SDK_TEST_H
