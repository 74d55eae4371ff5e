// A response whose message type and return code fit no rule of the protocol.
#pragma once

#include <exception>

namespace ara {
namespace com {
namespace internal {

class UnexpectedProtocolStateException : public std::exception {};

}  // namespace internal
}  // namespace com
}  // namespace ara
