/*
 * Builds the JSON answer to one request and lets only the first answer count. The send methods
 * claim the answer through begin(), which fixes the status, then store the body and, if a writer
 * is set, hand it over at once. Without a writer the answer stays here for the caller, with
 * isSent() true and isWritten() false, so the writer has to be set before a send method runs.
 */
#include <hox/HoxResponse.h>

#include <hox/HoxElement.h>

#include "HoxLog.h"
#include "JsonText.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <climits>

namespace ZIB {

HoxResponse::HoxResponse(const HoxQueryOption& option)
    : _option(option), _sent(false), _status(0), _written(false) {}
HoxResponse::~HoxResponse() = default;

// On false the send methods must leave status, headers and body as the first answer set them.
bool HoxResponse::begin(int status) {
  if (_sent) {
    HOX_ERROR("second answer (%d) to a request already answered with %d ignored", status, _status);
    return false;
  }
  _sent = true;
  _status = status;
  return true;
}

void HoxResponse::finish(const Poco::JSON::Object& body) { finish(json_text::compact(body)); }
void HoxResponse::finish(std::string body) {
  // Shared and const, so getSharedBody() can hand out the same text without copying it.
  _body = std::make_shared<const std::string>(std::move(body));
  if (!_writer) return;
  _written = true;
  _writer(_status, *_body, _headers);
}

void HoxResponse::setWriter(Writer writer) { _writer = std::move(writer); }
void HoxResponse::closeConnectionAfterAnswer() { _headers.set("Connection", "close"); }
bool HoxResponse::isWritten() const { return _written; }

namespace {
const std::string kNoBody;
const char kStatusOk[] = "\"status\":\"ok\"";

// {"data":<element>,"status":"ok"}
std::string elementBody(const HoxElement& element, const HoxQueryOption& option) {
  std::string data;
  data.reserve(512);
  element.writeJSON(data, option, 0);
  std::string body;
  json_text::appendMessage(body, data, nullptr, std::string(), kStatusOk);
  return body;
}
}  // namespace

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
  // Written before begin(): if writeJSON() throws, the response still counts as unanswered and the
  // caller can send an error instead.
  std::string body = elementBody(element, _option);
  if (!begin(200)) return;
  finish(std::move(body));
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
  const json_text::ListText list = json_text::writeList(elements, _option, paging);
  std::string body;
  json_text::appendMessage(body, list.data, nullptr, list.paging, kStatusOk);
  if (!begin(200)) return;
  finish(std::move(body));
}

void HoxResponse::sendCreated(const HoxElement* element) {
  if (element == nullptr) {
    sendErr(HOX_ERROR_INTERNAL, "created nothing");
    return;
  }
  sendCreated(*element);
}

void HoxResponse::sendCreated(const HoxElement& element) {
  std::string body = elementBody(element, _option);
  if (!begin(201)) return;
  // Set only after begin() has agreed, so a refused second answer adds no header to the first.
  _headers.set("Location", element.getURI());
  finish(std::move(body));
}

// Sends text that is already complete and shares it instead of copying; a null pointer becomes an
// empty body.
void HoxResponse::sendPrepared(int status, std::shared_ptr<const std::string> body) {
  if (!begin(status)) return;
  _body = body ? std::move(body) : std::make_shared<const std::string>();
  if (!_writer) return;
  _written = true;
  _writer(_status, *_body, _headers);
}

void HoxResponse::sendErr(E_HOX_ERROR_CODE code, const std::string& text, const HoxElement* element) {
  const int number = static_cast<int>(code);
  // Code 404 goes out as status 404. A code outside 400 to 599, say 700, goes out as status 500,
  // while the body still carries 700.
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
const std::string& HoxResponse::getBody() const { return _body ? *_body : kNoBody; }
std::shared_ptr<const std::string> HoxResponse::getSharedBody() const { return _body; }
const Poco::Net::NameValueCollection& HoxResponse::getHeaders() const { return _headers; }
const HoxQueryOption& HoxResponse::getQueryOption() const { return _option; }

}  // namespace ZIB
