// Each family's element handler: which listener calls a published element
// yields, in which order, with which converted values, and where the JSON
// library's conversion errors end a message.
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hox/client/audioinfo/audio_info_element_message_handler.h"
#include "hox/client/browser/engine/engine_element_message_handler.h"
#include "hox/client/browser/instance/instance_element_message_handler.h"
#include "hox/client/browser/matchlist/matchlist_element_message_handler.h"
#include "hox/client/browser/speller/speller_element_message_handler.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_message_handler.h"
#include "hox/client/factoryreset/reset/reset_element_message_handler.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_message_handler.h"
#include "recording_listeners.h"

namespace hox_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One row of a family's table. The calls are compared in full and in order, so a row also shows
// which calls must not happen.
struct Case {
  const char* what;
  const char* element;  // the "data" object of the message
  // Holds the calls expected before an exception too. In rows that throw, the list ends without
  // After, because the conversion error leaves the handler before that call.
  std::vector<std::string> calls;
  // Stands for any Poco::Exception; tests that care about the exact type are written out
  // separately.
  bool throws;
};

// Delivers each case's element to a fresh handler with a fresh listener.
template <class Handler, class Listener>
void RunCases(const std::vector<Case>& cases) {
  // Failures are reported with the row's text and do not stop the loop, so one run shows every row
  // that is wrong.
  for (const Case& c : cases) {
    // Declared before the handler, so it outlives the handler that points to it.
    Listener listener;
    Handler handler;
    handler.listener_ = &listener;
    // The element is pasted in as raw JSON. The event's name is the same in all rows and plays no
    // part in the expected calls.
    Poco::JSON::Object::Ptr message =
        Json(std::string(R"({"event":"/x","data":)") + c.element + "}");
    if (c.throws)
      EXPECT_THROW(handler.OnHoxData(message), Poco::Exception) << c.what;
    else
      EXPECT_NO_THROW(handler.OnHoxData(message)) << c.what;
    // Checked after a throw as well: calls made before the error are not taken back.
    EXPECT_THAT(listener.log.Calls(), ElementsAreArray(c.calls)) << c.what;
  }
}

// The state is compared as exact text. ENTERTAINMENTSOURCE_REQUESTED alone is held back, while
// "requested" in small letters is passed on like any other state. Before and After frame the
// element in each row, even where the uri is missing and reads as empty.
TEST(AudioInfoElementMessageHandlerTest, ReportsStatesOtherThanRequested) {
  RunCases<hox::AudioInfoElementMessageHandler, RecordingAudioInfoListener>({
      {"inactive is reported",
       R"({"uri":"/a/1","state":"ENTERTAINMENTSOURCE_INACTIVE"})",
       {"Before(/a/1)", "State(/a/1,ENTERTAINMENTSOURCE_INACTIVE)", "After(/a/1)"},
       false},
      {"requested is not",
       R"({"uri":"/a/1","state":"ENTERTAINMENTSOURCE_REQUESTED"})",
       {"Before(/a/1)", "After(/a/1)"},
       false},
      {"any other text is",
       R"({"uri":"/a/1","state":"requested"})",
       {"Before(/a/1)", "State(/a/1,requested)", "After(/a/1)"},
       false},
      {"no uri: no state call",
       R"({"state":"ENTERTAINMENTSOURCE_INACTIVE"})",
       {"Before()", "After()"},
       false},
      {"no state", R"({"uri":"/a/1"})", {"Before(/a/1)", "After(/a/1)"}, false},
  });
}

