#ifndef DAX_CLOUD_CACHE_INFO_H
#define DAX_CLOUD_CACHE_INFO_H

#include "DaxString.h"

namespace DaxCloudCommon {

/// How a track is cached: mode (0 none, 1 offline, 2 online), lifetime in
/// minutes after the access time, and the prefetch limit (-1 when absent).
/// Text form "online,60,5" or "offline,1440".
struct CacheInfo {
  uint32_t mode = 0;
  uint32_t lifetimeMinutes = 0;
  int32_t prefetchLimit = -1;

  /// Parses the text form: sets mode and lifetime (0 and 0 for text without
  /// a comma after its first character, or with an unknown mode word or a
  /// zero lifetime) and the prefetch limit only when the text has such a
  /// comma; callers start from {0, 0, -1}. Any text is accepted.
  void ReadFromString(const char* text);
  /// The text form, "" for mode 0: 0 or 12.
  VelmoraError WriteToString(DaxString* out) const;
};

}  // namespace DaxCloudCommon

#endif  // DAX_CLOUD_CACHE_INFO_H
