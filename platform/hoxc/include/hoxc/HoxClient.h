// Synchronous REST client of one service.
#ifndef HOXC_HOX_CLIENT_H
#define HOXC_HOX_CLIENT_H

#include <hoxc/HoxClientConnectOption.h>

#include <Poco/Timespan.h>

#include <memory>
#include <string>

namespace ZIB {

class HoxClientRequest;
class HoxServerResponse;
class HoxClientSessionPool;

/// Sends REST requests to one service (host and port) and waits for the
/// answer. One client may be used by several threads at once: each send
/// takes a connection of its own from a small pool of kept-alive connections.
///
/// Usually obtained from HoxClientFactory, which keeps one client per
/// connect option; it may also be built directly or derived from.
class HoxClient {
 public:
  /// Time a send waits for the connection and for each read or write before
  /// it gives up (30 seconds).
  static const Poco::Timespan DEFAULT_TIMEOUT;

  /// Builds a client for the service the option names. Connects lazily, on
  /// the first send. Throws HoxClientException when the option asks for TLS
  /// or a login.
  explicit HoxClient(const HoxClientConnectOption& option);
  /// The same with the option's parts: host, port, secure, authenticate,
  /// user, keepAlive (see HoxClientConnectOption).
  HoxClient(const std::string& host, Poco::UInt16 port, bool secure, bool authenticate,
            const std::string& user, bool keepAlive);
  virtual ~HoxClient();

  HoxClient(const HoxClient&) = delete;
  HoxClient& operator=(const HoxClient&) = delete;

  /// Sends the request and fills `response` with status, reason, headers and
  /// body; returns when the whole answer has been read. Any HTTP status is an
  /// answer (the caller judges it). Failures: Poco::Net::ConnectionResetException
  /// when the service closed the connection under way, HoxClientException for
  /// every other failure to reach the service or to read its answer.
  void send(const HoxClientRequest& request, HoxServerResponse& response);

  /// The option this client was built with.
  const HoxClientConnectOption& getOption() const;

  /// Changes the time-out of later sends.
  void setTimeout(const Poco::Timespan& timeout);
  Poco::Timespan getTimeout() const;

 private:
  HoxClientConnectOption _option;
  std::unique_ptr<HoxClientSessionPool> _pool;
};

}  // namespace ZIB

#endif
