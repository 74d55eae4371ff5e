// Touch translation: published touch frames in, web-engine touch events out.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "hox/client/input/hox_touch_client.h"
#include "hox/client/input/hox_touch_message_handler.h"
#include "scripted_service.h"

namespace {

// Records every event as "<type> [<id>,...]" and the event ids apart.
class RecordingTouchListener : public hox::HoxTouchListener {
 public:
  // One call adds one line whatever the number of points, so "touchstart [1,2]" is told apart from
  // two separate starts, which would give two lines.
  void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                    const std::string& type) override {
    std::ostringstream line;
    line << type << " [";
    for (uint64 i = 0; i < event.count; ++i) line << (i ? "," : "") << event.points[i].id;
    line << "]";
    events.push_back(line.str());
    ids.push_back(static_cast<uint32_t>(event.id));
    // Copies the whole struct, so a test can check points and modifiers after OnHoxData has
    // returned.
    records.push_back(event);
  }
  // Both callbacks write to the same list, so a comparison also checks that "before" precedes
  // "after".
  void OnBeforeDataUpdated(const std::string& uri) override { brackets.push_back("before " + uri); }
  void OnAfterDataUpdated(const std::string& uri) override { brackets.push_back("after " + uri); }

  std::vector<std::string> events;
  std::vector<uint32_t> ids;
  std::vector<CefStructBase<CefTouchEventTraits>> records;
  std::vector<std::string> brackets;
};

// A handler whose event id counter a test may set.
class TestableHandler : public hox::HoxTouchMessageHandler {
 public:
  using HoxTouchMessageHandler::HoxTouchMessageHandler;
  // The value stands for the last id given out: the next event gets the one after it.
  void SetCounter(uint32_t value) { event_id_counter_ = value; }
  // Lets a test see touches the handler still remembers even when no event came out.
  size_t TrackedCount() { return tracked_touches_.size(); }
};

// Wraps the bare frame text in the "data" member that the handler reads, so the cases hold only
// the frame itself. Text that is not valid JSON makes the parser throw a Poco exception here,
// before the handler is reached.
Poco::SharedPtr<Poco::JSON::Object> Message(const std::string& data) {
  Poco::JSON::Parser parser;
  Poco::JSON::Object::Ptr parsed =
      parser.parse("{\"data\":" + data + "}").extract<Poco::JSON::Object::Ptr>();
  return Poco::SharedPtr<Poco::JSON::Object>(new Poco::JSON::Object(*parsed));
}

