// The callback adapter's choice of handler for each kind of message.
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds JSON texts through the adapter into an Owner whose three handlers record which of them ran
// last, and compares that with a table of expected outcomes. An exception thrown while dispatching
// counts as an outcome too. Further tests pass null for a handler or for the owner, and check what
// a message still offers when its text can't be parsed. No server is started here.
enum class Handler { kData, kSuccess, kFailure, kNone, kThrows };

struct Owner {
  Handler called = Handler::kNone;
  void onData(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) { called = Handler::kData; }
  void onSuccess(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) { called = Handler::kSuccess; }
  void onFailure(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&) { called = Handler::kFailure; }
};

const char* name(Handler handler) {
  switch (handler) {
    case Handler::kData: return "data";
    case Handler::kSuccess: return "success";
    case Handler::kFailure: return "failure";
    case Handler::kNone: return "none";
    case Handler::kThrows: return "throws";
  }
  return "?";
}

TEST(WsClientMessageCallbackTest, ChoosesTheHandlerByTypeThenStatus) {
  struct Case {
    const char* text;
    Handler expected;
  };
  // The type wins where it decides alone: data with status err still goes to onData, and error
  // with status ok to onFailure. Otherwise the status chooses, compared case-sensitively, so OK
  // reaches no handler. A missing or null status then throws, while a missing type with status ok
  // still counts as success.
  const Case cases[] = {
      {R"({"type":"data","event":"/a/b","data":{}})", Handler::kData},
      {R"({"type":"data","status":"err","data":[]})", Handler::kData},
      {R"({"type":"error","status":"err","code":410})", Handler::kFailure},
      {R"({"type":"error","status":"ok"})", Handler::kFailure},
      {R"({"type":"subscribe","status":"ok","event":"/a/b"})", Handler::kSuccess},
      {R"({"type":"unsubscribe","status":"ok"})", Handler::kSuccess},
      {R"({"type":"subscribe","status":"err","code":404})", Handler::kFailure},
      {R"({"type":"subscribe","status":"pending"})", Handler::kNone},
      {R"({"type":"subscribe","status":"OK"})", Handler::kNone},
      {R"({"type":"subscribe"})", Handler::kThrows},
      {R"({"status":"ok"})", Handler::kSuccess},
      {R"({"type":"subscribe","status":null})", Handler::kThrows},
      {"not json at all", Handler::kThrows},
      {R"(["data"])", Handler::kThrows},
  };
  // The adapter never touches the client; any reference will do.
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(1));
  for (const Case& c : cases) {
    // A new owner per case starts at kNone again, so a handler chosen earlier can't leak into this
    // result.
    Owner owner;
    ZIB::WsClientMessageCallback<Owner> callback(&owner, &Owner::onData, &Owner::onSuccess, &Owner::onFailure);
    // Built outside the try: text that isn't JSON must be accepted here and fail later, in
    // onMessage.
    const ZIB::WsClientMessage message{std::string(c.text)};
    Handler got = Handler::kNone;
    try {
      callback.onMessage(client, message);
      got = owner.called;
    } catch (const Poco::Exception&) {
      got = Handler::kThrows;
    }
    // The std::string operand makes this compare characters instead of two pointers.
    EXPECT_EQ(name(got), std::string(name(c.expected))) << "message " << c.text;
  }
}

TEST(WsClientMessageCallbackTest, NullHandlerOrOwnerCallsNothing) {
  ZIB::WsSubscribeClient client(ZIB::HoxClientConnectOption(1));
  Owner owner;
  ZIB::WsClientMessageCallback<Owner> noData(&owner, nullptr, &Owner::onSuccess, &Owner::onFailure);
  noData.onMessage(client, ZIB::WsClientMessage(std::string(R"({"type":"data"})")));
  EXPECT_EQ(owner.called, Handler::kNone);
  ZIB::WsClientMessageCallback<Owner> noOwner(nullptr, &Owner::onData, &Owner::onSuccess, &Owner::onFailure);
  // There is no result to check: the call passes by returning without using the null owner.
  noOwner.onMessage(client, ZIB::WsClientMessage(std::string(R"({"type":"data"})")));
}

TEST(WsClientMessageTest, ReadsTypeEventAndObjectAndKeepsTheText) {
  const std::string text = R"({"type":"data","event":"/x/y#3","data":[1,2]})";
  ZIB::WsClientMessage message(text);
  EXPECT_EQ(message.getText(), text);
  EXPECT_EQ(message.getType(), ZIB::WsClientMessage::TYPE_DATA);
  EXPECT_EQ(message.getEvent(), "/x/y#3");
  ASSERT_FALSE(message.getJSON().isNull());
  EXPECT_TRUE(message.getJSON()->isArray(ZIB::WsClientMessage::FIELD_DATA));

  // Text cut off after the colon doesn't make the constructor throw: the object is null, the type
  // empty and the text unchanged.
  ZIB::WsClientMessage broken("{\"type\":");
  EXPECT_TRUE(broken.getJSON().isNull());
  EXPECT_EQ(broken.getType(), "");
  EXPECT_EQ(broken.getText(), "{\"type\":");
}

}  // namespace
