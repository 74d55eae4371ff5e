// The on-screen keyboard bridge against a real HTTP/WebSocket peer that
// plays the browser service: the speller it creates, the states the HMI
// reports, the engine's answer on the UI thread, and the element's end.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "hox/client/browser/speller/hox_fepuihandler_impl.h"
#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "include/cef_task.h"
#include "include/test/cef_engine_script.h"
#include "scripted_service.h"

namespace {

using hox_test::ScriptedService;
using Clock = std::chrono::steady_clock;

const char kSpeller[] = "/browser/spellers/s1";
const char kInstance[] = "/browser/instances/i1";

// The engine's side of one request.
class RecordingCallback : public CefFEPUICallback {
 public:
  void Continue(bool success, const CefString& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts instead of setting a flag, so that a test can tell one answer from two, or from none.
    ++calls_;
    success_ = success;
    value_ = value.ToString();
    // Thread and time have to be taken inside the call, since they describe the caller; the test
    // thread reads them later through the locked getters.
    on_ui_thread_ = CefCurrentlyOn(TID_UI);
    when_ = Clock::now();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool success() {
    std::lock_guard<std::mutex> lock(mutex_);
    return success_;
  }
  std::string value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  bool on_ui_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_ui_thread_;
  }
  Clock::time_point when() {
    std::lock_guard<std::mutex> lock(mutex_);
    return when_;
  }

 private:
  std::mutex mutex_;
  int calls_ = 0;
  bool success_ = false;
  std::string value_;
  bool on_ui_thread_ = false;
  Clock::time_point when_;

  IMPLEMENT_REFCOUNTING(RecordingCallback);
};

// A handler whose subscription the service refuses.
class UnsubscribableHandler : public hox::HoxFEPUIHandler {
 public:
  UnsubscribableHandler() : HoxFEPUIHandler(kInstance) {}
  bool SubscribeToSpeller(const std::string& /*uri*/) override { return false; }
};

// A handler whose waits start only when the test lets them, so that
// states can cross before the update wait looks.
class HeldWaitsHandler : public hox::HoxFEPUIHandler {
 public:
  HeldWaitsHandler() : HoxFEPUIHandler(kInstance) {}
  void WaitSpellerUpdateAndProcessThread() override {}
  // The qualified name bypasses the empty override above and runs the base class's waits. Until a
  // test calls this, the handler's own call to start them has no effect.
  void StartWaits() { HoxFEPUIHandler::WaitSpellerUpdateAndProcessThread(); }
};

// Each test has its own service, log text and UI thread run. Typically a test queues the creation
// answer, opens a request, finds the subscription's event name, publishes states under it, and
// then polls for the callback or for requests, because those happen on other threads.
class HoxFEPUIHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // service_ is a member and already listening here, so its port is known; the variable is set
    // before a test creates its first handler.
    setenv("BROWSER_SERVICE_PORT", std::to_string(service_.port()).c_str(), 1);
    ASSERT_TRUE(CefInitializeUIThread(true));
    previous_log_ = cef::logging::SetLogMessageHandler(
        [this](int, const char*, int, const std::string& message) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_ += message + "\n";
        });
  }
  void TearDown() override {
    // The installed handler writes to log_ through `this`, so it has to be replaced before the
    // fixture is destroyed.
    cef::logging::SetLogMessageHandler(previous_log_);
    CefShutdownUIThread();
    unsetenv("BROWSER_SERVICE_PORT");
  }

  // The service answers the next creation with `uri`.
  void ExpectCreation(const std::string& uri) {
    // Has to be called before Open(), which sends the creation request before it returns. The
    // location is the address under which the client then subscribes, updates and deletes the
    // speller.
    ScriptedService::Answer answer;
    answer.status = 201;
    answer.location = uri;
    service_.Queue(answer);
  }

  // Opens a request on the UI thread, as the engine does.
  bool Open(CefRefPtr<hox::HoxFEPUIHandler> handler, cef_fep_ui_type_t type,
            const std::string& value, CefRefPtr<RecordingCallback> callback,
            CefRefPtr<CefDictionaryValue> attributes = nullptr) {
    // The lambda writes to this local by reference, so the call has to finish on the UI thread
    // before the return. If it never ran, the result is false, as for a refused request, but the
    // EXPECT reports the difference.
    bool handled = false;
    EXPECT_TRUE(cef_engine_script::RunOnUIThread([&] {
      handled = handler->OnOpenFEPUI(nullptr, type, value, attributes, callback);
    }));
    return handled;
  }

  // The subscription event of `uri` as the client tagged it.
  std::string SubscriptionOf(const std::string& uri) {
    std::string event;
    ScriptedService::WaitFor([&] {
      for (const std::string& each : service_.SubscribeEvents()) {
        // A prefix test, since the client appends its own tag to the address. A later match
        // overwrites an earlier one, so a reused address yields its latest subscription. An
        // address must not be the start of another: "s1" would also match "s10".
        if (each.rfind(uri, 0) == 0) event = each;
      }
      return !event.empty();
    });
    // Empty if no subscription came in time; callers that need a clear failure assert on it.
    return event;
  }

  void Publish(const std::string& event, const std::string& data) {
    // `data` goes in as raw JSON and must be a complete value, while `event` is put between quotes
    // without escaping.
    service_.Push(R"({"type":"data","event":")" + event + R"(","data":)" + data + "}");
  }

  // Looks once, without waiting, so work done on another thread needs a WaitFor around it. Method
  // and address must match exactly; the body needs only to contain the text, and an empty `body`
  // accepts whatever was sent.
  bool Received(const std::string& method, const std::string& uri, const std::string& body = "") {
    for (const ScriptedService::Request& request : service_.Requests()) {
      if (request.method == method && request.uri == uri &&
          (body.empty() || request.body.find(body) != std::string::npos)) {
        return true;
      }
    }
    return false;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  ScriptedService service_;
  std::mutex log_mutex_;
  std::string log_;
  cef::logging::LogMessageHandler previous_log_;
};

