// One message that a service sent on a WebSocket subscription.
#ifndef HOXC_WS_CLIENT_MESSAGE_H
#define HOXC_WS_CLIENT_MESSAGE_H

#include <Poco/JSON/Object.h>

#include <string>

namespace ZIB {

/// A message received on a WebSocket connection: the text as received, its
/// "type" and the text parsed as a JSON object.
///
/// Messages of the service interface (one JSON object per text frame):
///   {"type":"subscribe","status":"ok","event":"<uri>"}              acknowledgement
///   {"type":"subscribe","status":"err","event":"<uri>","code":404,"message":"..."}
///   {"type":"data","event":"<uri>","data":{...} or [...]}          publication
///   {"type":"error","status":"err","event":"<uri>","code":410,"message":"..."}
///   {"type":"unsubscribe","status":"ok","event":"<uri>"}
class WsClientMessage {
 public:
  static const std::string TYPE_DATA;         ///< "data"
  static const std::string TYPE_ERROR;        ///< "error"
  static const std::string TYPE_SUBSCRIBE;    ///< "subscribe"
  static const std::string TYPE_UNSUBSCRIBE;  ///< "unsubscribe"
  static const std::string FIELD_TYPE;        ///< "type"
  static const std::string FIELD_EVENT;       ///< "event": the subscribed URI
  static const std::string FIELD_STATUS;      ///< "status"
  static const std::string FIELD_DATA;        ///< "data"
  static const std::string FIELD_ERR_CODE;    ///< "code"
  static const std::string FIELD_ERR_MSG;     ///< "message"
  static const std::string STATUS_OK;         ///< "ok"
  static const std::string STATUS_ERR;        ///< "err"

  /// Parses `text`. Text that is not a JSON object gives a message with a
  /// null object and an empty type; it never throws.
  explicit WsClientMessage(const std::string& text);
  /// A message made by the library itself (such as the report of a lost
  /// connection), with its text written from `object`.
  explicit WsClientMessage(const Poco::JSON::Object::Ptr& object);

  /// The text as received.
  const std::string& getText() const;
  /// The "type" member as text; empty without one.
  const std::string& getType() const;
  /// The "event" member as text (the URI the message is about); empty without one.
  const std::string& getEvent() const;
  /// The parsed object; null when the text was no JSON object.
  Poco::JSON::Object::Ptr getJSON() const;

 private:
  std::string _text;
  std::string _type;
  std::string _event;
  Poco::JSON::Object::Ptr _object;
};

}  // namespace ZIB

#endif
