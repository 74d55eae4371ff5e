#include <hox/WsSubscription.h>

#include <hox/HoxElement.h>
#include <hox/WsResource.h>

#include "JsonText.h"
#include "WsConnectionContext.h"

#include <Poco/URI.h>

namespace ZIB {

WsSubscription::WsSubscription(const std::string& event, WsResource* resource)
    : _event(event), _resource(resource), _connection(nullptr), _active(true) {
  _uri = event.substr(0, event.find('#'));
  const std::size_t question = _uri.find('?');
  const std::string rawPath = _uri.substr(0, question);
  try {
    Poco::URI::decode(rawPath, _path);
  } catch (const Poco::Exception&) {
    _path = rawPath;
  }
  _option = HoxQueryOption::fromURI(_uri);
  if (resource != nullptr) {
    // The element id is what follows the resource's URI: "/s/r/<id>", or
    // "/<id>" below the root resource "/".
    std::string base = resource->getURI();
    if (base.empty() || base.back() != '/') base += '/';
    std::string path = _path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0) {
      const std::string rest = path.substr(base.size());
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
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
  element.toJSON(*data, _option, 0);
  Poco::JSON::Object message;
  message.set("type", "data");
  message.set("event", _event);
  message.set("data", data);
  sendMessage(message);
}

void WsSubscription::sendElementList(const std::vector<const HoxElement*>& elements, const HoxPagingParam* paging) {
  Poco::JSON::Object message;
  message.set("type", "data");
  message.set("event", _event);
  json_text::writeList(message, elements, _option, paging);
  sendMessage(message);
}

void WsSubscription::sendMessage(const Poco::JSON::Object& message) {
  const std::string text = json_text::compact(message);
  // Sent under the lock: deactivate (when the connection ends) waits for a
  // send under way, so the connection outlives every send through it.
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_active) return;
  if (_connection == nullptr) {
    _sent.push_back(text);
    return;
  }
  _connection->send(text);
}

bool WsSubscription::isActive() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _active;
}

void WsSubscription::deactivate() {
  std::lock_guard<std::mutex> lock(_mutex);
  _active = false;
}

std::vector<std::string> WsSubscription::sentMessages() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _sent;
}

void WsSubscription::attach(WsConnectionContext* connection) {
  std::lock_guard<std::mutex> lock(_mutex);
  _connection = connection;
}

}  // namespace ZIB
