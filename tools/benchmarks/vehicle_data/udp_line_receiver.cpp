// udp_line_receiver <ip> <port>: prints one line per datagram received, as
// the probe prints one line per record: the base line of the vehicle-data
// benchmark (a plain UDP send and receive between two processes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udp_line_receiver <ip> <port>\n");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("udp_line_receiver");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned char buffer[65536];
  while (true) {
    ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
    if (size < 0) return 1;
    std::printf("{\"bytes\":%zd}\n", size);
    std::fflush(stdout);
  }
}
