// A client whose connection is backed up ends one subscription and starts
// another: the answers keep their place. The unsubscribe answer comes
// before any frame of the later subscription, and that subscription's
// acknowledgement before its data, even when the new subscription lives
// where the ended one lived (the library once keyed its queue by that).
#include "HoxTestSupport.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Large enough that a few updates fill the socket of a client with a small
// receive buffer; the rest waits in the connection's queue.
const std::size_t kLaneOrderPadSize = 100 * 1024;
const int kLaneOrderUpdates = 60;

// Rounds of the scenario; HEADUNIT_LANE_ORDER_ROUNDS raises them for a long
// run by hand (the fault showed in about 3 rounds of 5).
int laneOrderRounds() {
  const char* text = std::getenv("HEADUNIT_LANE_ORDER_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  if (rounds > 0) return rounds;
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer for its races: a round costs seconds there.
  return 1;
#else
  return 6;
#endif
}

std::string laneOrderMessage(const char* type, const std::string& event) {
  return std::string(R"({"type":")") + type + R"(","event":")" + event + R"("})";
}

// A frame a connection received: its type, its event and its text.
struct LaneOrderFrame {
  std::string type;
  std::string event;
  std::string text;
};

std::string laneOrderField(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

// PUTs a body on one kept-alive connection; answers the status.
int laneOrderPut(Poco::Net::HTTPClientSession& session, const std::string& uri, const std::string& body) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, uri, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setKeepAlive(true);
  request.setContentLength(static_cast<std::streamsize>(body.size()));
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  in.ignore(std::numeric_limits<std::streamsize>::max());
  return response.getStatus();
}

TEST(HoxLaneOrderTest, AnswersOfABackedUpConnectionKeepTheirPlace) {
  hoxtest::DemoServer demo;
  const std::string element = hoxtest::create(demo.port(), "/demo/items", R"({"v":"start"})");
  const std::string pad(kLaneOrderPadSize, 'p');
  const std::string later = element + "#later";
  // Without Nagle's delay: the head and the body of a request go apart.
  Poco::Net::StreamSocket writerSocket(Poco::Net::SocketAddress("127.0.0.1", demo.port()));
  writerSocket.setNoDelay(true);
  Poco::Net::HTTPClientSession writer(writerSocket);
  writer.setKeepAlive(true);
  const int rounds = laneOrderRounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Poco::Net::WebSocket> socket = hoxtest::openWebSocket(demo.port(), 4096);
    const std::string first = laneOrderMessage("subscribe", element);
    socket->sendFrame(first.data(), static_cast<int>(first.size()));
    // The client stops reading while the element changes.
    for (int i = 0; i < kLaneOrderUpdates; ++i) {
      ASSERT_EQ(200, laneOrderPut(writer, element, R"({"v":"u)" + std::to_string(i) + R"(","pad":")" + pad + R"("})"));
    }
    for (const std::string& text : {laneOrderMessage("unsubscribe", element), laneOrderMessage("subscribe", later)})
      socket->sendFrame(text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(200, laneOrderPut(writer, element, R"({"v":"end","pad":""})"));

    // Now it reads everything, up to the later subscription's last state.
    std::vector<LaneOrderFrame> frames;
    Poco::Buffer<char> buffer(0);
    while (frames.empty() || frames.back().event != later || laneOrderField(frames.back().text, "v") != "end") {
      int flags = 0;
      buffer.resize(0);
      const int length = socket->receiveFrame(buffer, flags);
      ASSERT_GT(length, 0) << "the connection ended";
      // A data message ends with its event and type, behind the data.
      const std::string text(buffer.begin(), static_cast<std::size_t>(length));
      const std::string tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 512));
      frames.push_back(LaneOrderFrame{laneOrderField(tail, "type"), laneOrderField(tail, "event"), text});
    }
    std::string order;
    bool unsubscribed = false;
    bool acknowledged = false;
    for (const LaneOrderFrame& frame : frames) {
      order += frame.type + (frame.event == later ? "(later) " : " ");
      if (frame.type == "unsubscribe") unsubscribed = true;
      if (frame.type == "subscribe" && frame.event == later) acknowledged = true;
      if (frame.event == later && frame.type == "data") {
        EXPECT_TRUE(unsubscribed && acknowledged) << "data of the later subscription came first: " << order;
      }
      if (frame.event == element && frame.type == "data") {
        EXPECT_FALSE(unsubscribed) << "data of the ended subscription after its answer: " << order;
      }
    }
    EXPECT_TRUE(unsubscribed) << order;
  }
}

}  // namespace
