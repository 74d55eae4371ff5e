/*
 * Decides per URL between the proxy and a direct connection. ProxySelection builds a BypassRule
 * from its list on the first decision; the rule splits the list and takes each entry apart with
 * the same URL constructor that later handles the media URL, so both sides are lower-cased and cut
 * alike. The comparison then needs only host and port.
 */
#include "proxy_bypass_rule.h"

#include <cctype>
#include <climits>
#include <utility>

#include "log_message.h"

namespace peer {
namespace media {

namespace {

// The number at the start of `text` as the standard string-to-int reads it:
// blanks skipped, one sign, digits up to the first other character. False
// when there is no digit or the value leaves the signed 32-bit range.
bool ReadLeadingInt(const std::string& text, int* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long magnitude = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // The bound is one above INT_MAX so that -2147483648 can pass; a positive 2147483648 is
    // refused after the loop. Testing after each digit keeps `magnitude` from overflowing on long
    // input.
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT_MAX || signed_value < INT_MIN) return false;
  *value = static_cast<int>(signed_value);
  return true;
}

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

URL::URL(const std::string& text) {
  const std::string lowered = LowerCase(text);
  std::string rest = lowered;
  const size_t separator = lowered.find("://");
  if (separator != std::string::npos) {
    scheme = lowered.substr(0, separator);
    rest = lowered.substr(separator + 3);
  }
  if (rest.empty()) return;

  bracketed = rest[0] == '[';
  // The path goes before the search for '@', so an '@' in a path is not taken for the end of user
  // information.
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.erase(slash);

  // "user:password@host": the user information would otherwise be read as a
  // host and a port that is not a number.
  const size_t at = rest.rfind('@', rest.find('?'));
  // The search runs backwards from the first '?', so "host?x=a@b" keeps its host, and of several
  // '@' before the query the last one counts.
  if (at != std::string::npos) {
    rest.erase(0, at + 1);
    // The first look at '[' saw the user information, so the flag is read again from the real
    // host.
    bracketed = !rest.empty() && rest[0] == '[';
  }

  // Brackets are handled before the ':' branch because the address holds colons itself: "[::1]:80"
  // gives the host "::1", then ":80" gives port 80.
  if (bracketed) {
    rest.erase(0, 1);
    const size_t close = rest.find(']');
    host = rest.substr(0, close);
    if (close != std::string::npos) rest.erase(0, close + 1);
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && !ReadLeadingInt(rest.substr(colon + 1), &port)) return;
  } else if (rest.find(':') != std::string::npos) {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (!ReadLeadingInt(rest.substr(colon + 1), &port)) return;
  } else {
    const size_t query = rest.find('?');
    if (query != std::string::npos) rest.erase(query);
    host = rest;
  }
  parsed = true;
}

BypassRule::BypassRule(const std::string& list) {
  std::vector<URL> all;
  tokenize(list, ";", all);
  for (URL& entry : all) {
    if (entry.parsed) {
      entries_.push_back(std::move(entry));
    } else {
      PEER_LOG(160) << "BypassRule: skipped a proxy-bypass-list entry that is not a host[:port]";
    }
  }
}

void BypassRule::tokenize(const std::string& text, const std::string& delimiters,
                          std::vector<URL>& out) {
  size_t begin = text.find_first_not_of(delimiters);
  while (begin != std::string::npos) {
    const size_t end = text.find_first_of(delimiters, begin);
    out.emplace_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    begin = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
}

bool BypassRule::match(const URL& entry, const URL& target) {
  std::string pattern = entry.host;
  const size_t star = pattern.find('*');
  // "*.lan" becomes ".lan" and "192.168.*" becomes "192.168.". A lone "*" leaves an empty pattern,
  // which is found in every host.
  if (star == 0) {
    pattern.erase(0, 1);
  } else if (star != std::string::npos) {
    pattern.erase(star);
  }
  if (target.host.find(pattern) == std::string::npos) return false;
  return entry.port == 0 || entry.port == target.port;
}

bool BypassRule::Match(const URL& target) const {
  if (!target.parsed) return false;
  for (const URL& entry : entries_) {
    if (match(entry, target)) return true;
  }
  return false;
}

ProxySelection::ProxySelection(std::string proxy_server, std::string proxy_bypass_list)
    : proxy_server_(std::move(proxy_server)), proxy_bypass_list_(std::move(proxy_bypass_list)) {}

const char* ProxySelection::proxy_server(const std::string& url) {
  // Built once and kept, so skipped entries are logged on the first decision and not for each URL.
  if (!bypass_rule_) bypass_rule_.reset(new BypassRule(proxy_bypass_list_));
  if (bypass_rule_->Match(URL(url))) return nullptr;
  // An empty proxy text comes back as an empty string, not as null; null is kept for a bypassed
  // URL.
  return proxy_server_.c_str();
}

}  // namespace media
}  // namespace peer
