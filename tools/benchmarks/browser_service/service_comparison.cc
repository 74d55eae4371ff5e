// Side-by-side figures of a running browser_service and a bare Poco
// HTTPServer that serves the very same bytes, in one run:
//   - list GET throughput (16 keep-alive connections on 2 client threads'
//     worth of load), as a share of the bare server's;
//   - REST update -> WebSocket frame latency with 50 element subscribers,
//     and with 1 subscriber while 16 clients read the list;
//   - list publication to 50 list subscribers while instances are created;
//   - the service's resident memory after 64 clients read the list at once.
//
//   service_comparison --port=49585 --pid=<browser_service pid> [--seconds=5]
//
// run_benchmark.sh starts the services, fills the instances resource and
// runs it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/StreamCopier.h>

namespace {

using Clock = std::chrono::steady_clock;

unsigned short g_port = 49585;
int g_pid = 0;
int g_seconds = 5;

std::string Request(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& path,
                    const std::string& body = std::string(), std::string* location = nullptr) {
  Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setKeepAlive(true);
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  std::string answer;
  Poco::StreamCopier::copyToString(in, answer);
  if (location != nullptr) *location = response.get("Location", "");
  return answer;
}

// The bare server: every request answered with the same bytes.
class FixedHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit FixedHandler(const std::string& body) : body_(body) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Poco::StreamCopier::copyToString(request.stream(), drained_);
    response.setContentType("application/json");
    response.sendBuffer(body_.data(), body_.size());
  }

 private:
  const std::string& body_;
  std::string drained_;
};

class FixedFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit FixedFactory(const std::string& body) : body_(body) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new FixedHandler(body_);
  }

 private:
  const std::string& body_;
};

// Requests per second of `connections` keep-alive clients reading `path`.
double Throughput(unsigned short port, const std::string& path, int connections) {
  std::atomic<long> done(0);
  std::atomic<bool> stop(false);
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setKeepAlive(true);
      while (!stop) {
        Request(session, "GET", path);
        ++done;
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  stop = true;
  const long count = done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& client : clients) client.join();
  return static_cast<double>(count) / seconds;
}

// A WebSocket subscriber that notes when frames holding a marker arrive.
class Subscriber {
 public:
  Subscriber(const std::string& event) {
    Poco::Net::HTTPClientSession session("127.0.0.1", g_port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    socket_ = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket_->setReceiveTimeout(Poco::Timespan(0, 200000));
    const std::string message = R"({"type":"subscribe","event":")" + event + R"("})";
    socket_->sendFrame(message.data(), static_cast<int>(message.size()));
    reader_ = std::thread([this] { Read(); });
  }
  ~Subscriber() {
    stop_ = true;
    reader_.join();
  }
  // Waits until a frame containing `marker` arrived; its arrival time.
  Clock::time_point WaitFor(const std::string& marker) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_.count(marker) != 0; });
    auto found = arrived_.find(marker);
    return found == arrived_.end() ? Clock::now() + std::chrono::hours(1) : found->second;
  }
  void Watch(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    markers_.push_back(marker);
  }

 private:
  void Read() {
    Poco::Buffer<char> buffer(0);
    while (!stop_) {
      try {
        int flags = 0;
        buffer.resize(0);
        const int length = socket_->receiveFrame(buffer, flags);
        if (length <= 0) continue;
        const auto now = Clock::now();
        const std::string frame(buffer.begin(), static_cast<std::size_t>(length));
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& marker : markers_) {
          if (frame.find(marker) != std::string::npos && !arrived_.count(marker)) arrived_[marker] = now;
        }
        changed_.notify_all();
      } catch (const Poco::TimeoutException&) {
      } catch (const Poco::Exception&) {
        return;
      }
    }
  }

  std::unique_ptr<Poco::Net::WebSocket> socket_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> markers_;
  std::map<std::string, Clock::time_point> arrived_;
};

