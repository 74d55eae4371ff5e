#ifndef HEADUNIT_TEST_PLAIN_HTTP_BENCH_SERVER_H
#define HEADUNIT_TEST_PLAIN_HTTP_BENCH_SERVER_H

// The plain baseline of the HTTP benchmarks: a Poco HTTPServer on a free
// port of 127.0.0.1 that answers GET and HEAD with a borrowed byte string
// (an origin, or a server to compare streaming with) and counts every other
// request (NOTIFY or POST: a subscriber), keeping the last body it got.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

class PlainHttpBenchServer {
 public:
  /// file: what GET answers (borrowed; outlives the server).
  explicit PlainHttpBenchServer(const std::string* file)
      : m_file(file), m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    m_server = new Poco::Net::HTTPServer(new Factory(this), m_socket, new Poco::Net::HTTPServerParams);
    m_server->start();
  }
  ~PlainHttpBenchServer() {
    m_server->stopAll(true);
    delete m_server;
  }
  uint16_t Port() const { return m_socket.address().port(); }
  /// Waits until n requests other than GET have been answered.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_counted.wait(lock, [&] { return m_count >= n; });
  }
  /// Requests other than GET answered so far.
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  /// The body of the last request counted.
  std::string LastBody() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastBody;
  }

 private:
  class FileHandler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit FileHandler(const std::string* file) : m_file(file) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
      response.setContentLength64(static_cast<Poco::Int64>(m_file->size()));
      response.setContentType("application/octet-stream");
      std::ostream& out = response.send();
      for (size_t at = 0; at < m_file->size(); at += 64 * 1024)
        out.write(m_file->data() + at, static_cast<std::streamsize>(std::min<size_t>(64 * 1024, m_file->size() - at)));
    }

   private:
    const std::string* m_file;
  };
  class CountingHandler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit CountingHandler(PlainHttpBenchServer* owner) : m_owner(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      std::ostringstream body;
      Poco::StreamCopier::copyStream(request.stream(), body);
      response.setContentLength(0);
      response.send();
      {
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        ++m_owner->m_count;
        m_owner->m_lastBody = body.str();
      }
      m_owner->m_counted.notify_all();
    }

   private:
    PlainHttpBenchServer* m_owner;
  };
  // Owned by the HTTPServer.
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(PlainHttpBenchServer* owner) : m_owner(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
      if (request.getMethod() == "GET" || request.getMethod() == "HEAD") return new FileHandler(m_owner->m_file);
      return new CountingHandler(m_owner);
    }

   private:
    PlainHttpBenchServer* m_owner;
  };

  const std::string* m_file;
  Poco::Net::ServerSocket m_socket;
  Poco::Net::HTTPServer* m_server;
  std::mutex m_mutex;  // guards the two below
  std::condition_variable m_counted;
  int m_count = 0;
  std::string m_lastBody;
};

#endif  // HEADUNIT_TEST_PLAIN_HTTP_BENCH_SERVER_H
