// The three subscribers of named and local services, driven through their
// message handlers with the service's messages as tables: day/night, the
// display-speed blocking and the time; malformed messages are logged and
// change nothing; the display-speed subscriber keeps trying after its
// first 20 attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsEventHandler.h>
#include <zunder/qd_log.h>

#include "MLDisplaySpeedSubscribe.h"
#include "MLHMIIntegrationSubscribe.h"
#include "MLHoxSubscription.h"
#include "MLTimeServiceSubscribe.h"
#include "ml_trace.h"

namespace {

using ml_test::Modes;
using ml_test::Trace;

// Unconnected clients: the handlers are only handed them.
ZIB::WsSubscribeClient& AnySubscribeClient() {
  // A function-local static is built on first use and then shared by the tests that follow, so
  // nothing a test does may depend on a client of its own.
  static ZIB::WsSubscribeClient client{ZIB::HoxClientConnectOption(1)};
  return client;
}
ZIB::WsClient& AnyClient() {
  // Both arguments of the event handler are null, so this client has no object to call back; the
  // tests call the subscribers' handlers themselves.
  static ZIB::WsClient client("::1", 1, ZIB::WsEventHandler<Trace>(nullptr, nullptr), false, false, "", true);
  return client;
}

// Puts the text into the message unquoted and unchecked, so it has to be valid JSON by itself: "7"
// becomes {"type":"data","event":"/x","data":7}. Messages that must not parse are built with
// WsClientMessage directly instead.
ZIB::WsClientMessage Data(const std::string& data) {
  return ZIB::WsClientMessage("{\"type\":\"data\",\"event\":\"/x\",\"data\":" + data + "}");
}

// The scale divides the service's waits, here by 1000, which lets the tests run through twenty and
// more connection attempts without sitting out the real pauses. SetUp runs before the first test,
// so the variable is there before any test body creates a subscriber.
struct Environment : testing::Environment {
  void SetUp() override { setenv("MIRRORLINK_TIME_SCALE", "1000", 1); }
};
// Registered while the globals are initialised, ahead of RUN_ALL_TESTS, so no main of its own is
// needed here. googletest takes ownership of the object; it must not be deleted.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new Environment);

// A subscriber's destructor closes its gate before ending its
// subscriptions: a handler still inside (one that has unsubscribed its own
// subscription, which the library then no longer waits for) finishes
// first, and none starts afterwards.
TEST(HandlerGate, CloseWaitsForTheHandlerInsideAndLetsNoneInAfter) {
  MLHoxSubscription::HandlerGate gate;
  // The two promises fix the order of events: "entered" proves the handler holds its pass before
  // close is tried, "release" keeps it inside until the test lets it go.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> left{false};
  std::thread handler([&] {
    // The pass lives to the end of the lambda, so the gate counts the handler as inside until
    // after "left" is set. Giving the pass a narrower scope would let close return with "left"
    // still false.
    const MLHoxSubscription::HandlerGate::Pass pass(gate);
    EXPECT_TRUE(pass);
    entered.set_value();
    release.get_future().wait();
    left = true;
  });
  entered.get_future().wait();
  // The async policy is needed: a deferred call would not start by itself, and wait_for would then
  // report deferred instead of timeout. The value returned is "left" as seen right after close
  // came back.
  std::future<bool> closing = std::async(std::launch::async, [&] {
    gate.close();
    return left.load();
  });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Has to come before closing.get(): close waits for the handler and the handler waits for this
  // promise, so the other order would block for good.
  release.set_value();
  EXPECT_TRUE(closing.get());  // close returned only after the handler left
  handler.join();
  // A pass asked for after close comes back at once and tests false instead of blocking, which is
  // how a late handler learns that it must not go on.
  const MLHoxSubscription::HandlerGate::Pass late(gate);
  EXPECT_FALSE(late);
}

// Each row gets a new subscriber, so the held mode starts from 0 (day) and a row that expects 0
// with no modes shows that the message changed nothing. In an array the first element decides:
// nightmode followed by daymode gives the single mode 1. A name that is an object is dropped with
// neither the empty nor the malformed line.
TEST(DayNightSubscriber, ModesFromTheHmiIntegrationService) {
  struct Case {
    const char* message;
    std::vector<std::string> modes;  // handed to the manager
    unsigned mode;                   // held afterwards, from day
    bool emptyLine;
    bool malformedLine = false;
  } cases[] = {
      {"{\"type\":\"data\",\"data\":{\"name\":\"nightmode\"}}", {"1"}, 1, false},
      {"{\"type\":\"data\",\"data\":{\"name\":\"daymode\"}}", {"0"}, 0, false},
      {"{\"type\":\"data\",\"data\":[{\"name\":\"nightmode\"},{\"name\":\"daymode\"}]}", {"1"}, 1, false},
      {"{\"type\":\"data\",\"data\":{\"name\":\"Night\"}}", {}, 0, false},
      {"{\"type\":\"data\",\"data\":{\"name\":\"NIGHTMODE\"}}", {}, 0, false},
      {"{\"type\":\"data\",\"data\":{\"mode\":\"nightmode\"}}", {}, 0, true},
      {"{\"type\":\"data\",\"data\":[]}", {}, 0, true},
      {"{\"type\":\"subscribe\",\"status\":\"ok\",\"event\":\"/hmiintegration/dayNight/\"}", {}, 0, true},
      {"{\"type\":\"data\",\"data\":{\"name\":{\"a\":1}}}", {}, 0, false},  // does not convert
      {"not json", {}, 0, false, true},
      {"{\"type\":\"data\",\"data\":[7]}", {}, 0, true},
  };
  Trace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MLHMIIntegrationSubscribe subscriber("::1", 1);
    // Cleared after the construction, so that the counts below cover this one message and nothing
    // the constructor or the previous row may have traced.
    trace.Clear();
    subscriber.onChanged(AnyClient(), ZIB::WsClientMessage(std::string(c.message)));
    std::vector<std::string> modes;
    for (const std::string& line : trace.Lines("[ML#][CoreManager] actDayNightMode mode = "))
      modes.push_back(line.substr(line.rfind(' ') + 1));
    // Compares the whole list, so a mode handed on twice fails as well as a wrong one.
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(subscriber.getCurrentDayNightMode(), c.mode);
    EXPECT_EQ(trace.Lines("data is empty").size(), c.emptyLine ? 1u : 0u);
    EXPECT_EQ(trace.Lines("malformed message ignored").size(), c.malformedLine ? 1u : 0u);
  }
}

