#ifndef DAX_HTTP_SERVER_H
#define DAX_HTTP_SERVER_H

#include "DaxTypes.h"

class IDaxVfsHttpClient;

/// Match modes of DaxHTTPServer::AppendHTTPClientHandler.
enum : uint32_t {
  DAX_HTTP_MATCH_EXACT = 0,   ///< the request path equals the root
  DAX_HTTP_MATCH_PREFIX = 1,  ///< the request path is the root or lies under it
};

/// A handler of requests for resources: given the request's absolute URL
/// ("http://address:port/path?query") and its method ("GET" or "HEAD"), it
/// sets *handled and stores in *out a new reference to the resource to
/// stream, or returns an error (118 or 52: 404, 11: 400, 24: 504, 26: 503,
/// any other: 500). Called on the HTTP server's request threads, several at
/// once. The server then opens the resource (IDaxVfsHttpClient::Open) and
/// reads it, waiting at most 10 s each time; a failure before the first
/// byte is answered with a status (118 or 52: 404, 24: 504, 14: 503, 30 or
/// 38: 502, any other: 500), one after it ends the connection short.
typedef VelmoraError (*DaxHTTPClientCallback)(void* context, const char* url, const char* method,
                                              IDaxVfsHttpClient** out, bool* handled);

/// The engine's HTTP servers (one per listening address, made by DaxDLNA
/// instances) and the table of resource handlers they share. GET and HEAD
/// requests under a handler's root are answered from the resource its
/// callback hands out: 200 with Content-Length (or chunked when the size is
/// unknown), 206 with Content-Range for one byte range, 416 with
/// "Content-Range: bytes */size" for a range past the end, 200 with the whole
/// body for several ranges. Thread-safe.
class DAX_API DaxHTTPServer {
 public:
  /// Adds a handler for the path root ("/dev/1234"): 0; 11 for a null or
  /// relative root, a null callback or an unknown mode; 13 when the root has
  /// a handler already; 12.
  static VelmoraError AppendHTTPClientHandler(const char* root, void* context, DaxHTTPClientCallback callback,
                                              uint32_t match_mode);
  /// Removes the handler of root and returns once the requests it is
  /// serving have ended (the resources they stream are cancelled): 0, 11,
  /// or 118 when root has no handler. Must not be called from the handler.
  static VelmoraError RemoveHTTPClientHandler(const char* root);
};

#endif  // DAX_HTTP_SERVER_H
