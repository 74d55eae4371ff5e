// Fuzz target: what the kernel-IPC broker reads from its connections
// (`Broker`): registrations of the id a connection reads, packets with their
// header (source, destination, length, buffer size) and data, refusals and
// the routing to readers. Three connections of this process talk to a fresh
// broker per input; the input is a sequence of messages, each a byte naming
// the connection (its value modulo 4; 3 closes and reopens connection 0), a
// big-endian 16-bit length and that many bytes.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "broker.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr int kConnections = 3;
constexpr int kMaxMessages = 64;

struct Listener {
  int fd = -1;
  std::string path;
};

const Listener& TheListener() {
  static const Listener listener = [] {
    Listener made;
    char folder[] = "/tmp/kipc_broker_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    made.path = std::string(folder) + "/broker.sock";
    made.fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, made.path.c_str(), sizeof address.sun_path - 1);
    if (::bind(made.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(made.fd, 16) != 0)
      abort();
    return made;
  }();
  return listener;
}

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
  return fd;
}

// Lets the broker take what is waiting: a few rounds without waiting.
void Settle(Broker& broker) {
  const timespec none{0, 0};
  for (int i = 0; i < 4; ++i) broker.Step(&none);
}

// Reads what the broker sent (answers and routed packets), so that nothing
// piles up between messages.
void Drain(const int* clients) {
  std::vector<unsigned char> buffer(65536);
  for (int i = 0; i < kConnections; ++i) {
    while (::recv(clients[i], buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    headunit::fuzz::QuietStdioStderr();  // the broker's refusals, one line each
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)quiet;
  const Listener& listener = TheListener();
  sigset_t mask;
  sigemptyset(&mask);
  Broker broker(listener.fd, mask);
  int clients[kConnections];
  for (int& client : clients) client = Connect(listener.path);
  Settle(broker);
  int messages = 0;
  for (std::size_t at = 0; at + 3 <= size && messages < kMaxMessages; ++messages) {
    const int which = data[at] % 4;
    std::size_t length = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    if (length > size - at) length = size - at;
    if (which == 3) {
      ::close(clients[0]);
      clients[0] = Connect(listener.path);
    } else if (length > 0) {
      ::send(clients[which], data + at, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    at += length;
    Settle(broker);
    Drain(clients);
  }
  for (int client : clients) ::close(client);
  Settle(broker);
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x08\x10\x18\x20\x40\x80\xFF", 12);
  corpus.rounds = 5000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