TEST(DayNightSubscriber, TwentyAttemptsThenNone) {
  Trace trace;
  // Nothing listens on port 1 of the loopback: every attempt is refused.
  MLHMIIntegrationSubscribe subscriber("::1", 1);
  subscriber.start();
  // Joining waits until the attempts have ended by themselves, which makes the count below final;
  // it works because this subscriber gives up after twenty.
  subscriber.join();
  EXPECT_EQ(subscriber.attempts(), 20);
  EXPECT_FALSE(subscriber.isSubscribedNow());
  EXPECT_EQ(trace.Lines("[ML#][HMIIntegrationSubscribe::createSubscriber]").size(), 20u);
}

// Both blockings are activated, so the mode alone would not tell them apart; the URI followed,
// ending in 1 or 2, shows which one was picked.
const char kOther[] =
    "{\"isCodedStrict\":false,\"isActivated\":true,\"threshold\":3,\"type\":\"otherBlocking\",\"uri\":\"/DisplaySpeed/speedBlockings/1\"}";
const char kModerate[] =
    "{\"isCodedStrict\":true,\"isActivated\":true,\"threshold\":8,\"type\":\"driverDistractionPreventionModerate\","
    "\"uri\":\"/DisplaySpeed/speedBlockings/2\"}";

// Picks the blocking by its exact type, letter case included, wherever it stands in the list. A
// missing isActivated counts as 0, and booleans, the number 1 and the texts "0", "1", "true" and
// "false" convert. Without a uri the mode is still applied but nothing is followed; without
// isCodedStrict the data counts as empty; a threshold that does not convert drops the element
// silently.
TEST(DisplaySpeedSubscriber, ResourceData) {
  struct Case {
    std::string data;
    std::vector<std::string> modes;  // access modes handed to the manager
    std::string followed;            // the element then subscribed
    bool emptyLine;
  } cases[] = {
      {std::string("[") + kOther + "," + kModerate + "]", {"1"}, "/DisplaySpeed/speedBlockings/2", false},
      {std::string("[") + kModerate + "," + kOther + "]", {"1"}, "/DisplaySpeed/speedBlockings/2", false},
      // Two matching: only the first is applied and followed.
      {std::string("[") + kModerate + ",{\"isCodedStrict\":true,\"isActivated\":false,"
           "\"type\":\"driverDistractionPreventionModerate\",\"uri\":\"/x/3\"}]",
       {"1"}, "/DisplaySpeed/speedBlockings/2", false},
      {kModerate, {"1"}, "/DisplaySpeed/speedBlockings/2", false},  // one object, not an array
      {"{\"isCodedStrict\":true,\"isActivated\":false,\"type\":\"driverDistractionPreventionModerate\",\"uri\":\"/u\"}",
       {"0"}, "/u", false},
      {"{\"isCodedStrict\":true,\"type\":\"driverDistractionPreventionModerate\",\"uri\":\"/u\"}", {"0"}, "/u", false},
      {"{\"isCodedStrict\":true,\"isActivated\":\"1\",\"type\":\"driverDistractionPreventionModerate\"}", {"1"}, "", false},
      {"{\"isCodedStrict\":true,\"isActivated\":\"0\",\"type\":\"driverDistractionPreventionModerate\"}", {"0"}, "", false},
      {"{\"isCodedStrict\":true,\"isActivated\":\"true\",\"type\":\"driverDistractionPreventionModerate\"}", {"1"}, "", false},
      {"{\"isCodedStrict\":true,\"isActivated\":\"false\",\"type\":\"driverDistractionPreventionModerate\"}", {"0"}, "", false},
      {"{\"isCodedStrict\":true,\"isActivated\":1,\"type\":\"driverDistractionPreventionModerate\"}", {"1"}, "", false},
      {"{\"isCodedStrict\":true,\"isActivated\":true,\"type\":\"DriverDistractionPreventionModerate\",\"uri\":\"/u\"}",
       {}, "", false},
      {"{\"isActivated\":true,\"type\":\"driverDistractionPreventionModerate\",\"uri\":\"/u\"}", {}, "", true},
      {"[]", {}, "", false},
      {"7", {}, "", true},
      {"{\"isCodedStrict\":true,\"threshold\":\"many\",\"type\":\"driverDistractionPreventionModerate\"}", {}, "", false},
  };
  Trace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    MLDisplaySpeedSubscribe subscriber;
    trace.Clear();
    subscriber.onData(AnySubscribeClient(), Data(c.data));
    EXPECT_EQ(Modes(trace, "actAccessMode mode = "), c.modes);
    EXPECT_EQ(trace.Lines("data is empty").size(), c.emptyLine ? 1u : 0u);
    // Following the element: the resource is given up first, then the
    // element subscribed; without a service that is refused, and the
    // subscriber starts again from the resource.
    const size_t follows = c.followed.empty() ? 0u : 1u;
    // Turns the row into an expected count: with a URI to follow, the unsubscribe, the refused
    // subscription and the restart are each traced once; with none, not at all.
    EXPECT_EQ(trace.Lines("doUnsubscribe - /DisplaySpeed/speedBlockings/").size(), follows);
    EXPECT_EQ(trace.Lines("[Event " + c.followed + "] - mIsSubscribed 0").size(), follows);
    EXPECT_EQ(trace.Lines("the blocking element was refused: subscribing /DisplaySpeed/speedBlockings/ again").size(),
              follows);
    // Empty even for the rows that follow an element, because the refusal happens within onData
    // and the restart from the resource forgets the URI again.
    EXPECT_EQ(subscriber.speedBlockingUri(), "");
  }
}

