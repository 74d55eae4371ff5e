// The router and the list and element bases: which messages reach which
// handler, and the new/deleted diff of a resource's list.
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox/client/element_message_handler.h"
#include "hox/client/hox_message_handler_impl.h"
#include "hox/client/resource_message_handler.h"
#include "recording_listeners.h"

namespace hox_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The base asks GetResourceListener() where to report its diff, so this override is all a concrete
// resource handler needs here. The listener is borrowed and must outlive the handler.
class RecordingResourceHandler : public hox::ResourceMessageHandler {
 public:
  explicit RecordingResourceHandler(RecordingResourceListener* listener)
      : listener_(listener) {}
  hox::HoxResourceListener* GetResourceListener() override { return listener_; }

 private:
  RecordingResourceListener* listener_;
};

// An element handler that reports the whole element it was given.
class RecordingElementHandler : public hox::ElementMessageHandler {
 public:
  explicit RecordingElementHandler(CallLog* log) : log_(log) {}
  // Writes the object back as JSON text, so one log entry shows both that an element arrived and
  // what it held: {"uri":"/r/a"} becomes Element{"uri":"/r/a"}.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override {
    std::ostringstream text;
    data->stringify(text);
    log_->Add("Element" + text.str());
  }

 private:
  CallLog* log_;
};

// Counts its own destruction, to show who owns a handler.
class CountedHandler : public hox::ElementMessageHandler {
 public:
  // The counter belongs to the test and must outlive the handler, whose destructor still writes to
  // it.
  explicit CountedHandler(int* deleted) : deleted_(deleted) {}
  ~CountedHandler() override { ++*deleted_; }

 private:
  int* deleted_;
};

// The steps depend on their order, because the list left by one is the baseline of the next. After
// "one dropped" the handler knows /r/a and /r/c, so a list of /r/d, /r/d, /r/c reports /r/d once
// as new and then /r/a as deleted. Inserting or moving a step changes what the later ones must
// expect.
TEST(ResourceMessageHandlerTest, ReportsNewAndDeletedElementsOfEachList) {
  struct Step {
    const char* what;
    const char* list;  // the "data" array
    // Compared in order: new elements come first, then deleted ones, each group ascending by URI
    // whatever the order in the message.
    std::vector<std::string> calls;
    // What GetElementList() must hold after the step, ascending and without duplicates.
    std::vector<std::string> known_after;
  };
  // One handler across the steps: each list is compared with the one before.
  const Step steps[] = {
      {"first list: everything new, ascending",
       R"([{"uri":"/r/c"},{"uri":"/r/a"},{"uri":"/r/b"}])",
       {"New(/r/a)", "New(/r/b)", "New(/r/c)"},
       {"/r/a", "/r/b", "/r/c"}},
      {"same list again: nothing",
       R"([{"uri":"/r/b"},{"uri":"/r/c"},{"uri":"/r/a"}])",
       {},
       {"/r/a", "/r/b", "/r/c"}},
      {"one dropped",
       R"([{"uri":"/r/a"},{"uri":"/r/c"}])",
       {"Deleted(/r/b)"},
       {"/r/a", "/r/c"}},
      {"duplicate URI counts once, new before deleted",
       R"([{"uri":"/r/d"},{"uri":"/r/d"},{"uri":"/r/c"}])",
       {"New(/r/d)", "Deleted(/r/a)"},
       {"/r/c", "/r/d"}},
      {"item without uri is skipped",
       R"([{"name":"x"},{"uri":"/r/c"},{"uri":"/r/d"}])",
       {},
       {"/r/c", "/r/d"}},
      {"empty list: everything deleted",
       R"([])",
       {"Deleted(/r/c)", "Deleted(/r/d)"},
       {}},
  };
  RecordingResourceListener listener;
  RecordingResourceHandler handler(&listener);
  for (const Step& step : steps) {
    // Empties only the log; the handler keeps its known list, which the next diff needs.
    listener.log.Clear();
    // Splices the array into a whole message; the last step sends {"data":[]}.
    handler.OnHoxData(Json(std::string(R"({"data":)") + step.list + "}"));
    EXPECT_THAT(listener.log.Calls(), ElementsAreArray(step.calls)) << step.what;
    EXPECT_THAT(handler.GetElementList(), ElementsAreArray(step.known_after))
        << step.what;
  }
}

