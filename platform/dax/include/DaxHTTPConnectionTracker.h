#ifndef DAX_HTTP_CONNECTION_TRACKER_H
#define DAX_HTTP_CONNECTION_TRACKER_H

#include "DaxHTTPHeaders.h"
#include "DaxStreamArray.h"
#include "DaxString.h"
#include "DaxTypes.h"

/// A numeric peer address as DaxHTTPConnectionTracker::DecodeURL gives it.
struct DaxSocketAddress {
  char host[64];  ///< an IPv4 or IPv6 address in text form, zero-terminated
  uint16_t port;
};

class DaxHTTPConnectionTracker;

/// One HTTP/1.1 exchange with a peer, made by
/// DaxHTTPConnectionTracker::RequestStart. Used by one thread at a time;
/// Release frees it (the tracker stays usable).
class DAX_API DaxHTTPConnection {
 public:
  /// Sends the request headers holds (first line and fields, in order)
  /// with request_body (may be null: no body), then replaces headers with
  /// the response's status line and fields and appends the response body
  /// to response_body (may be null: the body is read and dropped). flags
  /// must be 0. 0 for any status (read it with GetStatusCode); 11 for a
  /// bad argument; 24 when the peer does not answer within the receive
  /// time-out or takes more than the send time-out to accept the request;
  /// 30 when the peer closes or breaks the connection; 38 for a response
  /// that is not HTTP or a body over kMaxResponseBody bytes (the connection
  /// is dropped there); 14 when the tracker was cancelled; 12.
  VelmoraError Request(DaxHTTPHeaders* headers, DaxStreamArray* request_body, DaxStreamArray* response_body,
                       uint32_t flags);
  /// Closes the connection and frees the object.
  void Release();

  /// The largest response body Request reads.
  static constexpr uint32_t kMaxResponseBody = 1024 * 1024;

  struct Impl;

 private:
  explicit DaxHTTPConnection(Impl* impl) : m_impl(impl) {}
  ~DaxHTTPConnection();
  DaxHTTPConnection(const DaxHTTPConnection&) = delete;
  DaxHTTPConnection& operator=(const DaxHTTPConnection&) = delete;
  friend class DaxHTTPConnectionTracker;
  Impl* m_impl;
};

/// The engine's HTTP client: it opens connections to peers with shared
/// time-outs and can end every exchange it made from another thread
/// (Cancel). Thread-safe: connections of one tracker may run on several
/// threads at once.
class DAX_API DaxHTTPConnectionTracker {
 public:
  /// A new tracker in *out (time-outs 30000 ms each): 0, 11, 12. Free it
  /// with Delete.
  static VelmoraError Create(DaxHTTPConnectionTracker** out);
  /// Cancels what is running, waits for no one and frees the tracker; every
  /// connection it made must have been released first.
  void Delete();

  /// Time-outs in milliseconds for connecting, for each wait on the
  /// peer's answer, and for each wait to send; 0 keeps the current value.
  void SetConnectTimeout(uint32_t ms);
  void SetReceiveTimeout(uint32_t ms);
  void SetSendTimeout(uint32_t ms);

  /// Splits an "http://host[:port][/path][?query]" URL: the peer's numeric
  /// address (an IPv4 or bracketed IPv6 literal, or "localhost"; no name is
  /// looked up, so decoding never waits on a resolver), the host text as it
  /// goes into a HOST field ("host" or "host:port"), and the path with its
  /// query ("/" when the URL has none). 0; 11 for a null argument, another
  /// scheme, user information, a host that is no literal or a port outside
  /// 1…65535. Never touches the network.
  static VelmoraError DecodeURL(const char* url, DaxSocketAddress* address, DaxString* host, DaxString* path);

  /// Connects to address and hands out the connection in *out: 0; 11; 24
  /// when the connect time-out passes; 30 when the peer refuses; 14 when
  /// the tracker was cancelled; 12. flags must be 0.
  VelmoraError RequestStart(DaxHTTPConnection** out, const DaxSocketAddress& address, uint32_t flags);

  /// Ends every connect and exchange in progress with 14 within 100 ms,
  /// from any thread, and makes every later RequestStart and Request of
  /// this tracker answer 14 at once: a cancelled tracker stays cancelled.
  void Cancel();

  struct Impl;

 private:
  explicit DaxHTTPConnectionTracker(Impl* impl) : m_impl(impl) {}
  ~DaxHTTPConnectionTracker();
  DaxHTTPConnectionTracker(const DaxHTTPConnectionTracker&) = delete;
  DaxHTTPConnectionTracker& operator=(const DaxHTTPConnectionTracker&) = delete;
  Impl* m_impl;
};

#endif  // DAX_HTTP_CONNECTION_TRACKER_H
