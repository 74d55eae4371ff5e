/*
 * Converts cache settings between their comma-separated text and the mode, lifetime and prefetch
 * fields.
 */
#include "CacheInfo.h"

#include <string.h>
#include <strings.h>

namespace DaxCloudCommon {

void CacheInfo::ReadFromString(const char* text) {
  // Set before any return, so that rejected text leaves mode 0; prefetchLimit is not reset here.
  mode = 0;
  lifetimeMinutes = 0;
  if (!text) return;
  const char* comma = strchr(text, ',');
  if (!comma || comma == text) return;
  const char* rest = comma + 1;
  const char* second = strchr(rest, ',');
  DaxString lifetime, limit;
  if (second && second != rest) {
    if (lifetime.append(rest, static_cast<size_t>(second - rest)) != DAX_OK) return;
    if (limit.assign(second + 1) != DAX_OK) return;
  } else {
    if (lifetime.assign(rest) != DAX_OK || limit.assign("-1") != DAX_OK) return;
  }
  lifetimeMinutes = lifetime.atou32();
  prefetchLimit = limit.atoi();
  if (lifetimeMinutes == 0) return;
  // The head is compared by its first characters only: "onlinex" is online.
  size_t head_length = static_cast<size_t>(comma - text);
  if (head_length >= 7 && strncasecmp(text, "offline", 7) == 0) {
    mode = 1;
  } else if (head_length >= 6 && strncasecmp(text, "online", 6) == 0) {
    mode = 2;
  } else {
    // Keeps the rule that mode 0 goes with lifetime 0.
    lifetimeMinutes = 0;
  }
}

VelmoraError CacheInfo::WriteToString(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  if (mode == 0) return out->assign("");
  // The limit is always written, so "offline,1440" read and written back becomes
  // "offline,1440,-1".
  return out->format("%s,%u,%d", mode == 1 ? "offline" : "online", lifetimeMinutes, prefetchLimit);
}

}  // namespace DaxCloudCommon
