// kipc_broker: the kernel IPC driver played in user space. Each process
// connects once per device; readers register the id they read, packets go to
// every reader whose id bit is in the destination. A process speaks only for
// the ids its own connections read (or for 0, shared-memory notifications).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "broker_wire.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Messages a slow reader has not taken yet are kept up to this count.
constexpr size_t kMaxQueued = 4096;

struct Connection {
  int fd = -1;
  pid_t pid = 0;
  bool registered = false;
  uint64_t reads = 0;
  std::deque<std::vector<unsigned char>> queued;
};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kipc_broker: %s\n", text);
}

class Broker {
 public:
  // `while_waiting`: the signal mask during the wait for the connections,
  // the only place where the stop signals are let through.
  Broker(int listener, const sigset_t& while_waiting) : listener_(listener), while_waiting_(while_waiting) {}

  void Run() {
    while (!g_stop) {
      std::vector<struct pollfd> fds;
      fds.push_back({listener_, POLLIN, 0});
      std::vector<int> order;
      for (auto& entry : connections_) {
        short events = POLLIN;
        if (!entry.second.queued.empty()) events |= POLLOUT;
        fds.push_back({entry.first, events, 0});
        order.push_back(entry.first);
      }
      // A stop signal that came while the last round was handled is taken
      // here, with the mask, at once: with plain poll it could come between
      // the check above and the wait, which would then not end.
      int ready = ppoll(fds.data(), fds.size(), nullptr, &while_waiting_);
      if (ready < 0) {
        if (errno == EINTR) continue;
        Log("poll failed: %s", std::strerror(errno));
        return;
      }
      if (fds[0].revents & POLLIN) Accept();
      for (size_t i = 1; i < fds.size(); ++i) {
        int fd = order[i - 1];
        if (fds[i].revents & POLLOUT) Flush(fd);
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(fd);
      }
    }
  }

 private:
  void Accept() {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      Log("no peer credentials: %s", std::strerror(errno));
      close(fd);
      return;
    }
    Connection connection;
    connection.fd = fd;
    connection.pid = credentials.pid;
    connections_[fd] = std::move(connection);
  }

  void Drop(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    if (it->second.reads != 0) Log("reader of 0x%llx (pid %d) left", static_cast<unsigned long long>(it->second.reads), it->second.pid);
    close(fd);
    connections_.erase(it);
  }

  void Answer(int fd, int32_t result) {
    unsigned char text[kipc_wire::kResultSize];
    kipc_wire::PutU32(text, static_cast<uint32_t>(result));
    Queue(fd, std::vector<unsigned char>(text, text + sizeof text));
  }

  void Queue(int fd, std::vector<unsigned char> message) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    if (connection.queued.empty()) {
      ssize_t sent = send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // gone; POLLHUP drops it
    }
    if (connection.queued.size() >= kMaxQueued) {
      Log("reader of 0x%llx (pid %d) is not reading: message dropped",
          static_cast<unsigned long long>(connection.reads), connection.pid);
      return;
    }
    connection.queued.push_back(std::move(message));
  }

  void Flush(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    auto& queued = it->second.queued;
    while (!queued.empty()) {
      ssize_t sent = send(fd, queued.front().data(), queued.front().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) return;
      queued.pop_front();
    }
  }

  void ReadFrom(int fd) {
    std::vector<unsigned char> message(kipc_wire::kMaxMessage + 1);
    ssize_t got = recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      Drop(fd);
      return;
    }
    message.resize(static_cast<size_t>(got));
    Connection& connection = connections_[fd];
    if (!connection.registered) {
      Register(connection, message);
      return;
    }
    Route(connection, message);
  }

  void Register(Connection& connection, const std::vector<unsigned char>& message) {
    if (message.size() != kipc_wire::kRegisterSize) {
      Log("pid %d: registration of %zu bytes refused", connection.pid, message.size());
      Answer(connection.fd, -EINVAL);
      return;
    }
    uint64_t id = kipc_wire::GetU64(message.data());
    // One bit per process id: a connection that read several could take
    // other processes' ids and lock their readers out.
    if ((id & (id - 1)) != 0) {
      Log("pid %d: registration of 0x%llx refused: an id is one bit", connection.pid,
          static_cast<unsigned long long>(id));
      Answer(connection.fd, -EINVAL);
      return;
    }
    for (auto& entry : connections_) {
      if (id != 0 && (entry.second.reads & id) != 0) {
        Log("pid %d: id 0x%llx is already read by pid %d: refused", connection.pid,
            static_cast<unsigned long long>(id), entry.second.pid);
        Answer(connection.fd, -EBUSY);
        return;
      }
    }
    connection.registered = true;
    connection.reads = id;
    Answer(connection.fd, 0);
  }

  bool SpeaksFor(pid_t pid, uint64_t src) const {
    if (src == 0) return true;
    for (const auto& entry : connections_) {
      if (entry.second.pid == pid && entry.second.reads == src) return true;
    }
    return false;
  }

  void Route(Connection& connection, const std::vector<unsigned char>& message) {
    kipc_wire::Header header;
    if (!kipc_wire::GetHeader(message.data(), message.size(), &header)) {
      Log("pid %d: malformed packet of %zu bytes refused", connection.pid, message.size());
      Answer(connection.fd, -EINVAL);
      return;
    }
    if (!SpeaksFor(connection.pid, header.src)) {
      Log("pid %d: packet from 0x%llx refused: no connection of that process reads the id",
          connection.pid, static_cast<unsigned long long>(header.src));
      Answer(connection.fd, -EACCES);
      return;
    }
    int sender = connection.fd;
    std::vector<int> readers;
    for (const auto& entry : connections_) {
      if ((entry.second.reads & header.dst) != 0) readers.push_back(entry.first);
    }
    // The answer tells a raw peer how many readers the packet reached; the
    // device calls turn any non-negative answer into success.
    Answer(sender, static_cast<int32_t>(readers.size()));
    for (int fd : readers) Queue(fd, message);
    if (readers.empty()) {
      Log("packet from 0x%llx to 0x%llx (%u bytes) dropped: nobody reads it",
          static_cast<unsigned long long>(header.src), static_cast<unsigned long long>(header.dst),
          header.len);
    }
  }

  int listener_;
  sigset_t while_waiting_;
  std::map<int, Connection> connections_;
};

