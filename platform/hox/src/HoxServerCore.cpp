/*
 * Runs the HTTP servers on the loopback interfaces, routes REST requests to the resources of the
 * registered services and delivers their changes to WebSocket subscribers. REST handlers run on
 * pool threads, while WebSocket connections read on threads of their own. Changes become jobs in
 * one queue, which a single publisher thread works off in order, writing each subscribed URI once
 * and delivering the text to its subscribers. Services, connections, subscriptions and jobs each
 * have their own mutex, and the code avoids calling services, resources or slow connection work
 * while holding one. start() and shutdown() exclude each other through _runMutex.
 */
#include "HoxServerCore.h"

#include <hox/HoxElement.h>
#include <hox/HoxException.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsResource.h>
#include <hox/WsService.h>
#include <hox/WsSubscription.h>
#include <hox/util/StringUtil.h>
#include <hox/util/TimedReadWriteLock.h>

#include "HoxLog.h"
#include "JsonText.h"
#include "WsConnectionContext.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ZIB {

// 16777216 bytes; a body of exactly this size is still accepted, one byte more is answered with
// 413.
const std::size_t HoxServerCore::kMaxBodySize = 16 * 1024 * 1024;
// The 256th connection is still accepted; with 256 open the next upgrade gets 503.
const std::size_t HoxServerCore::kMaxConnections = 256;

namespace {
// How long a shutdown lets publications already made reach the subscribers.
const int kShutdownFlushMs = 500;
}  // namespace

namespace {

// Every request goes to the core; it tells REST from WebSocket itself.
class CoreRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit CoreRequestHandler(HoxServerCore& core) : _core(core) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    _core.handleRequest(request, response);
  }

 private:
  HoxServerCore& _core;
};

// The HTTP server owns the factory, and Poco deletes each handler after its request. Both hold
// only a reference to the core, so the core has to outlive the servers and their request threads.
class CoreRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit CoreRequestHandlerFactory(HoxServerCore& core) : _core(core) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new CoreRequestHandler(_core);
  }

 private:
  HoxServerCore& _core;
};

void writeAnswer(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
                 const Poco::Net::NameValueCollection& headers = Poco::Net::NameValueCollection()) {
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  response.setContentType("application/json");
  // Set after the content type, so a header of the same name passed by the caller replaces it.
  for (const auto& header : headers) response.set(header.first, header.second);
  response.sendBuffer(body.data(), body.size());
}

// The same, flushed to the socket at once: an answer sent while its handler
// goes on working must not wait in the response's buffer until the handler
// returns (sendBuffer leaves it there).
void writeAnswerAtOnce(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
                       const Poco::Net::NameValueCollection& headers) {
  response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
  response.setContentType("application/json");
  for (const auto& header : headers) response.set(header.first, header.second);
  // Must be known before send(), which writes the header block; the client needs the length to see
  // where the body ends on a connection that stays open.
  response.setContentLength(static_cast<std::streamsize>(body.size()));
  // The handler goes on after this answer: no next request on this connection.
  if (Poco::icompare(headers.get("Connection", ""), "close") == 0) response.setKeepAlive(false);
  std::ostream& out = response.send();
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.flush();
}

std::string errorBody(int code, const std::string& message) {
  Poco::JSON::Object body;
  body.set("status", "err");
  body.set("code", code);
  body.set("message", message);
  return json_text::compact(body);
}

// Cuts a path at its slashes and drops empty pieces: "/a//b/" gives "a" and "b", and "/" gives an
// empty list. Doubled and trailing slashes therefore make no difference to routing.
std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> segments;
  Util::StringUtil::split(path, '/', segments, false);
  segments.erase(std::remove(segments.begin(), segments.end(), std::string()), segments.end());
  return segments;
}

bool isWebSocketUpgrade(const Poco::Net::HTTPServerRequest& request) {
  return Poco::icompare(request.get("Upgrade", ""), "websocket") == 0;
}

}  // namespace

// Only stores the settings; sockets and threads come with start().
HoxServerCore::HoxServerCore(HoxServer& owner, const std::string& name, Poco::UInt16 port)
    : _owner(owner),
      _name(name),
      _port(port),
      _maxThreads(HoxServer::DEFAULT_MAX_THREADS),
      _running(false),
      _connectionCount(0),
      _currentResource(nullptr),
      _stopPublisher(false) {}

HoxServerCore::~HoxServerCore() { shutdown(true); }

// ---- services ---------------------------------------------------------------

void HoxServerCore::addService(WsService* service) {
  if (service == nullptr) return;
  service->setServer(&_owner);
  WsService* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(_servicesMutex);
    auto found = _services.find(service->getName());
    if (found != _services.end() && found->second != service) replaced = found->second;
    _services[service->getName()] = service;
  }
  HOX_INFO("%s: service \"%s\" added", _name.c_str(), service->getName().c_str());
  // Deleted after the lock is released, because a service's destructor may call back into the
  // core, and a call that needs _servicesMutex would block for ever.
  delete replaced;
}

