// getter_round_trip [--config <file>] <rounds>
// getter_round_trip --udp <ip> <port> <rounds>
//
// The round trip of the GNSS positions getter, one request in flight at a
// time: through the ara::com runtime, someipd_posix and the vehicle
// (proxy.positions.Get() until the future is ready), or, with --udp, the same
// 16-byte SOME/IP request sent over a plain UDP socket straight to the
// vehicle and its answer received: the base line of the vehicle-data
// benchmark. Prints one JSON object:
//   {"road":"getter","rounds":2000,"failed":0,"p50_us":310.2,"p99_us":880.5}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ara/com/runtime.h"
#include "drn/services/gnss/gnss_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy of the samples because it sorts them. Failed rounds leave no sample, so
// "rounds" counts the successful ones and the percentiles cover only those.
void Print(const char* road, std::vector<double> micros, int failed) {
  std::sort(micros.begin(), micros.end());
  auto at = [&micros](double p) {
    // With 2000 samples p50 reads index 1000 and p99 index 1980. The min keeps the index inside
    // the vector, and an empty run reports 0.0.
    return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, static_cast<std::size_t>(micros.size() * p))];
  };
  std::printf("{\"road\":\"%s\",\"rounds\":%zu,\"failed\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f}\n", road,
              micros.size(), failed, at(0.50), at(0.99));
}

int PlainUdp(const char* ip, int port, int rounds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in vehicle{};
  vehicle.sin_family = AF_INET;
  vehicle.sin_port = htons(static_cast<std::uint16_t>(port));
  // One second is the longest a round waits for its answer. After that recv returns -1 and the
  // round counts as failed, so a lost datagram cannot hang the run.
  timeval timeout{1, 0};
  if (fd < 0 || ::inet_pton(AF_INET, ip, &vehicle.sin_addr) != 1 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    std::perror("getter_round_trip");
    return 1;
  }
  std::vector<double> micros;
  int failed = 0;
  // Larger than any UDP payload, so no answer is cut short, and allocated once, outside the timed
  // part.
  std::vector<unsigned char> answer(65536);
  for (int round = 1; round <= rounds; ++round) {
    // Runs through 1 to 0xFFFF and skips 0, which SOME/IP keeps for senders without session
    // handling: round 1 gives 2, round 65534 gives 65535 and round 65535 gives 1.
    const std::uint16_t session = static_cast<std::uint16_t>(round % 0xFFFF + 1);
    // A bare SOME/IP header in network byte order. The length field says 8 because it counts only
    // the bytes after itself, here the rest of the header with no payload.
    const unsigned char request[16] = {0x60, 0x1C, 0x40, 0x10, 0, 0, 0, 8, 0x12, 0x34,
                                       static_cast<unsigned char>(session >> 8), static_cast<unsigned char>(session),
                                       1, 3, 0, 0};
    const Clock::time_point start = Clock::now();
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&vehicle), sizeof vehicle);
    const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
    // The size test comes first: it catches the -1 of a timeout and keeps byte 14 from being read
    // out of an earlier answer left in the buffer. Byte 14 is the message type, and 0x80 is a
    // RESPONSE.
    if (got < 16 || answer[14] != 0x80) {
      ++failed;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Print("plain_udp", micros, failed);
  ::close(fd);
  return 0;
}

int Getter(const std::string& config, int rounds) {
  ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
  runtime.Initialize(config);
  int status = 0;
  {
    // The inner block destroys the handles and the proxy before Deinitialize is called below.
    ara::com::ServiceHandleContainer handles =
        drn::services::gnss::proxy::GNSSProxy::FindService(ara::com::InstanceIdentifier::Any);
    if (handles.empty()) {
      std::fprintf(stderr, "getter_round_trip: no GNSS instance found\n");
      status = 1;
    } else {
      drn::services::gnss::proxy::GNSSProxy proxy(handles.front());
      std::vector<double> micros;
      int failed = 0;
      for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        auto future = proxy.positions.Get();
        // Same one-second limit as the plain UDP road, so that both count a failed round alike.
        if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
          ++failed;
          continue;
        }
        try {
          // The value is not used, but get() rethrows an error stored in the future, which makes
          // the round a failed one instead of a fast sample.
          future.get();
        } catch (const std::exception&) {
          ++failed;
          continue;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      Print("getter", micros, failed);
    }
  }
  // Reached whether or not an instance was found, so the Initialize above has its counterpart on
  // both paths.
  runtime.Deinitialize();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count and the switch together choose the road. atoi turns text that is no number
  // into 0, and with 0 rounds the loop is skipped and the JSON shows zeros.
  if (argc == 5 && std::strcmp(argv[1], "--udp") == 0) return PlainUdp(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "--config") == 0) return Getter(argv[2], std::atoi(argv[3]));
  if (argc == 2) return Getter("", std::atoi(argv[1]));
  std::fprintf(stderr,
               "usage: getter_round_trip [--config <file>] <rounds>\n"
               "       getter_round_trip --udp <ip> <port> <rounds>\n");
  // Exit status 2 marks wrong usage, apart from the 1 of a failed socket set-up or a missing
  // instance.
  return 2;
}
