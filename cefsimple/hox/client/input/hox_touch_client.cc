/*
 * Creates touch input targets over REST and keeps up to two subscriptions, one for an input target
 * and one for an input-state class. Each has a remembered URI, and subscribing to a new one first
 * ends the old. The state class can be given directly or be read from the remembered input target,
 * which must therefore have been created or subscribed to before.
 */
#include "hox/client/input/hox_touch_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char HoxTouchClient::kResourceUri[] = "/input/inputTargets";
const char HoxTouchClient::kInputTypeSelector[] = "inputTypeSelector";
const char HoxTouchClient::kInputTypeTouch[] = "touch";
const char HoxTouchClient::kInputStateClass[] = "inputStateClass";

// The cast keeps the low 16 bits, so a port must lie within 0 to 65535; 70000 would become 4464.
HoxTouchClient::HoxTouchClient(int port)
    : HoxClient(static_cast<unsigned short>(port), nullptr) {}

HoxTouchClient::~HoxTouchClient() {
  LOG(INFO) << LogPrefix("HoxTouchClient", "~HoxTouchClient") << " "
            << static_cast<const void*>(this);
}

int HoxTouchClient::WillPrepare() {
  // Must happen in this hook, because the base obtains its library clients for port_ right after
  // it.
  ApplyPortOverride("INPUT_SERVICE_PORT", &port_);
  LOG(INFO) << LogPrefix("HoxTouchClient", "WillPrepare") << " "
            << static_cast<const void*>(this) << " Port Number:" << port_;
  return 0;
}

std::string HoxTouchClient::CreateInputTargetObject(const std::string& name) {
  LOG(INFO) << LogPrefix("HoxTouchClient", "CreateInputTargetObject") << " "
            << static_cast<const void*>(this);
  // A failed creation stores an empty URI over the earlier one, and Subscribe() without an
  // argument then answers false.
  input_target_uri_ = CreateElement(
      kResourceUri, PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                                {kInputTypeSelector, std::string(kInputTypeTouch)}});
  return input_target_uri_;
}

bool HoxTouchClient::Subscribe(const std::string& uri) {
  LOG(INFO) << LogPrefix("HoxTouchClient", "Subscribe") << " "
            << static_cast<const void*>(this);
  if (uri.empty())
    return false;
  // The result is ignored: false only means that the service had not acknowledged the old URI.
  if (!input_target_uri_.empty())
    HoxClient::Unsubscribe(input_target_uri_);
  // Remembered before the outcome is known, so that Subscribe() can retry the same URI after a
  // failure.
  input_target_uri_ = uri;
  // The qualified name matters: an unqualified call would enter this override again without end.
  return HoxClient::Subscribe(input_target_uri_);
}

bool HoxTouchClient::Subscribe() {
  // A copy: Subscribe(uri) replaces the member it would otherwise alias.
  const std::string uri = input_target_uri_;
  return Subscribe(uri);
}

bool HoxTouchClient::SubscribeToInputStateClass(const std::string& uri) {
  LOG(INFO) << LogPrefix("HoxTouchClient", "SubscribeToInputStateClass") << " "
            << static_cast<const void*>(this);
  if (uri.empty())
    return false;
  if (!input_state_class_uri_.empty())
    HoxClient::Unsubscribe(input_state_class_uri_);
  input_state_class_uri_ = uri;
  return HoxClient::Subscribe(input_state_class_uri_);
}

int HoxTouchClient::SubscribeToInputStateClassFromInputTarget() {
  const char* const kMethod = "SubscribeToInputStateClassFromInputTarget";
  std::unique_ptr<ZIB::HoxServerResponse> response =
      SendHttpRequest(input_target_uri_);
  LOG(INFO) << LogPrefix("HoxTouchClient", kMethod) << " "
            << static_cast<const void*>(this) << " uri:" << input_target_uri_
            << " response: " << static_cast<const void*>(response.get());
  if (!response)
    return 0;
  std::string state_class_uri;
  try {
    Poco::JSON::Object::Ptr data =
        response->getBodyAsJSON()->get("data").extract<Poco::JSON::Object::Ptr>();
    // A target without a state class is no error; the current subscription stays as it is.
    const bool has_state_class = data->has(kInputStateClass);
    LOG(INFO) << LogPrefix("HoxTouchClient", kMethod) << " "
              << static_cast<const void*>(this)
              << " has(inputStateClass): " << (has_state_class ? 1 : 0);
    if (!has_state_class)
      return 0;
    Poco::JSON::Object::Ptr state_class =
        data->get(kInputStateClass).extract<Poco::JSON::Object::Ptr>();
    state_class_uri = state_class->get("uri").convert<std::string>();
  } catch (const Poco::Exception& e) {
    // The input service's answer is outside input: a malformed one ends the
    // attempt instead of the caller's thread.
    LOG(ERROR) << kMethod << " malformed input target " << input_target_uri_
               << ": " << e.displayText();
    return 0;
  }
  LOG(INFO) << LogPrefix("HoxTouchClient", kMethod) << " "
            << static_cast<const void*>(this) << " uri: " << state_class_uri;
  // An empty URI is refused there and leaves the followed state class unchanged.
  SubscribeToInputStateClass(state_class_uri);
  return 0;
}

}  // namespace hox
