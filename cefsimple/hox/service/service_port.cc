#include "hox/service/service_port.h"

#include <cstdlib>
#include <string>

#include "hox/client/port_override.h"

namespace hox {

const char ServicePort::kVariable[] = "BROWSER_SERVICE_PORT";

bool ServicePort::Parse(const char* text, unsigned short* port) {
  // The clients' rule, so that the server and its own clients never read
  // one text as two ports.
  unsigned short parsed = *port;
  if (ParsePortOverride(std::string(text), &parsed) != PortOverride::kApplied) return false;
  *port = parsed;
  return true;
}

unsigned short ServicePort::FromEnvironment(unsigned short fallback) {
  unsigned short port = fallback;
  if (const char* text = std::getenv(kVariable)) Parse(text, &port);
  return port;
}

}  // namespace hox
