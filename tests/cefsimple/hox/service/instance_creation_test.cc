// Creating an instance calls other services: the display management and the
// input service under the resource's lock (no reader may see an instance
// without its surface and input target), then, after the answer, the
// service's own engine and reset elements to leave the factory default.
// Those last round trips must hold up no reader of the instances: here the
// service's own port answers only when the test lets it, and a list read
// meanwhile must not wait for it.
//
// Runs in private namespaces: the neighbours listen on their fixed ports
// and the instances resource opens "/tmp/fifo_io".

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <hox/HoxServer.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "RequestLog.h"
#include "SimResource.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "resource_test_util.h"

namespace {

// One service with one simulated resource, served on its fixed port.
class CreationNeighbour {
 public:
  CreationNeighbour(const std::string& service, const std::string& resource, unsigned short port)
      : log_(std::string()), server_(service, port) {
    auto* owner = new ZIB::WsService(service, nullptr);
    server_.addService(owner);
    owner->addResource(new sim::SimResource(resource, owner, port, log_, nullptr));
    server_.start();
  }
  ~CreationNeighbour() { server_.shutdown(true); }

 private:
  sim::RequestLog log_;
  ZIB::HoxServer server_;
};

// A port that takes one request and answers it (404) only when released.
class HeldAnswer {
 public:
  HeldAnswer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldAnswer() {
    Release();
    thread_.join();
  }

  unsigned short port() const { return socket_.address().port(); }
  // Waits until the request has come; false after 10 s.
  bool WaitForRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return requested_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void Serve() {
    Poco::Net::StreamSocket connection;
    try {
      if (!socket_.poll(Poco::Timespan(20, 0), Poco::Net::Socket::SELECT_READ)) return;
      connection = socket_.acceptConnection();
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int length = connection.receiveBytes(buffer, sizeof buffer);
        if (length <= 0) return;
        head.append(buffer, static_cast<std::size_t>(length));
      }
    } catch (const Poco::Exception&) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    const std::string answer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 44\r\n"
        "Connection: close\r\n\r\n{\"status\":\"err\",\"code\":404,\"message\":\"no\"}";
    try {
      connection.sendBytes(answer.data(), static_cast<int>(answer.size()));
    } catch (const Poco::Exception&) {
    }
  }

  Poco::Net::ServerSocket socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool released_ = false;
  std::thread thread_;
};

TEST(InstanceCreationTest, ReadersDoNotWaitForTheRoundTripsAfterTheAnswer) {
  CreationNeighbour display("displaymanagement", "renderingSurfaces", 49600);
  CreationNeighbour input("input", "inputTargets", 49611);
  HeldAnswer own_port;
  setenv("BROWSER_SERVICE_PORT", std::to_string(own_port.port()).c_str(), 1);
  ZIB::WsService service("browser", nullptr);
  auto* instances = new hox::InstanceResource(&service);
  service.addResource(instances);
  instances->engine_uri_ = "/browser/engines/e1000000-0000-4000-8000-000000000001";

  int created = 0;
  std::thread creator([&] { created = hox_test::Call(*instances, "POST", "", "", "{}").status; });
  ASSERT_TRUE(own_port.WaitForRequest()) << "the creation did not call its own service";

  // The creation now waits for its own service's answer.
  std::mutex mutex;
  std::condition_variable changed;
  bool read = false;
  std::size_t listed = 0;
  std::thread reader([&] {
    try {
      listed = hox_test::Call(*instances, "GET", "").list()->size();
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    read = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(3), [&] { return read; }))
        << "the list read waited for the creation's round trips";
  }
  own_port.Release();
  reader.join();
  creator.join();
  EXPECT_EQ(201, created);
  EXPECT_EQ(1u, listed);
  unsetenv("BROWSER_SERVICE_PORT");
}

}  // namespace
