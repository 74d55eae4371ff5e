// Listeners that write every call they get as one line, so that a test can
// compare the whole sequence of calls with the expected one.
#ifndef TESTS_CEFSIMPLE_HOX_CLIENT_RECORDING_LISTENERS_H_
#define TESTS_CEFSIMPLE_HOX_CLIENT_RECORDING_LISTENERS_H_

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "hox/client/audioinfo/audio_info_element_listener.h"
#include "hox/client/browser/engine/engine_element_listener.h"
#include "hox/client/browser/instance/instance_element_listener.h"
#include "hox/client/browser/matchlist/matchlist_element_listener.h"
#include "hox/client/browser/speller/speller_element_listener.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_listener.h"
#include "hox/client/factoryreset/reset/reset_element_listener.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_listener.h"
#include "hox/client/browser/engine/engine_resource_listener.h"
#include "hox/client/hox_resource_listener.h"

namespace hox_test {

// The calls so far; thread-safe, since subscription tests record on the
// library's delivery thread and read on the test's.
class CallLog {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Returns a copy made under the lock, so a test can compare it at leisure while the delivery
  // thread goes on adding.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable because the const Calls() has to lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Formats a call that carries a value: Call("CacheUsed", "/e/1", 5) gives CacheUsed(/e/1,5).
// Anything with a stream operator will do. Nothing is escaped, so a comma or bracket in a value
// appears as it is.
template <typename Value>
std::string Call(const std::string& name, const std::string& uri,
                 const Value& value) {
  std::ostringstream line;
  line << name << "(" << uri << "," << value << ")";
  return line.str();
}

// The form without a value, for brackets and resource calls: New(/r/a). An empty URI gives
// Before().
inline std::string Call(const std::string& name, const std::string& uri) {
  return name + "(" + uri + ")";
}

// Test input must be a JSON object: bad syntax makes the parser throw, and another kind of
// top-level value, such as an array, makes the extract throw. The returned pointer shares
// ownership, so the object outlives the local parser.
inline Poco::JSON::Object::Ptr Json(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// These macros expand to overrides inside a listener and expect it to have a CallLog member named
// log. They are undefined at the end of the header so that they don't leak into the tests.
#define HOX_TEST_RECORD_BRACKETS                                \
  void OnBeforeDataUpdated(const std::string& uri) override {   \
    log.Add(Call("Before", uri));                               \
  }                                                             \
  void OnAfterDataUpdated(const std::string& uri) override {    \
    log.Add(Call("After", uri));                                \
  }

// An attribute's change recorded as "Label(uri,value)".
#define HOX_TEST_TEXT(Name, Label)                                     \
  void Name(const std::string& uri, const std::string& v) override {  \
    log.Add(Call(Label, uri, v));                                      \
  }
// The value's type must match the listener's virtual method exactly, or the override won't
// compile; that is why text, int and bool each have their own macro.
#define HOX_TEST_INT(Name, Label)                       \
  void Name(const std::string& uri, int v) override {  \
    log.Add(Call(Label, uri, v));                       \
  }
// The stream prints a bool as a digit, so tests must expect IsFactoryDefault(/x,1) and not the
// word true.
#define HOX_TEST_BOOL(Name, Label)                       \
  void Name(const std::string& uri, bool v) override {  \
    log.Add(Call(Label, uri, v));                        \
  }

// A template over the interface, so the plain resource listener and the engine's own can share one
// recorder. Base must declare both methods virtual.
template <class Base>
struct RecordingResourceListenerOf : Base {
  CallLog log;
  void OnNewElement(const std::string& uri) override {
    log.Add(Call("New", uri));
  }
  void OnElementDeleted(const std::string& uri) override {
    log.Add(Call("Deleted", uri));
  }
};
using RecordingResourceListener =
    RecordingResourceListenerOf<hox::HoxResourceListener>;

struct RecordingAudioInfoListener : hox::AudioInfoElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnStateChange, "State")
};

// The label here keeps the suffix, as in ResetUri, while the instance listener below records
// OnEngineUriChange as plain Engine. Expected strings must use the label, not the method name.
struct RecordingEngineListener : hox::EngineElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnAcceptLanguagesChange, "AcceptLanguages")
  HOX_TEST_INT(OnCacheUsedChange, "CacheUsed")
  HOX_TEST_TEXT(OnResetUriChange, "ResetUri")
};

