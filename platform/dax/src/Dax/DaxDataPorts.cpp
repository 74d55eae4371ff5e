/*
 * Moves bytes between numbered ports and a peer on Unix stream sockets. Open makes a listening
 * socket and a cancel event for each list entry, Select reports connections that come or go, and
 * Send and Recv transfer on the current one. m_mutex guards the connections and cancel flags but
 * is not held during a blocking wait; transfers hold a shared reference to their connection
 * instead. Blocking waits also watch m_wake_fd, which ends them on an abort. Open must be done
 * before other calls start, as it fills m_ports without the lock.
 */
#include "DaxDataPorts.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

#include "DaxLogEx.h"

namespace {

// Every cancel and enable is traced, so that a test (or a person at the
// log) sees how often the head unit's side ended a port's transfers.
const DaxLogEx::Description kDataPortsLogDescription = {"Velmora/engine/transport/dataport", "DaxDataPorts", 0};
const DaxLogEx::Logger s_dataPortsLog(kDataPortsLogDescription);

}  // namespace

/// One connection of the device side; closed when its last user lets go.
struct DaxDataPorts::Connection {
  // Takes over the descriptor. Copying is ruled out below because two owners would close it twice.
  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd;
};

// Owns the port's descriptors and its socket path. Those not opened yet are -1, so a port given up
// halfway through Open is cleaned up correctly.
struct DaxDataPorts::Port {
  ~Port() {
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(path.c_str());
    }
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  std::string path;
  int listen_fd = -1;
  int cancel_fd = -1;  ///< readable while the port is cancelled
  bool cancelled = false;
  bool hid = false;  ///< an "nhid" port: online at a transfer too
  std::shared_ptr<Connection> connection;  ///< set while online
};

// The descriptor and the flag stay the caller's and must remain valid while calls are running.
DaxDataPorts::DaxDataPorts(int wake_fd, const std::atomic<bool>* aborted) : m_wake_fd(wake_fd), m_aborted(aborted) {}

// Defined here, where Port is a complete type, because destroying m_ports needs Port's destructor.
DaxDataPorts::~DaxDataPorts() = default;

VelmoraError DaxDataPorts::Open(const std::string& directory, const std::string& list) {
  // A port's number is its position in the list, so empty entries such as in "a,,b" are refused.
  if (list.empty() || list.front() == ',' || list.back() == ',' || list.find(",,") != std::string::npos)
    return DAXERR_INVALID_ARG;
  size_t start = 0;
  // For "a,nhid:b" the first round takes "a" as port 0 and sets start to 2; the second takes
  // "nhid:b" as port 1 and sets start to 9, past the size of 8, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    // Port numbers are passed as uint16_t, which caps the list at 65535 ports.
    if (m_ports.size() >= 0xFFFF) return DAXERR_INVALID_ARG;
    std::unique_ptr<Port> port(new (std::nothrow) Port);
    if (!port) return DAXERR_OUT_OF_MEMORY;
    port->path = directory + "/" + std::to_string(m_ports.size());
    port->hid = list.compare(start, 5, "nhid:") == 0;
    struct sockaddr_un where;
    memset(&where, 0, sizeof where);
    where.sun_family = AF_UNIX;
    // The path must be shorter than the field, so that a zero byte from the memset still ends it.
    if (port->path.size() >= sizeof where.sun_path) return DAXERR_INVALID_ARG;
    memcpy(where.sun_path, port->path.c_str(), port->path.size());
    port->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->cancel_fd < 0) return DAXERR_OUT_OF_MEMORY;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return DAXERR_OUT_OF_MEMORY;
    // A path left by an earlier connection of this port is ours to reuse.
    ::unlink(port->path.c_str());
    if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return DAXERR_NOT_CONNECTED;
    }
    port->listen_fd = fd;
    m_ports.push_back(std::move(port));
    start = comma + 1;
  }
  return DAX_OK;
}

VelmoraError DaxDataPorts::Select(ctli_dataport_transit* entries, uint32_t count) {
  if (!entries || count == 0) return DAXERR_INVALID_ARG;
  // The extra last slot is for the wake descriptor.
  std::vector<struct pollfd> fds(count + 1);
  for (;;) {
    if (m_aborted->load()) return DAXERR_CANCELLED;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].port >= m_ports.size()) return DAXERR_INVALID_ARG;
        const Port& port = *m_ports[entries[i].port];
        // Offline ports wait for a connection; online ones for its end.
        // Only the end is asked for, so unread bytes do not wake us.
        fds[i].fd = port.connection ? port.connection->fd : port.listen_fd;
        fds[i].events = port.connection ? POLLRDHUP : POLLIN;
        fds[i].revents = 0;
      }
    }
    fds[count] = {m_wake_fd, POLLIN, 0};
    int n = ::poll(fds.data(), count + 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DAXERR_NOT_CONNECTED;
    }
    // Nothing here reads m_wake_fd, so it stays readable and one wake ends the waits of all
    // threads.
    if (m_aborted->load() || (fds[count].revents & POLLIN)) return DAXERR_CANCELLED;
    bool changed = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t i = 0; i < count; ++i) {
      entries[i].changed = 0;
      if (!fds[i].revents) continue;
      Port& port = *m_ports[entries[i].port];
      // The lock was free during the poll and Use may have changed the connection since, so the
      // descriptor is compared with the port's present one.
      if (port.connection && fds[i].fd == port.connection->fd) {
        // Wake transfers under way: they see the end and answer 30.
        ::shutdown(port.connection->fd, SHUT_RDWR);
        // Drops only the port's reference. A Send or Recv under way holds its own, so the
        // descriptor stays open until it returns.
        port.connection.reset();
        entries[i].changed = 1;
        entries[i].transition = CTLI_DATAPORT_OFFLINE;
        changed = true;
      } else if (!port.connection && fds[i].fd == port.listen_fd) {
        int fd = ::accept4(port.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The caller may have hung up before the accept; the port then stays offline and
        // unreported.
        if (fd < 0) continue;
        port.connection = std::make_shared<Connection>(fd);
        // A new connection is a new session of the port: a cancel of the
        // one before does not carry over.
        if (port.cancelled) {
          // Reading sets the event's counter back to 0, so that Wait no longer sees a cancel. The
          // flag and the event must change together.
          uint64_t value = 0;
          ssize_t ignored = ::read(port.cancel_fd, &value, sizeof value);
          (void)ignored;
          port.cancelled = false;
        }
        entries[i].changed = 1;
        entries[i].transition = CTLI_DATAPORT_ONLINE;
        changed = true;
      }
    }
    // A wake-up that changed no port starts another round, so success means at least one entry has
    // changed set.
    if (changed) return DAX_OK;
  }
}

