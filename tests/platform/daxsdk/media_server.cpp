/*
 * Serves one body held in memory over HTTP, shaping how fast and how far each answer goes. The
 * factory makes a handler per request, and every handler calls `Answer` on the one shared `Impl`.
 * Handlers run on Poco's threads and share the body and rules, which stay unchanged once the
 * server starts, and the atomics. Shutdown raises `stopping`, stops Poco, then waits for `active`
 * to reach zero before `Impl` is freed.
 */
#include "media_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace sdk_test {

struct MediaServer::Impl {
  std::string body;
  std::string content_type;
  ServingRules rules;
  std::atomic<int> gets{0};
  std::atomic<bool> stopping{false};
  // Handlers under way: Poco's stop does not wait for them.
  std::atomic<int> active{0};
  // Port 0 lets the system pick a free one, which `url()` reads back.
  Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
  // Declared last, so it is destroyed before the socket and the state its handlers use.
  std::unique_ptr<Poco::Net::HTTPServer> server;

  // Sleeps in short steps; false once the server stops.
  bool Pause(std::chrono::milliseconds total) {
    const auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping.load()) return false;
      // Steps of at most 20 ms keep shutdown prompt. The cast truncates, so the extra millisecond
      // keeps a remainder of 0.4 ms from becoming a zero sleep and a busy loop.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(20),
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) +
              std::chrono::milliseconds(1)));
    }
    return !stopping.load();
  }

  void Answer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    // Counted before anything is sent, so an answer that is cut short counts too; a HEAD does not.
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET) gets.fetch_add(1);
    // "bytes=N-" is honoured; any other range gets the whole body.
    size_t from = 0;
    const std::string range = request.get("Range", "");
    if (range.rfind("bytes=", 0) == 0) {
      // `stoull` stops at the dash. For a 1000-byte body, "bytes=200-" gives status 206, "bytes
      // 200-999/1000" and a length of 800, while "bytes=0-" stays a plain 200.
      from = std::min<size_t>(std::stoull(range.substr(6)), body.size());
      if (from > 0) {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
      }
    }
    response.set("Accept-Ranges", "bytes");
    response.setContentType(content_type);
    // Announces everything up to the end of the body even when `close_after` cuts it, so the
    // reader can tell that bytes are missing.
    response.setContentLength(static_cast<std::streamsize>(body.size() - from));
    std::ostream& out = response.send();
    // The cut is a place in the body: a reader that asks again from further
    // on gets nothing past it either.
    const size_t end = std::min(body.size(), rules.close_after);
    // Chunks of a tenth of a second at the rate, or single bytes.
    const size_t chunk = rules.drip_ms > 0 ? 1
                         : rules.bytes_per_second > 0 ? std::max<size_t>(1, rules.bytes_per_second / 10)
                                                      : body.size();
    // Must match the chunk size: at 50000 bytes per second, 5000 bytes go out every 100 ms.
    // `drip_ms` wins over the rate, and with neither set the body goes in one write.
    const auto gap = rules.drip_ms > 0 ? std::chrono::milliseconds(rules.drip_ms)
                     : rules.bytes_per_second > 0 ? std::chrono::milliseconds(100)
                                                  : std::chrono::milliseconds(0);
    // With `close_after` at 300 and a range from 500, the loop never runs and the reader gets
    // headers only.
    for (size_t at = from; at < end;) {
      const size_t n = std::min(chunk, end - at);
      out.write(body.data() + at, static_cast<std::streamsize>(n));
      // Without the flush, small chunks would gather in the stream's buffer and the pacing would
      // be lost.
      out.flush();
      if (!out) return;
      at += n;
      if (at < end && gap.count() > 0 && !Pause(gap)) return;
    }
    // Leaving early closes the connection short of the announced length.
  }
};

namespace {

class MediaServerHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit MediaServerHandler(MediaServer::Impl* impl) : impl_(impl) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    // Brackets all use of `Impl`. The catch keeps a failed write from skipping the decrement,
    // which would leave the destructor waiting forever.
    impl_->active.fetch_add(1);
    try {
      impl_->Answer(request, response);
    } catch (const std::exception&) {
      // The reader went away: nothing to answer.
    }
    impl_->active.fetch_sub(1);
  }

 private:
  MediaServer::Impl* impl_;
};

class MediaServerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit MediaServerFactory(MediaServer::Impl* impl) : impl_(impl) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // Poco deletes the handler after the request.
    return new MediaServerHandler(impl_);
  }

 private:
  MediaServer::Impl* impl_;
};

}  // namespace

MediaServer::MediaServer(std::string body, std::string content_type, ServingRules rules)
    : impl_(new Impl) {
  impl_->body = std::move(body);
  impl_->content_type = std::move(content_type);
  impl_->rules = rules;
  auto* params = new Poco::Net::HTTPServerParams;
  // One request per connection, so an answer that ends early also ends its connection.
  params->setKeepAlive(false);
  params->setMaxThreads(8);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new MediaServerFactory(impl_.get()),
                                                          impl_->socket, params);
  // Started last, since a handler may read the fields from another thread right away.
  impl_->server->start();
}

MediaServer::~MediaServer() {
  // Set first, so that a handler sleeping in `Pause` gives up instead of sitting out its whole
  // gap.
  impl_->stopping.store(true);
  impl_->server->stopAll(true);
  while (impl_->active.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string MediaServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->socket.address().port()) + "/media";
}

int MediaServer::gets() const { return impl_->gets.load(); }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields an empty string, not an error.
  content << file.rdbuf();
  return content.str();
}

}  // namespace sdk_test
