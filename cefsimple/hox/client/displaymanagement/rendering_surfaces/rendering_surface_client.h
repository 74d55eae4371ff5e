// Client of the display management's "/displaymanagement/renderingSurfaces".
#ifndef HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_CLIENT_H_
#define HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_CLIENT_H_

#include <string>

#include "hox/client/hox_client.h"

namespace hox {

// Creates the rendering surface a browser draws into; the base's Delete
// removes it. The port given (normally 49600) is replaced by
// "DISPLAY_MGMT_PORT" when that holds a port number.
class RenderingSurfaceClient : public HoxClient {
 public:
  static const char kResourceUri[];  // "/displaymanagement/renderingSurfaces"
  static const char kWidth[];
  static const char kHeight[];
  static const char kDisplay[];
  static const char kDesiredPixelDensity[];
  static const char kTopLeftX[];
  static const char kTopLeftY[];
  static const char kInternalIdentifier[];
  static const int kDefaultRenderingSurfaceWidth = 1560;
  static const int kDefaultRenderingSurfaceHeight = 700;

  explicit RenderingSurfaceClient(unsigned short port);
  // Writes a trace line with the client's address.
  ~RenderingSurfaceClient() override;

  // Applies "DISPLAY_MGMT_PORT" and logs the port in use; always 0.
  int WillPrepare() override;
  // A surface of the default size 1560 x 700; its URI, or empty.
  std::string CreateRenderingSurface(const std::string& name);
  // A surface of that size; its URI, or empty.
  std::string CreateRenderingSurface(const std::string& name, int width,
                                     int height);
};

}  // namespace hox

#endif  // HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_CLIENT_H_
