/*
 * Passes packets between local processes from a single poll loop. A connection's first accepted
 * message registers the one-bit id it reads; later messages are packets, copied to each connection
 * whose id is among the destination bits. Registrations and packets are answered with a 32-bit
 * result on the same connection. Output that a socket cannot take at once waits in that
 * connection's queue until poll reports room.
 */
#include "broker.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "broker_wire.h"

namespace {

// Messages a slow reader has not taken yet are kept up to this count.
constexpr size_t kMaxQueued = 4096;

}  // namespace

// Text beyond 511 characters is cut off; vsnprintf still ends it with a null.
void BrokerLog(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kipc_broker: %s\n", text);
}

Broker::Broker(int listener, const sigset_t& while_waiting) : listener_(listener), while_waiting_(while_waiting) {}

// Closes the accepted connections only; the listener passed to the constructor stays open.
Broker::~Broker() {
  for (auto& entry : connections_) close(entry.first);
}

void Broker::Run(const volatile sig_atomic_t& stop) {
  while (!stop) {
    if (!Step(nullptr)) return;
  }
}

// Handles one round of events; a null timeout waits without limit. An interrupted wait returns
// true so that Run gets to test its stop flag, and false means that polling itself failed.
bool Broker::Step(const struct timespec* timeout) {
  std::vector<struct pollfd> fds;
  fds.push_back({listener_, POLLIN, 0});
  // Remembers which descriptor belongs to each poll entry, shifted by one for the listener:
  // order[0] goes with fds[1]. Handling events can change connections_, so the loop below must not
  // walk the map.
  std::vector<int> order;
  for (auto& entry : connections_) {
    short events = POLLIN;
    // Asked for only while something is queued; an idle socket is nearly always writable and would
    // end every wait at once.
    if (!entry.second.queued.empty()) events |= POLLOUT;
    fds.push_back({entry.first, events, 0});
    order.push_back(entry.first);
  }
  // A stop signal that came while the last round was handled is taken
  // here, with the mask, at once: with plain poll it could come between
  // the check above and the wait, which would then not end.
  int ready = ppoll(fds.data(), fds.size(), timeout, &while_waiting_);
  if (ready < 0) {
    if (errno == EINTR) return true;
    BrokerLog("poll failed: %s", std::strerror(errno));
    return false;
  }
  // Done before the connections are handled: a descriptor that Drop closes later in this round
  // cannot be reused by a new connection while old events are still being worked through.
  if (fds[0].revents & POLLIN) Accept();
  for (size_t i = 1; i < fds.size(); ++i) {
    int fd = order[i - 1];
    if (fds[i].revents & POLLOUT) Flush(fd);
    // Hang-ups and errors go through the read path too, where recv reports the end and the
    // connection is dropped.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(fd);
  }
  return true;
}

void Broker::Accept() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The kernel supplies the process id, not the peer's messages, so SpeaksFor can rely on it when
  // it checks a packet's source.
  struct ucred credentials = {};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    BrokerLog("no peer credentials: %s", std::strerror(errno));
    close(fd);
    return;
  }
  BrokerConnection connection;
  connection.fd = fd;
  connection.pid = credentials.pid;
  connections_[fd] = std::move(connection);
}

void Broker::Drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  if (it->second.reads != 0)
    BrokerLog("reader of 0x%llx (pid %d) left", static_cast<unsigned long long>(it->second.reads), it->second.pid);
  close(fd);
  connections_.erase(it);
}

void Broker::Answer(int fd, int32_t result) {
  unsigned char text[kipc_wire::kResultSize];
  // Errors travel as negative errno values in two's complement: -EINVAL, -22 on Linux, is sent as
  // 0xFFFFFFEA.
  kipc_wire::PutU32(text, static_cast<uint32_t>(result));
  Queue(fd, std::vector<unsigned char>(text, text + sizeof text));
}

void Broker::Queue(int fd, std::vector<unsigned char> message) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  BrokerConnection& connection = it->second;
  // Sends directly only when nothing is waiting; otherwise this message would overtake older ones.
  if (connection.queued.empty()) {
    ssize_t sent = send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // gone; POLLHUP drops it
  }
  // The newest message is the one lost: with 4096 waiting, the next is dropped and the queued ones
  // keep their order.
  if (connection.queued.size() >= kMaxQueued) {
    BrokerLog("reader of 0x%llx (pid %d) is not reading: message dropped", static_cast<unsigned long long>(connection.reads),
        connection.pid);
    return;
  }
  connection.queued.push_back(std::move(message));
}

