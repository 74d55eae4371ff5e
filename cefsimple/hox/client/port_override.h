// Port overrides from the environment, shared by the client families.
#ifndef HOX_CLIENT_PORT_OVERRIDE_H_
#define HOX_CLIENT_PORT_OVERRIDE_H_

#include <string>

namespace hox {

// What ApplyPortOverride did with the variable.
enum class PortOverride {
  kUnset,    // the variable is not set; the port stays
  kApplied,  // a positive decimal number replaced the port
  kIgnored,  // 0 or negative; the port stays
  kRefused,  // no decimal number, or above the largest port; the port stays
};

// Reads `variable` like the standard text-to-int conversion (leading blanks
// and a sign allowed, the first non-digit ends the number) and stores a value
// from 1 to 65535 in `*port`. A text without digits or a value that would not
// fit a port is refused with an error line instead of failing the caller.
PortOverride ApplyPortOverride(const char* variable, unsigned short* port);

// The same rule on a given text; exposed for the tests.
PortOverride ParsePortOverride(const std::string& text, unsigned short* port);

}  // namespace hox

#endif  // HOX_CLIENT_PORT_OVERRIDE_H_
