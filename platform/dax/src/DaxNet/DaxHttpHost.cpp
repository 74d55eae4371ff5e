#include "DaxHttpHost.h"

#include <sys/socket.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <map>
#include <mutex>

#include "DaxHttpRouter.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kHttpHostLogDescription = {"Velmora/engine/http", "DaxHttpHost", 0};
const DaxLogEx::Logger s_httpHostLog(kHttpHostLogDescription);

/// A client that sends nothing for this long loses its connection: it holds
/// a request thread meanwhile.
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

 private:
  std::string m_origin;
};

std::mutex g_httpHostsMutex;                                // guards g_httpHosts
std::map<std::string, std::weak_ptr<DaxHttpHost>> g_httpHosts;  // fixed-port servers by "ip|port"

}  // namespace

struct DaxHttpHost::Server {
  Poco::ThreadPool pool;
  Poco::Net::ServerSocket socket;
  std::unique_ptr<Poco::Net::HTTPServer> http;
  Server(int threads) : pool(2, threads, 60) {}
};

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
    params->setKeepAliveTimeout(Poco::Timespan(kHttpHostReceiveTimeoutSeconds, 0));
    params->setMaxKeepAliveRequests(100);
    // Request threads look for the server's stop only between waits for
    // work: a short wait lets a stopping server end within a fraction of a
    // second (and free the connections still queued) instead of 10 s.
    params->setThreadIdleTime(Poco::Timespan(0, 200 * 1000));
    host->m_server.reset(new Server(limits.threads));
    host->m_server->socket = socket;
    host->m_server->http.reset(new Poco::Net::HTTPServer(new DaxHttpHostHandlerFactory(origin), host->m_server->pool,
                                                         socket, params));
    host->m_server->http->start();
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
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
}

DaxHttpHost::~DaxHttpHost() {
  if (!m_server) return;
  try {
    // The acceptor looks for the stop only between its 250 ms waits for a
    // connection: shutting the listening socket down ends its wait now
    // (its accept then fails until it sees the stop).
    ::shutdown(m_server->socket.impl()->sockfd(), SHUT_RD);
    // Running connections are aborted, so that their threads end now and
    // nothing outlives the server.
    m_server->http->stopAll(true);
    // The acceptor has ended; connections still in the listen backlog are
    // refused now instead of waiting for the server's destruction.
    m_server->socket.close();
    m_server->pool.joinAll();
  } catch (const Poco::Exception& e) {
    DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_WARNING, "stopping the HTTP server: %s", e.displayText().c_str());
  }
  m_server->http.reset();
  DAXLOG(s_httpHostLog, DaxLogEx::LEVEL_INFO, "HTTP server on port %u stopped", m_port);
}