// The order of the calls is the handler's own and not that of the JSON: AcceptLanguages,
// CacheUsed, ResetUri. In the row with all attributes, reset comes first in the text and is still
// reported last. An error in a later attribute therefore leaves the earlier calls standing.
TEST(EngineElementMessageHandlerTest, AttributeTable) {
  // cacheUsed is the exception among the attributes: it is reported as 0 when absent, so a
  // listener cannot tell "not sent" from "zero". The text "12" converts to 12, but 4294967296,
  // which is 2 to the power of 32, does not fit and throws instead of being cut off.
  RunCases<hox::EngineElementMessageHandler, RecordingEngineListener>({
      {"uri only: cacheUsed defaults to 0",
       R"({"uri":"/e/1"})",
       {"Before(/e/1)", "CacheUsed(/e/1,0)", "After(/e/1)"},
       false},
      {"no uri: no engine call",
       R"({"acceptLanguages":"de","cacheUsed":3,"reset":{"uri":"/r/1"}})",
       {"Before()", "After()"},
       false},
      {"all attributes in order",
       R"({"uri":"/e/1","reset":{"uri":"/FactoryReset/resets/1"},"cacheUsed":7,"acceptLanguages":"de-DE,en"})",
       {"Before(/e/1)", "AcceptLanguages(/e/1,de-DE,en)", "CacheUsed(/e/1,7)",
        "ResetUri(/e/1,/FactoryReset/resets/1)", "After(/e/1)"},
       false},
      {"numeric text as cacheUsed",
       R"({"uri":"/e/1","cacheUsed":"12"})",
       {"Before(/e/1)", "CacheUsed(/e/1,12)", "After(/e/1)"},
       false},
      {"reset as text: bad cast after the earlier calls",
       R"({"uri":"/e/1","acceptLanguages":"de","cacheUsed":1,"reset":"/r/1"})",
       {"Before(/e/1)", "AcceptLanguages(/e/1,de)", "CacheUsed(/e/1,1)"},
       true},
      {"reset null", R"({"uri":"/e/1","reset":null})",
       {"Before(/e/1)", "CacheUsed(/e/1,0)"}, true},
      {"reset without uri", R"({"uri":"/e/1","reset":{}})",
       {"Before(/e/1)", "CacheUsed(/e/1,0)"}, true},
      {"cacheUsed not a number", R"({"uri":"/e/1","cacheUsed":"lots"})",
       {"Before(/e/1)"}, true},
      {"cacheUsed beyond 32 bits", R"({"uri":"/e/1","cacheUsed":4294967296})",
       {"Before(/e/1)"}, true},
  });
}

// The reset object is read before anybody asks whether a listener is there. A malformed element is
// thus an error in either case, and does not go unnoticed just because nobody listens.
TEST(EngineElementMessageHandlerTest, MalformedResetThrowsWithoutListener) {
  hox::EngineElementMessageHandler handler;
  EXPECT_THROW(handler.OnHoxData(Json(R"({"data":{"uri":"/e/1","reset":"x"}})")),
               Poco::BadCastException);
}

// An absent attribute yields no call here, unlike cacheUsed in the engine family. The row with
// every attribute lists them in reverse alphabetical order, so the expected alphabetical calls can
// only come from the handler's own sequence.
TEST(InstanceElementMessageHandlerTest, AttributeTable) {
  // Two kinds of number handling sit side by side. The viewport values must be JSON integers, so
  // 800.5 and "480" are skipped without an error; the scroll position "12" is converted to 12.
  // Linked elements such as engine must be objects, and a plain text there throws.
  RunCases<hox::InstanceElementMessageHandler, RecordingInstanceListener>({
      {"uri only: no instance call", R"({"uri":"/i/1"})",
       {"Before(/i/1)", "After(/i/1)"}, false},
      {"every attribute, alphabetical order",
       R"({"viewportWidth":800,"viewportHeight":480,"url":"http://a/","service":"s",
           "scrollPositionY":4,"scrollPositionX":3,"renderingSurface":{"uri":"/rs/1"},
           "pageTitle":"T","pageContentWidth":1000,"pageContentHeight":2000,"name":"n",
           "instanceState":"visible","inputTarget":{"uri":"/it/1"},"engine":{"uri":"/e/1"},
           "browserState":"loading","audioInformation":{"uri":"/ai/1"},"uri":"/i/1"})",
       {"Before(/i/1)", "AudioInformation(/i/1,/ai/1)", "BrowserState(/i/1,loading)",
        "Engine(/i/1,/e/1)", "InputTarget(/i/1,/it/1)", "InstanceState(/i/1,visible)",
        "Name(/i/1,n)", "PageContentHeight(/i/1,2000)", "PageContentWidth(/i/1,1000)",
        "PageTitle(/i/1,T)", "RenderingSurface(/i/1,/rs/1)", "ScrollPositionX(/i/1,3)",
        "ScrollPositionY(/i/1,4)", "Service(/i/1,s)", "Url(/i/1,http://a/)",
        "ViewportHeight(/i/1,480)", "ViewportWidth(/i/1,800)", "After(/i/1)"},
       false},
      {"viewport values must be integers; the rest still arrives",
       R"({"uri":"/i/1","viewportWidth":800.5,"viewportHeight":"480","url":"u"})",
       {"Before(/i/1)", "Url(/i/1,u)", "After(/i/1)"},
       false},
      {"scroll position as numeric text is converted",
       R"({"uri":"/i/1","scrollPositionY":"12"})",
       {"Before(/i/1)", "ScrollPositionY(/i/1,12)", "After(/i/1)"},
       false},
      {"numbers and booleans as text",
       R"({"uri":"/i/1","pageTitle":42,"url":true})",
       {"Before(/i/1)", "PageTitle(/i/1,42)", "Url(/i/1,true)", "After(/i/1)"},
       false},
      {"engine as text: bad cast after earlier attributes",
       R"({"uri":"/i/1","audioInformation":{"uri":"/ai/1"},"browserState":"idle",
           "engine":"/e/1","url":"u"})",
       {"Before(/i/1)", "AudioInformation(/i/1,/ai/1)", "BrowserState(/i/1,idle)"},
       true},
      {"null text attribute", R"({"uri":"/i/1","pageTitle":null})",
       {"Before(/i/1)"}, true},
  });
}

