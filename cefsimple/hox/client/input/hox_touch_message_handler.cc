/*
 * Turns the input service's element messages into touch events for a listener. OnElementData
 * splits them: a message with an input-state class makes the client follow that class, and any
 * other is touch data. ParseHoxData reads such data into a touch event, TranslateTouchEvent sorts
 * its points by action, and Dispatch numbers each resulting record and runs the listener's
 * callback. The ids of touches in progress are kept from message to message under touches_mutex_,
 * which stays held while the listener runs for a touch message.
 */
#include "hox/client/input/hox_touch_message_handler.h"

#include <sstream>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>

#include "hox/client/hox_log.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"

#define TOUCH_LOG(method) \
  LOG(INFO) << LogPrefix("HoxTouchMessageHandler", method) << " " << static_cast<const void*>(this)

namespace hox {

namespace {

typedef CefStructBase<CefTouchEventTraits> TouchEventRecord;

// An optional array member: null when absent; the JSON library's exception
// when present but no array.
Poco::JSON::Array::Ptr OptionalArray(const Poco::JSON::Object& data, const char* key) {
  if (!data.has(key)) return nullptr;
  return data.get(key).extract<Poco::JSON::Array::Ptr>();
}

// Element `index` of an optional array as an integer: `absent` without the
// array, 0 past its end.
int IntAt(const Poco::JSON::Array::Ptr& array, unsigned index, int absent) {
  if (array.isNull()) return absent;
  if (index >= array->size()) return 0;
  return array->get(index).convert<int>();
}

// The state is the same for every point, because the kind of change reaches the listener as the
// event's type string. Contact radii and rotation are not read from the service and stay zero.
cef_touch_point_t MakePoint(const TouchPoint& point) {
  cef_touch_point_t made = {};
  made.id = point.touchId;
  made.x = static_cast<float>(point.clientX);
  made.y = static_cast<float>(point.clientY);
  made.radius_x = 0.0f;
  made.radius_y = 0.0f;
  made.rotation_angle = 0.0f;
  made.pressure = point.force;
  made.state = 1;
  return made;
}

TouchEventRecord MakeEvent(const std::vector<cef_touch_point_t>& points) {
  TouchEventRecord event;
  // A filler: Dispatch puts the real id into its own copy.
  event.id = 0;
  event.count = points.size();
  for (size_t i = 0; i < points.size() && i < CEF_TOUCH_POINTS_MAX; ++i) event.points[i] = points[i];
  return event;
}

}  // namespace

HoxTouchMessageHandler::HoxTouchMessageHandler(HoxTouchListener* listener)
    : HoxTouchMessageHandler(listener, nullptr) {}

// The listener is required and not owned; it must outlive this handler, since the callback holds
// it unretained and the destructor reads it. A null client means that state classes named in
// messages are not followed.
HoxTouchMessageHandler::HoxTouchMessageHandler(HoxTouchListener* listener,
                                               HoxTouchClient* client)
    : event_id_counter_(0),
      dispatch_callback_(base::Bind(&HoxTouchListener::OnTouchEvent, base::Unretained(listener))),
      listener_(listener),
      client_(client) {
  SetHoxDataEnabled(true);
  listener_->touch_activation_observer_ = this;
}

HoxTouchMessageHandler::~HoxTouchMessageHandler() {
  std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
  tracked_touches_.clear();
  // Cleared only if still this handler, because a later one on the same listener may have
  // registered itself since.
  if (listener_->touch_activation_observer_ == this) listener_->touch_activation_observer_ = nullptr;
  dispatch_callback_.Reset();
}

HoxElementListener* HoxTouchMessageHandler::GetElementListener() { return listener_; }

void HoxTouchMessageHandler::OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) {
  if (!data->has(HoxTouchClient::kInputStateClass)) {
    HoxTouchEvent event;
    // Taken before parsing and held through dispatch, so that a reset of the tracked touches
    // cannot fall in the middle of a message. The methods called below lock it again, which needs
    // the recursive mutex.
    std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
    if (!ParseHoxData(event, data)) return;
    std::map<std::string, TouchEventRecord> events;
    TranslateTouchEvent(events, event);
    if (!events.empty()) Dispatch(events);
    return;
  }
  Poco::JSON::Object::Ptr state_class =
      data->get(HoxTouchClient::kInputStateClass).extract<Poco::JSON::Object::Ptr>();
  if (state_class.isNull()) throw Poco::InvalidAccessException("Can not extract empty value.");
  const std::string uri = state_class->get("uri").convert<std::string>();
  LOG(INFO) << "OnElementData" << " uri: " << uri;
  if (client_) client_->SubscribeToInputStateClass(uri);
}

