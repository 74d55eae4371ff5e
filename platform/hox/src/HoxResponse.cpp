#include <hox/HoxResponse.h>

#include <hox/HoxElement.h>

#include "HoxLog.h"
#include "JsonText.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <climits>

namespace ZIB {

HoxResponse::HoxResponse(const HoxQueryOption& option) : _option(option), _sent(false), _status(0) {}
HoxResponse::~HoxResponse() = default;

bool HoxResponse::begin(int status) {
  if (_sent) {
    HOX_ERROR("second answer (%d) to a request already answered with %d ignored", status, _status);
    return false;
  }
  _sent = true;
  _status = status;
  return true;
}

void HoxResponse::finish(const Poco::JSON::Object& body) { _body = json_text::compact(body); }

void HoxResponse::sendOk() {
  if (!begin(200)) return;
  Poco::JSON::Object body;
  body.set("status", "ok");
  finish(body);
}

void HoxResponse::sendOk(const HoxElement* element) {
  if (element == nullptr) {
    sendOk();
    return;
  }
  sendOk(*element);
}

void HoxResponse::sendOk(const HoxElement& element) {
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
  element.toJSON(*data, _option, 0);
  if (!begin(200)) return;
  Poco::JSON::Object body;
  body.set("status", "ok");
  body.set("data", data);
  finish(body);
}

void HoxResponse::sendOk(const Poco::JSON::Object& object) {
  if (!begin(200)) return;
  Poco::JSON::Object body;
  body.set("status", "ok");
  body.set("data", Poco::JSON::Object::Ptr(new Poco::JSON::Object(object)));
  finish(body);
}

void HoxResponse::sendOk(const Poco::JSON::Object::Ptr& object) {
  if (object.isNull()) {
    sendOk();
    return;
  }
  sendOk(*object);
}

void HoxResponse::sendOk(const std::vector<const HoxElement*>& elements, const HoxPagingParam* paging) {
  Poco::JSON::Object body;
  body.set("status", "ok");
  json_text::writeList(body, elements, _option, paging);
  if (!begin(200)) return;
  finish(body);
}

void HoxResponse::sendCreated(const HoxElement* element) {
  if (element == nullptr) {
    sendErr(HOX_ERROR_INTERNAL, "created nothing");
    return;
  }
  sendCreated(*element);
}

void HoxResponse::sendCreated(const HoxElement& element) {
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
  element.toJSON(*data, _option, 0);
  if (!begin(201)) return;
  _headers.set("Location", element.getURI());
  Poco::JSON::Object body;
  body.set("status", "ok");
  body.set("data", data);
  finish(body);
}

void HoxResponse::sendErr(E_HOX_ERROR_CODE code, const std::string& text, const HoxElement* element) {
  const int number = static_cast<int>(code);
  if (!begin(number >= 400 && number <= 599 ? number : 500)) return;
  Poco::JSON::Object body;
  body.set("status", "err");
  body.set("code", number);
  body.set("message", text);
  if (element != nullptr) body.set("uri", element->getURI());
  finish(body);
}

bool HoxResponse::isSent() const { return _sent; }
int HoxResponse::getStatus() const { return _status; }
const std::string& HoxResponse::getBody() const { return _body; }
const Poco::Net::NameValueCollection& HoxResponse::getHeaders() const { return _headers; }
const HoxQueryOption& HoxResponse::getQueryOption() const { return _option; }

}  // namespace ZIB
