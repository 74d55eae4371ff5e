/*
 * Builds the JSON properties of keyboard requests and sends them through HoxClient's generic
 * create and post calls. The three CreateSpeller overloads differ only in the properties they fill
 * in; they all end in CreateSpellerElement, which remembers the URIs of secret spellers. PostValue
 * consults that record, under the same mutex, to decide whether a value may be written to the log.
 */
#include "hox/client/browser/speller/speller_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char SpellerClient::kResourceUri[] = "/browser/spellers";
const char SpellerClient::kKeyEnabledCharacters[] = "enabledCharacters";
const char SpellerClient::kKeyInstance[] = "instance";
const char SpellerClient::kKeyMatchlist[] = "matchlist";
const char SpellerClient::kKeyPlaceholder[] = "placeholder";
const char SpellerClient::kKeyPlaceholderIdHmi[] = "placeholderIdHmi";
const char SpellerClient::kKeySelectedMatchTextId[] = "selectedMatchTextId";
const char SpellerClient::kKeyState[] = "state";
const char SpellerClient::kKeyTitle[] = "title";
const char SpellerClient::kKeyTitleIdHmi[] = "titleIdHmi";
const char SpellerClient::kKeyType[] = "type";
const char SpellerClient::kKeyUseEnabledCharacters[] = "useEnabledCharacters";
const char SpellerClient::kKeyUseMatchlist[] = "useMatchlist";
const char SpellerClient::kKeyValue[] = "value";
// These are std::string objects built during static initialization, so static initializers in
// other source files must not rely on them.
const std::string SpellerClient::kStateActive = "active";
const std::string SpellerClient::kStateConfirmed = "confirmed";
const std::string SpellerClient::kStateCanceled = "canceled";
const std::string SpellerClient::kStateMatchSelected = "matchSelected";
const std::string SpellerClient::kStateCancelConfirm = "cancelConfirm";
const std::string SpellerClient::kStateAborted = "aborted";
const char SpellerClient::kTypePassword[] = "password";
const char SpellerClient::kTypePin[] = "pin";

// The comparison is exact and case-sensitive: "pin" is secret, "PIN" is not.
bool SpellerClient::IsSecretType(const std::string& type) {
  return type == kTypePassword || type == kTypePin;
}

SpellerClient::SpellerClient(unsigned short port, HoxMessageHandler* handler)
    : HoxClient(port, handler) {}

SpellerClient::~SpellerClient() = default;

// Returns 0 whether or not the override changed port_.
int SpellerClient::WillPrepare() {
  ApplyPortOverride("BROWSER_SERVICE_PORT", &port_);
  return 0;
}

bool SpellerClient::SubscribeToResource() {
  return Subscribe(kResourceUri);
}

// The trace comes before the check, so a refused post with an empty URI still shows in the log.
bool SpellerClient::PostState(const std::string& uri,
                              const std::string& state) {
  LOG(INFO) << "PostState" << " uri: " << uri << " state: " << state;
  if (uri.empty())
    return false;
  return PostProperty(uri, kKeyState, state);
}

bool SpellerClient::PostValue(const std::string& uri,
                              const std::string& value) {
  // A URI alone does not reveal the type, so the record made at creation decides. For a PIN
  // speller the value "1234" is logged as "<4 characters, hidden>"; size() counts bytes, so a
  // UTF-8 character may count more than once.
  if (IsSecret(uri)) {
    LOG(INFO) << "PostValue" << " uri: " << uri << " value: <" << value.size()
              << " characters, hidden>";
  } else {
    LOG(INFO) << "PostValue" << " uri: " << uri << " value: " << value;
  }
  if (uri.empty())
    return false;
  return PostProperty(uri, kKeyValue, value);
}

std::string SpellerClient::CreateSpeller(const SpellerConfig& config,
                                         const std::string& name) {
  LOG(INFO) << "CreateSpeller";
  // Empty strings and false flags are sent too, so the element carries every one of these
  // properties. The type is passed twice because CreateSpellerElement judges secrecy by its
  // argument and does not look into the map.
  return CreateSpellerElement(
      config.type,
      PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                  {kKeyEnabledCharacters, config.enabledCharacters},
                  {kKeyInstance, config.instance},
                  {kKeyMatchlist, config.matchlist},
                  {kKeyPlaceholder, config.placeholder},
                  {kKeyPlaceholderIdHmi, config.placeholderIdHmi},
                  {kKeyTitle, config.title},
                  {kKeyTitleIdHmi, config.titleIdHmi},
                  {kKeyType, config.type},
                  {kKeyUseEnabledCharacters, config.useEnabledCharacters},
                  {kKeyUseMatchlist, config.useMatchlist},
                  {kKeyValue, config.value}});
}

std::string SpellerClient::CreateSpeller(const std::string& type,
                                         const std::string& name) {
  LOG(INFO) << "CreateSpeller";
  return CreateSpellerElement(
      type, PropertyMap{{ZIB::HoxObject::KEY_NAME, name}, {kKeyType, type}});
}

// All five parameters are strings, so the compiler does not notice swapped arguments: title and
// value come before placeholder, and name is last.
std::string SpellerClient::CreateSpeller(const std::string& type,
                                         const std::string& title,
                                         const std::string& value,
                                         const std::string& placeholder,
                                         const std::string& name) {
  LOG(INFO) << "CreateSpeller";
  return CreateSpellerElement(type,
                              PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                                          {kKeyPlaceholder, placeholder},
                                          {kKeyTitle, title},
                                          {kKeyType, type},
                                          {kKeyValue, value}});
}

std::string SpellerClient::CreateSpellerElement(const std::string& type,
                                                const PropertyMap& properties) {
  // The URI is known only once the service has created the element, so it is recorded afterwards
  // but before the caller gets it. Any PostValue the caller makes with it therefore already finds
  // the record. A failed creation gives an empty URI and records nothing.
  const std::string uri = CreateElement(kResourceUri, properties);
  if (!uri.empty() && IsSecretType(type)) {
    std::lock_guard<std::mutex> lock(secret_uris_mutex_);
    secret_uris_.insert(uri);
  }
  return uri;
}

bool SpellerClient::IsSecret(const std::string& uri) {
  std::lock_guard<std::mutex> lock(secret_uris_mutex_);
  return secret_uris_.count(uri) != 0;
}

}  // namespace hox
