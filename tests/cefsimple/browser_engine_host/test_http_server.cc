/*
 * Answers HTTP requests from a map of prepared pages and keeps a log of what was asked. The Poco
 * server has the factory make a new handler for each request, and that handler reaches the owning
 * TestHttpServer through a plain pointer. The request is logged before the page lookup, so unknown
 * paths are recorded as well. Server threads and the test thread share pages_ and requests_, so
 * both are touched under mutex_.
 */
#include "test_http_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

class TestHttpServer::Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(TestHttpServer* server) : server_(server) {}

  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    Received received;
    received.path = request.getURI();
    for (const auto& header : request) received.headers.emplace_back(header.first, header.second);
    Page page;
    page.status = 404;
    {
      // The page is copied under the lock and sent after it is released, so a slow client does not
      // block Serve() or Requests().
      std::lock_guard<std::mutex> lock(server_->mutex_);
      server_->requests_.push_back(received);
      auto it = server_->pages_.find(received.path);
      if (it != server_->pages_.end()) page = it->second;
    }
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(page.status));
    response.setContentType(page.content_type);
    for (const auto& header : page.headers) response.add(header.first, header.second);
    response.setContentLength(static_cast<std::streamsize>(page.body.size()));
    response.send() << page.body;
  }

 private:
  TestHttpServer* server_;
};

class TestHttpServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(TestHttpServer* server) : server_(server) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    return new Handler(server_);
  }

 private:
  TestHttpServer* server_;
};

std::vector<std::string> TestHttpServer::Received::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& header : headers) {
    if (header.first == name) values.push_back(header.second);
  }
  return values;
}

TestHttpServer::TestHttpServer() {
  // Port 0 lets the system pick a free port; the real number is read back from the bound socket
  // for Url().
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams();
  params->setKeepAlive(false);
  server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), socket, params);
  server_->start();
}

// Handlers point back to this object, so the server is stopped before the members they use are
// destroyed.
TestHttpServer::~TestHttpServer() { server_->stopAll(true); }

void TestHttpServer::Serve(const std::string& path, const Page& page) {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_[path] = page;
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TestHttpServer::Received> TestHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
