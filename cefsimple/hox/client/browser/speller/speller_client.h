// Client of the browser service's own "/browser/spellers" resource.
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_H_

#include <mutex>
#include <set>
#include <string>

#include "hox/client/browser/speller/speller_config.h"
#include "hox/client/hox_client.h"

namespace hox {

// Creates speller elements, posts their state and value and follows them.
// The port given is replaced by "BROWSER_SERVICE_PORT" when that holds a port
// number. A speller of type "password" or "pin" holds a secret: its value never
// appears in a log line.
class SpellerClient : public HoxClient {
 public:
  static const char kResourceUri[];  // "/browser/spellers"
  static const char kKeyEnabledCharacters[];
  static const char kKeyInstance[];
  static const char kKeyMatchlist[];
  static const char kKeyPlaceholder[];
  static const char kKeyPlaceholderIdHmi[];
  static const char kKeySelectedMatchTextId[];
  static const char kKeyState[];
  static const char kKeyTitle[];
  static const char kKeyTitleIdHmi[];
  static const char kKeyType[];
  static const char kKeyUseEnabledCharacters[];
  static const char kKeyUseMatchlist[];
  static const char kKeyValue[];
  // States of a speller.
  static const std::string kStateActive;         // "active"
  static const std::string kStateConfirmed;      // "confirmed"
  static const std::string kStateCanceled;       // "canceled"
  static const std::string kStateMatchSelected;  // "matchSelected"
  static const std::string kStateCancelConfirm;  // "cancelConfirm"
  static const std::string kStateAborted;        // "aborted"
  // The types whose value is a secret.
  static const char kTypePassword[];  // "password"
  static const char kTypePin[];       // "pin"
  // Whether a speller of `type` holds a secret.
  static bool IsSecretType(const std::string& type);

  // With a null handler the client makes and owns its router, which takes
  // a resource and an element sub-handler.
  SpellerClient(unsigned short port, HoxMessageHandler* handler);
  ~SpellerClient() override;

  // Applies "BROWSER_SERVICE_PORT"; always 0.
  int WillPrepare() override;
  // Subscribes to "/browser/spellers".
  bool SubscribeToResource();

  // Post {"state": state} or {"value": value}; false without sending for an
  // empty URI. The value is logged only by its length when the speller was
  // created as a password or PIN speller by this client.
  bool PostState(const std::string& uri, const std::string& state);
  bool PostValue(const std::string& uri, const std::string& value);

  // Creates a speller with the name and the eleven parameters; its URI, or
  // empty.
  std::string CreateSpeller(const SpellerConfig& config,
                            const std::string& name);
  // Creates a speller with only "name" and "type".
  std::string CreateSpeller(const std::string& type, const std::string& name);
  // Creates a speller with "name", "placeholder", "title", "type", "value".
  std::string CreateSpeller(const std::string& type, const std::string& title,
                            const std::string& value,
                            const std::string& placeholder,
                            const std::string& name);

 private:
  std::string CreateSpellerElement(const std::string& type,
                                   const PropertyMap& properties);
  bool IsSecret(const std::string& uri);

  // Guards secret_uris_, the password and PIN spellers this client created; any
  // thread may post.
  std::mutex secret_uris_mutex_;
  std::set<std::string> secret_uris_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_H_
