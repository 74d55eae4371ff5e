#include <hoxc/HoxClient.h>

#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "HoxcLog.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace ZIB {

// Kept-alive HTTP sessions of one client. A send takes one for itself, so
// that several threads can send at once without sharing a session.
class HoxClientSessionPool {
 public:
  // More idle sessions than this are closed rather than kept: each one
  // holds a request thread of the service while it waits.
  static const std::size_t kMaxIdle = 4;

  HoxClientSessionPool(const std::string& host, Poco::UInt16 port, bool keepAlive)
      : _host(host), _port(port), _keepAlive(keepAlive), _timeout(HoxClient::DEFAULT_TIMEOUT) {}

  // A session and whether it was used before (its peer may have closed it).
  std::unique_ptr<Poco::Net::HTTPClientSession> take(bool& reused) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Services close a connection idle for 5 s; older ones are not tried.
      const auto now = std::chrono::steady_clock::now();
      while (!_idle.empty()) {
        Idle idle = std::move(_idle.back());
        _idle.pop_back();
        if (now - idle.since > kMaxIdleTime) continue;
        idle.session->setTimeout(_timeout);
        reused = true;
        return std::move(idle.session);
      }
    }
    reused = false;
    auto session = std::make_unique<Poco::Net::HTTPClientSession>(_host, _port);
    session->setKeepAlive(_keepAlive);
    session->setTimeout(_timeout);
    return session;
  }

  void give(std::unique_ptr<Poco::Net::HTTPClientSession> session) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_keepAlive && _idle.size() < kMaxIdle) _idle.push_back(Idle{std::move(session), std::chrono::steady_clock::now()});
  }

  void setTimeout(const Poco::Timespan& timeout) {
    std::lock_guard<std::mutex> lock(_mutex);
    _timeout = timeout;
  }
  Poco::Timespan timeout() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _timeout;
  }

 private:
  const std::string _host;
  const Poco::UInt16 _port;
  const bool _keepAlive;
  struct Idle {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::chrono::milliseconds kMaxIdleTime{4000};

  mutable std::mutex _mutex;  // guards _idle and _timeout
  Poco::Timespan _timeout;
  std::vector<Idle> _idle;  // most recently used last
};

const Poco::Timespan HoxClient::DEFAULT_TIMEOUT(30, 0);

namespace {

void checkClientSupported(const HoxClientConnectOption& option) {
  if (option.isSecure()) throw HoxClientException("TLS is not offered by the local service interface", option.toString());
  if (option.isAuthenticate())
    throw HoxClientException("login is not offered by the local service interface", option.toString());
  if (option.getHost().empty() || option.getPort() == 0)
    throw HoxClientException("no service address", option.toString());
}

// One exchange on one session; throws what Poco throws. Answers whether the
// service keeps the connection for a next request.
bool exchange(Poco::Net::HTTPClientSession& session, const HoxClientRequest& request, HoxServerResponse& response) {
  Poco::Net::HTTPRequest httpRequest(request.getMethod(), request.getURI().empty() ? "/" : request.getURI(),
                                     Poco::Net::HTTPMessage::HTTP_1_1);
  httpRequest.setKeepAlive(session.getKeepAlive());
  if (request.hasBody()) {
    httpRequest.setContentType(request.getContentType());
    httpRequest.setContentLength(static_cast<std::streamsize>(request.getBody().size()));
  } else if (request.getMethod() == HoxClientRequest::METHOD_POST || request.getMethod() == HoxClientRequest::METHOD_PUT) {
    httpRequest.setContentLength(0);
  }
  std::ostream& out = session.sendRequest(httpRequest);
  if (request.hasBody()) out << request.getBody();
  out.flush();

  Poco::Net::HTTPResponse httpResponse;
  std::istream& in = session.receiveResponse(httpResponse);
  std::string body;
  Poco::StreamCopier::copyToString(in, body);
  response.setStatus(static_cast<int>(httpResponse.getStatus()), httpResponse.getReason());
  response.setBody(body);
  Poco::Net::NameValueCollection headers;
  for (const auto& header : httpResponse) headers.add(header.first, header.second);
  response.setHeaders(headers);
  return httpResponse.getKeepAlive();
}

}  // namespace

HoxClient::HoxClient(const HoxClientConnectOption& option) : _option(option) {
  checkClientSupported(_option);
  _pool = std::make_unique<HoxClientSessionPool>(_option.getHost(), _option.getPort(), _option.isKeepAlive());
}

HoxClient::HoxClient(const std::string& host, Poco::UInt16 port, bool secure, bool authenticate,
                     const std::string& user, bool keepAlive)
    : HoxClient(HoxClientConnectOption(port, host, secure, authenticate, user, keepAlive)) {}

HoxClient::~HoxClient() = default;

void HoxClient::send(const HoxClientRequest& request, HoxServerResponse& response) {
  // A kept-alive connection may have been closed by the service while idle;
  // such a failure shows before any answer, so one retry on a fresh
  // connection is safe.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    std::unique_ptr<Poco::Net::HTTPClientSession> session = _pool->take(reused);
    try {
      // A connection the service closes after its answer (its handler goes
      // on working, and a next request there would wait for it) is never
      // handed to another request.
      const bool kept = exchange(*session, request, response);
      if (kept && session->getKeepAlive() && session->connected()) _pool->give(std::move(session));
      return;
    } catch (const Poco::Net::NoMessageException& error) {
      if (reused && attempt == 0) continue;
      throw HoxClientException("no answer from " + _option.toString(), error);
    } catch (const Poco::Net::ConnectionResetException& error) {
      if (reused && attempt == 0) continue;
      throw;
    } catch (const Poco::Net::ConnectionAbortedException& error) {
      if (reused && attempt == 0) continue;
      throw HoxClientException("connection to " + _option.toString() + " aborted", error);
    } catch (const HoxClientException&) {
      throw;
    } catch (const Poco::Exception& error) {
      throw HoxClientException(request.getMethod() + " " + request.getURI() + " to " + _option.toString() + " failed",
                               error);
    } catch (const std::exception& error) {
      throw HoxClientException(request.getMethod() + " " + request.getURI() + " to " + _option.toString() + " failed",
                               error.what());
    }
  }
}

const HoxClientConnectOption& HoxClient::getOption() const { return _option; }
void HoxClient::setTimeout(const Poco::Timespan& timeout) { _pool->setTimeout(timeout); }
Poco::Timespan HoxClient::getTimeout() const { return _pool->timeout(); }

}  // namespace ZIB
