// Observer of one match list element of "/browser/matchlists".
#ifndef HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_LISTENER_H_
#define HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_LISTENER_H_

#include <set>
#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

class MatchlistElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  // The texts and ids the message holds (possibly one page of each list),
  // deduplicated and sorted; empty sets for lists the message lacks.
  // WebSocket thread; does nothing by default.
  virtual void OnMatchlistChange(const std::string& uri,
                                 std::set<std::string> match_texts,
                                 std::set<int> text_ids_hmi) {
    (void)uri;
    (void)match_texts;
    (void)text_ids_hmi;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_LISTENER_H_