// One entry for each attribute call, in the order the handler makes them, so a test that compares
// the whole log also fixes the order of the attributes.
struct RecordingInstanceListener : hox::InstanceElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnAudioInformationUriChange, "AudioInformation")
  HOX_TEST_TEXT(OnBrowserStateChange, "BrowserState")
  HOX_TEST_TEXT(OnEngineUriChange, "Engine")
  HOX_TEST_TEXT(OnInputTargetUriChange, "InputTarget")
  HOX_TEST_TEXT(OnInstanceStateChange, "InstanceState")
  HOX_TEST_TEXT(OnNameChange, "Name")
  HOX_TEST_INT(OnPageContentHeightChange, "PageContentHeight")
  HOX_TEST_INT(OnPageContentWidthChange, "PageContentWidth")
  HOX_TEST_TEXT(OnPageTitleChange, "PageTitle")
  HOX_TEST_TEXT(OnRenderingSurfaceUriChange, "RenderingSurface")
  HOX_TEST_INT(OnScrollPositionXChange, "ScrollPositionX")
  HOX_TEST_INT(OnScrollPositionYChange, "ScrollPositionY")
  HOX_TEST_TEXT(OnServiceChange, "Service")
  HOX_TEST_TEXT(OnUrlChange, "Url")
  HOX_TEST_INT(OnViewportHeightChange, "ViewportHeight")
  HOX_TEST_INT(OnViewportWidthChange, "ViewportWidth")
};

// Records both sets in a single entry. The sets iterate in ascending order, so the text doesn't
// depend on the order in the message: texts b, a and ids 10, 2 give Matchlist(/m,[a;b;],[2;10;]).
struct RecordingMatchlistListener : hox::MatchlistElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  void OnMatchlistChange(const std::string& uri, std::set<std::string> texts,
                         std::set<int> ids) override {
    std::ostringstream line;
    line << "Matchlist(" << uri << ",[";
    // Every item is followed by a semicolon, the last one too, and an empty set leaves just the
    // brackets.
    for (const std::string& text : texts)
      line << text << ";";
    line << "],[";
    for (int id : ids)
      line << id << ";";
    line << "])";
    log.Add(line.str());
  }
};

// Flattens the whole configuration into eleven fields with bars between them, in this fixed order.
// A field that prints nothing leaves two bars side by side, so the others keep their places. A
// change of order here changes every expected Config entry.
inline std::string DescribeConfig(const hox::SpellerConfig& c) {
  std::ostringstream line;
  line << c.enabledCharacters << "|" << c.instance << "|" << c.matchlist << "|"
       << c.placeholder << "|" << c.placeholderIdHmi << "|" << c.title << "|"
       << c.titleIdHmi << "|" << c.type << "|" << c.useEnabledCharacters << "|"
       << c.useMatchlist << "|" << c.value;
  return line.str();
}

// The configuration arrives in one call and is logged as one entry, its value being the text from
// DescribeConfig.
struct RecordingSpellerListener : hox::SpellerElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnSpellerState, "State")
  HOX_TEST_TEXT(OnSpellerValue, "Value")
  HOX_TEST_INT(OnSpellerSelected, "Selected")
  void OnSpellerConfig(const std::string& uri,
                       const hox::SpellerConfig& config) override {
    log.Add(Call("Config", uri, DescribeConfig(config)));
  }
};

struct RecordingRenderingSurfaceListener : hox::RenderingSurfaceElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_INT(OnDesiredPixelDensityChange, "DesiredPixelDensity")
  HOX_TEST_TEXT(OnDisplayChange, "Display")
  HOX_TEST_INT(OnHeightChange, "Height")
  HOX_TEST_TEXT(OnInternalIdentifierChange, "InternalIdentifier")
  HOX_TEST_INT(OnTopLeftXChange, "TopLeftX")
  HOX_TEST_INT(OnTopLeftYChange, "TopLeftY")
  HOX_TEST_INT(OnWidthChange, "Width")
};

// Labels such as State and Category are also used by other listeners. Each listener has its own
// log, so the entries don't mix.
struct RecordingResettableListener : hox::ResettableElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnCategoryChange, "Category")
  HOX_TEST_BOOL(OnIsFactoryDefaultChange, "IsFactoryDefault")
  HOX_TEST_TEXT(OnResettableClientsResetsUriChange, "ResettableClientsResets")
  HOX_TEST_TEXT(OnStateChange, "State")
};

struct RecordingResetListener : hox::ResetElementListener {
  CallLog log;
  HOX_TEST_RECORD_BRACKETS
  HOX_TEST_TEXT(OnCategoryChange, "Category")
  HOX_TEST_BOOL(OnIsFactoryDefaultChange, "IsFactoryDefault")
  HOX_TEST_TEXT(OnLastResetChange, "LastReset")
  HOX_TEST_TEXT(OnRestrictionReasonChange, "RestrictionReason")
};

#undef HOX_TEST_TEXT
#undef HOX_TEST_BOOL
#undef HOX_TEST_INT
#undef HOX_TEST_RECORD_BRACKETS

}  // namespace hox_test

#endif  // TESTS_CEFSIMPLE_HOX_CLIENT_RECORDING_LISTENERS_H_
