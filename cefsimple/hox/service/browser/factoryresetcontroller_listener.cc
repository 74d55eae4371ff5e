/*
 * Registers the browser's reset with a controller that is reached over a client with two message
 * handlers. Service announcements set flags until the required services are known, and then the
 * list of resettables is subscribed. Each resettable reported by that list is fetched over HTTP,
 * and its reset value is compared with the browser's own reset elements. A match is recorded,
 * written into the engine resource, subscribed on its own and passed to the delegate. Later change
 * messages only update a record that already exists, so the match has to come first.
 */
#include "hox/service/browser/factoryresetcontroller_listener.h"

#include <chrono>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <hox/HoxObject.h>

#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_message_handler.h"
#include "hox/client/hox_log.h"
#include "hox/client/subscription_keeper.h"
#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_element.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/factoryreset/factoryreset_service.h"
#include "hox/service/factoryreset/reset/reset_resource.h"
#include "include/base/cef_logging.h"

namespace hox {

namespace {

const char kControllerListenerName[] = "FactoryResetControllerListener";

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A null engine, or one whose parent is not an EngineResource, leaves engines_ null. Matching
// still works then and only the step that sets the engine's reset is skipped.
FactoryResetControllerListener::FactoryResetControllerListener(EngineElement* engine)
    : delegate_(nullptr),
      engines_(engine != nullptr ? dynamic_cast<EngineResource*>(engine->getParent()) : nullptr),
      engine_id_(engine != nullptr ? engine->getId() : std::string()),
      browser_service_seen_(false),
      reset_service_seen_(false),
      controller_seen_(false),
      subscribed_(false) {
  // The client is made first, since both the handlers and the keeper are attached to it.
  resettable_client_ = new ResettableClient(kControllerPort);
  ResettableElementMessageHandler* element_handler = new ResettableElementMessageHandler();
  element_handler->listener_ = this;
  ResettableResourceMessageHandler* resource_handler = new ResettableResourceMessageHandler();
  resource_handler->listener_ = this;
  // The client's own router owns both handlers from here on.
  resettable_client_->GetMessageHandler()->SetElementMessageHandler(element_handler);
  resettable_client_->GetMessageHandler()->SetResourceMessageHandler(resource_handler);
  // The keeper gets a bare pointer to the client, so it must be gone before this listener gives up
  // its reference to the client.
  keeper_.reset(new SubscriptionKeeper(resettable_client_.get(), kControllerListenerName));
}

FactoryResetControllerListener::~FactoryResetControllerListener() {
  LOG(INFO) << LogPrefix(kControllerListenerName, "~FactoryResetControllerListener") << " "
            << static_cast<const void*>(this);
  // First the deliveries: dropping the handlers waits for a message in
  // delivery, which may still match a resettable and hand its subscription
  // to the keeper, and lets no later message reach this listener.
  resettable_client_->Reset();
  // Then the tries, which use the client, and the subscriptions at the
  // controller, the one a last match made included.
  keeper_.reset();
  // Records are cleared last: the callbacks that use them can no longer run once the client has
  // been reset.
  resettable_client_ = nullptr;
  resettables_.clear();
}

bool FactoryResetControllerListener::NamesResetElement(const std::string& value,
                                                       const std::string& reset_id,
                                                       const std::string& reset_uri) {
  if (reset_id.empty()) return false;
  if (value == reset_id) return true;
  if (!reset_uri.empty() && value == reset_uri) return true;
  return EndsWith(value, "/" + reset_id);
}

// The flags stay set between calls, so the services may be announced in any order. After a failed
// subscription they are still set, and the next announcement of any service starts another
// attempt.
void FactoryResetControllerListener::OnNewService(const ServiceRegistry& service) {
  if (subscribed_) return;
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnNewService") << " " << service.name << " "
            << service.uri;
  // Made only to learn the ports after their environment overrides.
  EngineClient engine_client(kBrowserServicePort);
  ResetClient reset_client(kBrowserServicePort);
  // Name and port must both agree; a service of the same name on another port does not count.
  if (service.name == BrowserService::SERVICE_NAME && service.port == engine_client.GetPort())
    browser_service_seen_ = true;
  if (service.name == FactoryResetService::SERVICE_NAME &&
      service.port == reset_client.GetPort())
    reset_service_seen_ = true;
  if (service.name == ResettableClient::kServiceName &&
      service.port == resettable_client_->GetPort())
    controller_seen_ = true;
  // The sleep blocks the calling thread, so each attempt made here delays later announcements by a
  // second.
  if (browser_service_seen_ && reset_service_seen_ && controller_seen_) {
    // Gives the controller, which registers itself just before it serves,
    // time to take subscriptions.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    subscribed_ = SubscribeToResettableResource(service);
  }
}

bool FactoryResetControllerListener::SubscribeToResettableResource(
    const ServiceRegistry& registry) {
  (void)registry;
  // The name filter is part of the URI, which is why OnNewElement logs the name of a resettable
  // but does not compare it. The same text is the key under which the keeper holds the
  // subscription.
  const std::string uri = std::string(ResettableClient::kResourceUri) + "/?name=" +
                          ResetResource::kBrowserResetName;
  const bool subscribed = resettable_client_->Subscribe(uri);
  LOG(INFO) << LogPrefix(kControllerListenerName, "SubscribeToResettableResource") << " " << uri
            << (subscribed ? " successed" : " failed");
  keeper_->Keep(uri, subscribed);
  return subscribed;
}

// The notification brings only a URI, so the element itself has to be fetched. If nothing comes
// back, no record is made.
void FactoryResetControllerListener::OnNewElement(const std::string& uri) {
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnNewElement") << " " << uri;
  Poco::JSON::Object::Ptr resettable = resettable_client_->SendHttpRequestAndGetDataJson(uri);
  if (resettable.isNull()) return;
  // Converting a JSON value to text throws when the types do not fit. The matching step is inside
  // the block too, so a Poco exception from there also ends here.
  try {
    if (resettable->has(ZIB::HoxObject::KEY_NAME)) {
      LOG(INFO) << LogPrefix(kControllerListenerName, "OnNewElement") << " name: "
                << resettable->get(ZIB::HoxObject::KEY_NAME).convert<std::string>();
    }
    if (!resettable->has(ResettableClient::kResettableClientsResets)) return;
    const std::string value =
        resettable->get(ResettableClient::kResettableClientsResets).convert<std::string>();
    LOG(INFO) << LogPrefix(kControllerListenerName, "OnNewElement") << " resettableClientsResets: " << value;
    OnResettableClientsResetsUriChange(uri, value);
  } catch (const Poco::Exception& e) {
    // A resettable that cannot be read is not recorded; the other elements
    // of the same list are still reported.
    LOG(ERROR) << LogPrefix(kControllerListenerName, "OnNewElement") << " " << uri << ": "
               << e.displayText();
  }
}

// Reached from OnNewElement for a fresh resettable and as a change callback for a known one, so a
// record may or may not exist.
void FactoryResetControllerListener::OnResettableClientsResetsUriChange(
    const std::string& uri, const std::string& value) {
  auto recorded = resettables_.find(uri);
  if (recorded != resettables_.end()) {
    if (recorded->second.resettableClientsResets.find(value) != std::string::npos) return;
    // Category, default flag and state go with the old record; the URI is recorded again only if
    // the new value matches below.
    resettables_.erase(recorded);
  }

  // The list is fetched anew at each call, so the value is compared with the resets that exist
  // now.
  ResetClient reset_client(kBrowserServicePort);
  Poco::JSON::Array::Ptr resets =
      reset_client.SendHttpRequestAndGetDataJsonArray(std::string(ResetClient::kResourceUri) + "/");
  if (resets.isNull() || resets->size() == 0) return;

  for (std::size_t i = 0; i < resets->size(); ++i) {
    Poco::JSON::Object::Ptr reset = resets->getObject(i);
    // An array entry that is not a JSON object comes back as a null pointer.
    if (reset.isNull()) continue;
    if (!reset->has(ZIB::HoxObject::KEY_URI) || !reset->has(ZIB::HoxObject::KEY_ID)) continue;
    std::string reset_uri;
    std::string reset_id;
    // The inner block limits a bad id or URI to its own entry; the remaining resets are still
    // compared.
    try {
      reset_uri = reset->get(ZIB::HoxObject::KEY_URI).convert<std::string>();
      reset_id = reset->get(ZIB::HoxObject::KEY_ID).convert<std::string>();
    } catch (const Poco::Exception& e) {
      LOG(ERROR) << LogPrefix(kControllerListenerName, "OnResettableClientsResetsUriChange") << " "
                 << e.displayText();
      continue;
    }
    if (!NamesResetElement(value, reset_id, reset_uri)) {
      LOG(INFO) << LogPrefix(kControllerListenerName, "OnResettableClientsResetsUriChange")
                << " Not matched.. resettableClientsResets with reset in Engine ";
      continue;
    }
    LOG(INFO) << LogPrefix(kControllerListenerName, "OnResettableClientsResetsUriChange")
              << " Matched! resettableClientsResets with reset in Engine " << reset_uri;
    // Recorded before the subscription is made, because the change callbacks ignore a URI without
    // a record. The fields not set here keep their defaults until such a message arrives.
    Resettable record;
    record.resettableClientsResets = value;
    record.resetUri = reset_uri;
    resettables_[uri] = record;
    // The element's own URI: the value may be an id or a full URL, which
    // neither the engine's reference nor a subscription can take.
    if (engines_ != nullptr) engines_->SetResetOf(engine_id_, reset_uri);
    const bool subscribed = resettable_client_->Subscribe(uri);
    LOG(INFO) << LogPrefix(kControllerListenerName, "OnResettableClientsResetsUriChange") << " " << uri
              << (subscribed ? " successed" : " failed");
    keeper_->Keep(uri, subscribed);
    // The delegate is told whether or not the subscription succeeded, since the keeper goes on
    // trying.
    if (delegate_ != nullptr) delegate_->OnResettableHasReset(uri, reset_uri);
  }
}

void FactoryResetControllerListener::OnElementDeleted(const std::string& uri) {
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnElementDeleted") << " " << uri;
  auto recorded = resettables_.find(uri);
  if (recorded == resettables_.end()) return;
  // Must run before the erase, as the reset URI is read from the record.
  if (delegate_ != nullptr) delegate_->OnResettableResetDeleted(uri, recorded->second.resetUri);
  // The keeper forgets the URI before it is unsubscribed, so that it does not subscribe it again.
  keeper_->Forget(uri);
  resettable_client_->Unsubscribe(uri);
  resettables_.erase(uri);
}

// Like the two callbacks below, this ignores resettables that never matched and values equal to
// the recorded one.
void FactoryResetControllerListener::OnCategoryChange(const std::string& uri,
                                                      const std::string& category) {
  auto recorded = resettables_.find(uri);
  if (recorded == resettables_.end() || recorded->second.category == category) return;
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnCategoryChange") << "[" << uri
            << "] category: " << category;
  recorded->second.category = category;
}

// A new record starts with false, so a first message saying false changes and logs nothing.
void FactoryResetControllerListener::OnIsFactoryDefaultChange(const std::string& uri,
                                                              bool is_factory_default) {
  auto recorded = resettables_.find(uri);
  if (recorded == resettables_.end() || recorded->second.isFactoryDefault == is_factory_default)
    return;
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnIsFactoryDefaultChange") << "[" << uri
            << "] is_default: " << (is_factory_default ? "true" : "false");
  recorded->second.isFactoryDefault = is_factory_default;
}

void FactoryResetControllerListener::OnStateChange(const std::string& uri,
                                                   const std::string& state) {
  auto recorded = resettables_.find(uri);
  if (recorded == resettables_.end() || recorded->second.state == state) return;
  LOG(INFO) << LogPrefix(kControllerListenerName, "OnStateChange") << "[" << uri << "] state:" << state;
  recorded->second.state = state;
}

}  // namespace hox
