// Where and how a client reaches one service.
#ifndef HOXC_HOX_CLIENT_CONNECT_OPTION_H
#define HOXC_HOX_CLIENT_CONNECT_OPTION_H

#include <Poco/Types.h>

#include <string>

namespace ZIB {

/// The address of one service (host and port) and the way the client talks to
/// it. The factories keep one client per distinct option, so two options that
/// compare equal share a client.
///
/// The head unit's services all run on the local host over plain HTTP; the
/// clients pass (port, DEFAULT_HOST, false, false, DEFAULT_USER, true).
class HoxClientConnectOption {
 public:
  /// "localhost": the services of the head unit run on the local host.
  static const std::string DEFAULT_HOST;
  /// The empty user: the client acts for no particular user.
  static const std::string DEFAULT_USER;

  /// Builds an option. `secure` asks for TLS and `authenticate` for a login
  /// as `user`; neither exists on the local service interface, and a client
  /// built from an option that sets one of them fails with
  /// HoxClientException. `user` also tells clients apart in the factories
  /// and in the log. `keepAlive` lets the REST client reuse its connections
  /// and lets a WebSocket client connect again after a lost connection on its
  /// next use.
  explicit HoxClientConnectOption(Poco::UInt16 port, const std::string& host = DEFAULT_HOST,
                                  bool secure = false, bool authenticate = false,
                                  const std::string& user = DEFAULT_USER, bool keepAlive = true);

  Poco::UInt16 getPort() const;
  const std::string& getHost() const;
  bool isSecure() const;
  bool isAuthenticate() const;
  const std::string& getUser() const;
  bool isKeepAlive() const;

  /// "host:port" with the user and the flags, for log lines.
  std::string toString() const;

  bool operator==(const HoxClientConnectOption& other) const;
  bool operator!=(const HoxClientConnectOption& other) const;
  /// Strict order, so that options can key the factories' maps.
  bool operator<(const HoxClientConnectOption& other) const;

 private:
  Poco::UInt16 _port;
  std::string _host;
  bool _secure;
  bool _authenticate;
  std::string _user;
  bool _keepAlive;
};

}  // namespace ZIB

#endif
