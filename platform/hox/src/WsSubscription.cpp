/*
 * Turns a subscribed event into a path, query option and element id, then sends data and messages
 * for it. Every data send ends in deliver, which filters out numbered changes the subscriber
 * already has, remembers the last text and either queues a frame on the connection, keeps it in
 * _sent when there is no connection, or only records it in capture mode. One mutex guards this
 * sending state, and it stays held while a frame is queued.
 */
#include <hox/WsSubscription.h>

#include <hox/HoxElement.h>
#include <hox/WsResource.h>

#include "JsonText.h"
#include "WsConnectionContext.h"
#include "WsFrame.h"

#include <Poco/URI.h>

#include <algorithm>

namespace ZIB {

namespace {
// The last member of a data message.
const char* const kDataType = "\"type\":\"data\"";
}  // namespace

// Cuts the event in steps. With a resource at "/s/r", the event "/s/r/7?x=1#2" gives the URI
// "/s/r/7?x=1", the path "/s/r/7" and the element id "7".
WsSubscription::WsSubscription(const std::string& event, WsResource* resource)
    : _event(event), _resource(resource), _connection(nullptr), _active(true), _capture(false), _awaitingInitial(false), _covered(0), _maybeCovered(0) {
  _uri = event.substr(0, event.find('#'));
  const std::size_t question = _uri.find('?');
  const std::string rawPath = _uri.substr(0, question);
  try {
    Poco::URI::decode(rawPath, _path);
  } catch (const Poco::Exception&) {
    // A malformed escape can stop the decoding midway; the assignment replaces whatever was
    // decoded up to then.
    _path = rawPath;
  }
  _option = HoxQueryOption::fromURI(_uri);
  json_text::appendMessageTail(_dataTail, &_event, std::string(), kDataType);
  if (resource != nullptr) {
    // The element id is what follows the resource's URI: "/s/r/<id>", or
    // "/<id>" below the root resource "/".
    std::string base = resource->getURI();
    // The closing slash keeps "/s/rx" from matching the resource "/s/r".
    if (base.empty() || base.back() != '/') base += '/';
    std::string path = _path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
      const std::string rest = path.substr(base.size());
      // A deeper path such as "/s/r/7/a" leaves the id empty, so isElementSubscription returns
      // false for it, as it does for the resource's own path.
      if (rest.find('/') == std::string::npos) _elementId = rest;
    }
  }
}

WsSubscription::~WsSubscription() = default;

const std::string& WsSubscription::getEvent() const { return _event; }
const std::string& WsSubscription::getURI() const { return _uri; }
const std::string& WsSubscription::getPath() const { return _path; }
const HoxQueryOption& WsSubscription::getQueryOption() const { return _option; }
const std::string& WsSubscription::getElementId() const { return _elementId; }
bool WsSubscription::isElementSubscription() const { return !_elementId.empty(); }
WsResource* WsSubscription::getResource() const { return _resource; }

void WsSubscription::sendElement(const HoxElement* element) {
  if (element != nullptr) sendElement(*element);
}

void WsSubscription::sendElement(const HoxElement& element) {
  auto data = std::make_shared<std::string>();
  data->reserve(512);
  element.writeJSON(*data, _option, 0);
  deliver(data, std::string(), 0, 0, 0);
}

void WsSubscription::sendElementList(const std::vector<const HoxElement*>& elements, const HoxPagingParam* paging) {
  json_text::ListText list = json_text::writeList(elements, _option, paging);
  deliver(std::make_shared<const std::string>(std::move(list.data)), list.paging, 0, 0, 0);
}

void WsSubscription::sendPreparedData(std::shared_ptr<const std::string> data, const std::string& paging) {
  if (data) deliver(data, paging, 0, 0, 0);
}

// A change of 0 skips the filter, as in the direct send methods. Numbered changes are dropped
// while initial data is awaited or when already covered. With _covered 5 and _maybeCovered 8,
// change 5 is dropped, change 7 is dropped only if data and paging equal the last ones, and change
// 9 goes out without a comparison.
void WsSubscription::deliver(const std::shared_ptr<const std::string>& data, const std::string& paging,
                             unsigned long long change, unsigned long long coveredFrom, unsigned long long coveredTo) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_active) return;
  if (!_capture && change != 0) {
    if (_awaitingInitial || change <= _covered) return;
    // Compared only when it matters: a list's text is long.
    if (change <= _maybeCovered && _lastData && _lastPaging == paging && (_lastData == data || *_lastData == *data))
      return;
  }
  // Taking the maximum means the marks never move back; a direct send passes zeros and leaves them
  // as they are.
  _covered = std::max(_covered, coveredFrom);
  _maybeCovered = std::max(_maybeCovered, coveredTo);
  _lastData = data;
  _lastPaging = paging;
  if (_capture) return;
  // The data is shared with every subscriber of the same query: the frame
  // holds it between this subscription's own head and tail.
  auto frame = std::make_shared<WsFrame>();
  frame->head = json_text::kMessageHead;
  frame->body = data;
  // Without paging the tail is the same for every frame, so the one built in the constructor is
  // reused.
  if (paging.empty()) {
    frame->tail = _dataTail;
  } else {
    json_text::appendMessageTail(frame->tail, &_event, paging, kDataType);
  }
  if (_connection == nullptr) {
    _sent.push_back(frame->text());
    return;
  }
  _connection->enqueue(_lane, std::move(frame));
}

void WsSubscription::sendMessage(const Poco::JSON::Object& message) {
  WsFramePtr text = WsFrame::of(json_text::compact(message));
  // Queued under the lock: deactivate (when the connection ends) waits for
  // a send under way, so the connection outlives every send through it.
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_active || _capture) return;
  if (_connection == nullptr) {
    // WsFrame::of puts the whole text in the head, so the head alone is the complete message.
    _sent.push_back(text->head);
    return;
  }
  _connection->enqueue(WsConnectionContext::kNoLane, std::move(text));
}

// Numbered deliveries that arrive between this call and initialDataWritten are discarded, not kept
// for later; direct sends still pass.
void WsSubscription::awaitInitialData() {
  std::lock_guard<std::mutex> lock(_mutex);
  _awaitingInitial = true;
}

void WsSubscription::initialDataWritten() {
  std::lock_guard<std::mutex> lock(_mutex);
  _awaitingInitial = false;
}

bool WsSubscription::isActive() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _active;
}

void WsSubscription::deactivate() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Only the first end: the connection lives until it has ended each of
  // its subscriptions, not necessarily beyond.
  if (_active && _connection != nullptr) _connection->forget(_lane);
  _active = false;
}

std::vector<std::string> WsSubscription::sentMessages() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _sent;
}

void WsSubscription::captureOnly() {
  std::lock_guard<std::mutex> lock(_mutex);
  _capture = true;
}

// Null until a first delivery has been accepted. The text is shared with the caller, not copied.
std::shared_ptr<const std::string> WsSubscription::capturedData() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastData;
}

std::string WsSubscription::capturedPaging() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastPaging;
}

// Opens the lane that later data frames are queued on. Messages already kept in _sent are not
// passed on to the new connection.
void WsSubscription::attach(WsConnectionContext* connection) {
  std::lock_guard<std::mutex> lock(_mutex);
  _connection = connection;
  _lane = connection != nullptr ? connection->openLane() : WsConnectionContext::kNoLane;
}

}  // namespace ZIB