TEST(DisplaySpeedSubscriber, ElementDataAndMalformedMessages) {
  Trace trace;
  MLDisplaySpeedSubscribe subscriber;
  // The %s is a plain placeholder swapped by string replacement, not by printf; the loop works on
  // a copy so that the placeholder is still there for the next value.
  const std::string element =
      "{\"isCodedStrict\":true,\"isActivated\":%s,\"type\":\"driverDistractionPreventionModerate\",\"uri\":\"/u\"}";
  for (const char* value : {"true", "true", "false"}) {
    std::string data = element;
    data.replace(data.find("%s"), 2, value);
    subscriber.onSpeedData(AnySubscribeClient(), Data(data));
  }
  // The same value again is applied again.
  EXPECT_EQ(Modes(trace, "actAccessMode mode = "), (std::vector<std::string>{"1", "1", "0"}));
  // An array is not looked into for an element; garbage changes nothing.
  trace.Clear();
  subscriber.onSpeedData(AnySubscribeClient(), Data(std::string("[") + kModerate + "]"));
  subscriber.onSpeedData(AnySubscribeClient(), ZIB::WsClientMessage(std::string("{\"type\":\"data\"")));
  subscriber.onData(AnySubscribeClient(), ZIB::WsClientMessage(std::string("[1,2]")));
  subscriber.onFail(AnySubscribeClient(), ZIB::WsClientMessage(std::string("{\"type\":\"subscribe\",\"status\":\"err\",\"code\":{},\"message\":\"no\"}")));
  EXPECT_TRUE(Modes(trace, "actAccessMode mode = ").empty());
  EXPECT_EQ(trace.Lines("data is empty").size(), 1u);
  EXPECT_EQ(trace.Lines("malformed message ignored").size(), 2u);
  EXPECT_EQ(trace.Lines("Subscribe Fail!").size(), 1u);
}

