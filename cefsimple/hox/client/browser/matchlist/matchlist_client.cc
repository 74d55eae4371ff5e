#include "hox/client/browser/matchlist/matchlist_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char MatchlistClient::kResourceUri[] = "/browser/matchlists";
const char MatchlistClient::kKeyMatchTexts[] = "matchTexts";
const char MatchlistClient::kKeyTextIdsHmi[] = "textIdsHmi";

MatchlistClient::MatchlistClient(unsigned short port,
                                 HoxMessageHandler* handler)
    : HoxClient(port, handler) {}

MatchlistClient::~MatchlistClient() = default;

int MatchlistClient::WillPrepare() {
  ApplyPortOverride("BROWSER_SERVICE_PORT", &port_);
  return 0;
}

bool MatchlistClient::SubscribeToResource() {
  return Subscribe(kResourceUri);
}

std::string MatchlistClient::CreateMatchlist(const std::string& name) {
  LOG(INFO) << LogPrefix("MatchlistClient", "CreateMatchlist");
  return CreateElement(kResourceUri,
                       PropertyMap{{ZIB::HoxObject::KEY_NAME, name}});
}

bool MatchlistClient::PostMatchtexts(const std::string& uri,
                                     std::set<std::string> match_texts) {
  LOG(INFO) << LogPrefix("MatchlistClient", "PostMatchtexts") << " uri: " << uri;
  if (uri.empty())
    return false;
  return PostProperties(uri, PropertyMap{{kKeyMatchTexts, match_texts}});
}

bool MatchlistClient::PostTextIdsHmi(const std::string& uri,
                                     std::set<int> text_ids_hmi) {
  LOG(INFO) << LogPrefix("MatchlistClient", "PostTextIdsHmi") << " uri: " << uri;
  if (uri.empty())
    return false;
  return PostProperties(uri, PropertyMap{{kKeyTextIdsHmi, text_ids_hmi}});
}

}  // namespace hox
