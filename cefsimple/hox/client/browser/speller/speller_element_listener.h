// Observer of one speller element of "/browser/spellers".
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_LISTENER_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/browser/speller/speller_config.h"
#include "hox/client/hox_element_listener.h"

namespace hox {

// Callbacks run on the WebSocket thread, in the order declared, for the
// members a message carries; OnSpellerConfig comes last on every message.
class SpellerElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnSpellerState(const std::string& uri,
                              const std::string& state) = 0;
  // `value` is the user's text; it must not be logged, since a "password" or "pin"
  // speller carries a secret.
  virtual void OnSpellerValue(const std::string& uri,
                              const std::string& value) = 0;
  virtual void OnSpellerSelected(const std::string& uri, int match_text_id) {
    (void)uri;
    (void)match_text_id;
  }
  virtual void OnSpellerConfig(const std::string& uri,
                               const SpellerConfig& config) {
    (void)uri;
    (void)config;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_ELEMENT_LISTENER_H_