TEST(DisplaySpeedSubscriber, KeepsTryingAfterTwentyAttempts) {
  Trace trace;
  // In the test's own network namespace no service registry answers.
  MLDisplaySpeedSubscribe subscriber;
  subscriber.start();
  // This subscriber does not give up, so joining it would not end. The test polls up to a deadline
  // instead, and if that passes, the check below fails rather than the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (subscriber.attempts() < 23 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(subscriber.attempts(), 23);
  // By now at least 23 attempts have been made, so a count of one shows that the line comes once
  // and is not repeated with every later attempt.
  EXPECT_EQ(trace.Lines("no subscription after 20 attempts").size(), 1u);
  // A lost connection starts again from the resource.
  subscriber.onFail(AnySubscribeClient(), ZIB::WsClientMessage(std::string(
                               "{\"type\":\"error\",\"status\":\"err\",\"event\":\"/u\",\"code\":503,\"message\":\"gone\"}")));
  EXPECT_EQ(trace.Lines("Error code: 503").size(), 1u);
  EXPECT_EQ(trace.Lines("the subscription ended: subscribing /DisplaySpeed/speedBlockings/ again").size(), 1u);
}

// Only a list is searched for the two elements, in either order; a single object is reported like
// missing data. An entry is taken when it has both type and uri, and learning the UTC element
// gives up the resource subscription. A type that does not convert leaves both URIs empty without
// either line.
TEST(TimeSubscriber, ResourceEntries) {
  struct Case {
    std::string message;
    std::string utc, customer;
    size_t unsubscribes;
    size_t lines;  // "data is empty" and "no data field" lines
  } cases[] = {
      {"{\"type\":\"data\",\"data\":[{\"type\":\"CustomerTime\",\"uri\":\"/Time/times/2\"},"
       "{\"type\":\"UTC\",\"uri\":\"/Time/times/1\"}]}",
       "/Time/times/1", "/Time/times/2", 1, 0},
      {"{\"type\":\"data\",\"data\":[{\"type\":\"UTC\"},{\"type\":\"Local\",\"uri\":\"/l\"},{\"uri\":\"/n\"},7]}", "", "",
       0, 2},
      {"{\"type\":\"data\",\"data\":{\"type\":\"UTC\",\"uri\":\"/Time/times/1\"}}", "", "", 0, 1},
      {"{\"type\":\"data\",\"data\":[{\"type\":{\"a\":1},\"uri\":\"/u\"}]}", "", "", 0, 0},
  };
  Trace trace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MLTimeServiceSubscribe subscriber;
    trace.Clear();
    subscriber.onData(AnySubscribeClient(), ZIB::WsClientMessage(c.message));
    EXPECT_EQ(subscriber.timeServiceUri(), c.utc);
    EXPECT_EQ(subscriber.customerTimeUri(), c.customer);
    EXPECT_EQ(trace.Lines("[ML#][TimeServiceSubscribe] doUnsubscribe").size(), c.unsubscribes);
    // The two texts are added up because a row fixes just how many entries were reported, not
    // which of the two lines each one caused.
    EXPECT_EQ(trace.Lines("data is empty").size() + trace.Lines("There is no data field").size(), c.lines);
    EXPECT_EQ(subscriber.getTimeStamp(), 0);  // no time until the element is followed
  }
}

