/*
 * Three stateless parsers for subscription header text; each works on its arguments alone, so
 * calls need no order and share no lock.
 */
#include "DaxGenaHeaders.h"

#include <strings.h>

bool DaxGenaParseCallback(const std::string& header, std::vector<std::string>* urls) {
  urls->clear();
  size_t pos = 0;
  while (pos < header.size()) {
    char c = header[pos];
    if (c == ' ' || c == '\t') {
      ++pos;
      continue;
    }
    // Between entries just blanks are accepted: any other character there, a comma included, or a
    // '<' without its '>' fails the whole header and drops the URLs already kept.
    size_t end = c == '<' ? header.find('>', pos + 1) : std::string::npos;
    if (end == std::string::npos) {
      urls->clear();
      return false;
    }
    std::string url = header.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // Demanding more than 7 bytes guarantees that url[7] below exists.
    if (url.size() >= 1024 || url.size() <= 7 || strncasecmp(url.c_str(), "http://", 7) != 0) continue;
    char host_first = url[7];
    if (host_first == '/' || host_first == ':' || host_first == '?') continue;
    if (url.find_first_of(" \t\r\n<>") != std::string::npos) continue;
    // The scheme's case carries no meaning (RFC 3986, 3.1): everything after
    // this reader (the owner's callback, the log, the sender) sees the one
    // lowercase form.
    url.replace(0, 7, "http://");
    // Entries past the limit are still parsed, so a malformed tail fails the header even when four
    // URLs are kept.
    if (urls->size() < kDaxGenaMaxCallbacks) urls->push_back(url);
  }
  return !urls->empty();
}

uint32_t DaxGenaParseTimeout(const std::string& header) {
  if (header.size() < 8 || strncasecmp(header.c_str(), "Second-", 7) != 0) return kDaxGenaMaxTimeoutSeconds;
  uint64_t value = 0;
  for (size_t i = 7; i < header.size(); ++i) {
    char c = header[i];
    if (c < '0' || c > '9') return kDaxGenaMaxTimeoutSeconds;  // "infinite" too
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps value at 18009 or less, so no length of digits overflows:
    // "Second-99999" stops at 9999 and gives 1800.
    if (value > kDaxGenaMaxTimeoutSeconds) return kDaxGenaMaxTimeoutSeconds;
  }
  // "Second-0" is granted one second.
  return value == 0 ? 1 : static_cast<uint32_t>(value);
}

bool DaxGenaIsSid(const std::string& sid) {
  if (sid.size() != 41 || sid.compare(0, 5, "uuid:") != 0) return false;
  for (size_t i = 5; i < sid.size(); ++i) {
    char c = sid[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}
