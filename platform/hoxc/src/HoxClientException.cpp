/*
 * Carries client failures as Poco exceptions, with a second type for WebSocket failures that
 * handlers for the first also catch. Text and nested cause are kept by Poco::Exception; these
 * classes add their own name and keep the dynamic type when an exception is copied or thrown
 * again. A new subclass therefore needs its own name, className, clone and rethrow.
 */
#include <hoxc/HoxClientException.h>

#include <typeinfo>

namespace ZIB {

HoxClientException::HoxClientException(const std::string& message, int code)
    : Poco::Exception(message, code) {}
HoxClientException::HoxClientException(const std::string& message, const std::string& argument, int code)
    : Poco::Exception(message, argument, code) {}
// Keeps the cause as a nested exception, so its text is not part of this message.
HoxClientException::HoxClientException(const std::string& message, const Poco::Exception& cause, int code)
    : Poco::Exception(message, cause, code) {}
HoxClientException::HoxClientException(const HoxClientException& other) : Poco::Exception(other) {}
HoxClientException::~HoxClientException() noexcept = default;
HoxClientException& HoxClientException::operator=(const HoxClientException& other) {
  Poco::Exception::operator=(other);
  return *this;
}
const char* HoxClientException::name() const noexcept { return "HoxClient exception"; }
const char* HoxClientException::className() const noexcept { return typeid(*this).name(); }
// Rebuilds the full text in a member so that the returned pointer outlives the call; it holds
// until the next what() or the object's end. Message "no service address" with argument
// "localhost:0" reads "HoxClient exception: no service address: localhost:0".
const char* HoxClientException::what() const noexcept {
  try {
    _what = displayText();
    return _what.c_str();
  } catch (...) {
    // Building the text can throw, which noexcept would turn into termination, so the fixed name
    // stands in.
    return name();
  }
}
Poco::Exception* HoxClientException::clone() const { return new HoxClientException(*this); }
void HoxClientException::rethrow() const { throw *this; }

WsClientException::WsClientException(const std::string& message, int code)
    : HoxClientException(message, code) {}
WsClientException::WsClientException(const std::string& message, const std::string& argument, int code)
    : HoxClientException(message, argument, code) {}
WsClientException::WsClientException(const std::string& message, const Poco::Exception& cause, int code)
    : HoxClientException(message, cause, code) {}
WsClientException::WsClientException(const WsClientException& other) : HoxClientException(other) {}
WsClientException::~WsClientException() noexcept = default;
WsClientException& WsClientException::operator=(const WsClientException& other) {
  HoxClientException::operator=(other);
  return *this;
}
const char* WsClientException::name() const noexcept { return "WsClient exception"; }
const char* WsClientException::className() const noexcept { return typeid(*this).name(); }
Poco::Exception* WsClientException::clone() const { return new WsClientException(*this); }
// The throw copies by static type, so without this override a WsClientException would be rethrown
// as a plain HoxClientException.
void WsClientException::rethrow() const { throw *this; }

}  // namespace ZIB
