// Touch translation: follows an input target of the input service to its
// input-state class and turns each published touch frame into web-engine
// touch events ("touchstart", "touchmove", "touchend", "touchcancel") for a
// touch listener.
//
// Threads: OnElementData and everything it calls run on the thread that
// delivers the subscription's messages; the listener is called there,
// synchronously. OnTouchActivationChanged may come from any thread.
#ifndef HOX_CLIENT_INPUT_HOX_TOUCH_MESSAGE_HANDLER_H_
#define HOX_CLIENT_INPUT_HOX_TOUCH_MESSAGE_HANDLER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include "hox/client/element_message_handler.h"
#include "hox/client/hox_element_listener.h"
#include "hox/client/input/hox_touch_client.h"
#include "include/base/cef_callback.h"
#include "include/internal/cef_types_wrappers.h"

namespace hox {

// One touch of a frame.
struct TouchPoint {
  int32_t touchId = -1;
  int32_t screenX = 0;
  int32_t screenY = 0;
  int32_t clientX = 0;
  int32_t clientY = 0;
  // 0: the finger touches the screen; anything else: it hovers.
  int32_t hoveringDistance = 0;
  float force = 0.0f;
  std::string action;  // "start", "move", "end", "cancel" or empty
};

// One parsed touch frame.
struct HoxTouchEvent {
  static const int kMaxTouches = 10;

  std::string id;
  int32_t deltaTime = 0;
  int32_t totalTouchCount = 0;
  uint32_t touchCount = 0;  // valid entries of points (1 to 10 once parsed)
  TouchPoint points[kMaxTouches];
};

// Told when the browser gains or loses touch input.
class TouchActivationObserver {
 public:
  // With false every touch that is down is forgotten.
  virtual void OnTouchActivationChanged(bool active) = 0;

 protected:
  ~TouchActivationObserver() {}
};

// The host of a touch handler: receives the translated events.
class HoxTouchListener : public HoxElementListener {
 public:
  // One event of `type`; called synchronously on the delivering thread.
  virtual void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                            const std::string& type) = 0;

  // Set by the handler built for this listener; the listener reports its
  // activation changes through it.
  TouchActivationObserver* touch_activation_observer_ = nullptr;
};

// The steps of the translation.
class HoxTouchMessageDelegate {
 public:
  virtual ~HoxTouchMessageDelegate() {}
  // Reads one frame from `data`; false (logged) when it holds no usable
  // touches.
  virtual bool ParseHoxData(HoxTouchEvent& event, Poco::SharedPtr<Poco::JSON::Object> data) = 0;
  // Turns the frame into events by type, dispatching the immediate ones.
  virtual bool TranslateTouchEvent(std::map<std::string, CefStructBase<CefTouchEventTraits>>& events,
                                   const HoxTouchEvent& event) = 0;
  // Dispatches each event in key order.
  virtual void Dispatch(std::map<std::string, CefStructBase<CefTouchEventTraits>>& events) = 0;
  // Dispatches one event with the next event id.
  virtual void Dispatch(const CefStructBase<CefTouchEventTraits>& event,
                        const std::string& type) = 0;
};

class HoxTouchMessageHandler : public ElementMessageHandler,
                               public HoxTouchMessageDelegate,
                               public TouchActivationObserver {
 public:
  // `listener` is not owned and must outlive the handler; `client` (not
  // owned, may be null) is told to follow the input-state class an input
  // target names.
  explicit HoxTouchMessageHandler(HoxTouchListener* listener);
  HoxTouchMessageHandler(HoxTouchListener* listener, HoxTouchClient* client);
  ~HoxTouchMessageHandler() override;

  // An input target (it has "inputStateClass") makes the client follow its
  // input-state class; anything else is a touch frame, translated and
  // dispatched. Malformed data raises the JSON library's exception and
  // dispatches nothing for that message.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override;

  bool ParseHoxData(HoxTouchEvent& event, Poco::SharedPtr<Poco::JSON::Object> data) override;
  bool TranslateTouchEvent(std::map<std::string, CefStructBase<CefTouchEventTraits>>& events,
                           const HoxTouchEvent& event) override;
  void Dispatch(std::map<std::string, CefStructBase<CefTouchEventTraits>>& events) override;
  void Dispatch(const CefStructBase<CefTouchEventTraits>& event,
                const std::string& type) override;
  void OnTouchActivationChanged(bool active) override;

  // The next event id: 1, 2, ..., 0xFFFFFFFF, 1, ...; never 0.
  uint32_t getEventId();
  // "start" -> "touchstart", "end" -> "touchend", "move" -> "touchmove",
  // "cancel" -> "touchcancel"; any other text unchanged.
  static std::string HoxEventTypeToCefEventType(const std::string& action);

 protected:
  // Guards tracked_touches_ and event_id_counter_: frames arrive on the
  // delivery thread, activation changes on the host's. Recursive, since the
  // listener may report an activation change from OnTouchEvent.
  std::recursive_mutex touches_mutex_;
  std::set<int> tracked_touches_;
  uint32_t event_id_counter_;

 private:
  base::Callback<void(const CefStructBase<CefTouchEventTraits>&, const std::string&)>
      dispatch_callback_;
  HoxTouchListener* listener_;
  HoxTouchClient* client_;
};

}  // namespace hox

#endif  // HOX_CLIENT_INPUT_HOX_TOUCH_MESSAGE_HANDLER_H_