// The core keeps ownership; the pointer is good until the service is replaced or deleteServices()
// runs.
WsService* HoxServerCore::getService(const std::string& name) const {
  std::lock_guard<std::mutex> lock(_servicesMutex);
  auto found = _services.find(name);
  return found == _services.end() ? nullptr : found->second;
}

std::vector<std::string> HoxServerCore::getServiceNames() const {
  std::lock_guard<std::mutex> lock(_servicesMutex);
  std::vector<std::string> names;
  for (const auto& entry : _services) names.push_back(entry.first);
  return names;
}

void HoxServerCore::deleteServices() {
  std::map<std::string, WsService*> services;
  {
    std::lock_guard<std::mutex> lock(_servicesMutex);
    // Empties the map in one step under the lock, so lookups find nothing from now on and the
    // destructors below run without the lock.
    services.swap(_services);
  }
  for (auto& entry : services) delete entry.second;
}

WsService* HoxServerCore::findServiceByPrefix(const std::vector<std::string>& segments,
                                              size_t& named) const {
  // Tries the longest name first. For "api/v1/x/7" it looks up all four segments, then "api/v1/x",
  // "api/v1" and "api", and the first hit sets named, here 3 if "api/v1/x" exists. An empty list
  // skips the loop, so segments[0] is read only when it exists.
  for (size_t count = segments.size(); count >= 1; --count) {
    std::string name = segments[0];
    for (size_t i = 1; i < count; ++i) name += "/" + segments[i];
    WsService* service = getService(name);
    if (service != nullptr) {
      named = count;
      return service;
    }
  }
  named = 0;
  return nullptr;
}

// Finds the resource for a URI and sets elementId when the URI names an element; an empty
// elementId means the whole list. With the service "api/v1/audiomanagement", the path
// "/api/v1/audiomanagement/zones/3" gives the resource "zones" and the element "3". Null means
// that no resource matches; whether the element exists is not checked here.
WsResource* HoxServerCore::resolve(const std::string& uri, std::string& elementId) const {
  elementId.clear();
  const std::string path = uri.substr(0, uri.find_first_of("?#"));
  const std::vector<std::string> segments = pathSegments(path);
  // A service's name may have several segments ("api/v1/audiomanagement"):
  // the longest leading run of segments that names a service wins, and what
  // follows it is the resource and the element.
  size_t named = 0;
  WsService* service = findServiceByPrefix(segments, named);
  if (service != nullptr) {
    const size_t rest = segments.size() - named;
    if (rest == 1) return service->getResource(segments[named]);
    if (rest == 2) {
      WsResource* resource = service->getResource(segments[named]);
      if (resource != nullptr) elementId = segments[named + 1];
      return resource;
    }
    // Either nothing follows the service name or more than two segments do. handleRest() turns the
    // first case of a GET into a description of the service.
    return nullptr;
  }
  // The root service serves its resources below "/" itself; its resource
  // with the empty name is the root list, "/<id>" its elements.
  WsService* root = getService("");
  if (root == nullptr) return nullptr;
  if (segments.empty()) return root->getResource("");
  if (segments.size() == 1) {
    WsResource* named = root->getResource(segments[0]);
    // A resource of that name goes before an element of the root list with the same id.
    if (named != nullptr) return named;
    WsResource* list = root->getResource("");
    if (list != nullptr) elementId = segments[0];
    return list;
  }
  if (segments.size() == 2) {
    WsResource* named = root->getResource(segments[0]);
    if (named != nullptr) elementId = segments[1];
    return named;
  }
  return nullptr;
}

// ---- running ----------------------------------------------------------------

void HoxServerCore::init(int argc, char** argv) {
  const std::string prefix = "--hox-threads=";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string argument(argv[i]);
    int threads = 0;
    if (Util::StringUtil::startsWith(argument, prefix) &&
        Poco::NumberParser::tryParse(argument.substr(prefix.size()), threads) && threads >= 2 && threads <= 256) {
      _maxThreads = threads;
    }
  }
}