// Gives a transfer what it needs to run without the lock. The cancel check comes before the
// connection check, so a cancelled port answers DAXERR_CANCELLED even while offline.
VelmoraError DaxDataPorts::Use(uint16_t port, std::shared_ptr<Connection>* connection, int* cancel_fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (port >= m_ports.size()) return DAXERR_INVALID_ARG;
  if (m_aborted->load() || m_ports[port]->cancelled) return DAXERR_CANCELLED;
  Port& entry = *m_ports[port];
  if (entry.hid) {
    // A HID port is there as soon as the device side is: reports need no
    // watcher. A connection whose far end left makes room for a new one.
    if (entry.connection) {
      struct pollfd ended = {entry.connection->fd, POLLRDHUP, 0};
      // The zero timeout keeps this from blocking while the lock is held.
      if (::poll(&ended, 1, 0) > 0 && (ended.revents & (POLLRDHUP | POLLHUP | POLLERR))) entry.connection.reset();
    }
    if (!entry.connection) {
      int fd = ::accept4(entry.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) entry.connection = std::make_shared<Connection>(fd);
    }
  }
  if (!m_ports[port]->connection) return DAXERR_NOT_CONNECTED;
  *connection = m_ports[port]->connection;
  *cancel_fd = m_ports[port]->cancel_fd;
  return DAX_OK;
}

// A cancel or an abort wins over a ready descriptor. DAX_OK can also mean a hang-up or socket
// error, which the following send or recv then reports.
VelmoraError DaxDataPorts::Wait(int fd, short events, int cancel_fd) {
  for (;;) {
    struct pollfd fds[3] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DAXERR_NOT_CONNECTED;
    }
    if ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN) || m_aborted->load()) return DAXERR_CANCELLED;
    if (fds[0].revents) return DAX_OK;
  }
}

// Sends once, so *sent may be less than size and the caller has to send the rest.
VelmoraError DaxDataPorts::Send(uint16_t port, const void* data, size_t size, size_t* sent) {
  if (!sent || (!data && size)) return DAXERR_INVALID_ARG;
  *sent = 0;
  std::shared_ptr<Connection> connection;
  int cancel_fd = -1;
  VelmoraError err = Use(port, &connection, &cancel_fd);
  // An empty send still reports whether the port is cancelled or offline.
  if (err || size == 0) return err;
  for (;;) {
    err = Wait(connection->fd, POLLOUT, cancel_fd);
    if (err) return err;
    ssize_t n = ::send(connection->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return DAX_OK;
    }
    // The socket does not block, so a transfer that finds no room after all goes back to waiting.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return DAXERR_NOT_CONNECTED;
  }
}

VelmoraError DaxDataPorts::Recv(uint16_t port, void* buffer, size_t size, size_t* received) {
  if (!received || !buffer || size == 0) return DAXERR_INVALID_ARG;
  *received = 0;
  std::shared_ptr<Connection> connection;
  int cancel_fd = -1;
  VelmoraError err = Use(port, &connection, &cancel_fd);
  if (err) return err;
  for (;;) {
    err = Wait(connection->fd, POLLIN, cancel_fd);
    if (err) return err;
    ssize_t n = ::recv(connection->fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      *received = static_cast<size_t>(n);
      return DAX_OK;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A recv of 0 bytes, which means the far end has closed, ends here too.
    return DAXERR_NOT_CONNECTED;
  }
}

// Ends waiting transfers and makes later ones fail in Use. The cancel lasts until Enable, or until
// Select accepts a new connection for the port.
VelmoraError DaxDataPorts::Cancel(uint16_t port) {
  DAXLOG(s_dataPortsLog, DaxLogEx::LEVEL_DEBUG, "DataPort_Cancel(%u)", port);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (port >= m_ports.size()) return DAXERR_INVALID_ARG;
  Port& p = *m_ports[port];
  // A repeated cancel changes nothing, so a single Enable undoes any number of them.
  if (!p.cancelled) {
    p.cancelled = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(p.cancel_fd, &one, sizeof one);
    (void)ignored;
  }
  return DAX_OK;
}

VelmoraError DaxDataPorts::Enable(uint16_t port) {
  DAXLOG(s_dataPortsLog, DaxLogEx::LEVEL_DEBUG, "DataPort_Enable(%u)", port);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (port >= m_ports.size()) return DAXERR_INVALID_ARG;
  Port& p = *m_ports[port];
  // The event is read only after a cancel has written to it; enabling a port that is not cancelled
  // does nothing.
  if (p.cancelled) {
    uint64_t value = 0;
    ssize_t ignored = ::read(p.cancel_fd, &value, sizeof value);
    (void)ignored;
    p.cancelled = false;
  }
  return DAX_OK;
}