void MakeParent(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string parent = path.substr(0, slash);
  for (std::string::size_type at = 1; at != std::string::npos; at = parent.find('/', at + 1)) {
    mkdir(parent.substr(0, at).c_str(), 0755);
  }
  mkdir(parent.c_str(), 0755);
}

const char kUsage[] =
    "usage: kipc_broker [--help]\n"
    "  plays the kernel IPC driver for the processes of this machine on the socket\n"
    "  $KIPC_BROKER_SOCKET (default /tmp/kipc/broker.sock); SIGINT or SIGTERM ends it\n";

}  // namespace

int main(int argc, char** argv) {
  // It takes no arguments: --help gives the usage on standard output, any
  // other the usage on standard error; neither starts the broker.
  if (argc > 1) {
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // The stop signals are held until the broker waits for its connections;
  // one sent as soon as the socket is there is taken then, and the socket
  // is removed as on any stop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t while_waiting;
  sigprocmask(SIG_BLOCK, &stop_signals, &while_waiting);
  sigdelset(&while_waiting, SIGINT);
  sigdelset(&while_waiting, SIGTERM);
  std::string path = kipc_wire::BrokerSocketPath();
  // The socket is bound under a temporary name and renamed once it listens,
  // so a peer that sees the path can always connect.
  std::string building = path + ".new" + std::to_string(getpid());
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (building.size() >= sizeof address.sun_path) {
    Log("socket path too long: %s", path.c_str());
    return 1;
  }
  std::memcpy(address.sun_path, building.c_str(), building.size() + 1);
  MakeParent(path);
  unlink(building.c_str());
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || rename(building.c_str(), path.c_str()) != 0) {
    Log("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    unlink(building.c_str());
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Log("listening on %s", path.c_str());
  Broker broker(listener, while_waiting);
  broker.Run();
  close(listener);
  unlink(path.c_str());
  return 0;
}
