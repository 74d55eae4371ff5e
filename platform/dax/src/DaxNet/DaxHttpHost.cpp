#include "DaxHttpHost.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxHttpRouter.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kHttpHostLogDescription = {"Velmora/engine/http", "DaxHttpHost", 0};
const DaxLogEx::Logger s_httpHostLog(kHttpHostLogDescription);

/// A client that sends nothing for this long within a request loses its
/// connection: it holds a request thread meanwhile.
constexpr int kHttpHostReceiveTimeoutSeconds = 10;

class DaxHttpHostRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit DaxHttpHostRequestHandler(const std::string& origin) : m_origin(origin) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    DaxHttpRouter::Instance().Handle(request, response, m_origin);
  }

 private:
  std::string m_origin;
};

class DaxHttpHostHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit DaxHttpHostHandlerFactory(const std::string& origin) : m_origin(origin) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new DaxHttpHostRequestHandler(m_origin);
  }
  /// Shuts down the socket of every running connection: their requests end.
  void AbortConnections() {
    const bool abort = true;
    serverStopped(this, abort);
  }

 private:
  std::string m_origin;
};

std::mutex g_httpHostsMutex;                                // guards g_httpHosts
std::map<std::string, std::weak_ptr<DaxHttpHost>> g_httpHosts;  // fixed-port servers by "ip|port"

uint64_t HttpHostSteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

struct DaxHttpHost::Server {
  Poco::ThreadPool pool;
  Poco::Net::ServerSocket socket;
  std::function<void()> abort_connections;  // the handler factory's, which the connection factory owns
  Poco::Net::TCPServerDispatcher* dispatcher = nullptr;  // reference counted by Poco
  Limits limits;
  int wake = -1;  // eventfd: the gate's stop
  std::thread gate;
  Server(int threads) : pool(2, threads, 60) {}
  ~Server() {
    if (dispatcher) dispatcher->release();
    if (wake >= 0) close(wake);
  }
  void Gate();
};

// The gate: accepts connections and holds each until its first bytes
// arrive (then the dispatcher gives it a request thread), it hangs up, or
// its idle time passes. One poll over all of them: silent clients cost a
// descriptor each, never a thread.
void DaxHttpHost::Server::Gate() {
  struct Waiting {
    Poco::Net::StreamSocket socket;
    uint64_t deadline;
  };
  std::deque<Waiting> waiting;
  std::vector<struct pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({socket.impl()->sockfd(), POLLIN, 0});
    uint64_t now = HttpHostSteadyMs();
    int timeout = -1;
    for (const Waiting& w : waiting) {
      fds.push_back({w.socket.impl()->sockfd(), POLLIN, 0});
      int left = w.deadline > now ? static_cast<int>(w.deadline - now) : 0;
      if (timeout < 0 || left < timeout) timeout = left;
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_ERROR, "gate of port %u: poll failed (errno %d)",
             socket.address().port(), errno);
      return;
    }
    if (fds[0].revents) return;
    now = HttpHostSteadyMs();
    // Walk the waiting connections by their poll entries; those that leave
    // are taken out behind the walk.
    std::deque<Waiting> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      short events = ready > 0 ? fds[i + 2].revents : 0;
      if (events & POLLIN) {
        try {
          dispatcher->enqueue(waiting[i].socket);
        } catch (const Poco::Exception&) {
        }
      } else if (events || waiting[i].deadline <= now) {
        try {
          waiting[i].socket.close();
        } catch (const Poco::Exception&) {
        }
      } else {
        still.push_back(waiting[i]);
      }
    }
    waiting.swap(still);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      try {
        Poco::Net::StreamSocket accepted = socket.acceptConnection();
        fcntl(accepted.impl()->sockfd(), F_SETFD, FD_CLOEXEC);
        accepted.setNoDelay(true);
        // Most clients send their request with the connection: it goes on
        // at once, without another turn of the poll.
        struct pollfd first = {accepted.impl()->sockfd(), POLLIN, 0};
        if (poll(&first, 1, 0) == 1 && (first.revents & POLLIN)) {
          dispatcher->enqueue(accepted);
          continue;
        }
        waiting.push_back({accepted, now + static_cast<uint64_t>(limits.idle_ms)});
        if (waiting.size() > static_cast<size_t>(limits.waiting)) {
          // The oldest silent connection makes room: a flood of them can
          // push out silent ones, never a request under way.
          DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_WARNING, "port %u: %d silent connections, the oldest closed",
                 socket.address().port(), limits.waiting);
          waiting.front().socket.close();
          waiting.pop_front();
        }
      } catch (const Poco::Exception&) {
        // A connection that went before it was accepted, or no descriptor
        // left: the others go on.
      }
    }
  }
}

