// The ara::com exceptions the runtime and the generated code raise.
#pragma once

#include <stdexcept>
#include <string>

namespace ara {
namespace com {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& text) : std::runtime_error(text) {}
};

// The SOME/IP daemon cannot be reached (or answered that it is not there).
class BackendNotAvailableException : public Exception {
 public:
  BackendNotAvailableException() : Exception("Backend not available") {}
};

class ServiceNotAvailableException : public Exception {
 public:
  using Exception::Exception;
};
class MalformedMessageException : public Exception {
 public:
  using Exception::Exception;
};
class UnspecifiedProtocolErrorException : public Exception {
 public:
  using Exception::Exception;
};
class IamAccessDeniedException : public Exception {
 public:
  using Exception::Exception;
};
class InsufficientMemoryException : public Exception {
 public:
  using Exception::Exception;
};
class SerializationException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace com
}  // namespace ara
