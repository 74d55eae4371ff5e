// Figures of the iAP2 link (docs/iap2-link.md), printed as text:
// - 16 MB of External Accessory payload through the link (USB values:
//   window 5, packets of 65535 bytes; Bluetooth values: 2048/1500/73) to a
//   small device peer over an AF_UNIX stream pair, beside a plain write and
//   read of the same bytes in the same piece sizes over a socketpair, in
//   the same run: MB/s and CPU ms per MB, and their ratios; then the same
//   with the socket pair paced to the real transport's rate (USB 2.0
//   high-speed bulk, about 40 MB/s; Bluetooth, about 0.25 MB/s), both
//   sides of the link and the plain writer paced alike;
// - acknowledgement latency: a device packet written to the ACK read back,
//   p50 and p99, beside the cumulative ACK timeout less the allowance;
// - the failure: a device that stops acknowledging, RT 100 ms and three
//   retransmissions, from the first and from the last send to the 24;
// - the CPU time of an idle synchronised link over five seconds.
// Run by hand: <build>/tests/src/DaxIAP/dax_iap2_link_benchmark [MB [--throughput]]
// (--throughput: the throughput runs only).

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "DaxIAP2Link.h"
#include "DaxTransport.h"
#include "iap2_scripted_device.h"
#include "transport/DaxIAPTransport.h"

namespace {

typedef std::chrono::steady_clock BenchClock;

/// One direction of a paced socket pair: a write of n bytes goes out once
/// the bytes before it and its own would have crossed a wire of the rate
/// (bytes per second; 0 unpaced), so that the far end reads at that rate.
class Pacer {
 public:
  explicit Pacer(double rate = 0) : m_rate(rate) {}
  void Pace(size_t bytes) {
    if (m_rate <= 0) return;
    BenchClock::time_point done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      BenchClock::time_point now = BenchClock::now();
      if (m_free_at < now) m_free_at = now;
      m_free_at += std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(bytes / m_rate));
      done = m_free_at;
    }
    std::this_thread::sleep_until(done);
  }

 private:
  double m_rate;
  std::mutex m_mutex;
  BenchClock::time_point m_free_at;
};

double g_pace_rate = 0;  ///< bytes per second of the next pair made; 0 unpaced

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// The accessory's end of a socket pair as an engine transport.
class PairTransport final : public DaxTransport {
 public:
  explicit PairTransport(int fd) : m_fd(fd), m_abort(eventfd(0, EFD_CLOEXEC)), m_pacer(g_pace_rate) {}
  ~PairTransport() override {
    ::close(m_abort);
  }
  VelmoraError Send(const uint8_t* data, size_t size, size_t* sent) override {
    if (m_aborted) return DAXERR_CANCELLED;
    m_pacer.Pace(size);
    ssize_t n = ::write(m_fd, data, size);
    if (n <= 0) return DAXERR_NOT_CONNECTED;
    *sent = static_cast<size_t>(n);
    return DAX_OK;
  }
  VelmoraError Recv(DaxArray<uint8_t>& chunk) override {
    struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_abort, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || m_aborted) return DAXERR_CANCELLED;
    if (chunk.resize(65536) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    ssize_t n = ::read(m_fd, chunk.data(), 65536);
    if (n <= 0) {
      chunk.resize(0);
      return DAXERR_NOT_CONNECTED;
    }
    chunk.resize(static_cast<uint32_t>(n));
    return DAX_OK;
  }
  VelmoraError Abort() override {
    m_aborted = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(m_abort, &one, sizeof one);
    (void)ignored;
    return DAX_OK;
  }
  VelmoraError GetParam(CTLI_PARAM, ctli_params*) override { return DAXERR_NOT_IMPLEMENTED; }

 private:
  int m_fd;
  int m_abort;
  std::atomic<bool> m_aborted{false};
  Pacer m_pacer;
};

int g_bench_fd = -1;
VelmoraError MakePairTransport(void*, const ctli_create_params*, const char*, const char*, DaxTransport** out) {
  *out = new PairTransport(g_bench_fd);
  return DAX_OK;
}

std::vector<uint8_t> BenchPacket(uint8_t control, uint8_t psn, uint8_t pan, uint8_t session,
                                 const std::vector<uint8_t>& payload) {
  return dax_iap_test::Iap2Wire::Encode(control, psn, pan, session, payload);
}

/// The device: answers the SYN with it echoed, takes data packets in
/// order and acknowledges every max_cumulative_acks of them or when its
/// socket has nothing more to read; counts payload bytes. stop_acks makes
/// it acknowledge nothing from then on. It parses in place and copies no
/// payload, so that its own cost stays small beside the link's (its CPU
/// counts in the link's figures). Its writes are paced like the link's.
class BenchDevice {
 public:
  explicit BenchDevice(int fd) : m_fd(fd), m_pacer(g_pace_rate), m_thread([this] { Run(); }) {}
  ~BenchDevice() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop_acks{false};
  std::mutex mutex;
  std::vector<BenchClock::time_point> data_at;  ///< arrival of each data packet
  std::vector<BenchClock::time_point> ack_at;   ///< arrival of each pure ACK
  uint8_t psn = 0x30;
  uint8_t last = 0;
  void Write(const std::vector<uint8_t>& bytes_out) {
    std::lock_guard<std::mutex> lock(m_write);
    m_pacer.Pace(bytes_out.size());
    ssize_t ignored = ::write(m_fd, bytes_out.data(), bytes_out.size());
    (void)ignored;
  }