void HoxServerCore::start() {
  std::lock_guard<std::mutex> lock(_runMutex);
  // A second start of a running server does nothing.
  if (_running) return;
  Poco::Net::ServerSocket ipv4;
  // A port that cannot be bound throws here, before any thread exists, so nothing has to be
  // undone.
  ipv4.bind(Poco::Net::SocketAddress("127.0.0.1", _port), true);
  ipv4.listen(128);
  // With port 0 the system picks a free one. Reading it back lets the IPv6 socket use the same
  // number and port() report the real one.
  _port = ipv4.address().port();
  std::vector<Poco::Net::ServerSocket> sockets{ipv4};
  try {
    // Clients may name the local host "::1" (the MirrorLink service does).
    Poco::Net::ServerSocket ipv6;
    // Restricted to IPv6, so it does not compete with the IPv4 socket for the same port.
    ipv6.bind6(Poco::Net::SocketAddress("::1", _port), true, true);
    ipv6.listen(128);
    sockets.push_back(ipv6);
  } catch (const Poco::Exception& error) {
    HOX_INFO("%s: no IPv6 loopback on port %u: %s", _name.c_str(), static_cast<unsigned>(_port),
             error.displayText().c_str());
  }

  // One pool serves both HTTP servers, so its limit grows with the number of sockets: 32 threads
  // and two sockets give 32 * 2 + 2 = 66.
  _pool = std::make_unique<Poco::ThreadPool>(2, _maxThreads * static_cast<int>(sockets.size()) + 2, 60, 0);
  {
    std::lock_guard<std::mutex> jobsLock(_jobsMutex);
    // A previous shutdown() leaves the flag set; a publisher started with it would end at once.
    _stopPublisher = false;
  }
  _publisher = std::thread([this] { publisherLoop(); });
  for (const auto& socket : sockets) {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(_maxThreads);
    params->setMaxQueued(256);
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    // An idle kept-alive connection holds a request thread; let it go soon,
    // so that handlers calling their own server always find one free.
    params->setKeepAliveTimeout(Poco::Timespan(5, 0));
    params->setTimeout(Poco::Timespan(30, 0));
    params->setServerName("hox/" + _name);
    auto server = std::make_unique<Poco::Net::HTTPServer>(new CoreRequestHandlerFactory(*this), *_pool, socket, params);
    server->start();
    _servers.push_back(std::move(server));
    // Kept in step with _servers: shutdown() pairs a socket with its server by index.
    _sockets.push_back(socket);
  }
  // Set last. Until then queueJob() drops publications and WebSocket upgrades get 503.
  _running = true;
  HOX_INFO("%s: serving on port %u with %d request threads", _name.c_str(), static_cast<unsigned>(_port),
           _maxThreads);
}

// Stops in a fixed order: the HTTP servers first, so no new work arrives, then the waiting
// publications, the connections, the publisher and at last the pool. A call on a stopped server
// returns at once, so the destructors can call it again without harm.
void HoxServerCore::shutdown(bool wait) {
  std::lock_guard<std::mutex> lock(_runMutex);
  if (!_running && _servers.empty()) return;
  // Cleared before anything is stopped, so that from here on new jobs and WebSocket upgrades are
  // turned away.
  _running = false;
  // An acceptor looks for the stop only between its 250 ms waits for a
  // connection, and a core has two of them: shutting each listening socket
  // down first ends its wait at once (its accept fails until it sees the
  // stop), so that a process with several servers stops without pausing.
  for (size_t i = 0; i < _servers.size(); ++i) {
    if (i < _sockets.size()) ::shutdown(_sockets[i].impl()->sockfd(), SHUT_RD);
    _servers[i]->stopAll(true);
  }
  // Connections still in the listen backlog are refused now.
  for (auto& socket : _sockets) socket.close();
  _sockets.clear();
  // What was published before the shutdown (such as a list the owner
  // cleared just before) still reaches its subscribers, if they take it
  // within a short while: no fixed pause, no long wait for a slow one.
  const auto flushed = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownFlushMs);
  {
    std::unique_lock<std::mutex> jobsLock(_jobsMutex);
    // An empty queue alone is not enough: the publisher takes a job out before it runs it, and
    // _currentResource shows that one is still running.
    _jobsChanged.wait_until(jobsLock, flushed, [this] { return _jobs.empty() && _currentResource == nullptr; });
  }
  std::vector<std::shared_ptr<WsConnectionContext>> connections;
  {
    std::lock_guard<std::mutex> connectionsLock(_connectionsMutex);
    // Taken out under the lock but stopped without it, since stopping can take a while and request
    // threads may need the list.
    connections.swap(_connections);
  }
  // The deadline is one point in time shared with the wait above, not a new period for each
  // connection. If the jobs took 200 ms, all connections together have the remaining 300 ms.
  for (auto& connection : connections) connection->drain(flushed);
  // They close together: each waits a little for its client's Close.
  for (auto& connection : connections) connection->requestStop();
  for (auto& connection : connections) connection->stop();
  connections.clear();
  {
    std::lock_guard<std::mutex> jobsLock(_jobsMutex);
    // Changed under the mutex, so the publisher cannot miss it between testing its condition and
    // going to sleep. Jobs left after the flush period are dropped.
    _stopPublisher = true;
    _jobs.clear();
  }
  _jobsChanged.notify_all();
  // Joined with _jobsMutex released, because the publisher needs that mutex to leave its loop.
  if (_publisher.joinable()) _publisher.join();
  if (wait && _pool) _pool->joinAll();
  // The servers go before the pool whose threads they run on.
  _servers.clear();
  _pool.reset();
  {
    std::lock_guard<std::mutex> subscriptionsLock(_subscriptionsMutex);
    _subscriptions.clear();
  }
  HOX_INFO("%s: stopped", _name.c_str());
}

