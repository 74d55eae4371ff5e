#ifndef DAX_SOCKET_TRANSPORT_H
#define DAX_SOCKET_TRANSPORT_H

#include <string>

#include "DaxStreamTransport.h"

/// The accessory stream of an Apple device over Bluetooth or Wi-Fi. The
/// stand-in's Bluetooth channel is an AF_UNIX stream socket (in place of
/// RFCOMM); Wi-Fi is a TCP connection on loopback. The Bluetooth address
/// comes with the port's URL, the socket path, adapter name and TCP port
/// with the transport options.
class DaxSocketTransport final : public DaxStreamTransport {
 public:
  /// Connects to the Bluetooth channel at socket_path: 0; 30 when nobody
  /// listens; 11 for a path too long for a socket address.
  static VelmoraError OpenBluetooth(const uint8_t address[6], const char* adapter, const char* socket_path,
                                    DaxTransport** out);
  /// Connects to 127.0.0.1:port: 0; 30 when nobody listens.
  static VelmoraError OpenWifi(uint16_t port, DaxTransport** out);

  /// Protocol 2 or 3; on Bluetooth also the address and the adapter name.
  VelmoraError GetParam(CTLI_PARAM id, ctli_params* value) override;

 private:
  explicit DaxSocketTransport(uint32_t protocol) : m_protocol(protocol), m_address{} {}
  static VelmoraError Finish(DaxSocketTransport* transport, int fd, DaxTransport** out);

  uint32_t m_protocol;
  uint8_t m_address[6];
  std::string m_adapter;
};

#endif  // DAX_SOCKET_TRANSPORT_H
