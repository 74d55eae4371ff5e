#ifndef DAX_HTTP_HOST_H
#define DAX_HTTP_HOST_H

#include <stdint.h>

#include <memory>
#include <string>

#include "DaxTypes.h"

/// One listening HTTP server (Poco HTTPServer) and its threads, shared by
/// the DaxDLNA instances of one address. The last holder stops it: the
/// acceptor ends, running connections are aborted and their threads joined.
class DaxHttpHost {
 public:
  /// Limits of a server, from the settings text.
  struct Limits {
    int threads = 96;  ///< request threads (each open connection holds one)
    int queue = 64;    ///< accepted connections waiting for a thread
  };

  /// The server of ip:port, shared when it runs already and port is fixed,
  /// else started: 0; 11 for an address that is not an IP literal; 26 when
  /// the port is taken; 12.
  static VelmoraError Acquire(const std::string& ip, uint16_t port, const Limits& limits,
                              std::shared_ptr<DaxHttpHost>* out);
  ~DaxHttpHost();

  /// The literal it listens on; "" for every address.
  const std::string& Ip() const { return m_ip; }
  /// The port it listens on (the one given, or the free one chosen).
  uint16_t Port() const { return m_port; }

 private:
  struct Server;
  DaxHttpHost() = default;
  std::string m_ip;
  uint16_t m_port = 0;
  std::unique_ptr<Server> m_server;
};

#endif  // DAX_HTTP_HOST_H