bool HoxServerCore::isRunning() const { return _running; }
const std::string& HoxServerCore::name() const { return _name; }
Poco::UInt16 HoxServerCore::port() const { return _port; }

// ---- test hooks ---------------------------------------------------------------

void HoxServerCore::setRequestFilter(HoxServer::RequestFilter filter) { _requestFilter = std::move(filter); }
void HoxServerCore::setMessageObserver(HoxServer::MessageObserver observer) { _messageObserver = std::move(observer); }

// An exception from the observer is logged and goes no further, so observing cannot disturb the
// message being handled.
void HoxServerCore::observeMessage(const std::string& type, const std::string& event, const std::string& text,
                                   int code) const {
  if (!_messageObserver) return;
  try {
    _messageObserver(type, event, text, code);
  } catch (const std::exception& error) {
    HOX_ERROR("%s: message observer failed: %s", _name.c_str(), error.what());
  }
}

// ---- requests ---------------------------------------------------------------

void HoxServerCore::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  try {
    if (isWebSocketUpgrade(request)) {
      handleWebSocket(request, response);
    } else {
      handleRest(request, response);
    }
  } catch (const Poco::Exception& error) {
    // Nothing a peer sends may end the process; at worst the exchange ends.
    HOX_ERROR("%s: %s %s failed: %s", _name.c_str(), request.getMethod().c_str(), request.getURI().c_str(),
              error.displayText().c_str());
  } catch (const std::exception& error) {
    HOX_ERROR("%s: %s %s failed: %s", _name.c_str(), request.getMethod().c_str(), request.getURI().c_str(),
              error.what());
  }
}

// Describes the services themselves: with no segments it lists them all, and with a path that is
// exactly a service's name it gives that service's categories and resources. Anything else is 404,
// including a single segment that names no service.
void HoxServerCore::answerServices(const std::string& path, Poco::Net::HTTPServerResponse& response) {
  const std::vector<std::string> segments = pathSegments(path);
  Poco::JSON::Object body;
  body.set("status", "ok");
  if (segments.empty()) {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const std::string& name : getServiceNames()) {
      Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
      item->set("name", name);
      item->set("uri", "/" + name);
      list->add(item);
    }
    body.set("data", list);
    writeAnswer(response, 200, json_text::compact(body));
    return;
  }
  size_t named = 0;
  WsService* service = findServiceByPrefix(segments, named);
  if (service == nullptr || named != segments.size()) {
    writeAnswer(response, 404, errorBody(404, "no such resource: " + path));
    return;
  }
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
  data->set("name", service->getName());
  data->set("uri", service->getURI());
  Poco::JSON::Array::Ptr categories = new Poco::JSON::Array;
  for (const std::string& category : service->getCategories()) categories->add(category);
  data->set("categories", categories);
  Poco::JSON::Array::Ptr resources = new Poco::JSON::Array;
  for (const std::string& name : service->getResourceNames()) {
    WsResource* resource = service->getResource(name);
    // Resources that are not ready are left out, as a request to one would only get 503.
    if (resource != nullptr && resource->isReady()) resources->add(resource->getURI());
  }
  data->set("resources", resources);
  body.set("data", data);
  writeAnswer(response, 200, json_text::compact(body));
}

