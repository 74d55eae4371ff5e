#include "hox/service/browser/service_registry_listener.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include "hox/client/hox_log.h"
#include "hox/client/subscription_keeper.h"
#include "include/base/cef_logging.h"

namespace hox {

namespace {

const char kRegistryListenerName[] = "ServiceRegistryListener";

// Text form of any JSON value, as the JSON library converts it.
void ReadText(const Poco::JSON::Object& entry, const char* key, std::string* field) {
  if (entry.has(key)) *field = entry.get(key).convert<std::string>();
}

}  // namespace

ServiceRegistryListener::ServiceRegistryListener(ServiceRegistryDelegate* delegate)
    : delegate_(delegate) {
  // The listener is the client's handler: the client uses it and never
  // deletes it.
  service_registry_client_ = new HoxClient(kServiceRegistryPort, this);
  // The registry client is the only user of the registry's port here, so a
  // try under way may be cut short by closing its connection.
  keeper_.reset(new SubscriptionKeeper(service_registry_client_.get(), kRegistryListenerName, true));
  keeper_->on_attempt_ = [this](const std::string&, bool subscribed) {
    if (!first_result_) return;
    std::function<void(bool)> report;
    report.swap(first_result_);
    report(subscribed);
  };
  LOG(INFO) << LogPrefix(kRegistryListenerName, kRegistryListenerName) << " service_registry_client_ "
            << static_cast<const void*>(service_registry_client_.get());
}

ServiceRegistryListener::~ServiceRegistryListener() {
  LOG(INFO) << LogPrefix(kRegistryListenerName, "~ServiceRegistryListener");
  // Ends the tries first (at once, even one waiting for an answer).
  keeper_.reset();
  // The client's teardown waits for a message in delivery and ends the
  // subscription, so no callback can reach the table once it is gone.
  service_registry_client_ = nullptr;
  registry_.clear();
}

bool ServiceRegistryListener::SubscribeToServiceRegistry(const std::string& query) {
  if (!service_registry_client_) return false;
  const bool subscribed = service_registry_client_->Subscribe(query);
  keeper_->Keep(query, subscribed);
  return subscribed;
}

void ServiceRegistryListener::SubscribeInBackground(const std::string& query,
                                                    std::function<void(bool)> first_result) {
  first_result_ = std::move(first_result);
  keeper_->Keep(query, false);
}

ServiceRegistry ServiceRegistryListener::ReadEntry(const Poco::JSON::Object& entry) {
  ServiceRegistry record;
  ReadText(entry, "id", &record.id);
  ReadText(entry, "uri", &record.uri);
  if (entry.has("port")) {
    const Poco::Dynamic::Var port = entry.get("port");
    // A JSON integer as it is; text such as "49585" through the library's
    // conversion, which refuses what is no 32-bit number.
    record.port = port.convert<int>();
  }
  ReadText(entry, "name", &record.name);
  ReadText(entry, "privileges", &record.privileges);
  ReadText(entry, "serviceCategories", &record.serviceCategories);
  ReadText(entry, "timestamp", &record.timestamp);
  return record;
}

void ServiceRegistryListener::OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) {
  if (message.isNull() || !message->has("data")) return;
  try {
    Poco::JSON::Array::Ptr list = message->getArray("data");
    if (list.isNull()) {
      LOG(ERROR) << LogPrefix(kRegistryListenerName, "OnHoxData") << " data is no list";
      return;
    }
    LOG(INFO) << LogPrefix(kRegistryListenerName, "OnHoxData") << " data size : " << list->size();
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!list->isObject(i)) {
        LOG(ERROR) << LogPrefix(kRegistryListenerName, "OnHoxData") << " entry " << i << " is no object";
        return;
      }
      Poco::JSON::Object::Ptr entry = list->getObject(i);
      if (entry.isNull()) continue;
      const ServiceRegistry record = ReadEntry(*entry);
      const bool is_new = registry_.find(record.id) == registry_.end();
      if (is_new) LOG(INFO) << LogPrefix(kRegistryListenerName, "OnHoxData") << " uri: " << record.uri;
      registry_[record.id] = record;
      if (is_new && delegate_ != nullptr) delegate_->OnNewService(record);
    }
  } catch (const Poco::Exception& e) {
    // One bad registry message must not end the process; what was handled
    // before the fault stays recorded.
    LOG(ERROR) << LogPrefix(kRegistryListenerName, "OnHoxData") << " registry message dropped: "
               << e.displayText();
    return;
  }
  if (delegate_ != nullptr) delegate_->OnServiceListEnd();
}

}  // namespace hox