TEST_F(HoxFEPUIHandlerTest, FinalStatesAnswerTheEngineAndDeleteTheSpeller) {
  struct Case {
    const char* state;
    bool success;
    const char* answer;
  };
  // Two states accept the text and three reject it. The rejecting ones expect an empty answer
  // although "abc" was typed, so the text must not leak into a refusal.
  const Case cases[] = {
      {"confirmed", true, "abc"},  {"matchSelected", true, "abc"}, {"cancelConfirm", false, ""},
      {"canceled", false, ""},     {"aborted", false, ""},
  };
  for (const Case& c : cases) {
    // All cases use the same address; without this the DELETE of the previous case would satisfy
    // the check for the current one.
    service_.ClearRequests();
    CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
    CefRefPtr<RecordingCallback> callback = new RecordingCallback();
    ExpectCreation(kSpeller);
    ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "ab", callback)) << c.state;
    const std::string event = SubscriptionOf(kSpeller);
    ASSERT_FALSE(event.empty()) << c.state;
    // The keyboard takes the request, the user types, and the answer comes
    // with the last text: all in quick succession, before or while the
    // waits run.
    Publish(event, R"({"uri":"/browser/spellers/s1","state":"active","value":"ab"})");
    // Carries no state, so it changes the text alone and must not end the request.
    Publish(event, R"({"uri":"/browser/spellers/s1","value":"abc"})");
    // Taken before the final state goes out. The measured span thus includes the transport, so it
    // cannot fall short of kAnswerDelayMs if the handler keeps its delay.
    const Clock::time_point sent = Clock::now();
    Publish(event, std::string(R"({"uri":"/browser/spellers/s1","value":"abc","state":")") +
                       c.state + "\"}");
    ASSERT_TRUE(ScriptedService::WaitFor([&] { return callback->calls() > 0; })) << c.state;
    EXPECT_EQ(c.success, callback->success()) << c.state;
    EXPECT_EQ(c.answer, callback->value()) << c.state;
    EXPECT_TRUE(callback->on_ui_thread()) << c.state;
    EXPECT_GE(callback->when() - sent, std::chrono::milliseconds(hox::HoxFEPUIHandler::kAnswerDelayMs))
        << c.state;
    EXPECT_TRUE(ScriptedService::WaitFor([&] { return Received("DELETE", kSpeller); })) << c.state;
    EXPECT_TRUE(handler->GetActiveSpeller().empty()) << c.state;
    // Checked after the deletion, when the request is finished, to catch a second answer.
    EXPECT_EQ(1, callback->calls()) << c.state;
  }
}

