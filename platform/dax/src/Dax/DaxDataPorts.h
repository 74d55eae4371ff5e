#ifndef DAX_DATA_PORTS_H
#define DAX_DATA_PORTS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DaxTransport.h"

/// The native data ports of one accessory port. Each port of the creation
/// list ("nhid:2,neap:com.x,...", port id = position in the list) is an
/// AF_UNIX stream socket the transport listens on at "<directory>/<id>";
/// the device side brings a port online by connecting and offline by
/// closing its connection. Bytes of an online port travel over that
/// connection as they are. An "nhid" port (native HID reports, which no
/// watcher selects on) also comes online at a transfer once the device side
/// has connected, and goes offline there once that side has closed. A cancel lasts until Enable or until the port
/// comes online again (a new connection is a new session).
///
/// Threads: one watcher in Select, any number of threads in Send, Recv,
/// Cancel and Enable. m_mutex guards every port's state; a transfer holds a
/// reference to its connection so that going offline (Select) never closes
/// a descriptor another thread is waiting on.
class DaxDataPorts {
 public:
  /// wake_fd is the transport's abort event and aborted its flag: both end
  /// every waiting call with 14. They must outlive this object.
  DaxDataPorts(int wake_fd, const std::atomic<bool>* aborted);
  /// Closes every socket and removes the listening paths.
  ~DaxDataPorts();
  DaxDataPorts(const DaxDataPorts&) = delete;
  DaxDataPorts& operator=(const DaxDataPorts&) = delete;

  /// Listens for every port of list below directory: 0; 11 for an empty
  /// list entry, a directory too long for socket paths or more than 65535
  /// ports; 30 when a socket cannot be made there; 12.
  VelmoraError Open(const std::string& directory, const std::string& list);

  /// Waits until a listed port goes online or offline and marks every
  /// entry that changed: 0; 14 after Abort; 11 for a null array, count 0
  /// or a port that does not exist.
  VelmoraError Select(ctli_dataport_transit* entries, uint32_t count);
  /// Moves up to size bytes (at least one) over an online port: 0 with the
  /// count; 14 while cancelled or after Abort; 30 when the port is offline
  /// or goes offline; 11 for a bad port or null arguments.
  VelmoraError Send(uint16_t port, const void* data, size_t size, size_t* sent);
  VelmoraError Recv(uint16_t port, void* buffer, size_t size, size_t* received);
  /// Ends pending and later transfers of port with 14 until Enable: 0; 11.
  VelmoraError Cancel(uint16_t port);
  VelmoraError Enable(uint16_t port);

 private:
  struct Connection;
  struct Port;

  /// The port's connection while online and not cancelled; else the
  /// result the transfer gets (14 or 30, 11 for no such port).
  VelmoraError Use(uint16_t port, std::shared_ptr<Connection>* connection, int* cancel_fd);
  /// Waits for events on the connection, its port's cancel event and the
  /// abort event: 0 when ready, 14 when cancelled or aborted.
  VelmoraError Wait(int fd, short events, int cancel_fd);

  int m_wake_fd;
  const std::atomic<bool>* m_aborted;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Port>> m_ports;
};

#endif  // DAX_DATA_PORTS_H
