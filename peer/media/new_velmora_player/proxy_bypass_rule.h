// Whether a media URL goes through the configured proxy: the bypass list of
// the "proxy-bypass-list" switch ("*.lan;192.168.*") against the URL's host
// and port. One implementation for the player manager and the players.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_PROXY_BYPASS_RULE_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_PROXY_BYPASS_RULE_H_

#include <memory>
#include <string>
#include <vector>

namespace peer {
namespace media {

// A URL or bypass-list entry taken apart into what the decision looks at.
struct URL {
  // Takes `text` apart; never throws. Text that cannot be taken apart (nothing
  // after "://", a ':' without a number after it, a port outside 32 bits)
  // leaves `parsed` false. User information ("user:pass@") is dropped first.
  explicit URL(const std::string& text);

  std::string scheme;      // before "://", lower case; empty without "://"
  std::string host;        // lower case, without brackets; may be empty
  int port = 0;            // as written; 0 when none (no default per scheme)
  bool bracketed = false;  // the host was written "[...]"
  bool parsed = false;     // the text could be taken apart
};

// The entries of one bypass list, fixed at construction.
class BypassRule {
 public:
  // Entries of `list`, split at ';'. An entry that cannot be taken apart is
  // skipped with one log line.
  explicit BypassRule(const std::string& list);

  // Appends one URL per maximal run of characters not in `delimiters`.
  static void tokenize(const std::string& text, const std::string& delimiters,
                       std::vector<URL>& out);
  // Whether `entry` covers `target`: the entry's host (a leading '*' dropped,
  // or cut at a later '*') occurs in the target's host, and the ports agree
  // when the entry names one.
  static bool match(const URL& entry, const URL& target);
  // Whether any entry covers `target`; false for a target not taken apart.
  bool Match(const URL& target) const;

  const std::vector<URL>& entries() const { return entries_; }

 private:
  std::vector<URL> entries_;
};

// The names under which the player manager knows the same types.
using Manager_URL = URL;
using Manager_BypassRule = BypassRule;

// The proxy decision of one owner (the manager or a player): its proxy text,
// its bypass list and the rule built from it on the first decision. Not safe
// for concurrent use; each owner has its own.
class ProxySelection {
 public:
  ProxySelection(std::string proxy_server, std::string proxy_bypass_list);

  // The proxy for `url`, or null for a direct connection. A URL that cannot
  // be taken apart goes through the proxy. The text lives as long as this.
  const char* proxy_server(const std::string& url);

  const std::string& proxy_server_text() const { return proxy_server_; }
  const std::string& proxy_bypass_list() const { return proxy_bypass_list_; }

 private:
  std::string proxy_server_;
  std::string proxy_bypass_list_;
  std::unique_ptr<BypassRule> bypass_rule_;
};

}  // namespace media
}  // namespace peer

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_PROXY_BYPASS_RULE_H_