TEST(HoxTouchMessageHandlerTest, TranslatesFrameSequences) {
  struct Case {
    const char* name;
    // Fed in order to one handler, so touches tracked from an earlier frame decide how a later one
    // is translated.
    std::vector<std::string> frames;  // "activation off" instead of a frame
    // The full list in order; a missing or an additional event fails the case.
    std::vector<std::string> events;
  };
  // Within a frame, events come out grouped by type as cancel, end, move, start, not in the order
  // of touchIds. Actions are matched to the points left after hovering ones are dropped: ids 1,2,3
  // with distances 0,5,0 lose point 2, so two "start" actions go to 1 and 3. A move for an id that
  // is not tracked first produces a touchstart, which is also why a move after lost activation
  // gives "touchstart [1]" again.
  const Case cases[] = {
      {"two starts make one event",
       {R"({"touchIds":[1,2],"touchActions":["start","start"]})"},
       {"touchstart [1,2]"}},
      {"end before move within a frame",
       {R"({"touchIds":[1,2],"touchActions":["start","start"]})",
        R"({"touchIds":[1,2],"touchActions":["move","end"]})"},
       {"touchstart [1,2]", "touchend [2]", "touchmove [1]"}},
      {"cancel, end, move, start order",
       {R"({"touchIds":[1,2,3],"touchActions":["start","start","start"]})",
        R"({"touchIds":[4,3,2,1],"touchActions":["start","move","end","cancel"]})"},
       {"touchstart [1,2,3]", "touchcancel [1]", "touchend [2]", "touchmove [3]",
        "touchstart [4]"}},
      {"a dangling start is cancelled first",
       {R"({"touchIds":[1],"touchActions":["start"]})",
        R"({"touchIds":[1],"touchActions":["start"]})"},
       {"touchstart [1]", "touchcancel [1]", "touchstart [1]"}},
      {"an untracked move starts the touch",
       {R"({"touchIds":[7],"touchActions":["move"]})",
        R"({"touchIds":[7],"touchActions":["end"]})"},
       {"touchstart [7]", "touchmove [7]", "touchend [7]"}},
      {"an untracked end is still sent",
       {R"({"touchIds":[5],"touchActions":["end"]})"},
       {"touchend [5]"}},
      {"a hovering point makes nothing",
       {R"({"touchIds":[1],"touchActions":["start"],"hoveringDistances":[3]})"},
       {}},
      {"fewer actions go to the touching points",
       {R"({"touchIds":[1,2,3],"hoveringDistances":[0,5,0],"touchActions":["start","start"]})"},
       {"touchstart [1,3]"}},
      {"points past a short hoveringDistances hover",
       {R"({"touchIds":[1,2],"hoveringDistances":[0],"touchActions":["start","start"]})"},
       {"touchstart [1]"}},
      {"more than ten points make nothing",
       {R"({"touchIds":[1,2,3,4,5,6,7,8,9,10,11],"touchActions":["start","start","start","start","start","start","start","start","start","start","start"]})"},
       {}},
      {"ten points make one event",
       {R"({"touchIds":[1,2,3,4,5,6,7,8,9,10],"touchActions":["start","start","start","start","start","start","start","start","start","start"]})"},
       {"touchstart [1,2,3,4,5,6,7,8,9,10]"}},
      {"no touches make nothing", {R"({"touchIds":[]})", R"({"id":"x"})"}, {}},
      {"unknown and missing actions make nothing",
       {R"({"touchIds":[1,2],"touchActions":["press",""]})", R"({"touchIds":[1]})"},
       {}},
      {"losing activation forgets the touches",
       {R"({"touchIds":[1],"touchActions":["start"]})", "activation off",
        R"({"touchIds":[1],"touchActions":["move"]})"},
       {"touchstart [1]", "touchstart [1]", "touchmove [1]"}},
  };
  for (const Case& c : cases) {
    // A fresh pair per case keeps tracked touches and the id count from leaking into the next one.
    // The listener is declared first, so it outlives the handler that points to it.
    RecordingTouchListener listener;
    hox::HoxTouchMessageHandler handler(&listener);
    for (const std::string& frame : c.frames) {
      if (frame == "activation off") {
        // The loss of activation is signalled through the observer held by the listener, not by a
        // message to the handler.
        listener.touch_activation_observer_->OnTouchActivationChanged(false);
      } else {
        handler.OnHoxData(Message(frame));
      }
    }
    EXPECT_EQ(c.events, listener.events) << c.name;
    // Each event has its own id, counting from 1.
    for (size_t i = 0; i < listener.ids.size(); ++i) {
      // Ids keep counting across frames and across a loss of activation: that last case has three
      // events with ids 1, 2 and 3.
      EXPECT_EQ(i + 1, listener.ids[i]) << c.name;
    }
  }
}

TEST(HoxTouchMessageHandlerTest, FillsThePointsFromTheFrame) {
  RecordingTouchListener listener;
  hox::HoxTouchMessageHandler handler(&listener);
  // Ids and coordinates are given both as numbers and as numeric strings, and touchesClientY is
  // one entry short, so one frame covers conversion and missing values.
  handler.OnHoxData(Message(
      R"({"uri":"/input/inputStateClasses/1","touchIds":[3,"4"],"touchActions":["start","start"],)"
      R"("touchesClientX":[10,"20"],"touchesClientY":[30],"touchForces":[0.5,1]})"));
  ASSERT_EQ(1u, listener.records.size());
  const CefStructBase<CefTouchEventTraits>& event = listener.records[0];
  ASSERT_EQ(2u, event.count);
  EXPECT_EQ(3, event.points[0].id);
  EXPECT_FLOAT_EQ(10.0f, event.points[0].x);
  EXPECT_FLOAT_EQ(30.0f, event.points[0].y);
  EXPECT_FLOAT_EQ(0.5f, event.points[0].pressure);
  EXPECT_EQ(1, event.points[0].state);
  EXPECT_EQ(4, event.points[1].id);
  EXPECT_FLOAT_EQ(20.0f, event.points[1].x);
  EXPECT_FLOAT_EQ(0.0f, event.points[1].y);  // past the end of touchesClientY
  // The frame carries no radii at all, and the field must still be zero.
  EXPECT_FLOAT_EQ(0.0f, event.points[1].radius_x);
  EXPECT_EQ(0, event.modifiers);
  // Exactly one pair surrounds the frame, although it holds two points.
  EXPECT_EQ((std::vector<std::string>{"before /input/inputStateClasses/1",
                                      "after /input/inputStateClasses/1"}),
            listener.brackets);
}