// Takes a REST request from its raw form to its answer: read the body within the limit, build a
// HoxRequest, ask the filter, find the resource, call the method for the verb, and turn exceptions
// into error statuses. Each early return has either written an answer or ended the connection.
void HoxServerCore::handleRest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  const std::string method = request.getMethod();
  const std::string uri = request.getURI();
  // Refuses by the declared length before reading anything. A chunked body declares none, so the
  // size is counted again while reading.
  if (request.getContentLength() != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH &&
      request.getContentLength() > static_cast<std::streamsize>(kMaxBodySize)) {
    writeAnswer(response, 413, errorBody(413, "body too large"));
    return;
  }
  std::string body;
  {
    std::istream& in = request.stream();
    char buffer[8192];
    while (in) {
      in.read(buffer, sizeof buffer);
      // The last read usually ends early and puts the stream into a failed state; gcount() still
      // tells how many bytes arrived, so they are kept before the loop ends.
      body.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (body.size() > kMaxBodySize) {
        // The rest of the body is still unread on this connection and would be taken for the next
        // request if it stayed open.
        response.setKeepAlive(false);
        writeAnswer(response, 413, errorBody(413, "body too large"));
        return;
      }
    }
  }

  std::unique_ptr<HoxRequest> hoxRequest;
  try {
    Poco::Net::NameValueCollection headers;
    for (const auto& header : request) headers.add(header.first, header.second);
    hoxRequest = std::make_unique<HoxRequest>(method, uri, body, headers);
  } catch (const HoxBadRequestException& error) {
    writeAnswer(response, 400, errorBody(400, error.displayText()));
    return;
  }

  if (_requestFilter) {
    HoxRequestVerdict verdict;
    try {
      // If the filter throws, the verdict keeps its default values, and those decide how the
      // request goes on.
      verdict = _requestFilter(*hoxRequest);
    } catch (const std::exception& error) {
      HOX_ERROR("%s: request filter failed: %s", _name.c_str(), error.what());
    }
    if (verdict.action == HoxRequestVerdict::kAnswer) {
      writeAnswer(response, verdict.status, verdict.body);
      return;
    }
    if (verdict.action == HoxRequestVerdict::kClose) {
      // The client sees its connection end with no answer at all.
      response.setKeepAlive(false);
      auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
      if (impl != nullptr) impl->socket().shutdown();
      return;
    }
  }

  std::string elementId;
  WsResource* resource = resolve(hoxRequest->getPath(), elementId);
  if (resource == nullptr) {
    const std::vector<std::string> segments = pathSegments(hoxRequest->getPath());
    size_t named = 0;
    // No resource matched, but a GET may still ask for the list of services or for one service.
    // "/" and any single segment go to answerServices(), which answers 404 itself for an unknown
    // name; longer paths go there only when all their segments form a service's name.
    if (method == "GET" &&
        (segments.size() <= 1 ||
         (findServiceByPrefix(segments, named) != nullptr && named == segments.size()))) {
      answerServices(hoxRequest->getPath(), response);
    } else {
      writeAnswer(response, 404, errorBody(404, "no such resource: " + hoxRequest->getPath()));
    }
    return;
  }
  if (!resource->isReady()) {
    writeAnswer(response, 503, errorBody(503, "resource not ready: " + resource->getURI()));
    return;
  }

  // Declared after everything its writer refers to, so method, uri and response are still alive
  // whenever the resource sends its answer.
  HoxResponse hoxResponse(hoxRequest->getQueryOption());
  // The answer leaves when the resource sends it, not when it returns. A
  // client that has gone cannot be answered; that must not cut short what
  // the resource does after its answer (its publications above all).
  hoxResponse.setWriter([this, &response, &method, &uri](int status, const std::string& body,
                                                          const Poco::Net::NameValueCollection& headers) {
    try {
      writeAnswerAtOnce(response, status, body, headers);
    } catch (const Poco::Exception& error) {
      HOX_INFO("%s: %s %s: answer not delivered: %s", _name.c_str(), method.c_str(), uri.c_str(),
               error.displayText().c_str());
    }
  });
  HOX_DEBUG("%s: %s %s", _name.c_str(), method.c_str(), uri.c_str());
  int failure = 0;
  std::string failureText;
  try {
    // An element id picks the element method, no id the list method. POST on an element updates it
    // just as PUT does; POST on the list creates a new one.
    const bool element = !elementId.empty();
    if (method == "GET") {
      if (element) resource->onReadElement(elementId, *hoxRequest, hoxResponse);
      else resource->onReadElementList(*hoxRequest, hoxResponse);
    } else if (method == "POST") {
      if (element) resource->onUpdateElement(elementId, *hoxRequest, hoxResponse);
      else resource->onCreateElement(*hoxRequest, hoxResponse);
    } else if (method == "PUT") {
      if (element) resource->onUpdateElement(elementId, *hoxRequest, hoxResponse);
      else resource->onUpdateElementList(*hoxRequest, hoxResponse);
    } else if (method == "DELETE") {
      if (element) resource->onDeleteElement(elementId, *hoxRequest, hoxResponse);
      else resource->onDeleteElementList(*hoxRequest, hoxResponse);
    } else {
      failure = 405;
      failureText = "method not allowed: " + method;
    }
  } catch (const HoxNotFoundException& error) {
    failure = 404;
    failureText = error.displayText();
  } catch (const HoxBadRequestException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Util::LockTimeoutException& error) {
    failure = 503;
    failureText = error.displayText();
  } catch (const Poco::JSON::JSONException& error) {
    // This and the next handlers treat failures to parse, convert or look up a value as the
    // client's mistake. They have to stand before Poco::Exception, their common base, since the
    // first matching handler wins and they would otherwise become 500.
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::SyntaxException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::BadCastException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::RangeException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::InvalidAccessException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::InvalidArgumentException& error) {
    failure = 400;
    failureText = error.displayText();
  } catch (const Poco::Exception& error) {
    failure = 500;
    failureText = error.displayText();
  } catch (const std::invalid_argument& error) {
    // The standard conversions such as std::stoi throw this for text like "abc", and
    // std::out_of_range for a number that does not fit.
    failure = 400;
    failureText = error.what();
  } catch (const std::out_of_range& error) {
    failure = 400;
    failureText = error.what();
  } catch (const std::exception& error) {
    failure = 500;
    failureText = error.what();
  }

  if (failure != 0) {
    // Once an answer is claimed a second one cannot follow on the same exchange, so a later
    // failure is only logged.
    if (hoxResponse.isSent()) {
      // The resource answered before it failed; the answer stands.
      HOX_ERROR("%s: %s %s failed after its answer: %s", _name.c_str(), method.c_str(), uri.c_str(),
                failureText.c_str());
    } else {
      if (failure >= 500) HOX_ERROR("%s: %s %s: %s", _name.c_str(), method.c_str(), uri.c_str(), failureText.c_str());
      else HOX_INFO("%s: %s %s: %d %s", _name.c_str(), method.c_str(), uri.c_str(), failure, failureText.c_str());
      writeAnswer(response, failure, errorBody(failure, failureText));
      return;
    }
  }
  // A resource that returns without sending would leave the client waiting, so it gets a 500.
  if (!hoxResponse.isSent()) {
    HOX_ERROR("%s: %s %s: the resource gave no answer", _name.c_str(), method.c_str(), uri.c_str());
    writeAnswer(response, 500, errorBody(500, "no answer"));
    return;
  }
  // Sends a claimed answer that the writer has not sent; one already written must not go out
  // twice.
  if (!hoxResponse.isWritten())
    writeAnswer(response, hoxResponse.getStatus(), hoxResponse.getBody(), hoxResponse.getHeaders());
}

