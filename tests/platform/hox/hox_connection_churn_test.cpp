// WebSocket clients that come and go at once: each opens a connection,
// sends half a frame and closes. Every new connection reaps the ended ones,
// so connections start while others are reaped; meant for ThreadSanitizer,
// which saw a connection reaped before its threads were assigned. The
// server serves a subscriber as before afterwards.
#include "HoxTestSupport.h"

#include <Poco/Buffer.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Clients in all, on this many threads at once.
const int kChurnClients = 400;
const int kChurnThreads = 8;

// Opens a WebSocket on a plain socket, sends the start of a text frame that
// announces 100 bytes and gives 10, and closes. False when the server did
// not switch protocols.
bool churnOneClient(Poco::UInt16 port) {
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  socket.sendBytes(upgrade.data(), static_cast<int>(upgrade.size()));
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int length = socket.receiveBytes(buffer, sizeof buffer);
    if (length <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(length));
  }
  const unsigned char half[] = {0x81, 0x80 | 100, 1, 2, 3, 4, 'h', 'a', 'l', 'f', ' ', 'f', 'r', 'a', 'm', 'e'};
  socket.sendBytes(half, sizeof half);
  socket.close();
  return head.find(" 101 ") != std::string::npos;
}

TEST(ConnectionChurnTest, ClientsThatSendHalfAFrameAndCloseLeaveTheServerServing) {
  hoxtest::DemoServer demo;
  const std::string element = hoxtest::create(demo.port(), "/demo/items", R"({"n":1})");
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurnThreads; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kChurnClients) {
        try {
          if (!churnOneClient(demo.port())) ++refused;
        } catch (const Poco::Exception&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // A refusal is a 503 while too many connections were still open: allowed,
  // but not for most of them.
  EXPECT_LT(refused.load(), kChurnClients / 2);

  std::unique_ptr<Poco::Net::WebSocket> socket = hoxtest::openWebSocket(demo.port(), 0);
  const std::string subscribe = R"({"type":"subscribe","event":")" + element + R"("})";
  socket->sendFrame(subscribe.data(), static_cast<int>(subscribe.size()));
  Poco::Buffer<char> frame(0);
  std::string text;
  while (text.find("\"type\":\"data\"") == std::string::npos) {
    int flags = 0;
    frame.resize(0);
    const int length = socket->receiveFrame(frame, flags);
    ASSERT_GT(length, 0);
    text.assign(frame.begin(), static_cast<std::size_t>(length));
  }
  EXPECT_TRUE(hoxtest::contains(text, {"\"n\":1"})) << text;
}

}  // namespace