double P99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Update -> frame latency: the time from sending a POST to the last
// subscriber's frame, in milliseconds, p99 over `rounds` updates.
double UpdateLatency(const std::string& instance, int subscribers, int rounds, int base) {
  std::vector<std::unique_ptr<Subscriber>> watching;
  for (int s = 0; s < subscribers; ++s) watching.push_back(std::make_unique<Subscriber>(instance));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // acknowledgements and initial data
  Poco::Net::HTTPClientSession session("127.0.0.1", g_port);
  std::vector<double> latencies;
  for (int r = 0; r < rounds; ++r) {
    const std::string value = std::to_string(base + r);
    const std::string marker = "\"scrollPositionY\":" + value + ",";
    for (auto& subscriber : watching) subscriber->Watch(marker);
    const auto start = Clock::now();
    Request(session, "POST", instance, "{\"scrollPositionY\":" + value + "}");
    Clock::time_point last = start;
    for (auto& subscriber : watching) last = std::max(last, subscriber->WaitFor(marker));
    latencies.push_back(std::chrono::duration<double, std::milli>(last - start).count());
  }
  return P99(latencies);
}

long ResidentKb() {
  std::ifstream status("/proc/" + std::to_string(g_pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--port=", 7) == 0) g_port = static_cast<unsigned short>(std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--pid=", 6) == 0) g_pid = std::atoi(argv[i] + 6);
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) g_seconds = std::atoi(argv[i] + 10);
  }
  const std::string list = "/browser/instances";
  Poco::Net::HTTPClientSession session("127.0.0.1", g_port);
  const std::string body = Request(session, "GET", list);
  std::string instance;
  {
    const std::size_t at = body.find("\"uri\":\"/browser/instances/");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no instance in %s\n", list.c_str());
      return 1;
    }
    instance = body.substr(at + 7, body.find('"', at + 7) - at - 7);
  }

  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(32);
  params->setKeepAlive(true);
  Poco::Net::HTTPServer bare(new FixedFactory(body), socket, params);
  bare.start();

  std::printf("list GET of %s: %zu bytes, 16 connections, %d s each\n", list.c_str(), body.size(), g_seconds);
  const double bareRate = Throughput(socket.address().port(), list, 16);
  const double serviceRate = Throughput(g_port, list, 16);
  std::printf("| list GET, requests/s: browser_service | %.0f |\n", serviceRate);
  std::printf("| list GET, requests/s: bare Poco HTTPServer, same bytes | %.0f |\n", bareRate);
  std::printf("| list GET, share of bare Poco | %.2f |\n", serviceRate / bareRate);
  bare.stopAll(true);

  std::printf("| REST update -> frame, p99, 50 element subscribers | %.2f ms |\n",
              UpdateLatency(instance, 50, 200, 100000));
  {
    std::atomic<bool> stop(false);
    std::vector<std::thread> readers;
    for (int c = 0; c < 16; ++c) {
      readers.emplace_back([&] {
        Poco::Net::HTTPClientSession reader("127.0.0.1", g_port);
        while (!stop) Request(reader, "GET", list);
      });
    }
    std::printf("| REST update -> frame, p99, 1 subscriber, 16 clients reading the list | %.2f ms |\n",
                UpdateLatency(instance, 1, 200, 200000));
    stop = true;
    for (auto& reader : readers) reader.join();
  }
  {
    std::vector<std::unique_ptr<Subscriber>> watching;
    for (int s = 0; s < 50; ++s) watching.push_back(std::make_unique<Subscriber>(list));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> latencies;
    std::vector<std::string> created;
    for (int r = 0; r < 20; ++r) {
      std::string location;
      const auto start = Clock::now();
      // The new element's id appears in the list frame that announces it.
      Request(session, "POST", list, "{}", &location);
      const std::string marker = location.substr(location.rfind('/') + 1);
      for (auto& subscriber : watching) subscriber->Watch(marker);
      Clock::time_point last = start;
      for (auto& subscriber : watching) last = std::max(last, subscriber->WaitFor(marker));
      latencies.push_back(std::chrono::duration<double, std::milli>(last - start).count());
      created.push_back(location);
    }
    std::printf("| list publication to 50 list subscribers (100 -> 120 instances), last subscriber p99 | %.2f ms |\n",
                P99(latencies));
    for (const std::string& uri : created) Request(session, "DELETE", uri);
  }
  if (g_pid != 0) {
    std::vector<std::thread> readers;
    for (int c = 0; c < 64; ++c) {
      readers.emplace_back([&] {
        Poco::Net::HTTPClientSession reader("127.0.0.1", g_port);
        Request(reader, "GET", list);
      });
    }
    for (auto& reader : readers) reader.join();
    std::printf("| resident memory after 64 clients read the list at once | %.1f MB |\n", ResidentKb() / 1024.0);
  }
  return 0;
}
