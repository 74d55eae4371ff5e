/*
 * Reads one published speller element and passes its members to a SpellerElementListener. The
 * selection, value and state are reported as soon as each is read, while the other parameters are
 * gathered in a SpellerConfig that is handed over once at the end. The Read helpers leave a field
 * untouched when its member is absent, so after a partial message the config holds defaults for
 * whatever was not sent.
 */
#include "hox/client/browser/speller/speller_element_message_handler.h"

#include <string>

#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/hox_log.h"

namespace hox {

namespace {

void ReadText(const Poco::JSON::Object& data, const char* name,
              std::string* field) {
  if (data.has(name))
    *field = data.get(name).convert<std::string>();
}

// Takes the "uri" out of a nested object: {"instance": {"uri": "/a/1"}} gives "/a/1". Unlike
// convert, extract needs the exact type, so a plain string here throws.
void ReadReference(const Poco::JSON::Object& data, const char* name,
                   std::string* field) {
  if (data.has(name)) {
    Poco::JSON::Object::Ptr reference =
        data.get(name).extract<Poco::JSON::Object::Ptr>();
    *field = reference->get("uri").convert<std::string>();
  }
}

void ReadInt(const Poco::JSON::Object& data, const char* name, int* field) {
  if (data.has(name))
    *field = data.get(name).convert<int>();
}

void ReadBool(const Poco::JSON::Object& data, const char* name, bool* field) {
  if (data.has(name))
    *field = data.get(name).convert<bool>();
}

}  // namespace

SpellerElementMessageHandler::SpellerElementMessageHandler()
    : listener_(nullptr) {
  LOG(INFO) << "SpellerElementMessageHandler"
            << "::" << "SpellerElementMessageHandler" << " "
            << static_cast<const void*>(this);
}

void SpellerElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();
  LOG(INFO) << "SpellerElementMessageHandler" << "::" << "OnElementData"
            << " uri: " << uri;

  // Starts fresh for each message, so a listener cannot tell an absent "titleIdHmi" from one sent
  // as 0.
  SpellerConfig config;
  // Selection and value go out before the state, so a listener that reacts to the state already
  // has the value from the same message.
  if (data->has(SpellerClient::kKeySelectedMatchTextId)) {
    const int id = data->get(SpellerClient::kKeySelectedMatchTextId).convert<int>();
    if (listener_)
      listener_->OnSpellerSelected(uri, id);
  }
  if (data->has(SpellerClient::kKeyValue)) {
    config.value = data->get(SpellerClient::kKeyValue).convert<std::string>();
    if (listener_)
      listener_->OnSpellerValue(uri, config.value);
  }
  // SpellerConfig has no field for the state, so this callback is the only way it reaches the
  // listener.
  if (data->has(SpellerClient::kKeyState)) {
    const std::string state =
        data->get(SpellerClient::kKeyState).convert<std::string>();
    if (listener_)
      listener_->OnSpellerState(uri, state);
  }

  ReadText(*data, SpellerClient::kKeyEnabledCharacters,
           &config.enabledCharacters);
  ReadReference(*data, SpellerClient::kKeyInstance, &config.instance);
  ReadReference(*data, SpellerClient::kKeyMatchlist, &config.matchlist);
  ReadText(*data, SpellerClient::kKeyPlaceholder, &config.placeholder);
  ReadInt(*data, SpellerClient::kKeyPlaceholderIdHmi, &config.placeholderIdHmi);
  ReadText(*data, SpellerClient::kKeyTitle, &config.title);
  ReadInt(*data, SpellerClient::kKeyTitleIdHmi, &config.titleIdHmi);
  ReadText(*data, SpellerClient::kKeyType, &config.type);
  ReadBool(*data, SpellerClient::kKeyUseEnabledCharacters,
           &config.useEnabledCharacters);
  ReadBool(*data, SpellerClient::kKeyUseMatchlist, &config.useMatchlist);
  if (listener_)
    listener_->OnSpellerConfig(uri, config);
}

}  // namespace hox
