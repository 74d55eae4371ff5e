// The REST/WebSocket server of a process.
#ifndef HOX_HOX_SERVER_H
#define HOX_HOX_SERVER_H

#include <Poco/Types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZIB {

class WsService;
class WsResource;
class HoxServerCore;
class HoxRequest;

/// What a request filter (HoxServer::setRequestFilter) makes of a REST
/// request.
struct HoxRequestVerdict {
  enum Action {
    kRoute,   ///< route it to its resource as usual
    kAnswer,  ///< answer it with `status` and `body` (content type JSON)
    kClose    ///< close the connection without an answer
  };
  Action action = kRoute;
  int status = 0;
  std::string body;
};

/// Serves the services added to it over HTTP (REST) and WebSocket on one
/// port of the local host (127.0.0.1 and ::1), with a pool of request threads
/// (so a handler can make synchronous REST calls to its own server), one
/// thread per WebSocket connection and one publisher thread that delivers
/// publications in order, outside the resources' locks.
class HoxServer {
 public:
  /// Request threads per listening socket (32). A kept-alive client
  /// connection holds a thread while it waits for its next request (at most
  /// 5 seconds), so the pool is larger than the requests ever under way.
  static const int DEFAULT_MAX_THREADS;

  /// Builds a stopped server. Port 0 takes a free port when started
  /// (getPort tells which).
  HoxServer(const std::string& name, Poco::UInt16 port);
  /// Shuts down (waiting) and deletes the services.
  virtual ~HoxServer();

  HoxServer(const HoxServer&) = delete;
  HoxServer& operator=(const HoxServer&) = delete;

  /// Takes the program's arguments; recognises "--hox-threads=<n>" (request
  /// threads) and ignores every other argument.
  void init(int argc, char** argv);
  /// Adds a service (the server takes ownership); a service of the same name
  /// is replaced and deleted. May be called before or after start.
  void addService(WsService* service);
  /// The service of that name, or null.
  WsService* getService(const std::string& name) const;
  /// Names of the services, in name order.
  std::vector<std::string> getServiceNames() const;

  /// Opens the port and serves; returns once the server accepts connections.
  /// Throws Poco::Net::NetException (such as a port in use) when it cannot.
  void start();
  /// Stops serving: closes the listening sockets and the WebSocket
  /// connections, and with `wait` waits for the request threads and the
  /// publisher to finish. Idempotent.
  void shutdown(bool wait = true);
  /// Whether the server serves.
  bool isRunning() const;

  /// Blocks the calling thread until the process gets SIGINT or SIGTERM.
  /// hox_init blocks those signals in every thread made after it, so that
  /// this wait receives them.
  static void waitForTerminationRequest();

  const std::string& getName() const;
  /// The port served (the chosen one after start with port 0).
  Poco::UInt16 getPort() const;

  /// Resolves a path ("/svc/res" or "/svc/res/id"; a query is ignored) to
  /// its resource and element id (empty for a list); null when nothing
  /// serves it.
  WsResource* resolve(const std::string& uri, std::string& elementId) const;

  /// The running servers of this process listening on `port` (0: all), for
  /// resolving element references.
  static std::vector<HoxServer*> runningServers(Poco::UInt16 port);

  /// Sees every REST request (body read, query parsed) before it is
  /// routed, on the request's thread, and may answer it or drop its
  /// connection in place of the resource. Set it before `start`. Test
  /// tools use it to play a failing service.
  using RequestFilter = std::function<HoxRequestVerdict(const HoxRequest& request)>;
  void setRequestFilter(RequestFilter filter);

  /// Called on the connection's reader thread for every "subscribe" and
  /// "unsubscribe" message a WebSocket client sends, with the message text
  /// as received, its "event" and the code of the answer about to go out
  /// (200 when accepted). Set it before `start`.
  using MessageObserver =
      std::function<void(const std::string& type, const std::string& event, const std::string& text, int code)>;
  void setMessageObserver(MessageObserver observer);

  /// Test hook: joins the threads of the WebSocket connections that have
  /// ended and answers how many are still open. A test that must know no
  /// thread of a closed connection still runs (a leak check after each
  /// fuzz input) waits until this answers 0.
  std::size_t reapWebSocketConnections();

  /// The library's core (request handling, subscriptions, publisher).
  HoxServerCore& core();

 private:
  std::unique_ptr<HoxServerCore> _core;
};

}  // namespace ZIB

#endif
