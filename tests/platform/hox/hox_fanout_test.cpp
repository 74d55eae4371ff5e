// Many subscribers, bursts of changes and a subscriber that stops reading:
// everyone else still gets every element's final value, in order, and the
// stalled subscriber is dropped.
#include "HoxTestSupport.h"

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include <zunder/qd_log.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSubscribers = 200;
constexpr int kElements = 4;
constexpr int kUpdates = 25;

std::unique_ptr<Poco::Net::WebSocket> connect(Poco::UInt16 port) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse response;
  auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
  socket->setReceiveTimeout(Poco::Timespan(10, 0));
  return socket;
}

void subscribe(Poco::Net::WebSocket& socket, const std::string& uri) {
  const std::string message = R"({"type":"subscribe","event":")" + uri + R"("})";
  socket.sendFrame(message.data(), static_cast<int>(message.size()));
}

// The value of "n" in a data frame, or -1.
int valueOf(const std::string& frame) {
  const std::size_t at = frame.find("\"n\":");
  return at == std::string::npos ? -1 : std::atoi(frame.c_str() + at + 4);
}

// The element URI a data frame is about ("event"), or empty.
std::string eventOf(const std::string& frame) {
  const std::size_t at = frame.find("\"event\":\"");
  if (at == std::string::npos || frame.find("\"type\":\"data\"") == std::string::npos) return std::string();
  const std::size_t end = frame.find('"', at + 9);
  return frame.substr(at + 9, end - at - 9);
}

// What one subscriber saw: the values of "n" per element, in arrival order.
struct Seen {
  std::mutex mutex;
  std::map<std::string, std::vector<int>> values;
};

void post(ZIB::HoxClient& client, const std::string& uri, const std::string& body) {
  ZIB::HoxClientPostRequest request(uri);
  request.setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
  ZIB::HoxServerResponse response(request);
  client.send(request, response);
}

// The library's log lines, to see when it drops a connection.
hoxtest::Inbox g_logLines;
void keepLine(void*, int, int, int, const char*, const char* text) { g_logLines.add(text); }

