// A subscriber that reads more slowly than an element changes: the frames
// waiting for it are coalesced, yet it never sees one state twice in a row
// and never misses a return to the state it had. Control frames in between.
#include "HoxTestSupport.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One change of the filler element sends the slow subscriber one frame of
// this size per subscription it holds of it, together more than the kernel
// may buffer between the server's writer and a reader with a small receive
// buffer (the send buffer grows up to the largest TCP write buffer): the
// writer then waits for the reader. Many subscriptions of one modest element
// cost far less than one huge element, under ThreadSanitizer in particular.
const std::size_t kSlowReaderFillerSize = 256 * 1024;

std::string join(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += (text.empty() ? "" : " ") + value;
  return text;
}

// A WebSocket client read only when the test asks.
class Reader {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer before it
  // connects, so that the server's writer soon waits for this reader.
  Reader(Poco::UInt16 port, int receiveBuffer) : _socket(hoxtest::openWebSocket(port, receiveBuffer)) {}

  // Subscribes and waits for the initial data.
  void subscribe(const std::string& uri) {
    const std::string message = R"({"type":"subscribe","event":")" + uri + R"("})";
    _socket->sendFrame(message.data(), static_cast<int>(message.size()));
    std::string event;
    do event = next().first;
    while (event != uri);
  }

  // The next data frame: its event and the text of its "v" (or "n").
  std::pair<std::string, std::string> next() {
    while (true) {
      int flags = 0;
      _buffer.resize(0);
      const int length = _socket->receiveFrame(_buffer, flags);
      if (length <= 0) throw Poco::IOException("connection ended");
      const std::string head(_buffer.begin(), std::min<std::size_t>(static_cast<std::size_t>(length), 512));
      if (head.find("\"type\":\"data\"") == std::string::npos) continue;
      const std::size_t at = head.find("\"event\":\"");
      const std::string event = head.substr(at + 9, head.find('"', at + 9) - at - 9);
      return std::make_pair(event, valueOf(std::string(_buffer.begin(), static_cast<std::size_t>(length))));
    }
  }

  // Reads until `uri` shows `value`; returns the values of `watched` seen
  // on the way, in order.
  std::vector<std::string> readUntil(const std::string& uri, const std::string& value, const std::string& watched) {
    std::vector<std::string> seen;
    while (true) {
      const auto frame = next();
      if (frame.first == watched) seen.push_back(frame.second);
      if (frame.first == uri && frame.second == value) return seen;
    }
  }

 private:
  static std::string valueOf(const std::string& frame) {
    std::size_t at = frame.find("\"v\":\"");
    if (at != std::string::npos) return frame.substr(at + 5, frame.find('"', at + 5) - at - 5);
    at = frame.find("\"n\":");
    if (at != std::string::npos) return std::to_string(std::atoi(frame.c_str() + at + 4));
    return std::string();
  }

  std::unique_ptr<Poco::Net::WebSocket> _socket;
  Poco::Buffer<char> _buffer{0};
};

// A server with an element that changes in bursts, a slow subscriber of it
// and a prompt one.
class SlowReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    _element = hoxtest::create(_demo.port(), "/demo/items", R"({"v":"A"})");
    _filler = hoxtest::create(_demo.port(), "/demo/items", R"({"n":0})");
    _marker = hoxtest::create(_demo.port(), "/demo/items", R"({"n":0})");
    _slow = std::make_unique<Reader>(_demo.port(), 4096);
    for (const std::string& uri : {_element, _marker}) _slow->subscribe(uri);
    for (int i = hoxtest::framesToStall(kSlowReaderFillerSize); i > 0; --i) _slow->subscribe(_filler + "#" + std::to_string(i));
    _prompt = std::make_unique<Reader>(_demo.port(), 0);
    for (const std::string& uri : {_element, _marker}) _prompt->subscribe(uri);
  }

  // Publishes `value` of the element (or of another element); returns once
  // the prompt subscriber has it, so that every publication runs on its own.
  void publish(const std::string& uri, const std::string& body, const std::string& value) {
    ASSERT_EQ(hoxtest::call(_demo.port(), "PUT", uri, body).getStatus(), 200) << uri;
    _prompt->readUntil(uri, value, std::string());
  }
  void publishValue(const std::string& value) {
    publish(_element, R"({"v":")" + value + R"("})", value);
    _current = value;
  }

  // The element goes to `start` and the slow subscriber takes it; then its
  // writer waits on the filler frames while `burst` is published. Returns what
  // the slow subscriber then gets of the element.
  std::vector<std::string> burstWhileStalled(const std::string& start, const std::vector<std::string>& burst) {
    // The slow subscriber has read all that came before.
    if (_current != start) {
      publishValue(start);
      _slow->readUntil(_element, start, std::string());
    }
    ++_round;
    const std::string n = std::to_string(_round);
    // Not awaited by the prompt subscriber: it is not subscribed.
    EXPECT_EQ(hoxtest::call(_demo.port(), "PUT", _filler,
                            R"({"n":)" + n + R"(,"f":")" + std::string(kSlowReaderFillerSize, 'x') + R"("})")
                  .getStatus(),
              200);
    for (const std::string& value : burst) publishValue(value);
    // Published after the burst: once the slow subscriber reads it, it has
    // had all it is going to get of the burst.
    publish(_marker, R"({"n":)" + n + "}", n);
    return _slow->readUntil(_marker, n, _element);
  }

  hoxtest::DemoServer _demo;
  std::string _element;
  std::string _filler;
  std::string _marker;
  std::unique_ptr<Reader> _slow;
  std::unique_ptr<Reader> _prompt;
  std::string _current = "A";
  int _round = 0;
};