TEST_F(HoxFEPUIHandlerTest, AConfirmationWithoutTypingGivesTheFieldItsText) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  CefRefPtr<RecordingCallback> callback = new RecordingCallback();
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "as it was", callback));
  // Neither this message nor an earlier one carries a value, so the only source for the answer is
  // the text given at opening.
  Publish(SubscriptionOf(kSpeller), R"({"uri":"/browser/spellers/s1","state":"confirmed"})");
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return callback->calls() > 0; }));
  EXPECT_TRUE(callback->success());
  EXPECT_EQ("as it was", callback->value());
}

TEST_F(HoxFEPUIHandlerTest, TheRequestDescribesTheField) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  CefRefPtr<CefDictionaryValue> attributes = CefDictionaryValue::Create();
  attributes->SetString("title", "PIN");
  attributes->SetString("placeholder", "4 digits");
  // This one attribute leads to two fields in the request: the characters themselves and
  // useEnabledCharacters set to true.
  attributes->SetString("accept-charset", "0123456789");
  attributes->SetString("type", "pin");
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "12", new RecordingCallback(), attributes));
  // Read without waiting, because the creation request goes out inside Open(); it is the first
  // request the service sees.
  const std::vector<ScriptedService::Request> requests = service_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/browser/spellers", requests[0].uri);
  Poco::JSON::Parser parser;
  Poco::JSON::Object::Ptr body = parser.parse(requests[0].body).extract<Poco::JSON::Object::Ptr>();
  EXPECT_EQ("Speller", body->getValue<std::string>("name"));
  EXPECT_EQ("pin", body->getValue<std::string>("type"));
  EXPECT_EQ("PIN", body->getValue<std::string>("title"));
  EXPECT_EQ("4 digits", body->getValue<std::string>("placeholder"));
  EXPECT_EQ("0123456789", body->getValue<std::string>("enabledCharacters"));
  EXPECT_TRUE(body->getValue<bool>("useEnabledCharacters"));
  EXPECT_FALSE(body->getValue<bool>("useMatchlist"));
  EXPECT_EQ(kInstance, body->getValue<std::string>("instance"));
  EXPECT_EQ("12", body->getValue<std::string>("value"));
}

TEST_F(HoxFEPUIHandlerTest, SpellerTypesFollowTheFieldKind) {
  struct Case {
    int kind;
    const char* element_type;
    const char* speller_type;
  };
  // Only kind 1 is tried with different element types, where "pin" changes the result. The other
  // rows pass an empty type: 7, 13 and 14 share "date", 8, 15 and 16 share "time", and 0, 10, 12
  // and 17 fall back to "text".
  const Case cases[] = {{1, "pin", "pin"},   {1, "text", "text"},  {2, "", "search"},
                        {3, "", "tel"},      {4, "", "url"},       {5, "", "email"},
                        {6, "", "password"}, {7, "", "date"},      {13, "", "date"},
                        {14, "", "date"},    {8, "", "time"},      {15, "", "time"},
                        {16, "", "time"},    {9, "", "number"},    {0, "", "text"},
                        {10, "", "text"},    {12, "", "text"},     {17, "", "text"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.speller_type, hox::HoxFEPUIHandler::SpellerType(
                                  static_cast<cef_fep_ui_type_t>(c.kind), c.element_type))
        << c.kind << " " << c.element_type;
  }
}

