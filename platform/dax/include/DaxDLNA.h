#ifndef DAX_DLNA_H
#define DAX_DLNA_H

#include "DaxCharArray.h"
#include "DaxHTTPHeaders.h"
#include "DaxString.h"
#include "IDaxUnknown.h"

class DaxDLNADevice;

/// The engine's DLNA stack: one instance per settings URL, made by
/// g_class_factory.CreateInstance(out, settings URL, DaxDLNA::class_id,
/// DaxDLNA::iid, ...) once the module that implements it (libDaxNet) is
/// loaded. An instance owns a share of the HTTP server of its address; the
/// devices created on it (DaxDLNADevice::Create) are served under their own
/// root paths by that server, so several devices can share one address.
///
/// Settings URL: "dlna://<name>?base=<base URL>" and any parameters of the
/// settings text ("threads=N" request threads, "queue=N" connections
/// waiting for a thread), as CreateSettingsUrl writes it. The base URL
/// "http://address:port" names the listening address: an IPv4 or IPv6
/// literal (empty or missing: 127.0.0.1) and a port (0 or missing: a free
/// one). Instances with the same address and a fixed port share one server.
class DaxDLNA : public IDaxUnknown {
 public:
  /// The address the HTTP server listens on: *ip the literal, empty when
  /// it listens on every address; *port the port. 0, 11.
  virtual VelmoraError GetHTTPServerAddress(DaxString* ip, uint16_t* port) = 0;

  /// Writes the settings URL of an instance: the base URL and the settings
  /// text (URL parameters, "threads=16&queue=64"), under name. The other
  /// arguments (a flags word, an interface name, two further texts and a
  /// port) are taken for compatibility and not used. 0, 11, 12.
  static DAX_API VelmoraError CreateSettingsUrl(DaxString* out, uint32_t flags, const char* interface_name,
                                                const char* base_url, const char* unused1, const char* unused2,
                                                uint32_t unused_port, const char* settings, const char* name);
  /// The root path under which device is served ("/CloudCacheServer/<uuid>"):
  /// 0; 13 when the device is not created.
  static DAX_API VelmoraError GetDeviceRootURL(DaxDLNADevice* device, DaxString* root);
  /// Wraps the response fragment into a SOAP 1.1 envelope in *body and sets
  /// *headers to a 200 response with content type, length, server and date.
  /// extra (optional) is written into the envelope's Header element. 0, 11, 12.
  static DAX_API VelmoraError FormatSoapBody(DaxHTTPHeaders* headers, DaxCharArray* body, const char* fragment,
                                             const char* extra);
  /// Writes a UPnP error response: HTTP 500 with a SOAP fault carrying the
  /// UPnPError errorCode (code) and errorDescription (description). The
  /// engine error that led to it is not sent. 0, 11, 12.
  static DAX_API VelmoraError FormatUPnPErrorResponse(const char* code, const char* description, VelmoraError error,
                                                      DaxHTTPHeaders* headers, DaxCharArray* body);

  /// The class name CreateInstance takes: "DaxDLNA".
  static DAX_API const char class_id[];
  /// Identifier of this interface: "DaxDLNA".
  static DAX_API const char iid[];
};

/// Writes a fresh random (version 4) UUID, 36 characters in lower case
/// without braces or "uuid:", into *out: 0, 11, 12.
DAX_API VelmoraError upnp_generate_random_uuid(DaxString* out);

#endif  // DAX_DLNA_H
