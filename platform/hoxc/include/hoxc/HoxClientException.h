// Exceptions of the service-interface client library.
#ifndef HOXC_HOX_CLIENT_EXCEPTION_H
#define HOXC_HOX_CLIENT_EXCEPTION_H

#include <Poco/Exception.h>

#include <string>

namespace ZIB {

/// A REST or WebSocket exchange with a service failed: the service could not be
/// reached, the connection broke while a request was under way, the answer was
/// no HTTP answer, or the client was asked for something it cannot do.
///
/// Unlike Poco::Exception, what() gives the whole text (name and message), so
/// that callers that log what() see the reason.
class HoxClientException : public Poco::Exception {
 public:
  explicit HoxClientException(const std::string& message, int code = 0);
  HoxClientException(const std::string& message, const std::string& argument, int code = 0);
  HoxClientException(const std::string& message, const Poco::Exception& cause, int code = 0);
  HoxClientException(const HoxClientException& other);
  ~HoxClientException() noexcept override;
  HoxClientException& operator=(const HoxClientException& other);

  const char* name() const noexcept override;
  const char* className() const noexcept override;
  const char* what() const noexcept override;
  Poco::Exception* clone() const override;
  void rethrow() const override;

 private:
  mutable std::string _what;
};

/// A WebSocket subscription client could not connect, send or receive, or a
/// subscription was refused for a reason other than the service's answer.
class WsClientException : public HoxClientException {
 public:
  explicit WsClientException(const std::string& message, int code = 0);
  WsClientException(const std::string& message, const std::string& argument, int code = 0);
  WsClientException(const std::string& message, const Poco::Exception& cause, int code = 0);
  WsClientException(const WsClientException& other);
  ~WsClientException() noexcept override;
  WsClientException& operator=(const WsClientException& other);

  const char* name() const noexcept override;
  const char* className() const noexcept override;
  Poco::Exception* clone() const override;
  void rethrow() const override;
};

}  // namespace ZIB

#endif
