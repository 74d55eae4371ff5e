// Fuzz target: WebSocket frames as raw bytes, as a client sends them to the
// service-interface server after the upgrade: text, binary, continuation
// and fragmented messages, close frames with and without a code, pings and
// pongs, masked and unmasked frames, 7-, 16- and 64-bit lengths, frames cut
// short. The input is written as it stands onto a fresh connection to a
// server with the simulated resources "items" and "others", which then ends
// its side (a half close); the server must answer, close, and go on serving.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HoxTestSupport.h"
#include "fuzz/fuzz_target.h"

namespace {

int ConnectTo(Poco::UInt16 port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot connect to the server: %s\n", std::strerror(errno));
    std::abort();
  }
  // Every read below is bounded: a server that neither answers nor closes
  // is a finding.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// The upgrade, by hand; true once the server answered 101.
bool Upgrade(int fd) {
  static const char request[] =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) return false;
  std::string head;
  char byte = 0;
  // One byte at a time, so that no frame of the server is taken for the head.
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &byte, 1, 0) != 1) return false;
    head += byte;
  }
  return head.compare(0, 12, "HTTP/1.1 101") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hoxtest::DemoServer* server = new hoxtest::DemoServer;  // lives as long as the process
  const int fd = ConnectTo(server->port());
  if (!Upgrade(fd)) {
    std::fprintf(stderr, "the server refused the upgrade\n");
    std::abort();
  }
  ::send(fd, data, size, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Whatever it answers, the server closes once it has read our end.
  char answer[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, answer, sizeof answer, 0)) > 0) {
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    std::fprintf(stderr, "the server neither answered nor closed within 10 s\n");
    std::abort();
  }
  ::close(fd);
  // The connection's reader is still ending (its last log line) when our
  // read sees the close; the leak check after the input must not find it
  // half gone, so its threads are joined before the input ends.
  for (int waited_ms = 0; server->server().reapWebSocketConnections() != 0; ++waited_ms) {
    if (waited_ms == 10000) {
      std::fprintf(stderr, "the server's connection did not end within 10 s of its close\n");
      std::abort();
    }
    ::usleep(1000);
  }
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x08\x09\x0A\x7E\x7F\x80\x81\x82\x88\x89\x8A\xFE\xFF{}\"", 19);
  corpus.rounds = 3000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
