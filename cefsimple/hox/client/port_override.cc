/*
 * Reads a port number from an environment variable and overwrites the caller's port only when the
 * whole check succeeds, so the default the caller put there survives every other outcome.
 */
#include "hox/client/port_override.h"

#include <cctype>
#include <cstdlib>

#include "hox/client/hox_log.h"

namespace hox {

namespace {

constexpr long kLargestPort = 65535;

}  // namespace

PortOverride ParsePortOverride(const std::string& text, unsigned short* port) {
  std::size_t pos = 0;
  while (pos < text.size() &&
         std::isspace(static_cast<unsigned char>(text[pos])))
    ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t digits_begin = pos;
  // Cannot overflow: digits are added only while the value is at most 65535, so it peaks at 65535
  // * 10 + 9 = 655359.
  long value = 0;
  bool too_large = false;
  while (pos < text.size() &&
         std::isdigit(static_cast<unsigned char>(text[pos]))) {
    // Stop accumulating once past any port; the digits still count as a
    // number so that "-99999999999" is a negative value, not garbage.
    if (value <= kLargestPort)
      value = value * 10 + (text[pos] - '0');
    else
      too_large = true;
    ++pos;
  }
  if (pos == digits_begin)
    return PortOverride::kRefused;
  // Tested before the size, so a huge negative number is ignored, not refused.
  if (negative || value == 0)
    return PortOverride::kIgnored;
  if (too_large || value > kLargestPort)
    return PortOverride::kRefused;
  *port = static_cast<unsigned short>(value);
  return PortOverride::kApplied;
}

PortOverride ApplyPortOverride(const char* variable, unsigned short* port) {
  const char* text = std::getenv(variable);
  // Building the std::string parameter from a null pointer would be undefined. A variable set to
  // empty text goes on and is refused for lack of digits.
  if (!text)
    return PortOverride::kUnset;
  const PortOverride result = ParsePortOverride(text, port);
  if (result == PortOverride::kRefused) {
    LOG(ERROR) << variable << " is not a port number: \"" << text
               << "\"; keeping port " << *port;
  }
  return result;
}

}  // namespace hox