// In both messages a good item, /r/x, comes before the bad one. A handler that reported or stored
// items while still reading would leave New(/r/x) or a changed list behind, so this pins that the
// whole array is read before anything takes effect.
TEST(ResourceMessageHandlerTest, MalformedItemLeavesKnownListUntouched) {
  const char* const malformed[] = {
      R"({"data":[{"uri":"/r/x"},"not an object"]})",
      R"({"data":[{"uri":"/r/x"},{"uri":null}]})",
  };
  for (const char* message : malformed) {
    RecordingResourceListener listener;
    // A fresh handler for each message, so that one failure can't influence the next case.
    RecordingResourceHandler handler(&listener);
    handler.OnHoxData(Json(R"({"data":[{"uri":"/r/a"}]})"));
    // Forgets the New(/r/a) call of the setup message; what is logged after this can come only
    // from the malformed one.
    listener.log.Clear();
    EXPECT_THROW(handler.OnHoxData(Json(message)), Poco::Exception) << message;
    EXPECT_THAT(listener.log.Calls(), IsEmpty()) << message;
    EXPECT_THAT(handler.GetElementList(), ElementsAre("/r/a")) << message;
  }
}

// An object under "data" and a missing "data" are both passed over without an exception, unlike a
// bad item inside an array, which throws.
TEST(ResourceMessageHandlerTest, MessageWithoutArrayIsIgnored) {
  RecordingResourceListener listener;
  RecordingResourceHandler handler(&listener);
  handler.OnHoxData(Json(R"({"data":{"uri":"/r/a"}})"));
  handler.OnHoxData(Json(R"({"event":"/r"})"));
  EXPECT_THAT(listener.log.Calls(), IsEmpty());
  EXPECT_THAT(handler.GetElementList(), IsEmpty());
}

// The handler must store the new list before it calls the listener, so that a callback asking for
// the list gets the current one. Each callback overwrites the size seen, so the check applies to
// the last of the two.
TEST(ResourceMessageHandlerTest, ListenerSeesNewListFromItsCallback) {
  struct PeekingListener : hox::HoxResourceListener {
    hox::ResourceMessageHandler* handler = nullptr;
    std::size_t seen = 0;
    void OnNewElement(const std::string&) override {
      seen = handler->GetElementList().size();
    }
  } listener;
  class Handler : public hox::ResourceMessageHandler {
   public:
    hox::HoxResourceListener* listener = nullptr;
    hox::HoxResourceListener* GetResourceListener() override { return listener; }
  } handler;
  // Handler and listener point at each other, so the links can be set only once both exist.
  handler.listener = &listener;
  listener.handler = &handler;
  handler.OnHoxData(Json(R"({"data":[{"uri":"/r/a"},{"uri":"/r/b"}]})"));
  EXPECT_EQ(2u, listener.seen);
}

// A router with both sub-handlers, each writing to a log of its own, so a test can tell which one
// got a message. The router takes over the two handlers made with new.
struct RouterFixture : ::testing::Test {
  RouterFixture() {
    router.SetResourceMessageHandler(new RecordingResourceHandler(&resources));
    router.SetElementMessageHandler(new RecordingElementHandler(&elements));
  }
  // Both logs are declared before the router and so are destroyed after it; the handlers it owns
  // hold pointers to them.
  RecordingResourceListener resources;
  CallLog elements;
  hox::HoxMessageHandlerImpl router;
};

// The kind of "data" picks the handler: an array goes to the resource handler, an object to the
// element handler. Other tests route messages with no "event" at all, so the choice doesn't depend
// on it.
TEST_F(RouterFixture, SendsListsAndElementsToTheirHandler) {
  router.OnHoxData(Json(R"({"event":"/r","data":[{"uri":"/r/a"}]})"));
  router.OnHoxData(Json(R"({"event":"/r/a","data":{"uri":"/r/a"}})"));
  EXPECT_THAT(resources.log.Calls(), ElementsAre("New(/r/a)"));
  EXPECT_THAT(elements.Calls(), ElementsAre(R"(Element{"uri":"/r/a"})"));
}

TEST_F(RouterFixture, DropsWhatItCannotDeliver) {
  const char* const dropped[] = {
      R"({"event":"/r/a"})",            // no data
      R"({"event":"/r/a","data":null})",  // data holds nothing
  };
  for (const char* message : dropped)
    router.OnHoxData(Json(message));
  // A null message pointer must be dropped like the others, without an exception.
  router.OnHoxData(nullptr);
  EXPECT_THAT(resources.log.Calls(), IsEmpty());
  EXPECT_THAT(elements.Calls(), IsEmpty());
}

// Messages sent while the router is disabled are lost, not kept for later: after enabling, the log
// holds exactly the one element sent since.
TEST_F(RouterFixture, DisabledRouterDropsUntilEnabledAgain) {
  router.SetHoxDataEnabled(false);
  EXPECT_FALSE(router.IsHoxDataEnabled());
  router.OnHoxData(Json(R"({"data":[{"uri":"/r/a"}]})"));
  router.OnHoxData(Json(R"({"data":{"uri":"/r/a"}})"));
  EXPECT_THAT(resources.log.Calls(), IsEmpty());
  EXPECT_THAT(elements.Calls(), IsEmpty());

  router.SetHoxDataEnabled(true);
  router.OnHoxData(Json(R"({"data":{"uri":"/r/a"}})"));
  EXPECT_THAT(elements.Calls(), ElementsAre(R"(Element{"uri":"/r/a"})"));
}

