#include "hox/client/browser/instance/instance_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char InstanceClient::kResourceUri[] = "/browser/instances";
const char InstanceClient::kAudioInformation[] = "audioInformation";
const char InstanceClient::kBrowserState[] = "browserState";
const char InstanceClient::kEngine[] = "engine";
const char InstanceClient::kInputTarget[] = "inputTarget";
const char InstanceClient::kInstanceState[] = "instanceState";
const char InstanceClient::kPageContentHeight[] = "pageContentHeight";
const char InstanceClient::kPageContentWidth[] = "pageContentWidth";
const char InstanceClient::kPageTitle[] = "pageTitle";
const char InstanceClient::kRenderingSurface[] = "renderingSurface";
const char InstanceClient::kScrollPositionX[] = "scrollPositionX";
const char InstanceClient::kScrollPositionY[] = "scrollPositionY";
const char InstanceClient::kService[] = "service";
const char InstanceClient::kUrl[] = "url";
const char InstanceClient::kViewportHeight[] = "viewportHeight";
const char InstanceClient::kViewportWidth[] = "viewportWidth";
const char InstanceClient::kInstanceVisible[] = "visible";
const char InstanceClient::kInstanceInvisible[] = "invisible";
const char InstanceClient::kInstanceSuspend[] = "suspended";
const char InstanceClient::kBrowserLoading[] = "loading";
const char InstanceClient::kBrowserComplete[] = "complete";
const char InstanceClient::kBrowserIdle[] = "idle";
const char InstanceClient::kBrowserNotFound[] = "notFound";
const char InstanceClient::kBrowserOutofMemory[] = "outOfMemory";

InstanceClient::InstanceClient(unsigned short port) : HoxClient(port, nullptr) {}

InstanceClient::~InstanceClient() {
  LOG(INFO) << LogPrefix("InstanceClient", "~InstanceClient") << " "
            << static_cast<const void*>(this);
}

int InstanceClient::WillPrepare() {
  ApplyPortOverride("BROWSER_SERVICE_PORT", &port_);
  return 0;
}

bool InstanceClient::SubscribeToResource() {
  return Subscribe(kResourceUri);
}

template <typename Value>
bool InstanceClient::PostMember(const char* function, const std::string& uri,
                                const char* member, const Value& value) {
  LOG(INFO) << LogPrefix("InstanceClient", function) << " uri: " << uri << " "
            << member << ": " << value;
  if (uri.empty())
    return false;
  return PostProperty(uri, member, value);
}

bool InstanceClient::PostInstanceState(const std::string& uri,
                                       const std::string& state) {
  return PostMember("PostInstanceState", uri, kInstanceState, state);
}

bool InstanceClient::PostName(const std::string& uri, const std::string& name) {
  LOG(INFO) << LogPrefix("InstanceClient", "PostName") << " uri: " << uri
            << " name: " << name;
  if (uri.empty())
    return false;
  return PostProperty(uri, ZIB::HoxObject::KEY_NAME, name);
}

bool InstanceClient::PostScrollPositionX(const std::string& uri, int x) {
  return PostMember("PostScrollPositionX", uri, kScrollPositionX, x);
}

bool InstanceClient::PostScrollPositionY(const std::string& uri, int y) {
  return PostMember("PostScrollPositionY", uri, kScrollPositionY, y);
}

bool InstanceClient::PostService(const std::string& uri,
                                 const std::string& service) {
  return PostMember("PostService", uri, kService, service);
}

bool InstanceClient::PostUrl(const std::string& uri, const std::string& url) {
  return PostMember("PostUrl", uri, kUrl, url);
}

std::string InstanceClient::CreateInstance(const std::string& engine,
                                           const std::string& instance_state,
                                           const std::string& name,
                                           const std::string& url,
                                           int viewport_width,
                                           int viewport_height) {
  LOG(INFO) << LogPrefix("InstanceClient", "CreateInstance");
  return CreateElement(kResourceUri,
                       PropertyMap{{kEngine, engine},
                                   {kInstanceState, instance_state},
                                   {ZIB::HoxObject::KEY_NAME, name},
                                   {kUrl, url},
                                   {kViewportWidth, viewport_width},
                                   {kViewportHeight, viewport_height}});
}

std::string InstanceClient::CreateInstance(const std::string& engine,
                                           const std::string& instance_state,
                                           const std::string& name,
                                           const std::string& url) {
  LOG(INFO) << LogPrefix("InstanceClient", "CreateInstance");
  return CreateElement(kResourceUri,
                       PropertyMap{{kEngine, engine},
                                   {kInstanceState, instance_state},
                                   {ZIB::HoxObject::KEY_NAME, name},
                                   {kUrl, url}});
}

}  // namespace hox
