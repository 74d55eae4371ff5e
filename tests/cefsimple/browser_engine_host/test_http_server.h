// TestHttpServer: a real HTTP server on an ephemeral port of the loopback
// interface, serving fixed pages and recording the headers of every request
// it receives.
#ifndef TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_TEST_HTTP_SERVER_H_
#define TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_TEST_HTTP_SERVER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPServer.h>

class TestHttpServer {
 public:
  // One page: status, content type, body and extra response headers.
  struct Page {
    int status = 200;
    std::string content_type = "text/html";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // One received request: path and headers (names as sent).
  struct Received {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    // The values of header `name` (exact name), in order.
    std::vector<std::string> Values(const std::string& name) const;
  };

  TestHttpServer();
  ~TestHttpServer();

  // Serves `page` at `path`; unknown paths get a 404 with an empty body.
  void Serve(const std::string& path, const Page& page);
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // Every request received so far, in order.
  std::vector<Received> Requests();

 private:
  class Handler;
  class Factory;

  std::mutex mutex_;  // guards pages_ and requests_
  std::map<std::string, Page> pages_;
  std::vector<Received> requests_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  unsigned short port_ = 0;
};

#endif  // TESTS_CEFSIMPLE_BROWSER_ENGINE_HOST_TEST_HTTP_SERVER_H_
