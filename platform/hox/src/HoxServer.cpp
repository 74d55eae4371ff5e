/*
 * Passes the server's public calls on to HoxServerCore and keeps a process-wide list of started
 * servers. A server enters the list once its core has started and leaves it before its core stops,
 * so runningServers() does not offer one that is still starting. The list holds plain pointers and
 * owns nothing; the destructor takes its own server out through shutdown().
 */
#include <hox/HoxServer.h>

#include <hox/WsService.h>

#include "HoxLog.h"
#include "HoxServerCore.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <pthread.h>

namespace ZIB {

const int HoxServer::DEFAULT_MAX_THREADS = 32;

namespace {
std::mutex g_serversMutex;  // serialises changes of g_servers
// Read on every reference written, so readers take a snapshot without a
// lock; start and shutdown replace it.
std::shared_ptr<const std::vector<HoxServer*>> g_servers = std::make_shared<const std::vector<HoxServer*>>();

// Copies the list, changes the copy and swaps it in, so a reader keeps the list it has loaded. The
// mutex covers the whole sequence; without it two writers could start from the same copy and one
// change would be lost.
void changeServers(const std::function<void(std::vector<HoxServer*>&)>& change) {
  std::lock_guard<std::mutex> lock(g_serversMutex);
  auto servers = std::make_shared<std::vector<HoxServer*>>(*std::atomic_load(&g_servers));
  change(*servers);
  std::atomic_store(&g_servers, std::shared_ptr<const std::vector<HoxServer*>>(std::move(servers)));
}
}  // namespace

HoxServer::HoxServer(const std::string& name, Poco::UInt16 port)
    : _core(std::make_unique<HoxServerCore>(*this, name, port)) {}

HoxServer::~HoxServer() {
  shutdown(true);
  // The services go while the core still exists: their resources tell it
  // that they go.
  _core->deleteServices();
  _core.reset();
}

void HoxServer::init(int argc, char** argv) { _core->init(argc, argv); }
void HoxServer::addService(WsService* service) { _core->addService(service); }
WsService* HoxServer::getService(const std::string& name) const { return _core->getService(name); }
std::vector<std::string> HoxServer::getServiceNames() const { return _core->getServiceNames(); }

void HoxServer::start() {
  // Throws when the port cannot be bound; the server is then not listed.
  _core->start();
  changeServers([this](std::vector<HoxServer*>& servers) {
    if (std::find(servers.begin(), servers.end(), this) == servers.end()) servers.push_back(this);
  });
}

void HoxServer::shutdown(bool wait) {
  changeServers([this](std::vector<HoxServer*>& servers) {
    servers.erase(std::remove(servers.begin(), servers.end(), this), servers.end());
  });
  _core->shutdown(wait);
}

bool HoxServer::isRunning() const { return _core->isRunning(); }

// Blocks the caller until SIGINT or SIGTERM arrives. Both have to be blocked for sigwait() to
// collect them; the mask holds for this thread and for threads it creates afterwards.
void HoxServer::waitForTerminationRequest() {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  int received = 0;
  sigwait(&termination, &received);
  HOX_INFO("termination requested (signal %d)", received);
}

const std::string& HoxServer::getName() const { return _core->name(); }
Poco::UInt16 HoxServer::getPort() const { return _core->port(); }

WsResource* HoxServer::resolve(const std::string& uri, std::string& elementId) const {
  return _core->resolve(uri, elementId);
}

std::vector<HoxServer*> HoxServer::runningServers(Poco::UInt16 port) {
  const std::shared_ptr<const std::vector<HoxServer*>> servers = std::atomic_load(&g_servers);
  // Port 0 asks for all servers, whatever their port.
  if (port == 0) return *servers;
  std::vector<HoxServer*> result;
  for (HoxServer* server : *servers) {
    if (port == 0 || server->getPort() == port) result.push_back(server);
  }
  return result;
}

void HoxServer::setRequestFilter(RequestFilter filter) { _core->setRequestFilter(std::move(filter)); }
void HoxServer::setMessageObserver(MessageObserver observer) { _core->setMessageObserver(std::move(observer)); }
std::size_t HoxServer::reapWebSocketConnections() { return _core->reapWebSocketConnections(); }

HoxServerCore& HoxServer::core() { return *_core; }

}  // namespace ZIB