TEST_F(SlowReaderFixture, WaitingFramesAreCoalescedWithoutHidingAReturnToAnEarlierState) {
  struct Case {
    const char* name;
    std::string start;
    std::vector<std::string> burst;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"a return to the state taken", "A", {"B", "A"}, {"B", "A"}},
      {"a newer state takes the waiting one's place", "A", {"B", "C"}, {"C"}},
      {"then a return to the state taken", "A", {"B", "C", "A"}, {"C", "A"}},
      {"there and back twice", "A", {"B", "A", "B"}, {"B", "A", "B"}},
      {"a return to the state before the last waiting one", "A", {"B", "A", "C", "B"}, {"B", "C", "B"}},
      // Four frames of the element wait at most; beyond, a round trip that
      // ends where it started is left out.
      {"flapping is bounded", "A", {"B", "A", "B", "A", "B", "A", "B", "A", "B"}, {"B", "A", "B"}},
      {"flapping ends on the state taken", "A", {"B", "A", "B", "A", "B", "A"}, {"B", "A", "B", "A"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> seen = burstWhileStalled(c.start, c.burst);
    EXPECT_EQ(join(seen), join(c.seen)) << c.name << ": " << c.start << " then " << join(c.burst);
  }
}

// Random bursts over three states: what the slow subscriber gets is a part
// of what was published, in order, ending with the last value, never one
// value twice in a row (nor the value it had before the burst first).
TEST_F(SlowReaderFixture, RandomBurstsEndOnTheLastValueWithoutRepeatsOrReordering) {
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  const std::string states[] = {"A", "B", "C"};
  for (int round = 0; round < 8; ++round) {
    const std::string start = _current;
    std::vector<std::string> burst;
    const int length = 1 + static_cast<int>(random() % 10);
    std::string previous = start;
    for (int i = 0; i < length; ++i) {
      std::string value;
      do value = states[random() % 3];
      while (value == previous);
      burst.push_back(value);
      previous = value;
    }
    const std::vector<std::string> seen = burstWhileStalled(start, burst);
    std::ostringstream what;
    what << "seed " << seed << ", round " << round << ": " << start << " then " << join(burst) << " gave "
         << join(seen);
    ASSERT_FALSE(seen.empty()) << what.str();
    EXPECT_EQ(seen.back(), burst.back()) << what.str();
    std::size_t matched = 0;
    for (const std::string& value : seen) {
      while (matched < burst.size() && burst[matched] != value) ++matched;
      ASSERT_LT(matched, burst.size()) << "not a part of the burst in order; " << what.str();
      ++matched;
    }
    // Also a burst that ends where it started is seen to leave and come back.
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_NE(seen[i], i == 0 ? start : seen[i - 1]) << "a value twice in a row; " << what.str();
  }
}

// Control frames share the socket with publications written at once and by
// the writer: a ping during a burst is answered with its payload, whole,
// between whole data frames, and a close is echoed.
TEST(ControlFrameTest, PingDuringABurstGetsItsPongAndCloseIsEchoed) {
  hoxtest::DemoServer demo;
  const std::string uri = hoxtest::create(demo.port(), "/demo/items", R"({"n":0})");
  Poco::Net::HTTPClientSession session("127.0.0.1", demo.port());
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse response;
  Poco::Net::WebSocket socket(session, request, response);
  socket.setReceiveTimeout(Poco::Timespan(10, 0));
  const std::string subscribe = R"({"type":"subscribe","event":")" + uri + R"("})";
  socket.sendFrame(subscribe.data(), static_cast<int>(subscribe.size()));
  const std::string filler(100 * 1024, 'x');
  std::thread writer([&] {
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1"));
    for (int n = 1; n <= 20; ++n) {
      ZIB::HoxClientPostRequest update(uri);
      update.setBody("{\"n\":" + std::to_string(n) + ",\"f\":\"" + filler + "\"}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
      ZIB::HoxServerResponse answer(update);
      client.send(update, answer);
    }
  });
  const std::string payload = "are you there";
  socket.sendFrame(payload.data(), static_cast<int>(payload.size()),
                   Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_PING);
  Poco::Buffer<char> buffer(0);
  std::string pong;
  int last = -1;
  while (last != 20) {
    int flags = 0;
    buffer.resize(0);
    const int length = socket.receiveFrame(buffer, flags);
    ASSERT_GT(length, 0);
    const std::string frame(buffer.begin(), static_cast<std::size_t>(length));
    if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_PONG) {
      pong = frame;
      continue;
    }
    ASSERT_EQ(frame.front(), '{') << "a frame that is not whole JSON";
    ASSERT_EQ(frame.back(), '}');
    const std::size_t at = frame.find("\"n\":");
    if (at != std::string::npos && frame.find("\"type\":\"data\"") != std::string::npos)
      last = std::atoi(frame.c_str() + at + 4);
  }
  writer.join();
  EXPECT_EQ(pong, payload);

  socket.sendFrame("", 0, Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_CLOSE);
  int flags = 0;
  buffer.resize(0);
  socket.receiveFrame(buffer, flags);
  EXPECT_EQ(flags & Poco::Net::WebSocket::FRAME_OP_BITMASK, Poco::Net::WebSocket::FRAME_OP_CLOSE);
}

}  // namespace