// With no resource handler set, a list must not fall through to the element handler.
TEST(RouterTest, ListWithoutResourceHandlerIsDropped) {
  CallLog elements;
  hox::HoxMessageHandlerImpl router;
  router.SetElementMessageHandler(new RecordingElementHandler(&elements));
  router.OnHoxData(Json(R"({"data":[{"uri":"/r/a"}]})"));
  EXPECT_THAT(elements.Calls(), IsEmpty());
}

// Three handlers are made. Setting the second element handler deletes the first, which gives 1;
// leaving the block destroys the router and the two it still holds, which gives 3.
TEST(RouterTest, OwnsItsSubHandlers) {
  int deleted = 0;
  {
    hox::HoxMessageHandlerImpl router;
    router.SetElementMessageHandler(new CountedHandler(&deleted));
    router.SetResourceMessageHandler(new CountedHandler(&deleted));
    router.SetElementMessageHandler(new CountedHandler(&deleted));
    EXPECT_EQ(1, deleted) << "replacing deletes the old handler";
  }
  EXPECT_EQ(3, deleted) << "the router deletes both on destruction";
}

// A plain handler has no use for sub-handlers but still takes ownership, so it deletes them at
// once and its getter stays null. A caller must not touch the pointer after passing it in.
TEST(HoxMessageHandlerTest, BaseDropsSubHandlersItIsGiven) {
  int deleted = 0;
  CallLog log;
  RecordingElementHandler handler(&log);
  handler.SetElementMessageHandler(new CountedHandler(&deleted));
  handler.SetResourceMessageHandler(new CountedHandler(&deleted));
  EXPECT_EQ(2, deleted);
  EXPECT_EQ(nullptr, handler.GetElementMessageHandler());
  EXPECT_TRUE(handler.IsHoxDataEnabled());
}

// Gives the base a listener for its before and after calls, and throws on demand: a "boom" key in
// the data makes OnElementData fail between the two.
class BracketedHandler : public hox::ElementMessageHandler {
 public:
  explicit BracketedHandler(RecordingResourceListener* unused,
                            hox::HoxElementListener* listener)
      : listener_(listener) {
    (void)unused;
  }
  hox::HoxElementListener* GetElementListener() override { return listener_; }
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override {
    if (data->has("boom"))
      throw Poco::DataException("boom");
  }

 private:
  hox::HoxElementListener* listener_;
};

// The calls come in pairs for each message, even when the same element arrives twice. Data without
// a "uri" is still delivered, with an empty URI in both calls.
TEST(ElementMessageHandlerTest, BracketsEachMessage) {
  RecordingEngineListener listener;
  BracketedHandler handler(nullptr, &listener);
  handler.OnHoxData(Json(R"({"data":{"uri":"/e/1"}})"));
  handler.OnHoxData(Json(R"({"data":{"uri":"/e/1"}})"));
  handler.OnHoxData(Json(R"({"data":{"name":"no uri"}})"));
  EXPECT_THAT(listener.log.Calls(),
              ElementsAre("Before(/e/1)", "After(/e/1)", "Before(/e/1)",
                          "After(/e/1)", "Before()", "After()"));
}

// The exception passes through OnHoxData to the caller and the after call is left out, so a
// listener can't count on every before call being followed by an after call.
TEST(ElementMessageHandlerTest, FailingElementSkipsAfterCall) {
  RecordingEngineListener listener;
  BracketedHandler handler(nullptr, &listener);
  EXPECT_THROW(handler.OnHoxData(Json(R"({"data":{"uri":"/e/1","boom":1}})")),
               Poco::DataException);
  EXPECT_THAT(listener.log.Calls(), ElementsAre("Before(/e/1)"));
}

// The element base throws where the router silently drops: {"data":null} is ignored by the router
// but is an error here. The data is checked before the first listener call, hence the empty log.
TEST(ElementMessageHandlerTest, DataThatIsNoObjectThrows) {
  RecordingEngineListener listener;
  BracketedHandler handler(nullptr, &listener);
  const char* const malformed[] = {R"({"event":"/e/1"})", R"({"data":null})",
                                   R"({"data":"text"})", R"({"data":[1]})"};
  for (const char* message : malformed)
    EXPECT_THROW(handler.OnHoxData(Json(message)), Poco::Exception) << message;
  EXPECT_THAT(listener.log.Calls(), IsEmpty());
}

}  // namespace
}  // namespace hox_test