// Answers false for data that is absent or of a bad length, and throws for members of the wrong
// type. Tracking starts only after parsing, so neither case disturbs the tracked touches.
bool HoxTouchMessageHandler::ParseHoxData(HoxTouchEvent& event,
                                          Poco::SharedPtr<Poco::JSON::Object> data) {
  if (!data->has("touchIds")) {
    TOUCH_LOG("ParseHoxData") << " NO DATA";
    return false;
  }
  Poco::JSON::Array::Ptr touch_ids = data->get("touchIds").extract<Poco::JSON::Array::Ptr>();
  if (touch_ids.isNull()) throw Poco::InvalidAccessException("Can not extract empty value.");
  // The upper limit also bounds the index into event.points in the loop below.
  if (touch_ids->size() < 1 || touch_ids->size() > HoxTouchEvent::kMaxTouches) {
    std::ostringstream text;
    touch_ids->stringify(text);
    TOUCH_LOG("ParseHoxData") << " touches length is not valid: " << text.str();
    return false;
  }
  const unsigned count = static_cast<unsigned>(touch_ids->size());
  event.touchCount = count;

  const Poco::JSON::Array::Ptr hovering = OptionalArray(*data, "hoveringDistances");
  const Poco::JSON::Array::Ptr actions = OptionalArray(*data, "touchActions");
  const Poco::JSON::Array::Ptr client_x = OptionalArray(*data, "touchesClientX");
  const Poco::JSON::Array::Ptr client_y = OptionalArray(*data, "touchesClientY");
  const Poco::JSON::Array::Ptr screen_x = OptionalArray(*data, "touchesScreenX");
  const Poco::JSON::Array::Ptr screen_y = OptionalArray(*data, "touchesScreenY");
  const Poco::JSON::Array::Ptr forces = OptionalArray(*data, "touchForces");

  // Differing lengths of this and the coordinate arrays are only logged; the loop fills in for
  // entries past an array's end.
  if (!hovering.isNull() && hovering->size() != count) {
    TOUCH_LOG("ParseHoxData") << " hoveringDistances cnt: " << hovering->size();
  }
  const bool actions_match = !actions.isNull() && actions->size() == count;
  if (!actions.isNull() && !actions_match) {
    std::ostringstream text;
    actions->stringify(text);
    TOUCH_LOG("ParseHoxData") << " ! touchIds cnt: " << count
                              << " touchActions cnt: " << actions->size() << " " << text.str();
  }
  if (!client_x.isNull() && client_x->size() != count) {
    TOUCH_LOG("ParseHoxData") << " touchesClientX cnt: " << client_x->size();
  }
  if (!client_y.isNull() && client_y->size() != count) {
    TOUCH_LOG("ParseHoxData") << " touchesClientY cnt: " << client_y->size();
  }

  if (data->has("deltaTime")) event.deltaTime = data->get("deltaTime").convert<int>();
  if (data->has("id")) event.id = data->get("id").convert<std::string>();
  if (data->has("totalTouchCount")) event.totalTouchCount = data->get("totalTouchCount").convert<int>();

  // Counts the actions handed out when the lengths differ. With touchIds [4, 7, 9],
  // hoveringDistances [0, 5, 0] and touchActions ["start", "move"], touch 4 gets "start", 7 is
  // passed over and 9 gets "move".
  unsigned action_cursor = 0;
  for (unsigned i = 0; i < count; ++i) {
    TouchPoint& point = event.points[i];
    point.touchId = touch_ids->get(i).convert<int>();
    if (!hovering.isNull()) {
      // A missing distance becomes 1, which counts as hovering, so TranslateTouchEvent skips that
      // point.
      point.hoveringDistance = i < hovering->size() ? hovering->get(i).convert<int>() : 1;
    }
    if (actions_match) {
      point.action = actions->get(i).convert<std::string>();
    } else if (!actions.isNull()) {
      // Fewer actions than touches: the actions belong to the touching
      // points, in order.
      if (point.hoveringDistance != 0) {
        TOUCH_LOG("ParseHoxData") << " [" << point.touchId << "] => invalid";
      } else if (action_cursor < actions->size()) {
        point.action = actions->get(action_cursor++).convert<std::string>();
        TOUCH_LOG("ParseHoxData") << " [" << point.touchId << "] => " << point.action;
      } else {
        TOUCH_LOG("ParseHoxData") << " [" << point.touchId << "] => ?";
      }
    }
    // The point's present value goes in as the fallback, so an absent array leaves the default
    // untouched.
    point.clientX = IntAt(client_x, i, point.clientX);
    point.clientY = IntAt(client_y, i, point.clientY);
    point.screenX = IntAt(screen_x, i, point.screenX);
    point.screenY = IntAt(screen_y, i, point.screenY);
    if (!forces.isNull()) {
      point.force = i < forces->size() ? forces->get(i).convert<float>() : 0.0f;
    }
  }
  return true;
}

