// Round trips of the version probe (FF 55 02 00 EE 10, answered by a
// six-byte echo) through the engine's transport library, or, for the
// baseline, through plain write() and read() on a stream of the same kind.
// Prints one JSON line with the figures in microseconds.
//
//   iap_transport_bench transport <url> <options> <rounds>
//   iap_transport_bench raw pty <path> <rounds>
//   iap_transport_bench raw unix <path> <rounds>
//   iap_transport_bench raw tcp <port> <rounds>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "DaxTransport.h"

namespace {

// Its size, six bytes, also tells both modes when an answer is complete; the bytes received are
// counted, not compared.
const uint8_t kProbe[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

/// Runs rounds round trips, the first 20 as warm-up; prints the figures.
int Measure(const char* what, int rounds, const std::function<bool()>& round_trip) {
  std::vector<double> micros;
  for (int i = 0; i < rounds + 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip()) {
      fprintf(stderr, "%s: round trip %d failed\n", what, i);
      return 1;
    }
    auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    // With 100 rounds the loop runs 120 times and keeps passes 20 to 119. A failure during warm-up
    // still ends the measurement, without a JSON line.
    if (i >= 20) micros.push_back(took);
  }
  // The percentiles are picked by index from the sorted times: 1000 rounds give element 500 as the
  // median and element 990 as p99.
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  printf("{\"what\":\"%s\",\"rounds\":%d,\"median_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f}\n", what, rounds,
         micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / micros.size());
  return 0;
}

// Returns an open descriptor that the caller closes, or a negative value on failure. A kind other
// than "pty" and "unix" is taken as TCP, with where as the port on the loopback address.
int OpenRaw(const std::string& kind, const std::string& where) {
  if (kind == "pty") {
    int fd = open(where.c_str(), O_RDWR | O_NOCTTY);
    struct termios mode;
    if (fd >= 0 && tcgetattr(fd, &mode) == 0) {
      // Raw mode turns off line buffering, echo and byte translation in the terminal layer;
      // otherwise a read could wait for a line end that the probe's answer does not contain.
      cfmakeraw(&mode);
      tcsetattr(fd, TCSANOW, &mode);
    }
    return fd;
  }
  if (kind == "unix") {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed structure keeps its
    // terminating null.
    strncpy(a.sun_path, where.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(where.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s transport <url> <options> <rounds> | raw <pty|unix|tcp> <where> <rounds>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int rounds = atoi(argv[4]);
  if (mode == "transport") {
    ctli_create_params params = {argv[2], argv[3], nullptr, nullptr, 0};
    DaxTransportFactory factory;
    DaxTransport* transport = nullptr;
    VelmoraError err = factory.CreateTransport(&params, "", "", &transport);
    if (err) {
      fprintf(stderr, "open %s: %d\n", argv[2], err);
      return 1;
    }
    DaxArray<uint8_t> chunk;
    int result = Measure(argv[2], rounds, [&] {
      size_t at = 0;
      // Send may take only part of the probe: if it reports 4 bytes, the next call offers the
      // remaining 2.
      while (at < sizeof kProbe) {
        size_t sent = 0;
        if (transport->Send(kProbe + at, sizeof kProbe - at, &sent) != DAX_OK) return false;
        at += sent;
      }
      size_t got = 0;
      // The echo may come in pieces, so chunk lengths are added up until six bytes are in; the
      // count starts from zero in each round.
      while (got < sizeof kProbe) {
        if (transport->Recv(chunk) != DAX_OK) return false;
        got += chunk.length();
      }
      return true;
    });
    // Deleted only after Measure has returned, because the lambda uses the transport in every
    // round.
    delete transport;
    return result;
  }
  int fd = OpenRaw(argv[2], argv[3]);
  if (fd < 0) {
    fprintf(stderr, "open %s %s failed\n", argv[2], argv[3]);
    return 1;
  }
  std::string what = std::string("raw ") + argv[2];
  int result = Measure(what.c_str(), rounds, [&] {
    // Unlike the transport path, a short write is not continued here but fails the round.
    if (write(fd, kProbe, sizeof kProbe) != static_cast<ssize_t>(sizeof kProbe)) return false;
    uint8_t buffer[64];
    size_t got = 0;
    while (got < sizeof kProbe) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      // Zero means the other end has closed; treating it like an error keeps the loop from
      // spinning on a finished stream.
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  });
  close(fd);
  return result;
}