TEST(HoxTouchMessageHandlerTest, EventIdsWrapToOneAndNeverGiveZero) {
  RecordingTouchListener listener;
  TestableHandler handler(&listener);
  // Two below the wrap to zero: the first event gets 0xFFFFFFFF, and the next would get 0, which
  // is skipped in favour of 1.
  handler.SetCounter(0xFFFFFFFEu);
  handler.OnHoxData(Message(R"({"touchIds":[1],"touchActions":["start"]})"));
  handler.OnHoxData(Message(R"({"touchIds":[1],"touchActions":["move"]})"));
  handler.OnHoxData(Message(R"({"touchIds":[1],"touchActions":["end"]})"));
  EXPECT_EQ((std::vector<uint32_t>{0xFFFFFFFFu, 1u, 2u}), listener.ids);
}

TEST(HoxTouchMessageHandlerTest, MalformedFramesRaiseAndDispatchNothing) {
  // Keep each string valid JSON: Message runs inside EXPECT_THROW, and a syntax error there would
  // satisfy the check without the handler running.
  const char* frames[] = {
      R"({"touchIds":"1"})",
      R"({"touchIds":[1],"touchActions":"start"})",
      R"({"touchIds":[{"a":1}],"touchActions":["start"]})",
      R"({"touchIds":[null],"touchActions":["start"]})",
      R"({"touchIds":[1],"touchActions":["start"],"touchesClientX":["wide"]})",
      R"({"inputStateClass":"not an object"})",
      R"({"inputStateClass":{"name":"no uri"}})",
  };
  for (const char* frame : frames) {
    RecordingTouchListener listener;
    TestableHandler handler(&listener);
    EXPECT_THROW(handler.OnHoxData(Message(frame)), Poco::Exception) << frame;
    EXPECT_TRUE(listener.events.empty()) << frame;
    // Conversion has to succeed before a touch is remembered. In the "wide" frame the id and
    // action are good and only the coordinate fails, yet id 1 must not stay tracked.
    EXPECT_EQ(0u, handler.TrackedCount()) << frame;
  }
}

TEST(HoxTouchMessageHandlerTest, AnInputTargetMakesTheClientFollowItsStateClass) {
  hox_test::ScriptedService service;
  // Set before the client is created, so its connection goes to the scripted service.
  setenv("INPUT_SERVICE_PORT", std::to_string(service.port()).c_str(), 1);
  CefRefPtr<hox::HoxTouchClient> client = new hox::HoxTouchClient(1);
  RecordingTouchListener listener;
  // Unlike the other tests this handler is given the client, which it needs to redirect the
  // subscription when a target names its state class.
  TestableHandler* handler = new TestableHandler(&listener, client.get());
  client->GetMessageHandler()->SetElementMessageHandler(handler);  // owned by the client
  handler->OnHoxData(Message(
      R"({"uri":"/input/inputTargets/t","inputStateClass":{"uri":"/input/inputStateClasses/x"}})"));
  // The subscription is made asynchronously, so wait for it; the assertion also guards the at(0)
  // below.
  ASSERT_TRUE(hox_test::ScriptedService::WaitFor([&] { return !service.SubscribeEvents().empty(); }));
  // rfind with position 0 returns 0 only for a prefix match, so the subscription may carry more
  // text after the uri.
  EXPECT_EQ(0u, service.SubscribeEvents().at(0).rfind("/input/inputStateClasses/x", 0))
      << service.SubscribeEvents().at(0);
  EXPECT_TRUE(listener.events.empty());
  // Locals are destroyed in reverse order, so the listener goes before the client; Reset runs
  // while the listener and the service still exist.
  client->Reset();
  unsetenv("INPUT_SERVICE_PORT");
}

}  // namespace