TEST_F(HoxFEPUIHandlerTest, NoStateInTimeCancelsTheSpeller) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  CefRefPtr<RecordingCallback> callback = new RecordingCallback();
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "", callback));
  const std::string event = SubscriptionOf(kSpeller);
  // Nothing is published before this point, so the handler's own time-out has to send the
  // cancellation. WaitFor must therefore be willing to wait longer than the handler does.
  ASSERT_TRUE(ScriptedService::WaitFor(
      [&] { return Received("POST", kSpeller, R"("state":"canceled")"); }));
  // Asking for the cancellation is not yet an answer: the engine is told only after the service
  // has confirmed the state.
  EXPECT_EQ(0, callback->calls());
  // The service reports the cancellation back; the engine hears no.
  Publish(event, R"({"uri":"/browser/spellers/s1","state":"canceled"})");
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return callback->calls() > 0; }));
  EXPECT_FALSE(callback->success());
  EXPECT_TRUE(ScriptedService::WaitFor([&] { return Received("DELETE", kSpeller); }));
}

TEST_F(HoxFEPUIHandlerTest, ClosingTheFieldEndsTheRequestWithoutAnAnswer) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  CefRefPtr<RecordingCallback> callback = new RecordingCallback();
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "", callback));
  Publish(SubscriptionOf(kSpeller), R"({"uri":"/browser/spellers/s1","state":"active"})");
  // Makes sure that the handler has taken the state before the field closes, so the close meets a
  // request in progress and not one still waiting for its first state.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return handler->GetState() == "active"; }));
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] { handler->OnCloseFEPUI(nullptr); }));
  EXPECT_TRUE(ScriptedService::WaitFor([&] { return Received("DELETE", kSpeller); }));
  // Answers arrive on the UI thread, so its queued work is run first; a wrongly posted answer
  // would then show in the count.
  cef_engine_script::FlushUIThread();
  EXPECT_EQ(0, callback->calls());
}

// The keyboard's "active" that arrives after the field closed, before the
// update wait took the abort, leaves the request ended.
TEST_F(HoxFEPUIHandlerTest, AStateAfterTheCloseDoesNotReviveTheRequest) {
  // The raw pointer is kept because StartWaits() is not part of the base class. The reference in
  // `handler` owns the object, so `held` is valid only as long as that lives.
  HeldWaitsHandler* held = new HeldWaitsHandler();
  CefRefPtr<hox::HoxFEPUIHandler> handler = held;
  CefRefPtr<RecordingCallback> callback = new RecordingCallback();
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "", callback));
  const std::string event = SubscriptionOf(kSpeller);
  ASSERT_TRUE(cef_engine_script::RunOnUIThread([&] { handler->OnCloseFEPUI(nullptr); }));
  // The close sets the state at once; with the waits held back, nothing has acted on it yet.
  ASSERT_EQ("aborted", handler->GetState());
  Publish(event, R"({"uri":"/browser/spellers/s1","state":"active"})");
  // The state is expected not to change, so it cannot show that the message came. The log line
  // does, and without this wait the next check could pass before the message was even read.
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return Log().find(" state: active") != std::string::npos; }));
  EXPECT_EQ("aborted", handler->GetState());
  // The waits now start with the abort already in place; they must delete the speller and give no
  // answer.
  held->StartWaits();
  EXPECT_TRUE(ScriptedService::WaitFor([&] { return Received("DELETE", kSpeller); }));
  EXPECT_TRUE(handler->GetActiveSpeller().empty());
  cef_engine_script::FlushUIThread();
  EXPECT_EQ(0, callback->calls());
}

TEST_F(HoxFEPUIHandlerTest, ANewRequestEndsThePendingOne) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  CefRefPtr<RecordingCallback> first = new RecordingCallback();
  CefRefPtr<RecordingCallback> second = new RecordingCallback();
  ExpectCreation(kSpeller);
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "", first));
  Publish(SubscriptionOf(kSpeller), R"({"uri":"/browser/spellers/s1","state":"active"})");
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return handler->GetState() == "active"; }));
  // Answers are used up in the order they are queued. The second Open() first deletes the old
  // speller and then creates the new one, so without this entry the DELETE would take the answer
  // meant for the creation.
  service_.Queue(ScriptedService::Answer());  // the pending speller's deletion
  ExpectCreation("/browser/spellers/s2");
  ASSERT_TRUE(Open(handler, FEP_UI_TYPE_TEXT, "", second));
  // No wait is needed: the old speller is deleted before Open() returns.
  EXPECT_TRUE(Received("DELETE", kSpeller));
  Publish(SubscriptionOf("/browser/spellers/s2"),
          R"({"uri":"/browser/spellers/s2","state":"confirmed","value":"x"})");
  ASSERT_TRUE(ScriptedService::WaitFor([&] { return second->calls() > 0; }));
  EXPECT_TRUE(second->success());
  EXPECT_EQ("x", second->value());
  // The replaced request ends silently; its callback hears neither success nor refusal.
  EXPECT_EQ(0, first->calls());
}

