/*
 * Creates reset elements and subscribes to their resource, both through the HoxClient base.
 * CreateReset packs its arguments into a property map and returns the result of CreateElement
 * unchanged, so the caller learns of a failure from an empty URI.
 */
#include "hox/client/factoryreset/reset/reset_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char ResetClient::kResourceUri[] = "/FactoryReset/resets";
const char ResetClient::kCategory[] = "category";
const char ResetClient::kIsFactoryDefault[] = "isFactoryDefault";
const char ResetClient::kLastReset[] = "lastReset";
const char ResetClient::kRestrictionReason[] = "restrictionReason";

ResetClient::ResetClient(unsigned short port) : HoxClient(port, nullptr) {}

ResetClient::~ResetClient() = default;

int ResetClient::WillPrepare() {
  // Replaces port_ in place; the result is 0 whether or not an override was applied.
  ApplyPortOverride("BROWSER_SERVICE_PORT", &port_);
  return 0;
}

bool ResetClient::SubscribeToResource() {
  return Subscribe(kResourceUri);
}

std::string ResetClient::CreateReset(const std::string& name,
                                     const std::string& category,
                                     bool is_factory_default) {
  LOG(INFO) << LogPrefix("ResetClient", "CreateReset");
  // Only the name, category and default flag are sent; "lastReset" and "restrictionReason" are
  // left out of a new element.
  return CreateElement(kResourceUri,
                       PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                                   {kCategory, category},
                                   {kIsFactoryDefault, is_factory_default}});
}

}  // namespace hox
