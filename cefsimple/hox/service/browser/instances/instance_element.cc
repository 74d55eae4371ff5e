/*
 * Holds the state of one browser instance and offers it to clients as JSON. Plain values go
 * through setters that store and mark a change, while the surface, input target and audio source
 * share SetRemote, steered by a small table for each kind. Client bodies enter through fromJSON
 * and lend their objects to the instance; messages of the browser process enter through
 * updatePropViaIPC, which hands over the audio source and publishes the element. Objects the
 * instance owns are deleted at their service when they are replaced or when the instance is
 * destroyed. Filters and text search read the attributes by position, so the name table and
 * ValueText must stay in step.
 */
#include "hox/service/browser/instances/instance_element.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/WsResource.h>
#include <hox/util/JsonWriter.h>
#include <hox/util/StringUtil.h>
#include <hoxc/HoxClientConnectOption.h>

#include "hox/client/audioinfo/audio_info_client.h"
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/input/hox_touch_client.h"
#include "hox/client/port_override.h"
#include "hox/service/json_attribute.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "include/cef_values.h"

namespace hox {

// These names are at once the keys of the JSON output, of client bodies and of browser messages,
// and the names given to markChanged, so altering one alters all of these together.
const char InstanceElement::kAudioinfo[] = "audioInformation";
const char InstanceElement::kBrowserState[] = "browserState";
const char InstanceElement::kEngine[] = "engine";
const char InstanceElement::kInputTarget[] = "inputTarget";
const char InstanceElement::kService[] = "service";
const char InstanceElement::kInstanceState[] = "instanceState";
const char InstanceElement::kPageContentHeight[] = "pageContentHeight";
const char InstanceElement::kPageContentWidth[] = "pageContentWidth";
const char InstanceElement::kPageTitle[] = "pageTitle";
const char InstanceElement::kScrollPositionX[] = "scrollPositionX";
const char InstanceElement::kScrollPositionY[] = "scrollPositionY";
const char InstanceElement::kUrl[] = "url";
const char InstanceElement::kRenderingSurface[] = "renderingSurface";
const char InstanceElement::kViewportWidth[] = "viewportWidth";
const char InstanceElement::kViewportHeight[] = "viewportHeight";

// SetbrowserState does not compare its argument with these values; it stores whatever text it is
// given.
const char InstanceElement::kBrowserLoading[] = "loading";
const char InstanceElement::kBrowserComplete[] = "complete";
const char InstanceElement::kBrowserIdle[] = "idle";
const char InstanceElement::kBrowserNotFound[] = "notFound";
const char InstanceElement::kBrowserOutofMemory[] = "outOfMemory";
const char InstanceElement::kInstanceVisible[] = "visible";
const char InstanceElement::kInstanceInvisible[] = "invisible";
const char InstanceElement::kInstanceSuspend[] = "suspended";

const char InstanceElement::kDefaultRenderingSurfaceName[] = "browserservice";
const char InstanceElement::kDefaultInputTargetName[] = "InputTargetElement";

namespace {

// This helper and the next two share one signature so that a RemoteKind can hold any of them as
// its delete function. Each makes a client for a single call.
bool DeleteSurfaceAt(const std::string& uri) {
  RenderingSurfaceClient client(InstanceElement::kDisplayMgrPort);
  return client.Delete(uri);
}

bool DeleteInputTargetAt(const std::string& uri) {
  HoxTouchClient client(InstanceElement::kInputPort);
  return client.Delete(uri);
}

bool DeleteAudioSourceAt(const std::string& uri) {
  AudioInfoClient client(InstanceElement::kAudioInfoPort);
  return client.Delete(uri);
}

// The port of a remote reference: the variable when it holds a port, else
// the default. Read anew at every set, so a changed environment applies.
unsigned short PortFrom(const char* variable, unsigned short port) {
  // The override writes into the by-value parameter, so the caller's default is untouched. A null
  // variable skips the environment altogether.
  if (variable != nullptr) ApplyPortOverride(variable, &port);
  return port;
}

// Reads one numeric page-state value: a JSON integer, a JSON number without
// fraction in the int range, or a text holding a decimal integer.
bool ReadPipeInt(CefRefPtr<CefDictionaryValue> data, const char* key, int* value) {
  // On failure the target is left as it was, so callers must look at the result before they use
  // the number.
  switch (data->GetType(key)) {
    case VTYPE_INT:
      *value = data->GetInt(key);
      return true;
    case VTYPE_DOUBLE: {
      const double number = data->GetDouble(key);
      // 480.0 gives 480, while 480.5 fails the floor test and 3e9 fails the range test. A NaN is
      // refused as well, since it never equals itself. The range must be tested before the cast,
      // because converting a double that does not fit an int is undefined.
      if (std::floor(number) != number || number < std::numeric_limits<int>::min() ||
          number > std::numeric_limits<int>::max()) {
        return false;
      }
      *value = static_cast<int>(number);
      return true;
    }
    case VTYPE_STRING: {
      const std::string text = data->GetString(key).ToString();
      // Without this test an empty text would pass as 0: strtol would stop at once, on the
      // terminating null that the check below accepts.
      if (text.empty()) return false;
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it, so an older ERANGE would otherwise
      // refuse a good number.
      errno = 0;
      const long parsed = std::strtol(text.c_str(), &end, 10);
      // "12" is accepted and "12px" is not, because parsing stops at the "p". The int limits are
      // tested as well since long is wider than int on some platforms.
      if (errno == ERANGE || *end != '\0' || parsed < std::numeric_limits<int>::min() ||
          parsed > std::numeric_limits<int>::max()) {
        return false;
      }
      *value = static_cast<int>(parsed);
      return true;
    }
    default:
      return false;
  }
}

bool ReadPipeText(CefRefPtr<CefDictionaryValue> data, const char* key, std::string* value) {
  if (data->GetType(key) != VTYPE_STRING) return false;
  *value = data->GetString(key).ToString();
  return true;
}

}  // namespace

// Describes one kind of remote reference through pointers to members, so that SetRemote and
// DeleteOwned can work on the surface, the input target or the audio source with the same code. An
// expression such as this->*kind.uri picks the field of the current instance.
struct InstanceElement::RemoteKind {
  const char* setter;
  const char* json_name;
  const char* port_variable;  // null: the default port always
  unsigned short default_port;
  // The URI shown to clients, and the value a new one is compared with.
  std::string InstanceElement::*uri;
  std::unique_ptr<ZIB::HoxElementRemoteRef> InstanceElement::*ref;
  // URI of the object this instance has to delete, empty when there is none. It is kept apart from
  // the shown URI because that one may name a borrowed object.
  std::string InstanceElement::*owned;
  bool (*delete_at_service)(const std::string& uri);
};

// The table is a local static, built at the first call and then shared by all instances. That
// works because it holds member pointers and not addresses inside one instance.
const InstanceElement::RemoteKind& InstanceElement::SurfaceKind() {
  static const RemoteKind kKind = {"SetRederingSurface",
                                   kRenderingSurface,
                                   "DISPLAY_MGMT_PORT",
                                   kDisplayMgrPort,
                                   &InstanceElement::rendering_surface_uri_,
                                   &InstanceElement::renderingSurfaceRef_,
                                   &InstanceElement::owned_rendering_surface_,
                                   &DeleteSurfaceAt};
  return kKind;
}

const InstanceElement::RemoteKind& InstanceElement::InputTargetKind() {
  static const RemoteKind kKind = {"SetInputTarget",
                                   kInputTarget,
                                   "INPUT_SERVICE_PORT",
                                   kInputPort,
                                   &InstanceElement::input_target_uri_,
                                   &InstanceElement::inputTargetRef_,
                                   &InstanceElement::owned_input_target_,
                                   &DeleteInputTargetAt};
  return kKind;
}

// The null variable makes PortFrom return the default, so the environment has no say in this port.
const InstanceElement::RemoteKind& InstanceElement::AudioKind() {
  static const RemoteKind kKind = {"SetAudioInfo",
                                   kAudioinfo,
                                   nullptr,
                                   kAudioInfoPort,
                                   &InstanceElement::audio_info_uri_,
                                   &InstanceElement::audioInfo_ref_,
                                   &InstanceElement::owned_audio_info_,
                                   &DeleteAudioSourceAt};
  return kKind;
}

InstanceElement::InstanceElement(ZIB::HoxObject* parent) : ZIB::HoxElement(parent) {
  LOG(INFO) << "InstanceElement";
}

// Only owned objects are deleted; borrowed ones, the engine and the service stay. A failed delete
// is logged and does not stop the ones after it.
InstanceElement::~InstanceElement() {
  LOG(INFO) << "~InstanceElement " << static_cast<const void*>(this);
  DeleteInputTarget();
  DeleteRenderingSurface();
  DeleteAudioInfo();
}

// --- references --------------------------------------------------------------

bool InstanceElement::SetRemote(const RemoteKind& kind, const std::string& uri, Remote remote) {
  // Replaces one reference in a fixed order: delete the owned object if it has to go, drop the old
  // reference, build the new one, then store the URI and mark the change.
  LOG(INFO) << kind.setter << " " << uri;
  // An empty URI or the one already shown counts as success and changes nothing, ownership
  // included.
  if (uri.empty() || uri == this->*kind.uri) return true;

  // The object shown so far goes with it when this instance made it; an
  // object made anew replaces the one made before.
  const std::string& owned = this->*kind.owned;
  // With "/s/1" owned and shown, setting "/s/2" deletes "/s/1" whether the new object is borrowed
  // or owned. If the shown URI is not the owned one, only a new owned object triggers the delete.
  // The test needs the shown URI, so it has to come before that is cleared.
  if (!owned.empty() && (owned == this->*kind.uri || remote == Remote::kOwned)) {
    DeleteOwned(kind);
  }

  (this->*kind.ref).reset();
  (this->*kind.uri).clear();
  // The old reference is gone from here on. If the new one cannot be built, the instance shows no
  // object of this kind.
  const unsigned short port = PortFrom(kind.port_variable, kind.default_port);
  try {
    (this->*kind.ref)
        .reset(new ZIB::HoxElementRemoteRef(uri, port, "localhost",
                                            ZIB::HoxClientConnectOption::DEFAULT_USER, nullptr));
  } catch (const ZIB::InvalidElementReferenceException& e) {
    LOG(ERROR) << kind.setter << " InvalidElementReferenceException : " << e.displayText();
    // An object made for this instance that it cannot refer to would be
    // left behind at its service.
    if (remote == Remote::kOwned) kind.delete_at_service(uri);
    return false;
  }
  // Stored only after the reference exists, so a failed attempt leaves no URI behind and the same
  // one can be tried again.
  this->*kind.uri = uri;
  if (remote == Remote::kOwned) this->*kind.owned = uri;
  markChanged(kind.json_name);
  return true;
}

// Deletes at the other service and forgets the ownership. The shown URI and the reference are left
// alone; SetRemote clears them itself.
void InstanceElement::DeleteOwned(const RemoteKind& kind) {
  std::string& owned = this->*kind.owned;
  // Makes a repeated call harmless, such as the destructor's after an explicit delete.
  if (owned.empty()) return;
  LOG(INFO) << "Delete " << kind.json_name << " " << owned;
  if (!kind.delete_at_service(owned)) {
    LOG(ERROR) << "Delete " << kind.json_name << " " << owned << " failed";
  }
  // Cleared even when the delete failed, so the same object is not tried a second time.
  owned.clear();
}

bool InstanceElement::SetRederingSurface(const std::string& uri, Remote remote) {
  return SetRemote(SurfaceKind(), uri, remote);
}

bool InstanceElement::SetInputTarget(const std::string& uri, Remote remote) {
  return SetRemote(InputTargetKind(), uri, remote);
}

bool InstanceElement::SetAudioInfo(const std::string& uri, Remote remote) {
  // The reference is tested below instead of the result, because SetRemote also returns true when
  // it had nothing to do, and there may be no reference then.
  const bool made = SetRemote(AudioKind(), uri, remote);
  if (audioInfo_ref_) {
    LOG(INFO) << "SetAudioInfo " << audioInfo_ref_->getURI();
  } else {
    LOG(INFO) << "audioInfo_ref_ is NULL";
  }
  return made;
}

// Does not go through SetRemote, since the instance never owns a service object and has nothing to
// delete. The same URI given again therefore builds a new reference and marks a change.
bool InstanceElement::SetService(const std::string& uri) {
  LOG(INFO) << "SetService " << uri;
  servicemgrRef_.reset();
  service_uri_.clear();
  const unsigned short port = PortFrom("SERVICE_MGMT_PORT", kServicePort);
  try {
    servicemgrRef_.reset(new ZIB::HoxElementRemoteRef(
        uri, port, "localhost", ZIB::HoxClientConnectOption::DEFAULT_USER, nullptr));
  } catch (const ZIB::InvalidElementReferenceException& e) {
    LOG(ERROR) << "SetService" << " InvalidElementReferenceException : " << e.displayText();
    return false;
  }
  service_uri_ = uri;
  markChanged(kService);
  return true;
}

// The engine reference takes no port or host, unlike the remote ones.
void InstanceElement::SetEngine(const std::string& uri) {
  LOG(INFO) << "ENGINE URI: " << uri;
  engine_ref_.reset(new ZIB::HoxElementRef(uri, nullptr));
  engine_uri_ = uri;
  markChanged(kEngine);
}

// Changes the text only: no reference is built and no change is marked. Filters and text search
// see the new URI, while the JSON output still depends on audioInfo_ref_.
void InstanceElement::SetAudioInfoUri(const std::string& uri) { audio_info_uri_ = uri; }

void InstanceElement::DeleteRenderingSurface() { DeleteOwned(SurfaceKind()); }
void InstanceElement::DeleteInputTarget() { DeleteOwned(InputTargetKind()); }
void InstanceElement::DeleteAudioInfo() { DeleteOwned(AudioKind()); }

// Uses the current viewport as the size. The result is only returned, not stored; the instance
// becomes the owner when a URI is given to SetRederingSurface with Remote::kOwned.
std::string InstanceElement::CreateRenderingSurface() {
  return CreateRenderingSurface(viewport_width_, viewport_height_);
}

std::string InstanceElement::CreateRenderingSurface(int width, int height) {
  RenderingSurfaceClient client(kDisplayMgrPort);
  return client.CreateRenderingSurface(kDefaultRenderingSurfaceName, width, height);
}

// As with the surface, nothing is attached to the instance here; SetInputTarget does that.
std::string InstanceElement::CreateInputTarget() {
  HoxTouchClient client(kInputPort);
  return client.CreateInputTargetObject(kDefaultInputTargetName);
}

// --- plain setters -------------------------------------------------------------

void InstanceElement::SetbrowserState(const std::string& state) {
  // This setter and the plain ones after it do not compare with the old value, so an equal value
  // is marked as changed too. None of them publishes; that is left to the caller.
  LOG(INFO) << "SetbrowserState " << state;
  browser_state_ = state;
  markChanged(kBrowserState);
}

void InstanceElement::SetInstanceState(const std::string& state) {
  LOG(INFO) << "SetInstanceState " << state;
  instance_state_ = state;
  markChanged(kInstanceState);
}

void InstanceElement::SetPageTitle(const std::string& title) {
  LOG(INFO) << "SetPageTitle " << title;
  page_title_ = title;
  markChanged(kPageTitle);
}

void InstanceElement::SetUrl(const std::string& url) {
  LOG(INFO) << "SetUrl " << url;
  url_ = url;
  markChanged(kUrl);
}

void InstanceElement::SetPageContentHeight(int height) {
  LOG(INFO) << "SetPageContentHeight " << height;
  page_content_height_ = height;
  markChanged(kPageContentHeight);
}

void InstanceElement::SetPageContentWidth(int width) {
  LOG(INFO) << "SetPageContentWidth " << width;
  page_content_width_ = width;
  markChanged(kPageContentWidth);
}

void InstanceElement::SetScrollPositionX(int x) {
  LOG(INFO) << "SetScrollPositionX " << x;
  scroll_position_x_ = x;
  markChanged(kScrollPositionX);
}

void InstanceElement::SetScrollPositionY(int y) {
  LOG(INFO) << "SetScrollPositionY " << y;
  scroll_position_y_ = y;
  markChanged(kScrollPositionY);
}

// --- JSON ----------------------------------------------------------------------

std::string InstanceElement::ValueText(int index) const {
  using ZIB::Util::StringUtil;
  // The index is a position in kAttributeOrder: 6, for example, is pageContentHeight in both
  // places. Numbers become text, so filters and searches can treat every attribute alike.
  switch (index) {
    case 0: return audio_info_uri_;
    case 1: return browser_state_;
    case 2: return engine_uri_;
    case 3: return input_target_uri_;
    case 4: return service_uri_;
    case 5: return instance_state_;
    case 6: return StringUtil::toString(page_content_height_);
    case 7: return StringUtil::toString(page_content_width_);
    case 8: return page_title_;
    case 9: return StringUtil::toString(scroll_position_x_);
    case 10: return StringUtil::toString(scroll_position_y_);
    case 11: return url_;
    case 12: return rendering_surface_uri_;
    case 13: return StringUtil::toString(viewport_width_);
    // Serves index 14, the last one. An attribute added to the table without a case of its own
    // would end up here and report the viewport height.
    default: return StringUtil::toString(viewport_height_);
  }
}

namespace {

// JSON names in declaration order, matching ValueText.
const char* const kAttributeOrder[] = {
    InstanceElement::kAudioinfo,         InstanceElement::kBrowserState,
    InstanceElement::kEngine,            InstanceElement::kInputTarget,
    InstanceElement::kService,           InstanceElement::kInstanceState,
    InstanceElement::kPageContentHeight, InstanceElement::kPageContentWidth,
    InstanceElement::kPageTitle,         InstanceElement::kScrollPositionX,
    InstanceElement::kScrollPositionY,   InstanceElement::kUrl,
    InstanceElement::kRenderingSurface,  InstanceElement::kViewportWidth,
    InstanceElement::kViewportHeight,
};
// Follows the table by itself: with fifteen names the loops run from 0 to 14.
const int kAttributeCount = sizeof(kAttributeOrder) / sizeof(kAttributeOrder[0]);

// A template because the engine reference and the remote references have different types; it needs
// only a null test and refToJSON.
template <typename Ref>
void WriteInstanceReference(Poco::JSON::Object& object, const char* name, const std::string& uri,
                    const Ref& ref, const ZIB::HoxQueryOption& option, int level) {
  if (!option.includeField(name)) return;
  // A URI without a reference is logged and its member left out, so clients do not get a bare URI
  // in place of an object.
  if (!ref) {
    if (!uri.empty()) LOG(INFO) << name << " without reference: " << uri;
    return;
  }
  Poco::JSON::Object::Ptr nested = new Poco::JSON::Object;
  // A reference named in the nested option is written at level 0, any other one level below the
  // current: from level 1 that gives 0, from level 0 it gives -1. NO_FILTER keeps the caller's
  // field choice, which is about the instance, from being applied to the nested object.
  const int nested_level = option.getNested().count(name) ? 0 : level - 1;
  ref->refToJSON(*nested, ZIB::HoxQueryOption::NO_FILTER, nested_level);
  object.set(name, nested);
}

}  // namespace

// Every attribute has to pass and the first refusal ends the loop. References take part with their
// URI text.
bool InstanceElement::match(const ZIB::HoxQueryOption& option) const {
  if (!ZIB::HoxObject::match(option)) return false;
  for (int i = 0; i < kAttributeCount; ++i) {
    if (!option.match(kAttributeOrder[i], ValueText(i))) return false;
  }
  return true;
}

// The reverse of match: one hit in the base or in any attribute is enough.
bool InstanceElement::textSearch(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "textSearch";
  if (ZIB::HoxObject::textSearch(option)) return true;
  for (int i = 0; i < kAttributeCount; ++i) {
    if (option.textSearch(ValueText(i))) return true;
  }
  return false;
}

Poco::JSON::Object& InstanceElement::toJSON(Poco::JSON::Object& object,
                                            const ZIB::HoxQueryOption& option, int level) const {
  ZIB::HoxObject::toJSON(object, option, level);
  // Below level 0 only what the base class wrote is returned.
  if (level < 0) return object;
  WriteInstanceReference(object, kAudioinfo, audio_info_uri_, audioInfo_ref_, option, level);
  if (option.includeField(kBrowserState)) object.set(kBrowserState, browser_state_);
  WriteInstanceReference(object, kEngine, engine_uri_, engine_ref_, option, level);
  WriteInstanceReference(object, kInputTarget, input_target_uri_, inputTargetRef_, option, level);
  WriteInstanceReference(object, kService, service_uri_, servicemgrRef_, option, level);
  if (option.includeField(kInstanceState)) object.set(kInstanceState, instance_state_);
  if (option.includeField(kPageContentHeight)) object.set(kPageContentHeight, page_content_height_);
  if (option.includeField(kPageContentWidth)) object.set(kPageContentWidth, page_content_width_);
  if (option.includeField(kPageTitle)) object.set(kPageTitle, page_title_);
  if (option.includeField(kScrollPositionX)) object.set(kScrollPositionX, scroll_position_x_);
  if (option.includeField(kScrollPositionY)) object.set(kScrollPositionY, scroll_position_y_);
  if (option.includeField(kUrl)) object.set(kUrl, url_);
  WriteInstanceReference(object, kRenderingSurface, rendering_surface_uri_, renderingSurfaceRef_, option,
                 level);
  if (option.includeField(kViewportWidth)) object.set(kViewportWidth, viewport_width_);
  if (option.includeField(kViewportHeight)) object.set(kViewportHeight, viewport_height_);
  return object;
}

// Writes the same attributes as toJSON straight into a string, without building a JSON object
// first. The attributes stand in alphabetical order, which is also how a Poco JSON object sorts
// its members by default, so a new one belongs at its sorted place and not at the end.
void InstanceElement::writeJSON(std::string& out, const ZIB::HoxQueryOption& option,
                                int level) const {
  const bool all = level >= 0;
  ZIB::Util::JsonObjectWriter json(out);
  // Takes a plain pointer to HoxElementRef, so the engine reference and the remote ones can share
  // one lambda.
  auto reference = [&](const char* name, const std::string& uri, const ZIB::HoxElementRef* ref) {
    if (!all || !option.includeField(name)) return;
    if (ref == nullptr) {
      if (!uri.empty()) LOG(INFO) << name << " without reference: " << uri;
      return;
    }
    const int nested_level = option.getNested().count(name) ? 0 : level - 1;
    // The member is started only here, after the null test, so no name is written without a value.
    ref->refToText(json.member(name), ZIB::HoxQueryOption::NO_FILTER, nested_level);
  };
  auto text = [&](const char* name, const std::string& value) {
    if (all && option.includeField(name)) json.text(name, value);
  };
  auto integer = [&](const char* name, int value) {
    if (all && option.includeField(name)) json.integer(name, value);
  };
  reference(kAudioinfo, audio_info_uri_, audioInfo_ref_.get());
  text(kBrowserState, browser_state_);
  reference(kEngine, engine_uri_, engine_ref_.get());
  // Id, name and URI skip the lambdas and are therefore written at any level and with any field
  // filter.
  json.text(KEY_ID.c_str(), getId());
  reference(kInputTarget, input_target_uri_, inputTargetRef_.get());
  text(kInstanceState, instance_state_);
  json.text(KEY_NAME.c_str(), getName());
  integer(kPageContentHeight, page_content_height_);
  integer(kPageContentWidth, page_content_width_);
  text(kPageTitle, page_title_);
  reference(kRenderingSurface, rendering_surface_uri_, renderingSurfaceRef_.get());
  integer(kScrollPositionX, scroll_position_x_);
  integer(kScrollPositionY, scroll_position_y_);
  reference(kService, service_uri_, servicemgrRef_.get());
  json.text(KEY_URI.c_str(), getURI());
  text(kUrl, url_);
  integer(kViewportHeight, viewport_height_);
  integer(kViewportWidth, viewport_width_);
  // Closes the object, so it has to follow the last member.
  json.end();
}

// Applies a client's body to the instance. The flags tell an absent attribute from an empty text
// or a zero, so only what the client sent is touched.
ZIB::HoxElement* InstanceElement::fromJSON(const Poco::JSON::Object* json) {
  // Every value is read before anything changes, so that a refused body
  // leaves the instance (and the objects at other services) as it was.
  std::string audio, browser_state, engine, input_target, service, instance_state, title, url,
      surface, name;
  int height = 0, width = 0, scroll_x = 0, scroll_y = 0, viewport_height = 0, viewport_width = 0;
  const bool has_audio = JsonAttribute::ReadText(*json, kAudioinfo, &audio);
  const bool has_browser_state = JsonAttribute::ReadText(*json, kBrowserState, &browser_state);
  const bool has_engine = JsonAttribute::ReadText(*json, kEngine, &engine);
  const bool has_input_target = JsonAttribute::ReadText(*json, kInputTarget, &input_target);
  const bool has_service = JsonAttribute::ReadText(*json, kService, &service);
  const bool has_instance_state = JsonAttribute::ReadText(*json, kInstanceState, &instance_state);
  const bool has_height = JsonAttribute::ReadInt(*json, kPageContentHeight, &height);
  const bool has_width = JsonAttribute::ReadInt(*json, kPageContentWidth, &width);
  const bool has_title = JsonAttribute::ReadText(*json, kPageTitle, &title);
  const bool has_scroll_x = JsonAttribute::ReadInt(*json, kScrollPositionX, &scroll_x);
  const bool has_scroll_y = JsonAttribute::ReadInt(*json, kScrollPositionY, &scroll_y);
  const bool has_url = JsonAttribute::ReadText(*json, kUrl, &url);
  const bool has_surface = JsonAttribute::ReadText(*json, kRenderingSurface, &surface);
  const bool has_viewport_height = JsonAttribute::ReadInt(*json, kViewportHeight, &viewport_height);
  const bool has_viewport_width = JsonAttribute::ReadInt(*json, kViewportWidth, &viewport_width);
  // The text is not used below; reading it here puts the name ahead of the first change like the
  // other values.
  JsonAttribute::ReadText(*json, KEY_NAME, &name);

  ZIB::HoxElement::fromJSON(json);
  if (has_audio) SetAudioInfoUri(audio);
  if (has_browser_state) browser_state_ = browser_state;
  if (has_engine) {
    LOG(INFO) << kEngine << ": " << engine;
    SetEngine(engine);
  }
  // Borrowed, because the client named the object: the instance will not delete it. A target the
  // instance owned and showed until now is deleted by this call. The result is not looked at, so a
  // reference that cannot be built does not stop the attributes after it.
  if (has_input_target) SetInputTarget(input_target, Remote::kBorrowed);
  if (has_service) SetService(service);
  if (has_instance_state) SetInstanceState(instance_state);
  if (has_height) SetPageContentHeight(height);
  if (has_width) SetPageContentWidth(width);
  if (has_title) SetPageTitle(title);
  if (has_scroll_x) SetScrollPositionX(scroll_x);
  if (has_scroll_y) SetScrollPositionY(scroll_y);
  if (has_url) SetUrl(url);
  if (has_surface) SetRederingSurface(surface, Remote::kBorrowed);
  // The viewport is compared first, unlike the plain setters: sending 1280 when it is already 1280
  // marks nothing.
  if (has_viewport_height && viewport_height != viewport_height_) {
    viewport_height_ = viewport_height;
    markChanged(kViewportHeight);
  }
  if (has_viewport_width && viewport_width != viewport_width_) {
    viewport_width_ = viewport_width;
    markChanged(kViewportWidth);
  }
  return this;
}

// Only the names tested here can be deleted; others are passed over silently. Deleting means
// returning to an empty text or 0, with the change marked.
void InstanceElement::deleteAttributes(const std::set<std::string>& names) {
  LOG(INFO) << "deleteAttributes";
  // Cleared by hand, because SetService with an empty text would try to build a reference from it.
  if (names.count(kService)) {
    servicemgrRef_.reset();
    service_uri_.clear();
    markChanged(kService);
  }
  if (names.count(kInstanceState)) SetInstanceState(std::string());
  if (names.count(kScrollPositionX)) SetScrollPositionX(0);
  if (names.count(kScrollPositionY)) SetScrollPositionY(0);
  if (names.count(kUrl)) SetUrl(std::string());
}

// Returns the inner object of a message such as {"data": {"pageTitle": "News"}}, here the part
// with pageTitle. Text that is not strict JSON, a root that is no object and a missing or
// differently typed "data" all give null.
CefRefPtr<CefDictionaryValue> PipeMessageData(const std::string& message) {
  CefRefPtr<CefValue> root = CefParseJSON(CefString(message), JSON_PARSER_RFC);
  if (!root) {
    LOG(ERROR) << "ROOT ERROR";
    return nullptr;
  }
  if (root->GetType() != VTYPE_DICTIONARY) {
    LOG(ERROR) << "GetDictionary missing";
    return nullptr;
  }
  CefRefPtr<CefDictionaryValue> dictionary = root->GetDictionary();
  if (!dictionary->HasKey("data")) {
    LOG(ERROR) << "DATA field is missing";
    return nullptr;
  }
  if (dictionary->GetType("data") != VTYPE_DICTIONARY) return nullptr;
  return dictionary->GetDictionary("data");
}

// False means that the message had no usable "data" object. A single refused value is only logged
// and the result is still true.
bool InstanceElement::updatePropViaIPC(const std::string& json) {
  CefRefPtr<CefDictionaryValue> data = PipeMessageData(json);
  if (!data) return false;

  // The browser process is outside this service: a value that cannot be
  // read is refused alone, and the rest of the message still applies.
  std::string text;
  int number = 0;
  if (data->HasKey(kBrowserState)) {
    if (ReadPipeText(data, kBrowserState, &text)) {
      LOG(INFO) << kBrowserState << ": " << text;
      SetbrowserState(text);
    } else {
      LOG(ERROR) << "updatePropViaIPC refused " << kBrowserState << ": not a text";
    }
  }
  if (data->HasKey(kPageTitle)) {
    if (ReadPipeText(data, kPageTitle, &text)) {
      LOG(INFO) << kPageTitle << ": " << text;
      SetPageTitle(text);
    } else {
      LOG(ERROR) << "updatePropViaIPC refused " << kPageTitle << ": not a text";
    }
  }
  // Pairs a key with its setter, so the four integers share one loop; another integer attribute
  // needs just a row in the table.
  struct NumericKey {
    const char* key;
    void (InstanceElement::*set)(int);
  };
  const NumericKey numeric_keys[] = {
      {kPageContentWidth, &InstanceElement::SetPageContentWidth},
      {kPageContentHeight, &InstanceElement::SetPageContentHeight},
      {kScrollPositionX, &InstanceElement::SetScrollPositionX},
      {kScrollPositionY, &InstanceElement::SetScrollPositionY},
  };
  for (const NumericKey& numeric : numeric_keys) {
    if (!data->HasKey(numeric.key)) continue;
    // The number is passed on only after a successful read, so one left from the previous key
    // never reaches the wrong setter.
    if (!ReadPipeInt(data, numeric.key, &number)) {
      LOG(ERROR) << "updatePropViaIPC refused " << numeric.key << ": not an integer";
      continue;
    }
    LOG(INFO) << numeric.key << ": " << number;
    (this->*numeric.set)(number);
  }
  // If no reference can be built for the new source, SetRemote deletes it at its service at once.
  // A different URI also ends the source owned before.
  if (data->HasKey(kAudioinfo)) {
    if (ReadPipeText(data, kAudioinfo, &text)) {
      LOG(INFO) << "audioinformation: " << text;
      // The browser process made this source for the instance: it goes
      // with the instance.
      SetAudioInfo(text, Remote::kOwned);
    } else {
      LOG(ERROR) << "updatePropViaIPC refused " << kAudioinfo << ": not a text";
    }
  }

  // The setters above only mark changes, so one publication at the end covers the whole message
  // instead of one for each value.
  const std::size_t changed = getChangedAttributeCount();
  LOG(INFO) << "updatePropViaIPC " << changed;
  if (changed > 0) {
    ZIB::WsResource* resource = dynamic_cast<ZIB::WsResource*>(getParent());
    // An instance whose parent is not a WsResource keeps its new values but is not published.
    if (resource != nullptr) resource->publishElement(this);
  }
  return true;
}

}  // namespace hox
