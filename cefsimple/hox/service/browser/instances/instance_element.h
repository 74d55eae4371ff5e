// One browser instance: the page it shows, its load and visibility state,
// its viewport, and references to the head-unit objects it works with.
//
// The instance is responsible for some of those objects at the other
// services: the rendering surface and input target the instances resource
// created for it, and the audio source its browser process reported through
// the page-state pipe. It deletes them when it replaces them or goes away.
// Objects that a client merely named in a request body belong to that client
// and are only referred to, never deleted.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_ELEMENT_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_ELEMENT_H_

#include <memory>
#include <set>
#include <string>

#include <hox/HoxElement.h>
#include <hox/HoxElementRef.h>
#include <hox/HoxElementRemoteRef.h>

#include "include/cef_values.h"

namespace hox {

// The "data" object of a page-state message of the browser process
// ({"data":{...}}); null when the text is no such message (logged, unless
// only "data" is no object). The instances resource reads the instance id
// from it, the element the values.
CefRefPtr<CefDictionaryValue> PipeMessageData(const std::string& message);

// Attribute values are guarded by the instances resource's lock; the
// element's own lock guards only its set of changed attribute names. Remote
// creates and deletes are synchronous REST calls on the calling thread.
class InstanceElement : public ZIB::HoxElement {
 public:
  // Who is responsible for an object at another service.
  enum class Remote {
    kBorrowed,  // named by a client; only referred to
    kOwned,     // made for this instance; deleted with it
  };

  static const char kAudioinfo[];          // "audioInformation"
  static const char kBrowserState[];       // "browserState"
  static const char kEngine[];             // "engine"
  static const char kInputTarget[];        // "inputTarget"
  static const char kService[];            // "service"
  static const char kInstanceState[];      // "instanceState"
  static const char kPageContentHeight[];  // "pageContentHeight"
  static const char kPageContentWidth[];   // "pageContentWidth"
  static const char kPageTitle[];          // "pageTitle"
  static const char kScrollPositionX[];    // "scrollPositionX"
  static const char kScrollPositionY[];    // "scrollPositionY"
  static const char kUrl[];                // "url"
  static const char kRenderingSurface[];   // "renderingSurface"
  static const char kViewportWidth[];      // "viewportWidth"
  static const char kViewportHeight[];     // "viewportHeight"

  static const char kBrowserLoading[];      // "loading"
  static const char kBrowserComplete[];     // "complete"
  static const char kBrowserIdle[];         // "idle"
  static const char kBrowserNotFound[];     // "notFound"
  static const char kBrowserOutofMemory[];  // "outOfMemory"
  static const char kInstanceVisible[];     // "visible"
  static const char kInstanceInvisible[];   // "invisible"
  static const char kInstanceSuspend[];     // "suspended"

  static const char kDefaultRenderingSurfaceName[];  // "browserservice"
  static const char kDefaultInputTargetName[];       // "InputTargetElement"
  static const unsigned short kDisplayMgrPort = 49600;
  static const unsigned short kInputPort = 49611;
  static const unsigned short kAudioInfoPort = 49584;
  static const unsigned short kServicePort = 48720;
  static const int kDefaultViewportWidth = 1560;
  static const int kDefaultViewportHeight = 700;

  explicit InstanceElement(ZIB::HoxObject* parent);
  // Deletes the objects this instance is responsible for at their services.
  ~InstanceElement() override;

  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;
  using ZIB::HoxObject::toJSON;
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  // The same JSON as toJSON, written straight to text.
  void writeJSON(std::string& out, const ZIB::HoxQueryOption& option, int level) const override;
  // Reads every attribute of the body first; a refused value
  // (ZIB::HoxBadRequestException) leaves the element unchanged. References
  // in a body are borrowed.
  ZIB::HoxElement* fromJSON(const Poco::JSON::Object* json) override;

  // Resets "service", "instanceState", "scrollPositionX", "scrollPositionY"
  // and "url"; other names are ignored.
  void deleteAttributes(const std::set<std::string>& names);

  // Applies one page-state message of the browser process
  // ({"data":{...}}, see InstanceResource) and publishes the element when
  // something was recorded. Values that cannot be read are refused one by
  // one (logged); the rest of the message is applied. False when the text
  // is no such message.
  bool updatePropViaIPC(const std::string& json);