 private:
  void Run() {
    std::vector<uint8_t> buffer(1 << 18);
    size_t filled = 0;
    int unacked = 0;
    int cumacks = 3;
    for (;;) {
      if (buffer.size() - filled < 65536) buffer.resize(buffer.size() * 2);
      ssize_t n = ::read(m_fd, buffer.data() + filled, buffer.size() - filled);
      if (n <= 0) return;
      filled += static_cast<size_t>(n);
      size_t at = 0;
      while (filled - at >= 9) {
        const uint8_t* p = buffer.data() + at;
        size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
        if (total < 9 || filled - at < total) break;
        uint8_t control = p[4];
        uint8_t packet_psn = p[5];
        size_t payload = total > 9 ? total - 10 : 0;
        at += total;
        auto now = BenchClock::now();
        if (control & 0x80) {
          cumacks = payload >= 10 ? std::max<int>(1, p[9 + 9]) : 1;
          last = packet_psn;
          ++psn;
          Write(BenchPacket(0xC0, psn, packet_psn, 0, std::vector<uint8_t>(p + 9, p + 9 + payload)));
        } else if (payload && !(control & 0x20)) {
          if (packet_psn == static_cast<uint8_t>(last + 1)) {
            last = packet_psn;
            bytes += payload;
            ++unacked;
          }
          std::lock_guard<std::mutex> lock(mutex);
          data_at.push_back(now);
        } else if (!payload) {
          std::lock_guard<std::mutex> lock(mutex);
          ack_at.push_back(now);
        }
        if (unacked >= cumacks && !stop_acks) {
          Write(BenchPacket(0x40, psn, last, 0, {}));
          unacked = 0;
        }
      }
      if (at) {
        memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
      }
      struct pollfd more = {m_fd, POLLIN, 0};
      if (unacked && !stop_acks && ::poll(&more, 1, 0) == 0) {
        Write(BenchPacket(0x40, psn, last, 0, {}));
        unacked = 0;
      }
    }
  }
  int m_fd;
  std::mutex m_write;
  Pacer m_pacer;
  std::thread m_thread;
};

class BenchListener : public IDaxIAP2LinkListener {
 public:
  VelmoraError OnPacket(DaxIAP2Packet*) override { return DAX_OK; }
  void OnLinkError(VelmoraError e) override {
    std::lock_guard<std::mutex> lock(mutex);
    error = e;
    error_at = BenchClock::now();
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  VelmoraError error = 0;
  BenchClock::time_point error_at;
};

/// A link over a socket pair to a BenchDevice.
struct BenchLink {
  explicit BenchLink(const DaxIAP2LinkParams& params) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    g_bench_fd = fds[0];
    device.reset(new BenchDevice(fds[1]));
    DaxTransportFactory::SetCreateHook(&MakePairTransport, nullptr);
    ctli_create_params create{};
    create.url = "usb://bench";
    transport.Create(&create, nullptr);
    DaxTransportFactory::SetCreateHook(nullptr, nullptr);
    rc = link.Create(nullptr, &transport, &listener, params, 0x05);
    accessory_fd = fds[0];
  }
  ~BenchLink() {
    transport.Abort();
    link.Delete();
    transport.Delete();
    device.reset();
    ::close(accessory_fd);
  }
  std::unique_ptr<BenchDevice> device;
  DaxIAPTransport transport;
  BenchListener listener;
  DaxIAP2Link link;
  VelmoraError rc = 0;
  int accessory_fd = -1;
};

struct Figures {
  double mb_per_s;
  double cpu_ms_per_mb;
};

Figures ThroughLink(const DaxIAP2LinkParams& params, size_t total) {
  BenchLink bench(params);
  if (bench.rc) {
    fprintf(stderr, "link failed %d\n", bench.rc);
    return {0, 0};
  }
  size_t piece = static_cast<size_t>(params.max_packet_length) - 10;
  std::vector<uint8_t> data(piece * 16, 0x5A);
  double cpu = CpuSeconds();
  auto start = BenchClock::now();
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(data.size(), total - sent);
    bench.link.SendPackets(data.data(), n, 3, true, 0, DaxWeakRef<DaxIAPResponse>());
    sent += n;
  }
  uint8_t end = 0xEE;
  bench.link.SendPackets(&end, 1, 3, false, 0, DaxWeakRef<DaxIAPResponse>());
  double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  cpu = CpuSeconds() - cpu;
  double mb = total / 1048576.0;
  return {mb / seconds, cpu * 1000 / mb};
}

