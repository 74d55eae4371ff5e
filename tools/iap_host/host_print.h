#ifndef IAP_HOST_HOST_PRINT_H
#define IAP_HOST_HOST_PRINT_H

// iap_host's output: whole lines from any thread, flushed at once (tests
// read them as they come).

#include <string>

#include "DaxTypes.h"

void HostPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// A result code as the engine's logs write it ("16 (not implemented)").
std::string HostErrorText(VelmoraError error);

#endif  // IAP_HOST_HOST_PRINT_H