  void SetbrowserState(const std::string& state);
  void SetInstanceState(const std::string& state);
  void SetPageTitle(const std::string& title);
  void SetUrl(const std::string& url);
  void SetPageContentHeight(int height);
  void SetPageContentWidth(int width);
  void SetScrollPositionX(int x);
  void SetScrollPositionY(int y);
  // Stores the audio URI alone: no reference, nothing recorded.
  void SetAudioInfoUri(const std::string& uri);

  // Reference setters. The three that name objects this instance may own
  // ignore an empty or unchanged URI, and delete the object they replace when
  // the instance owns it. They return false when the reference could not be
  // made (logged); the attribute is then empty.
  void SetEngine(const std::string& uri);
  bool SetService(const std::string& uri);
  bool SetInputTarget(const std::string& uri, Remote remote);
  bool SetRederingSurface(const std::string& uri, Remote remote);
  bool SetAudioInfo(const std::string& uri, Remote remote);

  // Asks the display management for a surface named "browserservice" of the
  // viewport's (or the given) size; its URI or empty. Stores nothing.
  std::string CreateRenderingSurface();
  std::string CreateRenderingSurface(int width, int height);
  // Asks the input service for a touch input target; its URI or empty.
  // Stores nothing.
  std::string CreateInputTarget();

  // Delete the object of that kind at its service, if this instance owns one.
  void DeleteRenderingSurface();
  void DeleteInputTarget();
  void DeleteAudioInfo();

  const std::string& audio_info_uri() const { return audio_info_uri_; }
  const std::string& browser_state() const { return browser_state_; }
  const std::string& engine_uri() const { return engine_uri_; }
  const std::string& input_target_uri() const { return input_target_uri_; }
  const std::string& service_uri() const { return service_uri_; }
  const std::string& instance_state() const { return instance_state_; }
  int page_content_height() const { return page_content_height_; }
  int page_content_width() const { return page_content_width_; }
  const std::string& page_title() const { return page_title_; }
  int scroll_position_x() const { return scroll_position_x_; }
  int scroll_position_y() const { return scroll_position_y_; }
  const std::string& url() const { return url_; }
  const std::string& rendering_surface_uri() const { return rendering_surface_uri_; }
  int viewport_width() const { return viewport_width_; }
  int viewport_height() const { return viewport_height_; }
  // URIs of the objects this instance is responsible for (empty: none).
  const std::string& owned_rendering_surface() const { return owned_rendering_surface_; }
  const std::string& owned_input_target() const { return owned_input_target_; }
  const std::string& owned_audio_info() const { return owned_audio_info_; }

 private:
  // What the setter of one kind of remote reference needs to know.
  struct RemoteKind;
  static const RemoteKind& SurfaceKind();
  static const RemoteKind& InputTargetKind();
  static const RemoteKind& AudioKind();
  bool SetRemote(const RemoteKind& kind, const std::string& uri, Remote remote);
  void DeleteOwned(const RemoteKind& kind);
  // The value of each attribute as text, in declaration order, for match
  // and textSearch.
  std::string ValueText(int index) const;

  std::string audio_info_uri_;
  std::unique_ptr<ZIB::HoxElementRemoteRef> audioInfo_ref_;
  std::string browser_state_;
  std::string engine_uri_;
  std::unique_ptr<ZIB::HoxElementRef> engine_ref_;
  std::string input_target_uri_;
  std::unique_ptr<ZIB::HoxElementRemoteRef> inputTargetRef_;
  std::string service_uri_;
  std::unique_ptr<ZIB::HoxElementRemoteRef> servicemgrRef_;
  std::string instance_state_;
  int page_content_height_ = 0;
  int page_content_width_ = 0;
  std::string page_title_;
  int scroll_position_x_ = 0;
  int scroll_position_y_ = 0;
  std::string url_;
  std::string rendering_surface_uri_;
  std::unique_ptr<ZIB::HoxElementRemoteRef> renderingSurfaceRef_;
  int viewport_width_ = kDefaultViewportWidth;
  int viewport_height_ = kDefaultViewportHeight;

  std::string owned_rendering_surface_;
  std::string owned_input_target_;
  std::string owned_audio_info_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_INSTANCE_ELEMENT_H_
