#include "hox/service/service_port.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace hox {

const char ServicePort::kVariable[] = "BROWSER_SERVICE_PORT";

bool ServicePort::Parse(const char* text, unsigned short* port) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return false;
  }
  *port = static_cast<unsigned short>(static_cast<unsigned int>(static_cast<int>(value)) & 0xFFFFu);
  return true;
}

unsigned short ServicePort::FromEnvironment(unsigned short fallback) {
  unsigned short port = fallback;
  if (const char* text = std::getenv(kVariable)) Parse(text, &port);
  return port;
}

}  // namespace hox
