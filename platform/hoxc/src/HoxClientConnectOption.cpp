/*
 * Holds the settings that say where and how a client connects, and makes them usable as a map key.
 * The client factories look up cached clients by this value, so equality and ordering decide which
 * callers share a client. The text form goes into the messages of client exceptions.
 */
#include <hoxc/HoxClientConnectOption.h>

#include <tuple>

namespace ZIB {

const std::string HoxClientConnectOption::DEFAULT_HOST = "localhost";
const std::string HoxClientConnectOption::DEFAULT_USER = "";

// Stores the values unchecked; port 0 or an empty host is refused when a HoxClient is built.
HoxClientConnectOption::HoxClientConnectOption(Poco::UInt16 port, const std::string& host, bool secure,
                                               bool authenticate, const std::string& user, bool keepAlive)
    : _port(port), _host(host), _secure(secure), _authenticate(authenticate), _user(user), _keepAlive(keepAlive) {}

Poco::UInt16 HoxClientConnectOption::getPort() const { return _port; }
const std::string& HoxClientConnectOption::getHost() const { return _host; }
bool HoxClientConnectOption::isSecure() const { return _secure; }
bool HoxClientConnectOption::isAuthenticate() const { return _authenticate; }
const std::string& HoxClientConnectOption::getUser() const { return _user; }
bool HoxClientConnectOption::isKeepAlive() const { return _keepAlive; }

// Flags appear only when they differ from the plain case: port 80 on localhost without keep-alive
// gives "localhost:80 no-keep-alive".
std::string HoxClientConnectOption::toString() const {
  std::string text = _host + ":" + std::to_string(_port);
  if (!_user.empty()) text += " user " + _user;
  if (_secure) text += " secure";
  if (_authenticate) text += " authenticate";
  if (!_keepAlive) text += " no-keep-alive";
  return text;
}

bool HoxClientConnectOption::operator==(const HoxClientConnectOption& other) const {
  return std::tie(_port, _host, _secure, _authenticate, _user, _keepAlive) ==
         std::tie(other._port, other._host, other._secure, other._authenticate, other._user, other._keepAlive);
}
bool HoxClientConnectOption::operator!=(const HoxClientConnectOption& other) const { return !(*this == other); }
// Must compare the same fields as operator==, or a map would treat differing options as one key.
bool HoxClientConnectOption::operator<(const HoxClientConnectOption& other) const {
  return std::tie(_port, _host, _secure, _authenticate, _user, _keepAlive) <
         std::tie(other._port, other._host, other._secure, other._authenticate, other._user, other._keepAlive);
}

}  // namespace ZIB