TEST(FanoutTest, TwoHundredSubscribersGetEveryFinalValueInOrderAndAStalledOneIsDropped) {
  qd_log_set_sink(&keepLine, nullptr);
  struct RestoreLog {
    ~RestoreLog() { qd_log_set_sink(nullptr, nullptr); }
  } restoreLog;
  hoxtest::DemoServer demo;
  std::vector<std::string> elements;
  for (int e = 0; e < kElements; ++e) elements.push_back(hoxtest::create(demo.port(), "/demo/items", R"({"n":0})"));
  const std::string big = hoxtest::create(demo.port(), "/demo/items", R"({"n":0})");

  std::vector<std::unique_ptr<Poco::Net::WebSocket>> sockets;
  std::vector<std::unique_ptr<Seen>> seen;
  for (int s = 0; s < kSubscribers; ++s) {
    sockets.push_back(connect(demo.port()));
    seen.push_back(std::make_unique<Seen>());
    for (const std::string& uri : elements) subscribe(*sockets.back(), uri);
  }
  // One reader per subscriber; they end with the test, however it ends.
  std::atomic<bool> stop(false);
  std::vector<std::thread> readers;
  struct JoinReaders {
    std::atomic<bool>& stop;
    std::vector<std::thread>& readers;
    ~JoinReaders() {
      stop = true;
      for (auto& reader : readers)
        if (reader.joinable()) reader.join();
    }
  } joinReaders{stop, readers};
  for (int s = 0; s < kSubscribers; ++s) {
    readers.emplace_back([&, s] {
      Poco::Buffer<char> buffer(0);
      sockets[s]->setReceiveTimeout(Poco::Timespan(0, 100000));
      while (!stop) {
        int flags = 0;
        buffer.resize(0);
        int length = 0;
        try {
          length = sockets[s]->receiveFrame(buffer, flags);
        } catch (const Poco::TimeoutException&) {
          continue;
        } catch (const Poco::Exception&) {
          return;  // the subscriber's connection ended: what it saw is checked
        }
        const std::string frame(buffer.begin(), static_cast<std::size_t>(length));
        const std::string event = eventOf(frame);
        if (event.empty()) continue;
        std::lock_guard<std::mutex> lock(seen[s]->mutex);
        seen[s]->values[event].push_back(valueOf(frame));
      }
    });
  }
  auto everyoneHas = [&](const std::map<std::string, int>& finals) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (int s = 0; s < kSubscribers && all; ++s) {
        std::lock_guard<std::mutex> lock(seen[s]->mutex);
        for (const auto& final : finals) {
          auto found = seen[s]->values.find(final.first);
          all = all && found != seen[s]->values.end() && !found->second.empty() &&
                found->second.back() == final.second;
        }
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  std::map<std::string, int> finals;
  for (const std::string& uri : elements) finals[uri] = 0;
  ASSERT_TRUE(everyoneHas(finals)) << "initial data";

  // A burst: one writer per element, each setting 1..kUpdates in turn.
  auto burst = [&](int base) {
    std::vector<std::thread> writers;
    for (const std::string& uri : elements) {
      writers.emplace_back([&, uri] {
        ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
        for (int n = base + 1; n <= base + kUpdates; ++n) post(client, uri, "{\"n\":" + std::to_string(n) + "}");
      });
    }
    for (auto& writer : writers) writer.join();
    for (const std::string& uri : elements) finals[uri] = base + kUpdates;
  };
  burst(0);
  ASSERT_TRUE(everyoneHas(finals)) << "first burst";

  // A subscriber that stops reading: large frames fill its socket buffers,
  // and its connection's writer waits.
  std::unique_ptr<Poco::Net::WebSocket> stalled = connect(demo.port());
  subscribe(*stalled, big);
  const std::string filler(256 * 1024, 'x');
  {
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
    for (int n = 1; n <= 100; ++n) post(client, big, "{\"n\":" + std::to_string(n) + ",\"filler\":\"" + filler + "\"}");
  }
  // The others are not held up by it.
  burst(kUpdates);
  ASSERT_TRUE(everyoneHas(finals)) << "burst while a subscriber stalls";
  stop = true;
  for (auto& reader : readers) reader.join();
  readers.clear();

  for (int s = 0; s < kSubscribers; ++s) {
    for (const auto& entry : seen[s]->values) {
      const std::vector<int>& values = entry.second;
      for (std::size_t i = 1; i < values.size(); ++i) {
        ASSERT_LT(values[i - 1], values[i]) << "subscriber " << s << " " << entry.first << ": " << values[i]
                                            << " after " << values[i - 1];
      }
    }
  }

  // The stalled subscriber is dropped once it has taken no frame for 5
  // seconds; what it reads then ends with the closed connection, before the
  // last large value.
  bool dropped = false;
  for (int attempt = 0; attempt < 3 && !dropped; ++attempt)
    dropped = g_logLines.waitFor([](const std::string& line) { return line.find("send failed") != std::string::npos; });
  EXPECT_TRUE(dropped);

  stalled->setReceiveTimeout(Poco::Timespan(30, 0));
  Poco::Buffer<char> buffer(0);
  int last = -1;
  bool closed = false;
  try {
    while (true) {
      int flags = 0;
      buffer.resize(0);
      const int length = stalled->receiveFrame(buffer, flags);
      if (length <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) != Poco::Net::WebSocket::FRAME_OP_TEXT) {
        closed = true;
        break;
      }
      const std::string frame(buffer.begin(), static_cast<std::size_t>(length));
      if (!eventOf(frame).empty()) last = valueOf(frame);
    }
  } catch (const Poco::TimeoutException&) {
    closed = false;
  } catch (const Poco::Exception&) {
    closed = true;  // reset or incomplete frame: the server ended it
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(last, 100);
}

}  // namespace
