// kipc_broker: the kernel IPC driver played in user space (the routing is
// Broker's, broker.h), on a Unix SEQPACKET socket.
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

#include "broker.h"
#include "broker_wire.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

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
    BrokerLog("socket path too long: %s", path.c_str());
    return 1;
  }
  std::memcpy(address.sun_path, building.c_str(), building.size() + 1);
  MakeParent(path);
  unlink(building.c_str());
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || rename(building.c_str(), path.c_str()) != 0) {
    BrokerLog("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    unlink(building.c_str());
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  BrokerLog("listening on %s", path.c_str());
  Broker broker(listener, while_waiting);
  broker.Run(g_stop);
  close(listener);
  unlink(path.c_str());
  return 0;
}
