/*
 * Wraps one protocol message, keeping its text, its JSON object and the two members used for
 * dispatch, type and event. Received text is parsed and locally built objects are serialised, so
 * both routes offer the same getters. Parsing problems do not throw; they show as a null object.
 */
#include <hoxc/WsClientMessage.h>

#include <Poco/JSON/Parser.h>

#include <sstream>

namespace ZIB {

const std::string WsClientMessage::TYPE_DATA = "data";
const std::string WsClientMessage::TYPE_ERROR = "error";
const std::string WsClientMessage::TYPE_SUBSCRIBE = "subscribe";
const std::string WsClientMessage::TYPE_UNSUBSCRIBE = "unsubscribe";
const std::string WsClientMessage::FIELD_TYPE = "type";
const std::string WsClientMessage::FIELD_EVENT = "event";
const std::string WsClientMessage::FIELD_STATUS = "status";
const std::string WsClientMessage::FIELD_DATA = "data";
const std::string WsClientMessage::FIELD_ERR_CODE = "code";
const std::string WsClientMessage::FIELD_ERR_MSG = "message";
const std::string WsClientMessage::STATUS_OK = "ok";
const std::string WsClientMessage::STATUS_ERR = "err";

namespace {

// Tolerates a null object, an absent member, a JSON null and a value that cannot be converted,
// giving an empty string for each. Scalars are converted, so an event sent as the number 5 reads
// as "5".
std::string memberText(const Poco::JSON::Object::Ptr& object, const std::string& name) {
  if (object.isNull() || !object->has(name)) return std::string();
  const Poco::Dynamic::Var value = object->get(name);
  if (value.isEmpty()) return std::string();
  try {
    return value.convert<std::string>();
  } catch (const Poco::Exception&) {
    return std::string();
  }
}

}  // namespace

WsClientMessage::WsClientMessage(const std::string& text) : _text(text) {
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(text);
    // Valid JSON that is not an object, such as [1], also leaves _object null.
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr)) _object = parsed.extract<Poco::JSON::Object::Ptr>();
  } catch (const Poco::Exception&) {
    // A peer's malformed frame: kept as text, without object and type.
  }
  _type = memberText(_object, FIELD_TYPE);
  _event = memberText(_object, FIELD_EVENT);
}

// Shares the object instead of copying it, while text, type and event are fixed here; later
// changes to the object do not reach them.
WsClientMessage::WsClientMessage(const Poco::JSON::Object::Ptr& object) : _object(object) {
  if (!_object.isNull()) {
    std::ostringstream text;
    _object->stringify(text);
    _text = text.str();
  }
  _type = memberText(_object, FIELD_TYPE);
  _event = memberText(_object, FIELD_EVENT);
}

const std::string& WsClientMessage::getText() const { return _text; }
const std::string& WsClientMessage::getType() const { return _type; }
const std::string& WsClientMessage::getEvent() const { return _event; }
// Null when the text held no JSON object, so callers must check before use.
Poco::JSON::Object::Ptr WsClientMessage::getJSON() const { return _object; }

}  // namespace ZIB
