/*
 * Takes one decoded reset element, checks that it carries a "uri", then converts, logs and reports
 * the members it finds, in a fixed order.
 */
#include "hox/client/factoryreset/reset/reset_element_message_handler.h"

#include <string>

#include "hox/client/factoryreset/reset/reset_client.h"
#include "hox/client/hox_log.h"

namespace hox {

namespace {

// The method name in the prefix is fixed, so this helper suits calls made from OnElementData.
void LogMember(const char* name, const std::string& value) {
  LOG(INFO) << LogPrefix("ResetElementMessageHandler", "OnElementData") << " "
            << name << ": " << value;
}

}  // namespace

void ResetElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  // Without a URI the callbacks could not say which element changed, so the element is dropped
  // silently.
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  // Absent members cause no callback. A JSON null counts as present but its conversion throws, so
  // a null category stops the later members too.
  if (data->has(ResetClient::kCategory)) {
    const std::string category =
        data->get(ResetClient::kCategory).convert<std::string>();
    LogMember(ResetClient::kCategory, category);
    if (listener_)
      listener_->OnCategoryChange(uri, category);
  }
  if (data->has(ResetClient::kIsFactoryDefault)) {
    const bool is_default =
        data->get(ResetClient::kIsFactoryDefault).convert<bool>();
    LogMember(ResetClient::kIsFactoryDefault, is_default ? "1" : "0");
    // Conversion and logging happen even without a listener.
    if (listener_)
      listener_->OnIsFactoryDefaultChange(uri, is_default);
  }
  if (data->has(ResetClient::kLastReset)) {
    const std::string last_reset =
        data->get(ResetClient::kLastReset).convert<std::string>();
    LogMember(ResetClient::kLastReset, last_reset);
    if (listener_)
      listener_->OnLastResetChange(uri, last_reset);
  }
  if (data->has(ResetClient::kRestrictionReason)) {
    const std::string reason =
        data->get(ResetClient::kRestrictionReason).convert<std::string>();
    LogMember(ResetClient::kRestrictionReason, reason);
    if (listener_)
      listener_->OnRestrictionReasonChange(uri, reason);
  }
}

}  // namespace hox