// The stamp comes from date and time read as UTC: 2021-03-04 is day 18690 since 1970, so 18690 *
// 86400 + 18367 seconds for 05:06:07 gives 1614834367. The fraction and the +01:00 offset do not
// enter into it, nor does "unix": the first row has 1 there, and the third has the right value but
// no date and stays at 0.
TEST(TimeSubscriber, UtcElementData) {
  struct Case {
    std::string data;
    long long stamp;
  } cases[] = {
      {"{\"type\":\"UTC\",\"unix\":1,\"date\":\"2021-03-04\",\"time\":\"05:06:07.890+01:00\"}", 1614834367},
      {"{\"type\":\"UTC\",\"date\":\"1994-03-23\",\"time\":\"12:35:19.00+00:00\"}", 764426119},
      {"{\"type\":\"UTC\",\"unix\":1614834367,\"time\":\"05:06:07.890+01:00\"}", 0},  // no date
      {"{\"type\":\"UTC\",\"date\":\"2021-03-04\",\"time\":\"\"}", 0},
      {"{\"type\":\"UTC\",\"date\":\"2021-03-04\",\"time\":\"05:06:07\"}", 1614834367},  // no fraction, no offset
      // Dates and times that do not scan are refused: the stamp stays.
      {"{\"type\":\"UTC\",\"date\":\"2021-03-04\",\"time\":\"05:06\"}", 0},
      {"{\"type\":\"UTC\",\"date\":\"2021-03-04\",\"time\":\"99999999999999999999:1:1\"}", 0},
      {"{\"type\":\"UTC\",\"date\":\"2021-13-04\",\"time\":\"05:06:07\"}", 0},
      {"{\"type\":\"UTC\",\"date\":\"2021/03/04\",\"time\":\"05:06:07\"}", 0},
  };
  Trace trace;
  const char* before = getenv("TZ");
  // Berlin is an hour ahead of UTC in March, so a conversion through local time would give
  // 1614830767 and fail the first row. tzset makes the C library take up the new zone.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    MLTimeServiceSubscribe subscriber;
    subscriber.onDataTime(AnySubscribeClient(), Data(c.data));
    EXPECT_EQ(subscriber.getTimeStamp(), c.stamp);
  }
  // Another type, no type, garbage: nothing changes.
  MLTimeServiceSubscribe subscriber;
  // Sets a stamp other than 0 first, so that the messages below can be seen to keep it rather than
  // reset it.
  subscriber.onDataTime(AnySubscribeClient(), Data("{\"type\":\"UTC\",\"date\":\"2021-03-04\",\"time\":\"05:06:07.0+00:00\"}"));
  trace.Clear();
  // In order: another type is passed over without a line, no type counts as empty data, and a date
  // that is an array or a "unix" that is not a number is malformed. So "unix" must convert
  // although its value is not used. The lone bracket after the loop is the third malformed
  // message.
  for (const char* data : {"{\"type\":\"Local\",\"date\":\"2000-01-01\",\"time\":\"00:00:00.0+00:00\"}",
                           "{\"date\":\"2000-01-01\"}", "{\"type\":\"UTC\",\"date\":[1],\"time\":\"1\"}",
                           "{\"type\":\"UTC\",\"unix\":\"soon\",\"date\":\"2000-01-01\",\"time\":\"1:1:1.0+00:00\"}"})
    subscriber.onDataTime(AnySubscribeClient(), Data(data));
  subscriber.onDataTime(AnySubscribeClient(), ZIB::WsClientMessage(std::string("]")));
  EXPECT_EQ(subscriber.getTimeStamp(), 1614834367);
  EXPECT_EQ(trace.Lines("onDataTime] - data is empty").size(), 1u);
  EXPECT_EQ(trace.Lines("malformed").size(), 3u);
  if (before)
    setenv("TZ", before, 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(TimeSubscriber, CustomerTimeWithoutUriSendsNothing) {
  Trace trace;
  MLTimeServiceSubscribe subscriber;
  EXPECT_EQ(subscriber.readCustomerTime(), 0);
  // The "[data]" line carries the status of an HTTP answer, so its absence shows that no answer
  // came in; the result is still logged, as 0.
  EXPECT_TRUE(trace.Lines("[data]").empty());
  EXPECT_EQ(trace.Lines("getCustomerTime, customerTime: 0").size(), 1u);
}

// The time service's REST side on port 29711 of ::1: answers every GET
// with the status and body last set.
class CustomerTimeService {
 public:
  // The server takes over the factory and the parameters, so neither is deleted here. It serves on
  // threads of its own, which is why the members shared with the handlers are guarded by the
  // mutex.
  CustomerTimeService()
      : server_(new Factory(this), Poco::Net::ServerSocket(Poco::Net::SocketAddress("[::1]:29711")),
                new Poco::Net::HTTPServerParams) {
    server_.start();
  }
  ~CustomerTimeService() { server_.stopAll(true); }
  // Status and body change under one lock, so a request cannot be answered with the new status and
  // the old body.
  void Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
  }
  std::string LastUri() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uri_;
  }

 private:
  struct Handler : Poco::Net::HTTPRequestHandler {
    explicit Handler(CustomerTimeService* owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      // Held until the answer is written, because sendBuffer reads the owner's body directly and
      // Answer could replace it meanwhile.
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->uri_ = request.getURI();
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(owner_->status_));
      response.setContentType("application/json");
      response.sendBuffer(owner_->body_.data(), owner_->body_.size());
    }
    CustomerTimeService* owner_;
  };
  // Owned by the server.
  struct Factory : Poco::Net::HTTPRequestHandlerFactory {
    explicit Factory(CustomerTimeService* owner) : owner_(owner) {}
    // Called by the server for a request; the server deletes the handler once it is done.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(owner_);
    }
    CustomerTimeService* owner_;
  };
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string uri_;
  // Declared last on purpose: it is built after the mutex and the strings its handlers use, and
  // destroyed before them.
  Poco::Net::HTTPServer server_;
};

