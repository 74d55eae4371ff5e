// The WebSocket closing handshake as a client sees it on the wire: one
// Close frame each way, no frame of the server after its Close, and then
// the server closes the TCP connection first (the client sees the end of
// the stream while its own side is still open). Both when the client
// closes and when the server does (it shuts down), with publications still
// waiting in the connection's queue.
#include "HoxTestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kCloseOpcode = 0x8;

// A WebSocket client on a plain socket with a small receive buffer, so that
// the server's publications soon wait in its queue.
class RawCloseClient {
 public:
  explicit RawCloseClient(Poco::UInt16 port) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(upgrade);
    while (_connected && _buffer.find("\r\n\r\n") == std::string::npos) _connected = fill(10000) > 0;
    _connected = _connected && _buffer.find(" 101 ") != std::string::npos;
    if (_connected) _buffer.erase(0, _buffer.find("\r\n\r\n") + 4);
  }
  ~RawCloseClient() { ::close(_fd); }

  bool connected() const { return _connected; }

  // Sends one masked frame.
  void send(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    sendAll(frame);
  }
  void sendText(const std::string& text) { send(0x1, text); }
  void sendClose() { send(kCloseOpcode, std::string("\x03\xe8", 2)); }

  // Reads frames until the server ends the stream, at most `seconds`; keeps
  // the opcodes in `opcodes`. True when the stream ended (the server closed
  // first), false on a time-out or a broken frame.
  bool readToEnd(std::vector<int>& opcodes, int seconds, bool answerClose) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      while (takeFrame(opcodes)) {
        if (answerClose && opcodes.back() == kCloseOpcode) {
          sendClose();
          answerClose = false;
        }
      }
      const int read = fill(100);
      if (read == 0) return _buffer.empty();
      if (read == -1) return false;
    }
    return false;
  }

 private:
  void sendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (_connected && sent < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads what is there within `millis`: the byte count, 0 at the end of
  // the stream, -1 on an error, -2 when nothing came.
  int fill(int millis) {
    pollfd wanted{_fd, POLLIN, 0};
    if (::poll(&wanted, 1, millis) <= 0) return -2;
    char chunk[65536];
    const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
    if (n > 0) _buffer.append(chunk, static_cast<std::size_t>(n));
    return n < 0 ? -1 : static_cast<int>(n);
  }
  bool takeFrame(std::vector<int>& opcodes) {
    if (_buffer.size() < 2) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(_buffer.data());
    std::size_t length = bytes[1] & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
      if (_buffer.size() < 4) return false;
      length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
      at = 4;
    } else if (length == 127) {
      if (_buffer.size() < 10) return false;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
      at = 10;
    }
    if (_buffer.size() < at + length) return false;
    opcodes.push_back(bytes[0] & 0x0F);
    _buffer.erase(0, at + length);
    return true;
  }

  int _fd = -1;
  bool _connected = false;
  std::string _buffer;
};

// PUTs a body; answers the status.
int closeHandshakePut(Poco::UInt16 port, const std::string& uri, const std::string& body) {
  return hoxtest::call(port, "PUT", uri, body).getStatus();
}

// Subscribes and makes publications wait in the connection's queue.
void backUp(RawCloseClient& client, Poco::UInt16 port, const std::string& element) {
  client.sendText(R"({"type":"subscribe","event":")" + element + R"("})");
  const std::string pad(100 * 1024, 'p');
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(200, closeHandshakePut(port, element, R"({"v":")" + std::to_string(i) + R"(","pad":")" + pad + R"("})"));
}

// What the client saw: one Close, nothing after it.
void expectOneCloseLast(const std::vector<int>& opcodes) {
  int closes = 0;
  for (int opcode : opcodes) closes += opcode == kCloseOpcode ? 1 : 0;
  EXPECT_EQ(1, closes) << "Close frames of the server";
  ASSERT_FALSE(opcodes.empty());
  EXPECT_EQ(kCloseOpcode, opcodes.back()) << "a frame came after the server's Close";
}

TEST(CloseHandshakeTest, ClientCloses) {
  hoxtest::DemoServer demo;
  const std::string element = hoxtest::create(demo.port(), "/demo/items", R"({"v":"start"})");
  RawCloseClient client(demo.port());
  ASSERT_TRUE(client.connected());
  backUp(client, demo.port(), element);
  client.sendClose();
  std::vector<int> opcodes;
  EXPECT_TRUE(client.readToEnd(opcodes, 10, false)) << "the server did not close the TCP connection";
  expectOneCloseLast(opcodes);
}

TEST(CloseHandshakeTest, ServerCloses) {
  hoxtest::DemoServer demo;
  const std::string element = hoxtest::create(demo.port(), "/demo/items", R"({"v":"start"})");
  RawCloseClient client(demo.port());
  ASSERT_TRUE(client.connected());
  backUp(client, demo.port(), element);
  std::thread stopping([&] { demo.server().shutdown(true); });
  std::vector<int> opcodes;
  const bool ended = client.readToEnd(opcodes, 10, true);
  stopping.join();
  EXPECT_TRUE(ended) << "the server did not close the TCP connection";
  expectOneCloseLast(opcodes);
}

}  // namespace