void Broker::Flush(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  auto& queued = it->second.queued;
  while (!queued.empty()) {
    ssize_t sent = send(fd, queued.front().data(), queued.front().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The message stays at the front, to be tried again when poll next reports room.
    if (sent < 0) return;
    queued.pop_front();
  }
}

void Broker::ReadFrom(int fd) {
  // One byte more than the limit, so an oversized message shows by its length instead of being cut
  // to a size that looks valid.
  std::vector<unsigned char> message(kipc_wire::kMaxMessage + 1);
  ssize_t got = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    Drop(fd);
    return;
  }
  message.resize(static_cast<size_t>(got));
  BrokerConnection& connection = connections_[fd];
  // A refused registration leaves this false, so the peer's next message is again taken as a
  // registration.
  if (!connection.registered) {
    Register(connection, message);
    return;
  }
  Route(connection, message);
}

void Broker::Register(BrokerConnection& connection, const std::vector<unsigned char>& message) {
  if (message.size() != kipc_wire::kRegisterSize) {
    BrokerLog("pid %d: registration of %zu bytes refused", connection.pid, message.size());
    Answer(connection.fd, -EINVAL);
    return;
  }
  // Clearing the lowest set bit must leave nothing: 0x4 & 0x3 is 0 and passes, 0x6 & 0x5 is 0x4
  // and is refused. Id 0 passes as well and registers a connection that reads nothing, which many
  // may do at once.
  uint64_t id = kipc_wire::GetU64(message.data());
  // One bit per process id: a connection that read several could take
  // other processes' ids and lock their readers out.
  if ((id & (id - 1)) != 0) {
    BrokerLog("pid %d: registration of 0x%llx refused: an id is one bit", connection.pid,
        static_cast<unsigned long long>(id));
    Answer(connection.fd, -EINVAL);
    return;
  }
  for (auto& entry : connections_) {
    if (id != 0 && (entry.second.reads & id) != 0) {
      BrokerLog("pid %d: id 0x%llx is already read by pid %d: refused", connection.pid, static_cast<unsigned long long>(id),
          entry.second.pid);
      Answer(connection.fd, -EBUSY);
      return;
    }
  }
  connection.registered = true;
  connection.reads = id;
  Answer(connection.fd, 0);
}

// Matches by process rather than by connection, because a process may send on one connection and
// read its id on another. Source 0 claims no id and is let through.
bool Broker::SpeaksFor(pid_t pid, uint64_t src) const {
  if (src == 0) return true;
  for (const auto& entry : connections_) {
    if (entry.second.pid == pid && entry.second.reads == src) return true;
  }
  return false;
}

void Broker::Route(BrokerConnection& connection, const std::vector<unsigned char>& message) {
  kipc_wire::Header header;
  if (!kipc_wire::GetHeader(message.data(), message.size(), &header)) {
    BrokerLog("pid %d: malformed packet of %zu bytes refused", connection.pid, message.size());
    Answer(connection.fd, -EINVAL);
    return;
  }
  if (!SpeaksFor(connection.pid, header.src)) {
    BrokerLog("pid %d: packet from 0x%llx refused: no connection of that process reads the id", connection.pid,
        static_cast<unsigned long long>(header.src));
    Answer(connection.fd, -EACCES);
    return;
  }
  int sender = connection.fd;
  std::vector<int> readers;
  for (const auto& entry : connections_) {
    // Each destination bit selects its reader: 0x5 reaches the readers of 0x1 and 0x4, and 0
    // reaches nobody.
    if ((entry.second.reads & header.dst) != 0) readers.push_back(entry.first);
  }
  // The answer tells a raw peer how many readers the packet reached; the
  // device calls turn any non-negative answer into success.
  Answer(sender, static_cast<int32_t>(readers.size()));
  // Follows the answer, so a sender that addresses its own connection gets the result before the
  // packet. Each reader gets its own copy, header included.
  for (int fd : readers) Queue(fd, message);
  if (readers.empty()) {
    BrokerLog("packet from 0x%llx to 0x%llx (%u bytes) dropped: nobody reads it", static_cast<unsigned long long>(header.src),
        static_cast<unsigned long long>(header.dst), header.len);
  }
}