// Turns the request into a WebSocket connection and hands it to threads of its own. Refusals come
// before the handshake, while an ordinary HTTP answer can still be sent.
void HoxServerCore::handleWebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  if (!_running) {
    writeAnswer(response, 503, errorBody(503, "server stopping"));
    return;
  }
  // Clears ended connections first, so they do not count towards the limit checked below.
  reapConnections();
  {
    std::lock_guard<std::mutex> lock(_connectionsMutex);
    if (_connections.size() >= kMaxConnections) {
      // Each connection has a reader thread; a flood must not exhaust them.
      HOX_ERROR("%s: WebSocket refused, %zu connections open", _name.c_str(), _connections.size());
      writeAnswer(response, 503, errorBody(503, "too many WebSocket connections"));
      return;
    }
  }
  // The constructor carries out the handshake with the client, so it runs without the lock. An
  // invalid handshake throws and ends in the log of handleRequest().
  Poco::Net::WebSocket socket(request, response);
  std::shared_ptr<WsConnectionContext> connection;
  {
    std::lock_guard<std::mutex> lock(_connectionsMutex);
    // The running number keeps the names of two connections apart even if a later client comes
    // from the same address and port.
    const std::string peer = request.clientAddress().toString() + "#" + std::to_string(++_connectionCount);
    connection = std::make_shared<WsConnectionContext>(*this, socket, peer);
    // Started before another request thread can see it: a client that
    // closes at once ends the reader before start() has returned, and a
    // reaper must not stop a connection whose threads are being assigned.
    // The connection reads on threads of its own; this request thread goes
    // back to the pool, so WebSocket clients never starve REST requests.
    connection->start();
    _connections.push_back(connection);
  }
}

