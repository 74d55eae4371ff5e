// The port browser_service serves on, as start-up and the service's own
// references read it.

#ifndef CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_
#define CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_

namespace hox {

class ServicePort {
 public:
  static const unsigned short kDefault = 49585;
  static const char kVariable[];  // "BROWSER_SERVICE_PORT"

  // Reads a port text like strtol (leading blanks, a sign, digits up to the
  // first non-digit) as a signed 32-bit value and keeps its low 16 bits.
  // False for a text without digits where the number must begin, or a value
  // outside the signed 32-bit range; *port is then unchanged.
  static bool Parse(const char* text, unsigned short* port);

  // "BROWSER_SERVICE_PORT" read by Parse when it is set and readable, else
  // `fallback`.
  static unsigned short FromEnvironment(unsigned short fallback = kDefault);
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_