// A text attribute that holds an object is not an error: the listener gets the object written out
// as JSON. This stands outside the table because the table compares whole strings, and the spacing
// of that JSON should not matter.
TEST(InstanceElementMessageHandlerTest, ObjectAsTextArrivesAsItsJson) {
  RecordingInstanceListener listener;
  hox::InstanceElementMessageHandler handler;
  handler.listener_ = &listener;
  handler.OnHoxData(Json(R"({"data":{"uri":"/i/1","service":{"uri":"/s/1"}}})"));
  const std::vector<std::string> calls = listener.log.Calls();
  // Before, Service and After. The size is asserted first because calls[1] is read next.
  ASSERT_EQ(3u, calls.size());
  const std::string prefix = "Service(/i/1,";
  ASSERT_EQ(0u, calls[1].rfind(prefix, 0)) << calls[1];
  // Cuts the recorded call down to its second argument: the prefix goes at the front and the
  // closing bracket, the 1 in the length, at the end.
  const std::string text =
      calls[1].substr(prefix.size(), calls[1].size() - prefix.size() - 1);
  // Parses the text again and compares the value, so the check holds however the library formats
  // the object.
  EXPECT_EQ("/s/1", Json(text)->getValue<std::string>("uri"));
}

// Both lists travel in one call, as sets. The recorder writes a ';' after each entry, so the texts
// b, a, b become [a;b;] and the ids 5, "2", 5 become [2;5;]. A list that is absent arrives as an
// empty set.
TEST(MatchlistElementMessageHandlerTest, AttributeTable) {
  // Both lists are converted before the call is made. A null among the ids therefore suppresses
  // the whole call, and the valid id 1 in front of it is not reported either.
  RunCases<hox::MatchlistElementMessageHandler, RecordingMatchlistListener>({
      {"uri only: two empty sets", R"({"uri":"/m/1"})",
       {"Before(/m/1)", "Matchlist(/m/1,[],[])", "After(/m/1)"}, false},
      {"texts deduplicated and sorted, ids converted",
       R"({"uri":"/m/1","matchTexts":["b","a","b"],"textIdsHmi":[5,"2",5]})",
       {"Before(/m/1)", "Matchlist(/m/1,[a;b;],[2;5;])", "After(/m/1)"}, false},
      {"no uri: no call", R"({"matchTexts":["a"]})", {"Before()", "After()"},
       false},
      {"matchTexts as text", R"({"uri":"/m/1","matchTexts":"a"})",
       {"Before(/m/1)"}, true},
      {"null id", R"({"uri":"/m/1","textIdsHmi":[1,null]})", {"Before(/m/1)"},
       true},
  });
}

