// List publications share one text among the subscribers of a query: each
// frame is the subscriber's own head and tail around it. What a client
// receives must be exactly the message it would get on its own, whatever
// its query, however the socket splits the frame, and a subscriber that
// stops reading must not hold up the others.
#include "HoxTestSupport.h"

#include <Poco/Buffer.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Large enough that one list frame is more than a socket takes in one
// write: the rest is written later from the middle of the shared text.
const std::size_t kSharedListFillerSize = 256 * 1024;

// A WebSocket client that reads only when the test asks.
class ListReader {
 public:
  // `receiveBuffer` > 0 shrinks the receive buffer, so that the server soon
  // waits for this reader when it does not read.
  ListReader(Poco::UInt16 port, int receiveBuffer) : _socket(hoxtest::openWebSocket(port, receiveBuffer)) {}

  // Subscribes and returns the initial data frame.
  std::string subscribe(const std::string& event) {
    const std::string message = R"({"type":"subscribe","event":")" + event + R"("})";
    _socket->sendFrame(message.data(), static_cast<int>(message.size()));
    return next();
  }

  // The next data frame, whole.
  std::string next() {
    while (true) {
      int flags = 0;
      _buffer.resize(0);
      const int length = _socket->receiveFrame(_buffer, flags);
      if (length <= 0) throw Poco::IOException("connection ended");
      std::string frame(_buffer.begin(), static_cast<std::size_t>(length));
      if (frame.find("\"type\":\"data\"") != std::string::npos) return frame;
    }
  }

  // Data frames until one holds `marker`; returns that one.
  std::string nextWith(const std::string& marker) {
    while (true) {
      std::string frame = next();
      if (frame.find(marker) != std::string::npos) return frame;
    }
  }

  // Data frames until one is `expected`; returns it, or the last other
  // frame when none came within the receive time-out.
  std::string nextEqualTo(const std::string& expected) {
    std::string frame;
    try {
      do frame = next();
      while (frame != expected);
    } catch (const Poco::TimeoutException&) {
    }
    return frame;
  }

 private:
  std::unique_ptr<Poco::Net::WebSocket> _socket;
  Poco::Buffer<char> _buffer{0};
};

// The message a subscriber of `event` gets for the list as a GET of the
// same URI reads it now: {"data":...,"event":...[,"paging":...],"type":"data"}.
std::string expectedFrame(Poco::UInt16 port, const std::string& event) {
  const std::string body = hoxtest::call(port, "GET", event.substr(0, event.find('#'))).getBody();
  const std::string head = "{\"data\":";
  const std::string tail = ",\"status\":\"ok\"}";
  if (body.compare(0, head.size(), head) != 0 || body.size() < head.size() + tail.size() ||
      body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
    return "unexpected answer: " + body;
  std::string data = body.substr(head.size(), body.size() - head.size() - tail.size());
  std::string paging;
  const std::size_t at = data.rfind(",\"paging\":{");
  if (at != std::string::npos && data.back() == '}') {
    paging = ",\"paging\":" + data.substr(at + 10);
    data.resize(at);
  }
  return head + data + ",\"event\":\"" + event + "\"" + paging + ",\"type\":\"data\"}";
}

// Whether two frames are the same text; if not, where they part (the
// frames are too large to print whole).
::testing::AssertionResult sameFrame(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << at << ":\n  got      ..."
                                       << actual.substr(from, 120) << "\n  expected ..." << expected.substr(from, 120);
}

class SharedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hoxtest::create(_demo.port(), "/demo/items", R"({"name":"big","n":0,"f":")" + std::string(kSharedListFillerSize, 'x') + "\"}");
    for (int n = 1; n <= 3; ++n)
      hoxtest::create(_demo.port(), "/demo/items", R"({"name":"item)" + std::to_string(n) + R"(","n":)" +
                                                      std::to_string(n) + "}");
  }

  hoxtest::DemoServer _demo;
};

