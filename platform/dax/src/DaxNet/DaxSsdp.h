// SSDP (UPnP Device Architecture 1.0, section 1) for one published
// device: ssdp:alive at start and every max-age/2, ssdp:byebye at stop,
// answers to M-SEARCH for ssdp:all, upnp:rootdevice, the device's uuid,
// its device type and its service type.
#ifndef DAX_SSDP_H
#define DAX_SSDP_H

#include <stdint.h>

#include <string>
#include <thread>

/// What a device announces.
struct DaxSsdpDevice {
  std::string uuid;          ///< "uuid:..." (the UDN)
  std::string device_type;   ///< "urn:...:device:...:1"
  std::string service_type;  ///< "urn:...:service:...:2"
  std::string location;      ///< the description's http URL
  std::string interface_ip;  ///< the address multicast goes out of; "" the default interface
};

/// Announces one device on 239.255.255.250:1900 with its own thread until
/// Stop (or destruction). Every failure only ends the announcing: a device
/// without SSDP still serves the control points that know its URL.
class DaxSsdpAnnouncer {
 public:
  /// Seconds a control point may keep the device without hearing of it.
  static constexpr int kMaxAgeSeconds = 1800;

  DaxSsdpAnnouncer() = default;
  ~DaxSsdpAnnouncer() { Stop(); }
  DaxSsdpAnnouncer(const DaxSsdpAnnouncer&) = delete;
  DaxSsdpAnnouncer& operator=(const DaxSsdpAnnouncer&) = delete;

  /// Opens the socket, joins the group, says alive and starts the thread:
  /// false (logged) when SSDP cannot run here.
  bool Start(const DaxSsdpDevice& device);
  /// Says byebye and joins the thread; safe to call twice.
  void Stop();

 private:
  void Run();
  void Announce(const char* nts);

  DaxSsdpDevice m_device;
  int m_socket = -1;
  int m_wake = -1;  // eventfd: the thread's stop
  std::thread m_thread;
};

#endif  // DAX_SSDP_H