// Selection, value and state are reported one by one when present. The configuration follows as a
// single call for each element that has a uri, with defaults for whatever the message leaves out.
TEST(SpellerElementMessageHandlerTest, AttributeTable) {
  // The row with every parameter shows the fields of Config in order: enabled characters,
  // instance, matchlist, placeholder and its id, title and its id, type, the two flags, and the
  // value last. Defaults are empty texts, 0 for ids and false, shown as 0, for flags. A bad
  // instance is found while the configuration is gathered, so State has already been reported and
  // Config is missing.
  RunCases<hox::SpellerElementMessageHandler, RecordingSpellerListener>({
      {"uri only: one config call with defaults", R"({"uri":"/s/1"})",
       {"Before(/s/1)", "Config(/s/1,||||0||0||0|0|)", "After(/s/1)"}, false},
      {"selection, value, state, then config holding the value",
       R"({"uri":"/s/1","state":"confirmed","value":"abc","selectedMatchTextId":"3"})",
       {"Before(/s/1)", "Selected(/s/1,3)", "Value(/s/1,abc)",
        "State(/s/1,confirmed)", "Config(/s/1,||||0||0||0|0|abc)", "After(/s/1)"},
       false},
      {"every parameter",
       R"({"uri":"/s/1","enabledCharacters":"abc","instance":{"uri":"/i/1"},
           "matchlist":{"uri":"/m/1"},"placeholder":"p","placeholderIdHmi":7,
           "title":"t","titleIdHmi":"8","type":"password","useEnabledCharacters":true,
           "useMatchlist":1})",
       {"Before(/s/1)", "Config(/s/1,abc|/i/1|/m/1|p|7|t|8|password|1|1|)",
        "After(/s/1)"},
       false},
      {"instance as text: bad cast before config",
       R"({"uri":"/s/1","state":"active","instance":"/i/1"})",
       {"Before(/s/1)", "State(/s/1,active)"}, true},
      {"null state", R"({"uri":"/s/1","state":null})", {"Before(/s/1)"}, true},
      {"no uri: nothing read", R"({"state":"active","instance":"bad"})",
       {"Before()", "After()"}, false},
  });
}

// The two kinds of number differ. The pixel density takes any JSON number and drops the fraction,
// 1.5 becoming 1, but ignores the text "160". Position and size must be integers, and anything
// else, null included, is skipped while the remaining attributes still arrive.
TEST(RenderingSurfaceElementMessageHandlerTest, AttributeTable) {
  // Skipping has its limits. 4294967296 is an integer and passes that check, but does not fit an
  // int, so the conversion throws. A null display throws as well, since texts are converted
  // without looking at their type first.
  RunCases<hox::RenderingSurfaceElementMessageHandler,
           RecordingRenderingSurfaceListener>({
      {"every attribute in order",
       R"({"uri":"/rs/1","width":800,"topLeftY":2,"topLeftX":1,"internalIdentifier":"id",
           "height":480,"display":"center","desiredPixelDensity":160})",
       {"Before(/rs/1)", "DesiredPixelDensity(/rs/1,160)", "Display(/rs/1,center)",
        "Height(/rs/1,480)", "InternalIdentifier(/rs/1,id)", "TopLeftX(/rs/1,1)",
        "TopLeftY(/rs/1,2)", "Width(/rs/1,800)", "After(/rs/1)"},
       false},
      {"pixel density fraction dropped; geometry must be integers",
       R"({"uri":"/rs/1","desiredPixelDensity":1.5,"height":"480","width":800.5,
           "topLeftX":null,"topLeftY":3})",
       {"Before(/rs/1)", "DesiredPixelDensity(/rs/1,1)", "TopLeftY(/rs/1,3)",
        "After(/rs/1)"},
       false},
      {"pixel density as text is no number",
       R"({"uri":"/rs/1","desiredPixelDensity":"160"})",
       {"Before(/rs/1)", "After(/rs/1)"}, false},
      {"null display", R"({"uri":"/rs/1","display":null,"width":1})",
       {"Before(/rs/1)"}, true},
      {"integer beyond int", R"({"uri":"/rs/1","width":4294967296})",
       {"Before(/rs/1)"}, true},
      {"no uri", R"({"width":1})", {"Before()", "After()"}, false},
  });
}

