/*
 * Sets up the resettables service on top of HoxClient: names, port override, subscription and
 * posts. Requests go through the base class, whose Prepare calls WillPrepare before it connects.
 */
#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char ResettableClient::kServiceName[] = "factoryresetcontroller";
const char ResettableClient::kResourceUri[] =
    "/factoryresetcontroller/resettables";
const char ResettableClient::kCategory[] = "category";
const char ResettableClient::kIsFactoryDefault[] = "isFactoryDefault";
const char ResettableClient::kResettableClientsResets[] =
    "resettableClientsResets";
const char ResettableClient::kState[] = "state";
// These states are std::string objects built during static initialization, unlike the constant
// char arrays above, so static initializers elsewhere must not depend on them.
const std::string ResettableClient::kStateIdle = "idle";
const std::string ResettableClient::kStateResetRequest = "resetRequest";
const std::string ResettableClient::kStatePerforming = "performing";
const std::string ResettableClient::kStateOk = "ok";
const std::string ResettableClient::kStateFailed = "failed";

// The null handler makes HoxClient create and own a default one.
ResettableClient::ResettableClient(unsigned short port)
    : HoxClient(port, nullptr) {
  LOG(INFO) << LogPrefix("ResettableClient", "ResettableClient") << " "
            << static_cast<const void*>(this);
}

ResettableClient::~ResettableClient() {
  LOG(INFO) << LogPrefix("ResettableClient", "~ResettableClient") << " "
            << static_cast<const void*>(this);
}

// Prepare reads port_ for its connect options after this returns, so the override takes effect on
// the first connection.
int ResettableClient::WillPrepare() {
  ApplyPortOverride("FACTORYRESETCONTROLLER_SERVICE_PORT", &port_);
  return 0;
}

bool ResettableClient::SubscribeToResource(const std::string& query) {
  std::string uri = kResourceUri;
  // A query "a=b" gives "/factoryresetcontroller/resettables/?a=b". The base class records that
  // whole text, and Unsubscribe needs it unchanged.
  if (!query.empty())
    uri += "/?" + query;
  return Subscribe(uri);
}

// The caller's name is passed in only for the trace line, which is written before the URI check so
// that refused calls show up as well.
bool ResettableClient::PostMember(const char* function, const std::string& uri,
                                  const char* member,
                                  const std::string& value) {
  LOG(INFO) << LogPrefix("ResettableClient", function) << " "
            << " uri: " << uri << " " << member << ": " << value;
  if (uri.empty())
    return false;
  return PostProperty(uri, member, value);
}

// The text takes the std::string overload of PostProperty and travels as a JSON string, while
// CreateResettable sends a bool.
bool ResettableClient::PostIsFactoryDefault(const std::string& uri,
                                            const std::string& value) {
  return PostMember("PostIsFactoryDefault", uri, kIsFactoryDefault, value);
}

bool ResettableClient::PostState(const std::string& uri,
                                 const std::string& state) {
  return PostMember("PostState", uri, kState, state);
}

std::string ResettableClient::CreateResettable(
    const std::string& name, const std::string& category,
    bool is_factory_default, const std::string& resettable_clients_resets,
    const std::string& state) {
  LOG(INFO) << LogPrefix("ResettableClient", "CreateResettable");
  // Empty strings are still sent, because only an empty Var is left out of the JSON. The order of
  // this list does not matter, since the members are written sorted by name.
  return CreateElement(
      kResourceUri,
      PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                  {kCategory, category},
                  {kIsFactoryDefault, is_factory_default},
                  {kResettableClientsResets, resettable_clients_resets},
                  {kState, state}});
}

}  // namespace hox
