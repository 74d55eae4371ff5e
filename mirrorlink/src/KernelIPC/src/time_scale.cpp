/*
 * Reads MIRRORLINK_TIME_SCALE once per process; anything but a whole number from 1 to 1000000
 * counts as 1.
 */
#include <frame/time_scale.h>

#include <cstdlib>

namespace frame {

long time_scale() {
  static const long scale = [] {
    const char* text = std::getenv("MIRRORLINK_TIME_SCALE");
    if (text == nullptr) return 1L;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && value >= 1 && value <= 1000000) ? value : 1L;
  }();
  return scale;
}

}  // namespace frame