TEST_F(SharedListTest, EveryQueryGetsItsOwnMessageAroundTheSharedText) {
  // Two subscribers of each query: they share the text, each with its own event.
  const std::vector<std::string> events = {
      "/demo/items",
      "/demo/items#second",
      "/demo/items?$sort=-name",
      "/demo/items?$sort=-name#second",
      "/demo/items?$offset=1&$limit=2",
      "/demo/items?$offset=1&$limit=2#second",
      "/demo/items?n=2",
      "/demo/items?$fields=n",
  };
  std::vector<std::unique_ptr<ListReader>> readers;
  std::vector<std::string> initial;
  for (const std::string& event : events) {
    readers.push_back(std::make_unique<ListReader>(_demo.port(), 0));
    initial.push_back(readers.back()->subscribe(event));
    EXPECT_TRUE(sameFrame(initial.back(), expectedFrame(_demo.port(), event))) << "initial data of " << event;
  }
  // Changes: every query's list is written anew and sent; the new element
  // is the first, a middle or the last one in id order.
  for (int n = 4; n <= 6; ++n) {
    ASSERT_FALSE(hoxtest::create(_demo.port(), "/demo/items",
                                 R"({"name":"item)" + std::to_string(n) + R"(","n":)" + std::to_string(n) + "}")
                     .empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string expected = expectedFrame(_demo.port(), events[i]);
      if (expected == initial[i]) continue;  // a list this query shows unchanged
      EXPECT_TRUE(sameFrame(readers[i]->nextEqualTo(expected), expected)) << "publication " << n << " to " << events[i];
      initial[i] = expected;
    }
  }
}

TEST_F(SharedListTest, ASubscriberThatStopsReadingHoldsUpNoOtherAndThenGetsWholeFrames) {
  // The stalled subscriber holds many subscriptions of the large list: their
  // frames share one text, and fill its socket and queue.
  ListReader stalled(_demo.port(), 4096);
  const int subscriptions = hoxtest::framesToStall(kSharedListFillerSize);
  for (int s = 1; s <= subscriptions; ++s) stalled.subscribe("/demo/items#" + std::to_string(s));
  // Each subscribe read its initial frame: the stall starts here.
  const auto stalledSince = std::chrono::steady_clock::now();
  ListReader prompt(_demo.port(), 0);
  prompt.subscribe("/demo/items");

  std::string last;
  for (int n = 5; n <= 8; ++n) {
    const auto start = std::chrono::steady_clock::now();
    const std::string created =
        hoxtest::create(_demo.port(), "/demo/items", R"({"name":"item)" + std::to_string(n) + R"(","n":)" +
                                                        std::to_string(n) + "}");
    ASSERT_FALSE(created.empty());
    last = created.substr(created.rfind('/') + 1);
    EXPECT_TRUE(sameFrame(prompt.nextWith(last), expectedFrame(_demo.port(), "/demo/items")));
    // Well before the stalled subscriber would be dropped (5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "creation " << n;
  }

  // The server drops a subscriber that takes nothing for 5 s. A machine
  // that needs longer for these four publications (ThreadSanitizer under
  // load) has dropped the stalled one by rule, and there is nothing left to
  // read; short of that, reading now keeps it.
  if (std::chrono::steady_clock::now() - stalledSince > std::chrono::milliseconds(4500))
    GTEST_SKIP() << "the publications took longer than the server waits for a stalled subscriber";

  // Read at last: no frame is cut or mixed with another, and every
  // subscription ends on the final list, byte for byte.
  std::map<std::string, std::string> finals;
  while (finals.size() < static_cast<std::size_t>(subscriptions)) {
    const std::string frame = stalled.next();
    const std::size_t at = frame.find("\"event\":\"");
    ASSERT_NE(at, std::string::npos) << frame.substr(0, 200);
    ASSERT_EQ(frame.compare(frame.size() - 15, 15, ",\"type\":\"data\"}"), 0) << frame.substr(frame.size() - 200);
    if (frame.find(last) != std::string::npos) finals[frame.substr(at + 9, frame.find('"', at + 9) - at - 9)] = frame;
  }
  for (const auto& entry : finals)
    EXPECT_TRUE(sameFrame(entry.second, expectedFrame(_demo.port(), entry.first))) << entry.first;
}

}  // namespace