VelmoraError DaxHttpHost::Acquire(const std::string& ip, uint16_t port, const Limits& limits,
                                  std::shared_ptr<DaxHttpHost>* out) {
  std::string bind_ip = ip.empty() ? "127.0.0.1" : ip;
  Poco::Net::IPAddress address;
  if (!Poco::Net::IPAddress::tryParse(bind_ip, address)) return DAXERR_INVALID_ARG;
  std::string key = address.toString() + "|" + std::to_string(port);
  std::lock_guard<std::mutex> lock(g_httpHostsMutex);
  if (port != 0) {
    auto it = g_httpHosts.find(key);
    if (it != g_httpHosts.end()) {
      if (auto running = it->second.lock()) {
        *out = running;
        return DAX_OK;
      }
      g_httpHosts.erase(it);
    }
  }
  try {
    std::shared_ptr<DaxHttpHost> host(new DaxHttpHost);
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(address, port), true);
    socket.listen(64);
    // Processes the unit starts do not inherit the server.
    fcntl(socket.impl()->sockfd(), F_SETFD, FD_CLOEXEC);
    host->m_ip = address.isWildcard() ? "" : address.toString();
    host->m_port = socket.address().port();
    std::string shown = address.family() == Poco::Net::IPAddress::IPv6 ? "[" + address.toString() + "]"
                                                                       : address.toString();
    std::string origin = "http://" + shown + ":" + std::to_string(host->m_port);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(limits.threads);
    params->setMaxQueued(limits.queue);
    params->setTimeout(Poco::Timespan(kHttpHostReceiveTimeoutSeconds, 0));
    params->setKeepAlive(true);
    // A kept-alive connection holds its thread while it waits for the next
    // request: the wait is short, and the client connects again after it.
    params->setKeepAliveTimeout(Poco::Timespan(limits.keepalive_ms / 1000, (limits.keepalive_ms % 1000) * 1000));
    params->setMaxKeepAliveRequests(100);
    // Request threads look for the server's stop only between waits for
    // work: a short wait lets a stopping server end within a fraction of a
    // second (and free the connections still queued) instead of 10 s.
    params->setThreadIdleTime(Poco::Timespan(0, 200 * 1000));
    host->m_server.reset(new Server(limits.threads));
    Server& server = *host->m_server;
    server.socket = socket;
    server.limits = limits;
    server.wake = eventfd(0, EFD_CLOEXEC);
    if (server.wake < 0) return DAXERR_OUT_OF_MEMORY;
    DaxHttpHostHandlerFactory* handler_factory = new DaxHttpHostHandlerFactory(origin);
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers(handler_factory);
    server.abort_connections = [handler_factory] { handler_factory->AbortConnections(); };
    Poco::Net::TCPServerConnectionFactory::Ptr connections(new Poco::Net::HTTPServerConnectionFactory(params, handlers));
    server.dispatcher = new Poco::Net::TCPServerDispatcher(connections, server.pool, params);
    server.gate = std::thread([&server] { server.Gate(); });
    if (port != 0) g_httpHosts[key] = host;
    DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_INFO, "HTTP server listening at %s", origin.c_str());
    *out = host;
    return DAX_OK;
  } catch (const Poco::Net::NetException& e) {
    DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_ERROR, "cannot listen at %s port %u: %s", bind_ip.c_str(), port,
           e.displayText().c_str());
    return DAXERR_BUSY;
  } catch (const Poco::Exception& e) {
    DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_ERROR, "cannot start the HTTP server at %s port %u: %s", bind_ip.c_str(),
           port, e.displayText().c_str());
    return DAXERR_BUSY;
  } catch (const std::system_error&) {
    return DAXERR_OUT_OF_MEMORY;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

DaxHttpHost::~DaxHttpHost() {
  if (!m_server) return;
  Server& server = *m_server;
  try {
    // The gate ends (closing the connections still silent), then the
    // dispatcher; running connections are aborted, so that their threads
    // end now and nothing outlives the server.
    if (server.gate.joinable()) {
      uint64_t one = 1;
      if (write(server.wake, &one, sizeof one) != sizeof one) {
      }
      server.gate.join();
    }
    // A process started meanwhile may hold the listening socket too:
    // shutting it down (not only closing our descriptor) refuses new
    // connections everywhere at once.
    ::shutdown(server.socket.impl()->sockfd(), SHUT_RD);
    if (server.dispatcher) server.dispatcher->stop();
    if (server.abort_connections) server.abort_connections();
    // Connections still in the listen backlog are refused now instead of
    // waiting for the server's destruction.
    server.socket.close();
    server.pool.joinAll();
  } catch (const Poco::Exception& e) {
    DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_WARNING, "stopping the HTTP server: %s", e.displayText().c_str());
  }
  DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_INFO, "HTTP server on port %u stopped", m_port);
}
