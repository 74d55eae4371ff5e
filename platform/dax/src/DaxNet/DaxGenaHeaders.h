#ifndef DAX_GENA_HEADERS_H
#define DAX_GENA_HEADERS_H

#include <stdint.h>

#include <string>
#include <vector>

/// The longest subscription the eventing grants, in seconds; also what
/// "Second-infinite", a missing or an unreadable TIMEOUT get.
constexpr uint32_t kDaxGenaMaxTimeoutSeconds = 1800;
/// The most callback URLs one subscription keeps.
constexpr size_t kDaxGenaMaxCallbacks = 4;

/// Reads a CALLBACK header: one or more "<URL>". Keeps the http:// URLs
/// with a host (at most kDaxGenaMaxCallbacks, each under 1024 bytes), the
/// scheme in any case and handed on as "http://", and skips every other
/// one; false (and no URL) when none is left or the header is not a list of
/// "<...>".
bool DaxGenaParseCallback(const std::string& header, std::vector<std::string>* urls);

/// Reads a TIMEOUT header "Second-N" (case ignored) into the seconds
/// granted: N cut to 1..kDaxGenaMaxTimeoutSeconds; "Second-infinite", an
/// empty or an unreadable header give kDaxGenaMaxTimeoutSeconds.
uint32_t DaxGenaParseTimeout(const std::string& header);

/// True for a SID as the eventing hands them out: "uuid:" and 36 characters
/// of hexadecimal digits and dashes.
bool DaxGenaIsSid(const std::string& sid);

#endif  // DAX_GENA_HEADERS_H
