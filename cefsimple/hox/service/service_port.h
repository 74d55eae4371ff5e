// The port browser_service serves on, as start-up and the service's own
// references read it.

#ifndef CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_
#define CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_

namespace hox {

class ServicePort {
 public:
  static const unsigned short kDefault = 49585;
  static const char kVariable[];  // "BROWSER_SERVICE_PORT"

  // Reads a port text by the rule the clients apply to their port
  // variables: leading blanks and a sign, then decimal digits up to the
  // first non-digit, giving a port from 1 to 65535. False for a text without
  // digits where the number must begin, for 0 or a negative value and for a
  // value above 65535 (never cut to 16 bits); *port is then unchanged.
  static bool Parse(const char* text, unsigned short* port);

  // "BROWSER_SERVICE_PORT" read by Parse when it is set and readable, else
  // `fallback`.
  static unsigned short FromEnvironment(unsigned short fallback = kDefault);
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_SERVICE_PORT_H_
