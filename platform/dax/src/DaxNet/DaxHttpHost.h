#ifndef DAX_HTTP_HOST_H
#define DAX_HTTP_HOST_H

#include <stdint.h>

#include <memory>
#include <string>

#include "DaxTypes.h"

/// One listening HTTP server (Poco's HTTP connections on a thread pool) and
/// its threads, shared by the DaxDLNA instances of one address. A
/// connection gets a request thread only once its first request has begun
/// to arrive: until then it waits at the gate, a thread of the server that
/// polls every waiting connection, so that clients that connect and send
/// nothing cannot hold the request threads. The last holder stops it: the
/// gate and the dispatcher end, running connections are aborted and their
/// threads joined.
class DaxHttpHost {
 public:
  /// Limits of a server, from the settings text.
  struct Limits {
    int threads = 96;            ///< request threads (each connection in a request holds one)
    int queue = 64;              ///< connections with a request waiting for a thread
    int waiting = 256;           ///< silent connections held at the gate; past it the oldest is closed
    int idle_ms = 10000;         ///< how long a connection may stay silent before its first request
    int keepalive_ms = 1000;     ///< how long a thread waits for a kept-alive connection's next request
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
