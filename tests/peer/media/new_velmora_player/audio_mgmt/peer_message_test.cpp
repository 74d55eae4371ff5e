// hox::Message against the simulated audio management (its request log shows
// what reached the service), and its routing of delivered messages.
#include "audio_mgmt/hox/peer_message.h"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <hoxc/HoxClientConnectOption.h>

#include "../trace_capture.h"
#include "audio_mgmt_sim.h"

namespace {

using peer_test::AudioMgmtSim;
using peer_test::kConnection;
using peer_test::kSource;
using peer_test::TraceCapture;
using peer_test::WaitUntil;

// The texts a handler got, from the delivery thread.
struct Received {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::function<void(std::string)> Handler() {
    return [this](std::string text) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(std::move(text));
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
};

// The "event" texts without their "#n" tag.
std::vector<std::string> Untagged(const std::vector<std::string>& events) {
  std::vector<std::string> uris;
  for (const std::string& event : events) uris.push_back(event.substr(0, event.find('#')));
  return uris;
}

TEST(PeerMessage, SubscriptionBookkeeping) {
  AudioMgmtSim sim;
  auto message = hox::Message::Create(sim.port());
  Received received;
  message->message_handler_ = received.Handler();

  // The same URI twice: two subscriptions, two entries.
  message->Subscribe(kSource);
  message->Subscribe(kSource);
  message->Subscribe(kConnection);
  EXPECT_EQ(message->subscribed_uris(), (std::vector<std::string>{kSource, kSource, kConnection}));
  EXPECT_EQ(Untagged(sim.Uris("SUBSCRIBE")), (std::vector<std::string>{kSource, kSource, kConnection}));
  // Each subscription delivers the element with its own "#n" event.
  ASSERT_TRUE(WaitUntil([&] { return received.Texts().size() == 3; }));

  // Unsubscribe leaves the record alone, so UnsubscribeAll asks again for
  // every entry; the library ends all subscriptions of a URI at its first
  // request, so the service sees each subscription ended once.
  message->Unsubscribe(kConnection);
  EXPECT_EQ(message->subscribed_uris().size(), 3u);
  message->UnsubscribeAll();
  EXPECT_TRUE(message->subscribed_uris().empty());
  EXPECT_EQ(Untagged(sim.Uris("UNSUBSCRIBE")), (std::vector<std::string>{kConnection, kSource, kSource}));

  // Stop twice: the second does nothing; Subscribe afterwards throws and
  // records nothing.
  message->Subscribe(kSource);
  message->Stop();
  const std::size_t after_stop = sim.Uris("UNSUBSCRIBE").size();
  message->Stop();
  EXPECT_THROW(message->Subscribe(kSource), std::exception);
  EXPECT_TRUE(message->subscribed_uris().empty());
  message.reset();  // a stopped object does not unsubscribe again
  EXPECT_EQ(sim.Uris("UNSUBSCRIBE").size(), after_stop);
  hox::Message::Disconnect(sim.port());
}

TEST(PeerMessage, NoDeliveryAfterStopWhileTheServicePublishes) {
  AudioMgmtSim sim;
  auto message = hox::Message::Create(sim.port());
  Received received;
  message->message_handler_ = received.Handler();
  message->Subscribe(kSource);
  ASSERT_TRUE(WaitUntil([&] { return !received.Texts().empty(); }));
  for (int i = 0; i < 20; ++i) sim.Call("POST", kSource, "{\"n\":" + std::to_string(i) + "}");
  message->Stop();
  const std::size_t at_stop = received.Texts().size();
  for (int i = 20; i < 40; ++i) sim.Call("POST", kSource, "{\"n\":" + std::to_string(i) + "}");
  // A later subscriber of the same element sees the last change, so every
  // publication has gone out by then.
  auto later = hox::Message::Create(sim.port());
  Received seen;
  later->message_handler_ = seen.Handler();
  later->Subscribe(kSource);
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& text : seen.Texts())
      if (text.find("\"n\":39") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(received.Texts().size(), at_stop);
}

TEST(PeerMessage, RoutingOfDeliveredMessages) {
  struct Case {
    const char* name;
    std::string text;
    bool handled;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"data", R"({"type":"data","event":"/a/b/c#1","data":{"status":"paused","n":[1,2]},"extra":true})", true, ""},
      {"no type", R"({"event":"/a/b/c","data":{}})", false, "onMessageno [type]"},
      {"no event", R"({"type":"data","data":{}})", false, "onMessageno [event]"},
      {"not data", R"({"type":"subscribe","status":"ok","event":"/a/b/c"})", false, ""},
      {"error", R"({"type":"error","status":"err","event":"/a/b/c","code":503})", false, ""},
      {"not JSON", "{\"type\":\"data\",\x01", false, "onMessage dropped"},
      {"array", R"([{"type":"data","event":"/a"}])", false, "onMessage not a JSON object: [{"},
      {"type is an object", R"({"type":{"x":1},"event":"/a","data":{}})", false, ""},
  };
  auto message = hox::Message::Create(1);
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture capture;
    std::vector<std::string> handled;
    message->message_handler_ = [&handled](std::string text) { handled.push_back(std::move(text)); };
    message->onMessage(client, ZIB::WsClientMessage(c.text));
    ASSERT_EQ(handled.size(), c.handled ? 1u : 0u);
    if (c.handled) {
      // The whole message, written anew: the same JSON, member for member.
      Poco::JSON::Parser first;
      Poco::JSON::Parser second;
      std::ostringstream expected;
      std::ostringstream got;
      first.parse(c.text).extract<Poco::JSON::Object::Ptr>()->stringify(expected);
      second.parse(handled[0]).extract<Poco::JSON::Object::Ptr>()->stringify(got);
      EXPECT_EQ(got.str(), expected.str());
    }
    if (!c.logged.empty()) {
      ASSERT_EQ(capture.Matching(c.logged).size(), 1u);
      EXPECT_EQ(capture.Matching(c.logged)[0].level, 128);
    }
  }
  // Acknowledgements and failures are logged and change nothing.
  TraceCapture capture;
  message->onSuccess(client, ZIB::WsClientMessage(std::string(R"({"type":"subscribe","status":"ok"})")));
  message->onFail(client, ZIB::WsClientMessage(std::string(R"({"type":"error","status":"err"})")));
  EXPECT_EQ(capture.Matching("onSuccess").size(), 1u);
  EXPECT_EQ(capture.Matching("onFail").size(), 1u);
}

}  // namespace
