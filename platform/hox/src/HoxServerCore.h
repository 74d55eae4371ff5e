// The inner working of HoxServer: HTTP servers, request dispatch,
// WebSocket connections, subscriptions and the publisher.
#ifndef HOX_SRC_HOX_SERVER_CORE_H
#define HOX_SRC_HOX_SERVER_CORE_H

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/Types.h>

#include <hox/HoxServer.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZIB {

class HoxElement;
class HoxServer;
class WsConnectionContext;
class WsResource;
class WsService;
class WsSubscription;

class HoxServerCore {
 public:
  /// Largest request body accepted (16 MiB); a larger one is answered 413.
  static const std::size_t kMaxBodySize;
  /// Most WebSocket connections open at once (256); more are answered 503.
  static const std::size_t kMaxConnections;

  HoxServerCore(HoxServer& owner, const std::string& name, Poco::UInt16 port);
  ~HoxServerCore();

  // Services (owned).
  void addService(WsService* service);
  WsService* getService(const std::string& name) const;
  std::vector<std::string> getServiceNames() const;
  void deleteServices();
  // The service named by the longest leading run of `segments` (joined by
  // "/"), and in `named` how many segments its name has; null and 0 if none.
  WsService* findServiceByPrefix(const std::vector<std::string>& segments, size_t& named) const;
  WsResource* resolve(const std::string& uri, std::string& elementId) const;

  // Running.
  void init(int argc, char** argv);
  void start();
  void shutdown(bool wait);
  bool isRunning() const;
  const std::string& name() const;
  Poco::UInt16 port() const;

  // Test hooks (set before start, read by the request and reader threads).
  void setRequestFilter(HoxServer::RequestFilter filter);
  void setMessageObserver(HoxServer::MessageObserver observer);
  void observeMessage(const std::string& type, const std::string& event, const std::string& text, int code) const;
  /// Joins the threads of the connections that have ended; how many are open.
  std::size_t reapWebSocketConnections();

  // Requests (HTTP threads).
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

  // Subscriptions (WebSocket reader threads).
  void addSubscription(Poco::SharedPtr<WsSubscription> subscription);
  void removeSubscription(Poco::SharedPtr<WsSubscription> subscription);

  // Publications: queued here, delivered on the publisher thread.
  void queueElementPublication(WsResource* resource, const std::string& elementId);
  /// Writes the element now for each query its subscribers asked with (the
  /// caller holds the lock guarding its values) and queues that text.
  void queueElementSnapshot(WsResource* resource, const HoxElement& element);
  void queueListPublication(WsResource* resource);
  void queueInitialPublication(Poco::SharedPtr<WsSubscription> subscription);
  /// Drops the subscriptions and queued publications of a resource that is
  /// about to go, and waits until the publisher no longer uses it.
  void forgetResource(WsResource* resource);

 private:
  /// Data written once for every subscription of one URI (path and query).
  struct Written {
    std::shared_ptr<const std::string> data;
    std::string paging;
  };
  struct Job {
    enum Kind { kElement, kList, kInitial, kSnapshot } kind;
    WsResource* resource;
    std::string elementId;
    Poco::SharedPtr<WsSubscription> subscription;
    std::map<std::string, Written> written;  // kSnapshot: by subscribed URI
    unsigned long long change;               // the change count it was queued at
  };

  void handleRest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
  void handleWebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
  void answerServices(const std::string& path, Poco::Net::HTTPServerResponse& response);
  void reapConnections();
  void publisherLoop();
  void runJob(const Job& job);
  void queueJob(Job job);
  std::vector<Poco::SharedPtr<WsSubscription>> subscriptionsOf(WsResource* resource);

  HoxServer& _owner;
  const std::string _name;
  Poco::UInt16 _port;
  int _maxThreads;

  HoxServer::RequestFilter _requestFilter;
  HoxServer::MessageObserver _messageObserver;

  mutable std::mutex _servicesMutex;  // guards _services
  std::map<std::string, WsService*> _services;

  std::mutex _runMutex;  // guards start and shutdown
  std::atomic<bool> _running;
  std::unique_ptr<Poco::ThreadPool> _pool;
  std::vector<std::unique_ptr<Poco::Net::HTTPServer>> _servers;
  std::vector<Poco::Net::ServerSocket> _sockets;  // one per server, in the same order

  std::mutex _connectionsMutex;  // guards _connections
  std::vector<std::shared_ptr<WsConnectionContext>> _connections;
  unsigned long _connectionCount;

  std::mutex _subscriptionsMutex;  // guards _subscriptions
  std::multimap<WsResource*, Poco::SharedPtr<WsSubscription>> _subscriptions;

  std::mutex _jobsMutex;  // guards _jobs, _currentResource, _stopPublisher
  std::condition_variable _jobsChanged;
  std::deque<Job> _jobs;
  WsResource* _currentResource;
  bool _stopPublisher;
  std::thread _publisher;
};

}  // namespace ZIB

#endif
