#include "hox/client/browser/engine/engine_client.h"

#include "hox/client/port_override.h"

namespace hox {

const char EngineClient::kResourceUri[] = "/browser/engines";
const char EngineClient::kAcceptLanguages[] = "acceptLanguages";
const char EngineClient::kCacheUsed[] = "cacheUsed";
const char EngineClient::kReset[] = "reset";

EngineClient::EngineClient(unsigned short port) : HoxClient(port, nullptr) {}

EngineClient::~EngineClient() = default;

int EngineClient::WillPrepare() {
  ApplyPortOverride("BROWSER_SERVICE_PORT", &port_);
  return 0;
}

bool EngineClient::SubscribeToResource() {
  return Subscribe(kResourceUri);
}

}  // namespace hox