TEST(TimeSubscriber, CustomerTimeByGet) {
  CustomerTimeService service;
  Trace trace;
  MLTimeServiceSubscribe subscriber;
  // Teaches the subscriber the element's URI; without it readCustomerTime would return 0 and send
  // nothing.
  subscriber.onData(AnySubscribeClient(), ZIB::WsClientMessage(std::string(
                               "{\"type\":\"data\",\"data\":[{\"type\":\"CustomerTime\",\"uri\":\"/Time/times/2\"}]}")));
  // A number or a numeric text is taken, and a "data" object without "unix" gives 0 quietly. The
  // 404 body has no "data" either, yet leaves no exception line, unlike {"unix":5} with 200: the
  // body is not evaluated for that status.
  struct Case {
    int status;
    const char* body;
    long expected;
    bool exceptionLine;
  } cases[] = {
      {200, "{\"data\":{\"type\":\"CustomerTime\",\"unix\":1700000000}}", 1700000000, false},
      {200, "{\"data\":{\"unix\":\"1700000001\"}}", 1700000001, false},
      {200, "{\"data\":{\"type\":\"CustomerTime\"}}", 0, false},
      {404, "{\"error\":\"no\"}", 0, false},
      {200, "{\"unix\":5}", 0, true},
      {200, "not json", 0, true},
      {200, "[1]", 0, true},
      {200, "{\"data\":{\"unix\":\"soon\"}}", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service.Answer(c.status, c.body);
    trace.Clear();
    EXPECT_EQ(subscriber.readCustomerTime(), c.expected);
    EXPECT_EQ(service.LastUri(), "/Time/times/2");
    // The status is traced once per request, also when the body then turns out to be unusable.
    EXPECT_EQ(trace.Lines("[ML#][TimeServiceSubscribe][data] : " + std::to_string(c.status)).size(), 1u);
    EXPECT_EQ(trace.Lines("[ML#][TimeServiceSubscribe][exception]").size(), c.exceptionLine ? 1u : 0u);
  }
}

}  // namespace