Figures PlainPair(size_t piece, size_t total) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread reader([&] {
    std::vector<uint8_t> buffer(1 << 17);
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> data(piece, 0x5A);
  Pacer pacer(g_pace_rate);
  double cpu = CpuSeconds();
  auto start = BenchClock::now();
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(piece, total - sent);
    pacer.Pace(n);
    ssize_t w = ::write(fds[0], data.data(), n);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  reader.join();
  double seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  cpu = CpuSeconds() - cpu;
  ::close(fds[0]);
  ::close(fds[1]);
  double mb = total / 1048576.0;
  return {mb / seconds, cpu * 1000 / mb};
}

void AckLatency() {
  DaxIAP2LinkParams params = {1, 5, 1024, 100, 22, 3, 3};
  BenchLink bench(params);
  std::vector<double> latencies;
  for (int i = 0; i < 100; ++i) {
    size_t acks_before;
    {
      std::lock_guard<std::mutex> lock(bench.device->mutex);
      acks_before = bench.device->ack_at.size();
    }
    uint8_t psn = ++bench.device->psn;
    auto written = BenchClock::now();
    bench.device->Write(BenchPacket(0x40, psn, bench.device->last, 1, {1, 2, 3}));
    for (int spin = 0; spin < 200; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(bench.device->mutex);
      if (bench.device->ack_at.size() > acks_before) {
        latencies.push_back(std::chrono::duration<double, std::milli>(bench.device->ack_at[acks_before] - written).count());
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  printf("ack latency (CAT 22 ms, allowance 10 ms: timer 12 ms): p50 %.2f ms, p99 %.2f ms over %zu packets\n",
         latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.size());
}

void FailureTime() {
  DaxIAP2LinkParams params = {1, 5, 1024, 100, 50, 3, 3};
  BenchLink bench(params);
  bench.device->stop_acks = true;
  uint8_t one = 1;
  bench.link.SendPackets(&one, 1, 1, true, 0, DaxWeakRef<DaxIAPResponse>());
  std::unique_lock<std::mutex> lock(bench.listener.mutex);
  bench.listener.changed.wait_for(lock, std::chrono::seconds(5), [&] { return bench.listener.error != 0; });
  std::lock_guard<std::mutex> device_lock(bench.device->mutex);
  if (bench.device->data_at.empty()) return;
  double from_first =
      std::chrono::duration<double, std::milli>(bench.listener.error_at - bench.device->data_at.front()).count();
  double from_last =
      std::chrono::duration<double, std::milli>(bench.listener.error_at - bench.device->data_at.back()).count();
  printf("failure %d after %zu sends: %.1f ms from the first send (expected 400), %.1f ms from the last (expected 100)\n",
         bench.listener.error, bench.device->data_at.size(), from_first, from_last);
}

/// CPU time of an idle synchronised link (and its idle device) over five
/// seconds: the send thread wakes only for its retransmission timer.
void IdleCpu() {
  DaxIAP2LinkParams params = {1, 5, 65535, 2000, 22, 30, 3};
  BenchLink bench(params);
  double cpu = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  printf("idle synchronised link: %.3f ms CPU over 5 s\n", (CpuSeconds() - cpu) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 16;
  size_t total = megabytes << 20;
  const struct {
    const char* name;
    DaxIAP2LinkParams params;
    double paced_rate;    ///< bytes per second of the real transport
    size_t paced_total;   ///< bytes moved in the paced run
  } kRuns[] = {
      {"USB 5/65535", {1, 5, 65535, 2000, 22, 30, 3}, 40e6, total},
      {"Bluetooth 5/2048/1500/73", {1, 5, 2048, 1500, 73, 30, 3}, 0.25e6, total / 32},
  };
  for (const auto& run : kRuns) {
    for (bool paced : {false, true}) {
      g_pace_rate = paced ? run.paced_rate : 0;
      size_t bytes = paced ? run.paced_total : total;
      Figures link = ThroughLink(run.params, bytes);
      Figures plain = PlainPair(run.params.max_packet_length - 10u, bytes);
      char name[64];
      snprintf(name, sizeof name, "%s%s", run.name, paced ? " paced" : "");
      printf("%-32s link %8.2f MB/s %7.2f CPU ms/MB | plain %8.2f MB/s %7.2f CPU ms/MB | link/plain speed %.2f, CPU %.2f\n",
             name, link.mb_per_s, link.cpu_ms_per_mb, plain.mb_per_s, plain.cpu_ms_per_mb,
             link.mb_per_s / plain.mb_per_s, link.cpu_ms_per_mb / plain.cpu_ms_per_mb);
      fflush(stdout);
    }
  }
  g_pace_rate = 0;
  if (argc > 2 && strcmp(argv[2], "--throughput") == 0) return 0;
  AckLatency();
  FailureTime();
  IdleCpu();
  return 0;
}
