/*
 * Creates rendering surface elements through the HoxClient base, sending the name, width and
 * height as a property map. The shorter overload fills in the default size and calls the longer
 * one, which returns the result of CreateElement unchanged. The remaining keys are not sent on
 * creation; the element message handler uses them to read published surfaces.
 */
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"

#include <hox/HoxObject.h>

#include "hox/client/hox_log.h"
#include "hox/client/port_override.h"

namespace hox {

const char RenderingSurfaceClient::kResourceUri[] =
    "/displaymanagement/renderingSurfaces";
const char RenderingSurfaceClient::kWidth[] = "width";
const char RenderingSurfaceClient::kHeight[] = "height";
const char RenderingSurfaceClient::kDisplay[] = "display";
const char RenderingSurfaceClient::kDesiredPixelDensity[] = "desiredPixelDensity";
const char RenderingSurfaceClient::kTopLeftX[] = "topLeftX";
const char RenderingSurfaceClient::kTopLeftY[] = "topLeftY";
const char RenderingSurfaceClient::kInternalIdentifier[] = "internalIdentifier";
// The values stand in the class; before C++17 these definitions are also needed once a constant is
// bound to a reference, or linking fails.
const int RenderingSurfaceClient::kDefaultRenderingSurfaceWidth;
const int RenderingSurfaceClient::kDefaultRenderingSurfaceHeight;

RenderingSurfaceClient::RenderingSurfaceClient(unsigned short port)
    : HoxClient(port, nullptr) {}

RenderingSurfaceClient::~RenderingSurfaceClient() {
  LOG(INFO) << LogPrefix("RenderingSurfaceClient", "~RenderingSurfaceClient")
            << " " << static_cast<const void*>(this);
}

int RenderingSurfaceClient::WillPrepare() {
  // Changes port_ in place, so it has to come before the log line for that to show the port in
  // use.
  ApplyPortOverride("DISPLAY_MGMT_PORT", &port_);
  LOG(INFO) << LogPrefix("RenderingSurfaceClient", "WillPrepare")
            << " Port Number:" << port_;
  return 0;
}

std::string RenderingSurfaceClient::CreateRenderingSurface(
    const std::string& name) {
  return CreateRenderingSurface(name, kDefaultRenderingSurfaceWidth,
                                kDefaultRenderingSurfaceHeight);
}

std::string RenderingSurfaceClient::CreateRenderingSurface(
    const std::string& name, int width, int height) {
  LOG(INFO) << LogPrefix("RenderingSurfaceClient", "CreateRenderingSurface");
  // Width and height go in as integers, the kind the element handler expects when it reads them
  // back.
  return CreateElement(kResourceUri,
                       PropertyMap{{ZIB::HoxObject::KEY_NAME, name},
                                   {kWidth, width},
                                   {kHeight, height}});
}

}  // namespace hox