TEST_F(HoxFEPUIHandlerTest, AFailedSubscriptionRemovesTheSpellerAndEndsTheWaits) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new UnsubscribableHandler();
  CefRefPtr<RecordingCallback> callback = new RecordingCallback();
  ExpectCreation(kSpeller);
  // The creation itself succeeds; the refused subscription makes the call fail, so the speller
  // just created has to be removed again before it returns.
  EXPECT_FALSE(Open(handler, FEP_UI_TYPE_TEXT, "", callback));
  EXPECT_TRUE(Received("DELETE", kSpeller));
  // Releasing the handler joins its wait threads: they must have ended
  // without a state ever arriving (the test's time-out says otherwise).
  handler = nullptr;
  // A cancellation here would mean that the update wait ran into its time-out instead of being
  // ended by the failure.
  EXPECT_FALSE(Received("POST", kSpeller, "canceled"));
  EXPECT_EQ(0, callback->calls());
}

// A password field, and a text field of the element type "pin".
TEST_F(HoxFEPUIHandlerTest, APasswordOrPinNeverAppearsInTheLog) {
  CefRefPtr<CefDictionaryValue> pin = CefDictionaryValue::Create();
  pin->SetString("type", "pin");
  const struct {
    cef_fep_ui_type_t type;
    CefRefPtr<CefDictionaryValue> attributes;
    std::string secret;
  } cases[] = {{FEP_UI_TYPE_PASSWORD, nullptr, "pw-7f3a9c"}, {FEP_UI_TYPE_TEXT, pin, "90417"}};
  for (const auto& c : cases) {
    const std::string& secret = c.secret;
    CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
    CefRefPtr<RecordingCallback> callback = new RecordingCallback();
    ExpectCreation(kSpeller);
    // Opens with the secret plus one more character, so a search for the secret finds the opening
    // text in the log as well as the later one. It also makes the answer differ from the opening
    // text, which shows that the update was used.
    ASSERT_TRUE(Open(handler, c.type, secret + "0", callback, c.attributes)) << secret;
    const std::string event = SubscriptionOf(kSpeller);
    Publish(event, R"({"uri":"/browser/spellers/s1","state":"active","value":")" + secret + "0\"}");
    Publish(event, R"({"uri":"/browser/spellers/s1","value":")" + secret + "\"}");
    // Has no value, so the answer must be the text of the update before it.
    Publish(event, R"({"uri":"/browser/spellers/s1","state":"confirmed"})");
    ASSERT_TRUE(ScriptedService::WaitFor([&] { return callback->calls() > 0; })) << secret;
    EXPECT_EQ(secret, callback->value());
    // Releasing the handler joins its threads, so their last lines are in the log before it is
    // searched.
    handler = nullptr;
    EXPECT_EQ(std::string::npos, Log().find(secret)) << secret;
    // Without this the search above would also pass on a log that holds nothing at all.
    EXPECT_NE(std::string::npos, Log().find("hidden")) << secret;
  }
}

TEST_F(HoxFEPUIHandlerTest, SelectionListsAreNotHandled) {
  CefRefPtr<hox::HoxFEPUIHandler> handler = new hox::HoxFEPUIHandler(kInstance);
  // The refusal comes before any contact with the service, which the empty request list shows.
  EXPECT_FALSE(handler->OnOpenSelectionFEPUI(nullptr, {}, false, false, nullptr));
  EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
