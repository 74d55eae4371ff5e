#ifndef IAP_HOST_HOST_PRINT_H
#define IAP_HOST_HOST_PRINT_H

// iap_host's output: whole lines from any thread, flushed at once (tests
// read them as they come).

#include <stdio.h>

#include <string>

#include "DaxTypes.h"

void HostPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// A result code as the engine's logs write it ("16 (not implemented)").
std::string HostErrorText(VelmoraError error);
/// A text in double quotes, a quote, a backslash or a byte outside
/// printable ASCII written as \xNN.
inline std::string HostQuotedText(const char* text) {
  std::string quoted = "\"";
  for (const char* c = text; *c; ++c) {
    unsigned char b = static_cast<unsigned char>(*c);
    if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02X", b);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(b);
    }
  }
  return quoted + "\"";
}

#endif  // IAP_HOST_HOST_PRINT_H