// Removes the connections that have ended. They leave the list under the lock and are stopped
// after it is released, so the cleanup holds up no other request.
void HoxServerCore::reapConnections() {
  std::vector<std::shared_ptr<WsConnectionContext>> finished;
  {
    std::lock_guard<std::mutex> lock(_connectionsMutex);
    for (auto it = _connections.begin(); it != _connections.end();) {
      if ((*it)->finished()) {
        finished.push_back(*it);
        it = _connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) connection->stop();
}

std::size_t HoxServerCore::reapWebSocketConnections() {
  reapConnections();
  std::lock_guard<std::mutex> lock(_connectionsMutex);
  return _connections.size();
}

// ---- subscriptions and publications ------------------------------------------

void HoxServerCore::addSubscription(Poco::SharedPtr<WsSubscription> subscription) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  _subscriptions.emplace(subscription->getResource(), subscription);
}

void HoxServerCore::removeSubscription(Poco::SharedPtr<WsSubscription> subscription) {
  // Deactivated before it leaves the list: the publisher may already hold a copy of the list and
  // skips inactive entries.
  subscription->deactivate();
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  auto range = _subscriptions.equal_range(subscription->getResource());
  for (auto it = range.first; it != range.second; ++it) {
    // Compared by object, because other clients can hold a subscription to the same resource and
    // event.
    if (it->second.get() == subscription.get()) {
      _subscriptions.erase(it);
      return;
    }
  }
}

// Returns a copy, so the caller can go through it without the lock and may remove subscriptions
// meanwhile. The shared pointers keep the entries alive for that long.
std::vector<Poco::SharedPtr<WsSubscription>> HoxServerCore::subscriptionsOf(WsResource* resource) {
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  std::vector<Poco::SharedPtr<WsSubscription>> result;
  auto range = _subscriptions.equal_range(resource);
  for (auto it = range.first; it != range.second; ++it) result.push_back(it->second);
  return result;
}

// Adds a job unless the server is stopping or a waiting one already covers it. Snapshot and
// initial jobs are not merged: the first carries its own data, the second belongs to one
// subscription.
void HoxServerCore::queueJob(Job job) {
  {
    std::lock_guard<std::mutex> lock(_jobsMutex);
    if (_stopPublisher || !_running) return;
    if (job.kind == Job::kList || job.kind == Job::kElement) {
      // Written when the publication runs: one still waiting already sends
      // what this one would.
      for (Job& queued : _jobs) {
        if (queued.kind == job.kind && queued.resource == job.resource && queued.elementId == job.elementId) {
          // It now stands for this change too.
          queued.change = std::max(queued.change, job.change);
          return;
        }
      }
    }
    _jobs.push_back(std::move(job));
  }
  _jobsChanged.notify_all();
}

void HoxServerCore::queueElementPublication(WsResource* resource, const std::string& elementId) {
  // Only the id is kept; the element is written when the job runs, so the subscribers get its
  // state at that time.
  queueJob(Job{Job::kElement, resource, elementId, nullptr, {}, HoxObject::changeCount()});
}

// Publishes the element as it is now. It is written here, in the caller's thread, and the job
// carries the finished text, so later changes to the element do not show in it.
void HoxServerCore::queueElementSnapshot(WsResource* resource, const HoxElement& element) {
  if (!_running) return;
  Job job{Job::kSnapshot, resource, element.getId(), nullptr, {}, HoxObject::changeCount()};
  for (const Poco::SharedPtr<WsSubscription>& subscription : subscriptionsOf(resource)) {
    // Two subscriptions with the same URI share one text; a different query has its own URI and so
    // its own text.
    if (subscription->getElementId() != job.elementId || job.written.count(subscription->getURI()) != 0) continue;
    auto data = std::make_shared<std::string>();
    data->reserve(512);
    try {
      element.writeJSON(*data, subscription->getQueryOption(), 0);
    } catch (const Poco::Exception& error) {
      HOX_ERROR("%s: writing %s failed: %s", _name.c_str(), subscription->getURI().c_str(),
                error.displayText().c_str());
      // The URI stays without data, and the publisher then sends its subscribers nothing for this
      // job.
      continue;
    }
    job.written[subscription->getURI()] = Written{std::move(data), std::string()};
  }
  // With no subscriber for this element there is nothing to send and no job.
  if (!job.written.empty()) queueJob(std::move(job));
}

void HoxServerCore::queueListPublication(WsResource* resource) {
  // The empty element id makes all waiting list jobs of one resource equal, so they merge into
  // one.
  queueJob(Job{Job::kList, resource, std::string(), nullptr, {}, HoxObject::changeCount()});
}

void HoxServerCore::queueInitialPublication(Poco::SharedPtr<WsSubscription> subscription) {
  WsResource* resource = subscription->getResource();
  // The job holds the subscription itself and so keeps it alive until the initial data is written.
  // It reports no change, hence the count 0.
  queueJob(Job{Job::kInitial, resource, std::string(), subscription, {}, 0});
}

// Cuts all ties to a resource and has to be called before the resource is destroyed: waiting jobs
// are removed, a running one is waited for, and then the subscriptions are deactivated and
// dropped.
void HoxServerCore::forgetResource(WsResource* resource) {
  {
    std::unique_lock<std::mutex> lock(_jobsMutex);
    _jobs.erase(std::remove_if(_jobs.begin(), _jobs.end(), [&](const Job& job) { return job.resource == resource; }),
                _jobs.end());
    // On the publisher's own thread the wait would never end, since the job waited for is the one
    // making this call.
    if (_publisher.joinable() && _publisher.get_id() != std::this_thread::get_id())
      _jobsChanged.wait(lock, [&] { return _currentResource != resource; });
  }
  std::lock_guard<std::mutex> lock(_subscriptionsMutex);
  auto range = _subscriptions.equal_range(resource);
  for (auto it = range.first; it != range.second; ++it) it->second->deactivate();
  _subscriptions.erase(resource);
}

// Runs the jobs one at a time in queue order until shutdown() sets the stop flag. The mutex is
// held except while a job runs, so request threads can queue new jobs meanwhile.
void HoxServerCore::publisherLoop() {
  std::unique_lock<std::mutex> lock(_jobsMutex);
  while (true) {
    _jobsChanged.wait(lock, [this] { return _stopPublisher || !_jobs.empty(); });
    if (_stopPublisher) break;
    Job job = std::move(_jobs.front());
    _jobs.pop_front();
    // Set under the same lock that took the job out, so there is no moment at which a job is
    // neither in the queue nor shown as running. shutdown() and forgetResource() rely on that.
    _currentResource = job.resource;
    lock.unlock();
    runJob(job);
    lock.lock();
    _currentResource = nullptr;
    // Wakes forgetResource(), which waits for this resource, and shutdown(), which waits for the
    // queue to run dry.
    _jobsChanged.notify_all();
  }
  _currentResource = nullptr;
  _jobsChanged.notify_all();
}

// Works off one job: an initial job serves its single subscription, an element or snapshot job the
// subscriptions of that element, and a list job the list subscriptions, after which it ends
// element subscriptions whose element has gone.
void HoxServerCore::runJob(const Job& job) {
  // A resource's failure drops this one publication, never the publisher.
  auto guarded = [&](const char* what, WsSubscription& subscription, const std::function<void()>& call) {
    try {
      call();
    } catch (const Poco::Exception& error) {
      HOX_ERROR("%s: %s for %s failed: %s", _name.c_str(), what, subscription.getEvent().c_str(),
                error.displayText().c_str());
    } catch (const std::exception& error) {
      HOX_ERROR("%s: %s for %s failed: %s", _name.c_str(), what, subscription.getEvent().c_str(), error.what());
    }
  };
  WsResource* resource = job.resource;
  // The resource writes the data once per subscribed URI (path and query);
  // every subscriber of that URI gets the same text, queued on its own
  // connection, so a slow subscriber holds up no other. Data written now
  // shows every change counted before the writing began.
  std::map<std::string, Written> written = job.written;
  // For each URI, the change count before and after its data was written. deliver() passes both on
  // with the data.
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> covered;
  auto writeOnce = [&](WsSubscription& subscription, bool list, bool initial) -> const Written* {
    auto found = written.find(subscription.getURI());
    // A URI whose writing failed or gave nothing is remembered with null data, so the resource is
    // not asked again for its next subscriber in this job.
    if (found != written.end()) return found->second.data ? &found->second : nullptr;
    if (job.kind == Job::kSnapshot) return nullptr;  // subscribed after the change
    // A temporary subscription collects what the resource sends, and the text is then delivered to
    // the real ones.
    WsSubscription capture(subscription.getEvent(), resource);
    capture.captureOnly();
    // Read before the writing, because other threads can change data meanwhile. With 12 before and
    // 14 after, changes up to 12 are in the text, while 13 and 14 may or may not be.
    const unsigned long long before = HoxObject::changeCount();
    if (list) guarded("onPublishList", subscription, [&] { resource->onPublishList(capture, initial); });
    else guarded("onPublishElement", subscription, [&] { resource->onPublishElement(capture); });
    covered[subscription.getURI()] = std::make_pair(before, HoxObject::changeCount());
    Written& entry = written[subscription.getURI()];
    entry.data = capture.capturedData();
    entry.paging = capture.capturedPaging();
    return entry.data ? &entry : nullptr;
  };
  auto deliver = [&](WsSubscription& subscription, const Written& data) {
    if (job.kind == Job::kSnapshot) {
      // A snapshot was written when its change was made, so that one count serves as the change
      // and as both ends of the range.
      subscription.deliver(data.data, data.paging, job.change, job.change, job.change);
      return;
    }
    const auto& range = covered[subscription.getURI()];
    subscription.deliver(data.data, data.paging, job.change, range.first, range.second);
  };
  if (job.kind == Job::kInitial) {
    Poco::SharedPtr<WsSubscription> held = job.subscription;
    WsSubscription& subscription = *held;
    // The client may have gone or unsubscribed while the job waited in the queue.
    if (!subscription.isActive()) return;
    // From here on changes reach it: they come after what is written now.
    subscription.initialDataWritten();
    const Written* data = writeOnce(subscription, !subscription.isElementSubscription(), true);
    if (data != nullptr) deliver(subscription, *data);
    return;
  }
  for (Poco::SharedPtr<WsSubscription> subscription : subscriptionsOf(resource)) {
    // The list is a copy, so an entry can have been deactivated since it was made.
    if (!subscription->isActive()) continue;
    if (job.kind == Job::kElement || job.kind == Job::kSnapshot) {
      if (subscription->getElementId() != job.elementId) continue;
      const Written* data = writeOnce(*subscription, false, false);
      if (data != nullptr) deliver(*subscription, *data);
      continue;
    }
    if (!subscription->isElementSubscription()) {
      // Subscribers with the same path and query share this text; another query makes the resource
      // write again.
      const Written* data = writeOnce(*subscription, true, false);
      if (data != nullptr) deliver(*subscription, *data);
      continue;
    }
    // A list publication follows every deletion: an element subscription
    // whose element is gone ends with 410.
    bool gone = false;
    // If the lookup throws, the failure is logged and gone stays false, so the subscription is
    // kept. An element that still exists gets no message from a list job.
    guarded("lookupElement", *subscription, [&] { gone = resource->lookupElement(subscription->getElementId()) == nullptr; });
    if (gone) {
      Poco::JSON::Object message;
      message.set("type", "error");
      message.set("status", "err");
      message.set("event", subscription->getEvent());
      message.set("code", 410);
      message.set("message", "element deleted: " + subscription->getPath());
      // Sent before the removal, which deactivates the subscription; the client learns why no more
      // events will come.
      subscription->sendMessage(message);
      removeSubscription(subscription);
    }
  }
}

}  // namespace ZIB