// The order is not quite alphabetical: ResettableClientsResets comes after State. Its value is a
// plain text here, not an object with a uri like the engine's reset.
TEST(ResettableElementMessageHandlerTest, AttributeTable) {
  // The recorder writes booleans as 0 and 1. The text "true" counts as true. With a null state,
  // Category has already been reported when the exception comes, so a listener may see part of an
  // element.
  RunCases<hox::ResettableElementMessageHandler, RecordingResettableListener>({
      {"all four in order",
       R"({"uri":"/fr/1","resettableClientsResets":"/FactoryReset/resets/1",
           "state":"resetRequest","isFactoryDefault":false,"category":"webApps"})",
       {"Before(/fr/1)", "Category(/fr/1,webApps)", "IsFactoryDefault(/fr/1,0)",
        "State(/fr/1,resetRequest)",
        "ResettableClientsResets(/fr/1,/FactoryReset/resets/1)", "After(/fr/1)"},
       false},
      {"text \"true\" is true", R"({"uri":"/fr/1","isFactoryDefault":"true"})",
       {"Before(/fr/1)", "IsFactoryDefault(/fr/1,1)", "After(/fr/1)"}, false},
      {"no uri", R"({"category":"webApps"})", {"Before()", "After()"}, false},
      {"null state", R"({"uri":"/fr/1","category":"c","state":null})",
       {"Before(/fr/1)", "Category(/fr/1,c)"}, true},
  });
}

// Attributes are read alphabetically, and each is reported before the next is converted. A null
// category, the first of them, thus keeps the valid isFactoryDefault behind it from being
// reported; only Before has been called by then.
TEST(ResetElementMessageHandlerTest, AttributeTable) {
  // Numbers are accepted as booleans: 0 is false and any other value tried here is true, so 2 is
  // recorded as 1. lastReset is handed on as text without being checked as a time, which is why
  // "t" passes.
  RunCases<hox::ResetElementMessageHandler, RecordingResetListener>({
      {"factory default and last reset only",
       R"({"uri":"/r/1","lastReset":"2026-01-01T00:00:00Z","isFactoryDefault":true})",
       {"Before(/r/1)", "IsFactoryDefault(/r/1,1)",
        "LastReset(/r/1,2026-01-01T00:00:00Z)", "After(/r/1)"},
       false},
      {"all four in order",
       R"({"uri":"/r/1","restrictionReason":"none","lastReset":"t",
           "isFactoryDefault":false,"category":"webApps"})",
       {"Before(/r/1)", "Category(/r/1,webApps)", "IsFactoryDefault(/r/1,0)",
        "LastReset(/r/1,t)", "RestrictionReason(/r/1,none)", "After(/r/1)"},
       false},
      {"number 0 reads as false", R"({"uri":"/r/1","isFactoryDefault":0})",
       {"Before(/r/1)", "IsFactoryDefault(/r/1,0)", "After(/r/1)"}, false},
      {"number 2 reads as true", R"({"uri":"/r/1","isFactoryDefault":2})",
       {"Before(/r/1)", "IsFactoryDefault(/r/1,1)", "After(/r/1)"}, false},
      {"null category: no callback at all",
       R"({"uri":"/r/1","category":null,"isFactoryDefault":true})",
       {"Before(/r/1)"}, true},
      {"no uri", R"({"isFactoryDefault":true})", {"Before()", "After()"}, false},
  });
}

// Without a listener the values are still converted, so the outcome of a message does not depend
// on who listens: the number 1 is accepted as a boolean, and a null category throws.
TEST(ResetElementMessageHandlerTest, ConvertsWithoutListener) {
  hox::ResetElementMessageHandler handler;
  EXPECT_NO_THROW(
      handler.OnHoxData(Json(R"({"data":{"uri":"/r/1","isFactoryDefault":1}})")));
  // Names the exact exception, where the table above accepts any Poco::Exception: a null value
  // gives InvalidAccessException, while a text in place of an object gives BadCastException in the
  // engine test.
  EXPECT_THROW(
      handler.OnHoxData(Json(R"({"data":{"uri":"/r/1","category":null}})")),
      Poco::InvalidAccessException);
}

}  // namespace
}  // namespace hox_test