bool HoxTouchMessageHandler::TranslateTouchEvent(std::map<std::string, TouchEventRecord>& events,
                                                 const HoxTouchEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
  std::vector<cef_touch_point_t> moves, starts, ends, cancels;
  for (unsigned i = 0; i < event.touchCount && i < HoxTouchEvent::kMaxTouches; ++i) {
    const TouchPoint& point = event.points[i];
    // A hovering point yields no event, and its id stays tracked if it was.
    if (point.hoveringDistance != 0) continue;
    const cef_touch_point_t made = MakePoint(point);
    const bool tracked = tracked_touches_.count(point.touchId) != 0;
    // A second "start" means that the end of the earlier touch was never seen. It is cancelled at
    // once, ahead of the grouped events, and then starts anew below.
    if (tracked && point.action == "start") {
      LOG(INFO) << " !!! Previous touch " << point.touchId << " is dangled\n";
      tracked_touches_.erase(point.touchId);
      Dispatch(MakeEvent({made}), "touchcancel");
    }
    if (!tracked && point.action != "start") {
      LOG(INFO) << " !!! " << point.action << " " << point.touchId << " is not tracking point\n";
      // A move of an unknown touch gets its start first: for an untracked id 7 the listener
      // receives "touchstart" now and "touchmove" with the group.
      if (point.action == "move") {
        tracked_touches_.insert(point.touchId);
        Dispatch(MakeEvent({made}), "touchstart");
      }
    }
    if (point.action == "move") {
      moves.push_back(made);
    } else if (point.action == "start") {
      starts.push_back(made);
      tracked_touches_.insert(point.touchId);
    } else if (point.action == "end") {
      ends.push_back(made);
      tracked_touches_.erase(point.touchId);
    } else if (point.action == "cancel") {
      cancels.push_back(made);
      tracked_touches_.erase(point.touchId);
    }
  }
  // The map's key order decides the dispatch order: touchcancel, touchend, touchmove, touchstart.
  // Touches that finish are thus reported before new ones of the same message.
  if (!moves.empty()) events[HoxEventTypeToCefEventType("move")] = MakeEvent(moves);
  if (!starts.empty()) events[HoxEventTypeToCefEventType("start")] = MakeEvent(starts);
  if (!ends.empty()) events[HoxEventTypeToCefEventType("end")] = MakeEvent(ends);
  if (!cancels.empty()) events[HoxEventTypeToCefEventType("cancel")] = MakeEvent(cancels);
  return true;
}

void HoxTouchMessageHandler::Dispatch(std::map<std::string, TouchEventRecord>& events) {
  for (auto& entry : events) Dispatch(entry.second, entry.first);
}

void HoxTouchMessageHandler::Dispatch(const TouchEventRecord& event, const std::string& type) {
  TouchEventRecord copy = event;
  copy.id = static_cast<int>(getEventId());
  if (!dispatch_callback_.is_null()) dispatch_callback_.Run(copy, type);
}

void HoxTouchMessageHandler::OnTouchActivationChanged(bool active) {
  if (active) return;
  std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
  // Forgets the touches without sending a cancel; a finger still moving after this is announced
  // again with a "touchstart".
  tracked_touches_.clear();
}

uint32_t HoxTouchMessageHandler::getEventId() {
  std::lock_guard<std::recursive_mutex> lock(touches_mutex_);
  // Ids run from 1, and after the highest value return to 1, so 0 is never handed out.
  event_id_counter_ = event_id_counter_ == 0xFFFFFFFFu ? 1u : event_id_counter_ + 1u;
  return event_id_counter_;
}

// An unknown action comes back unchanged.
std::string HoxTouchMessageHandler::HoxEventTypeToCefEventType(const std::string& action) {
  if (action == "start") return "touchstart";
  if (action == "end") return "touchend";
  if (action == "move") return "touchmove";
  if (action == "cancel") return "touchcancel";
  return action;
}

}  // namespace hox

#undef TOUCH_LOG
