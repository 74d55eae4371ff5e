// Figures of the iAP1 stack (docs/iap1-stack.md), side by side in one run:
// - the request/answer round trip of SendIAP1Command through engine, link
//   and transport, against DaxIAPTransport alone and a plain write/read of
//   the same bytes, each to the same answering peer (a thread of this
//   program) on TCP (the Wi-Fi port) and on an AF_UNIX socket (Bluetooth);
//   with the fake Apple device as the peer when its path is given;
// - the resend timing of a request nobody answers (500 ms, three tries);
// - the time from the transport's Abort to the link's three threads joined,
//   beside three bare threads woken and joined;
// - accumulating and decoding the track information of 1,000 tracks,
//   beside a plain copy of the same bytes.
//
//   dax_iap1_stack_benchmark [--fake <fake_apple_device.py>] [--rounds N] [--resend-runs N]
//   dax_iap1_stack_benchmark --usb [--rounds N]
//
// Run it in its own network namespace (tools/testing/in_namespace.sh): it
// uses the fixed port 49711 and the fake's 49710. With --usb it measures
// only the USB round trips: against a pseudo-terminal pair with an
// answering thread, and against the fake Apple device on USB, in whose
// umockdev environment it must run (dax_iap1_stack_benchmark_usb.py starts
// both).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP1.h"
#include "DaxMetaNames.h"
#include "fake_apple_process.h"
#include "iap1_link_support.h"
#include "transport/DaxIAPTransport.h"

extern char** environ;

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;
constexpr int kBenchTcpPort = 49711;
const char kBenchUnixPath[] = "/tmp/iap1_bench.sock";


/// A peer that answers every 7-byte RequestiPodName (with id) with
/// ReturniPodName "Desk" and the same id, or stays silent; one connection
/// at a time, on TCP or AF_UNIX. Keeps the times of what it received.
class AnsweringPeer {
 public:
  AnsweringPeer(bool tcp, bool answer) : m_answer(answer) {
    if (tcp) {
      m_listener = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kBenchTcpPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      unlink(kBenchUnixPath);
      m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strcpy(a.sun_path, kBenchUnixPath);
      bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(m_listener, 4);
    m_thread = std::thread([this] { Run(); });
  }
  virtual ~AnsweringPeer() {
    m_stop = true;
    if (m_listener >= 0) {
      shutdown(m_listener, SHUT_RDWR);
      close(m_listener);
    }
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<Clock::time_point> Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
  }

 private:
  void Run() {
    while (!m_stop) {
      int c = accept(m_listener, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(c);
      close(c);
    }
  }

 protected:
  struct OwnStream {};
  /// A peer without a listener: the derived class starts m_thread on the
  /// one stream it serves.
  AnsweringPeer(bool answer, OwnStream) : m_answer(answer) {}
  /// Answers (or notes) every request on fd until it ends.
  void Serve(int fd) {
    uint8_t in[7];
    size_t have = 0;
    for (;;) {
      ssize_t n = read(fd, in + have, sizeof in - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      if (have < sizeof in) continue;
      have = 0;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(Clock::now());
      }
      if (!m_answer) continue;
      Bytes answer = dax_iap_test::IAP1Packet(0x00, 0x08, (in[4] << 8) | in[5], {'D', 'e', 's', 'k', 0});
      if (write(fd, answer.data(), answer.size()) < 0) break;
    }
  }
  std::thread m_thread;

 private:
  bool m_answer;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Clock::time_point> m_received;
};

/// The same answers on a pseudo-terminal pair, as a USB accessory stream
/// is one: the peer serves the master, Fd() is the far end to talk on.
class PtyAnsweringPeer : public AnsweringPeer {
 public:
  PtyAnsweringPeer() : AnsweringPeer(true, OwnStream()) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    m_slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
    for (int fd : {m_master, m_slave}) {
      struct termios mode;
      if (fd >= 0 && tcgetattr(fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
      }
    }
    m_thread = std::thread([this] { Serve(m_master); });
  }
  ~PtyAnsweringPeer() override {
    // Closing the far end ends the master's reads.
    if (m_slave >= 0) close(m_slave);
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) close(m_master);
  }
  int Fd() const { return m_slave; }

 private:
  int m_master = -1;
  int m_slave = -1;
};

struct Figures {
  double p50_us;
  double p99_us;
};

Figures Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto rank = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  return {rank(0.50), rank(0.99)};
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Row(const char* transport, const char* what, const Figures& f, const Figures& plain) {
  printf("| %-9s | %-40s | %8.1f | %8.1f | %5.2f | %5.2f |\n", transport, what, f.p50_us, f.p99_us,
         f.p50_us / plain.p50_us, f.p99_us / plain.p99_us);
}

int Connect(bool tcp) {
  int s;
  if (tcp) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kBenchTcpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, kBenchUnixPath);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return s;
}

/// Write/read round trips of the same request on an open stream.
Figures PlainRoundTripsOn(int s, int rounds) {
  std::vector<double> us;
  Bytes request = dax_iap_test::IAP1Packet(0x00, 0x07, 1, {});
  uint8_t answer[64];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (write(s, request.data(), request.size()) < 0) break;
    size_t have = 0;
    while (have < 12) {
      ssize_t n = read(s, answer + have, sizeof answer - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    us.push_back(Micros(Clock::now() - t0));
  }
  return Percentiles(us);
}

Figures PlainRoundTrips(bool tcp, int rounds) {
  int s = Connect(tcp);
  Figures f = PlainRoundTripsOn(s, rounds);
  close(s);
  return f;
}

struct Port {
  std::string url;
  std::string options;
};

Port PortOf(bool tcp, int port = kBenchTcpPort) {
  if (tcp) return {"wifi://phone", "wifi_port=" + std::to_string(port)};
  return {"bluetooth://00:11:22:33:44:55", std::string("bt_socket=") + kBenchUnixPath};
}

Figures TransportRoundTrips(const Port& port, int rounds) {
  ctli_create_params params{};
  params.url = port.url.c_str();
  params.options = port.options.c_str();
  DaxIAPTransport transport;
  std::vector<double> us;
  if (transport.Create(&params, nullptr) != DAX_OK) return {0, 0};
  Bytes request = dax_iap_test::IAP1Packet(0x00, 0x07, 1, {});
  DaxArray<uint8_t> chunk;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    transport.Send(request.data(), request.size());
    uint32_t have = 0;
    while (have < 12) {
      if (transport.Recv(chunk) != DAX_OK) break;
      have += chunk.length();
    }
    us.push_back(Micros(Clock::now() - t0));
  }
  transport.Abort();
  transport.Delete();
  return Percentiles(us);
}


/// An engine over one port, torn down in the device core's order.
class EngineOnPort {
 public:
  explicit EngineOnPort(const Port& port) : m_port(port) {
    DaxCreatePool(&m_pool);
    m_open.SetPool(m_pool);
    ctli_create_params params{};
    params.url = m_port.url.c_str();
    params.options = m_port.options.c_str();
    ok = m_transport.Create(&params, nullptr) == DAX_OK &&
         engine.Create(m_open, DaxIAPComponents{&m_transport, nullptr, nullptr}, nullptr, &m_owner) == DAX_OK;
  }
  ~EngineOnPort() {
    m_transport.Abort();
    engine.Delete();
    m_transport.Delete();
    m_pool->Release();
  }
  /// Abort and Delete, timed.
  double TearDownMicros() {
    auto t0 = Clock::now();
    m_transport.Abort();
    engine.Delete();
    return Micros(Clock::now() - t0);
  }
  DaxIAP1 engine;
  bool ok = false;

 private:
  Port m_port;
  IDaxPool* m_pool = nullptr;
  DaxIAPOpenParameters m_open;
  dax_iap_test::NullIAP1Owner m_owner;
  DaxIAPTransport m_transport;
};

Figures EngineRoundTrips(const Port& port, int rounds) {
  EngineOnPort e(port);
  if (!e.ok) return {0, 0};
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    DaxIAP1Cmd* answer = nullptr;
    auto t0 = Clock::now();
    VelmoraError err = e.engine.SendIAP1Command(&answer, 0x00, 0x07, 0x08, 2, -1, nullptr, 0);
    us.push_back(Micros(Clock::now() - t0));
    if (answer) answer->Release();
    if (err) break;
  }
  return Percentiles(us);
}

/// The fake Apple device on its Wi-Fi port with a rule answering RequestiPodName.
class FakeProcess : public dax_iap_test::FakeAppleProcess {
 public:
  explicit FakeProcess(const std::string& script)
      : dax_iap_test::FakeAppleProcess(script, 49710,
                                       {"--profile", "silent", "--iap1-tids", "on", "--rules", RulesFile()}) {}

 private:
  static std::string RulesFile() {
    std::string rules = "/tmp/iap1_bench_rules.json";
    FILE* f = fopen(rules.c_str(), "w");
    fputs("[{\"match\": {\"codec\": \"iap1\", \"lingo\": 0, \"command\": 7},"
          " \"actions\": [{\"reply_iap1\": {\"lingo\": 0, \"command\": 8, \"payload\": \"4465736B00\"}}]}]", f);
    fclose(f);
    return rules;
  }
};

void RoundTrips(const char* fake_script, int rounds) {
  printf("\nRound trip of one request and its answer (microseconds; ratios to the plain socket):\n\n");
  printf("| transport | path                                     |      p50 |      p99 | p50 x | p99 x |\n");
  printf("|-----------|------------------------------------------|----------|----------|-------|-------|\n");
  for (bool tcp : {true, false}) {
    const char* name = tcp ? "Wi-Fi" : "Bluetooth";
    AnsweringPeer peer(tcp, true);
    Figures plain = PlainRoundTrips(tcp, rounds);
    Figures transport = TransportRoundTrips(PortOf(tcp), rounds);
    Figures engine = EngineRoundTrips(PortOf(tcp), rounds);
    Row(name, "plain write/read", plain, plain);
    Row(name, "DaxIAPTransport Send/Recv", transport, plain);
    Row(name, "SendIAP1Command (engine, link, transport)", engine, plain);
    if (tcp && fake_script) {
      FakeProcess fake(fake_script);
      Figures with_fake = EngineRoundTrips(PortOf(true, 49710), rounds / 4);
      Row(name, "SendIAP1Command to the fake (Python)", with_fake, plain);
    }
  }
}

/// The USB rows: the pseudo-terminal pair with an answering thread, then
/// the fake Apple device on USB (its stream written to directly, through
/// DaxIAPTransport, and through the engine).
void UsbRoundTrips(int rounds) {
  printf("\nRound trip of one request and its answer on USB (microseconds; ratios to the pseudo-terminal pair):\n\n");
  printf("| transport | path                                     |      p50 |      p99 | p50 x | p99 x |\n");
  printf("|-----------|------------------------------------------|----------|----------|-------|-------|\n");
  Figures plain;
  {
    PtyAnsweringPeer peer;
    plain = PlainRoundTripsOn(peer.Fd(), rounds);
  }
  Row("USB", "plain write/read (pty, answering thread)", plain, plain);
  // The fake's stream, as its sysfs entry names it (umockdev's /sys).
  char stream[256] = "";
  FILE* attribute = fopen("/sys/bus/usb/devices/1-1/iap_stream", "r");
  if (!attribute || !fgets(stream, sizeof stream, attribute)) {
    printf("no fake Apple device on USB: run under dax_iap1_stack_benchmark_usb.py\n");
    if (attribute) fclose(attribute);
    return;
  }
  fclose(attribute);
  stream[strcspn(stream, "\n")] = 0;
  int fd = open(stream, O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    Row("USB", "plain write/read to the fake", PlainRoundTripsOn(fd, rounds), plain);
    close(fd);
  }
  Port usb = {"usb://1-1", ""};
  Row("USB", "DaxIAPTransport Send/Recv to the fake", TransportRoundTrips(usb, rounds), plain);
  Row("USB", "SendIAP1Command to the fake", EngineRoundTrips(usb, rounds), plain);
}

void Resends(int runs) {
  printf("\nResend timing, timeout 500 ms and 3 tries, nobody answers (ms after the first write; %d runs):\n\n", runs);
  AnsweringPeer silent(true, false);
  std::vector<double> second, third, result;
  for (int run = 0; run < runs; ++run) {
    EngineOnPort e(PortOf(true));
    silent.Clear();
    DaxIAP1Cmd* answer = nullptr;
    VelmoraError err = e.engine.SendIAP1Command(&answer, 0x00, 0x4F, 0x51, 2, 500, nullptr, 0, 3);
    auto done = Clock::now();
    std::vector<Clock::time_point> writes = silent.Received();
    if (err != DAXERR_TIMEOUT || writes.size() != 3) {
      printf("run %d: result %d with %zu writes\n", run, err, writes.size());
      continue;
    }
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - writes[0]).count(); };
    second.push_back(ms(writes[1]));
    third.push_back(ms(writes[2]));
    result.push_back(ms(done));
  }
  auto span = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[64];
    snprintf(text, sizeof text, "%.1f / %.1f / %.1f", v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  printf("| event           | min / median / max (ms) |\n|-----------------|-------------------------|\n");
  if (!second.empty()) {
    printf("| second write    | %-23s |\n", span(second).c_str());
    printf("| third write     | %-23s |\n", span(third).c_str());
    printf("| 24 returned     | %-23s |\n", span(result).c_str());
  }
}

void Teardown(int runs) {
  printf("\nFrom the transport's Abort to the link's three threads joined (microseconds, %d runs):\n\n", runs);
  AnsweringPeer peer(true, true);
  std::vector<double> link_us, bare_us;
  for (int run = 0; run < runs; ++run) {
    EngineOnPort e(PortOf(true));
    usleep(1000);  // the threads wait in their calls
    link_us.push_back(e.TearDownMicros());
    // Three bare threads blocked on a condition, woken and joined.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> bare;
    for (int i = 0; i < 3; ++i)
      bare.emplace_back([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
      });
    usleep(1000);
    auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      go = true;
    }
    cv.notify_all();
    for (std::thread& t : bare) t.join();
    bare_us.push_back(Micros(Clock::now() - t0));
  }
  Figures link = Percentiles(link_us);
  Figures bare = Percentiles(bare_us);
  printf("| what                                  |      p50 |      p99 |\n|---------------------------------------|----------|----------|\n");
  printf("| Abort + Delete (three link threads)   | %8.1f | %8.1f |\n", link.p50_us, link.p99_us);
  printf("| three bare threads woken and joined   | %8.1f | %8.1f |\n", bare.p50_us, bare.p99_us);
}

void TrackInfo(int runs) {
  printf("\nTrack information of 1,000 tracks, title and UID (microseconds per run, %d runs):\n\n", runs);
  const uint32_t tracks = 1000;
  Bytes request = {0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x82, 0, 0, 0};
  std::vector<Bytes> packets;
  size_t total = 0;
  for (uint32_t i = 0; i < tracks; ++i) {
    Bytes index = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    Bytes title = index;
    title.push_back(1);
    std::string name = "Track number " + std::to_string(i);
    title.insert(title.end(), name.begin(), name.end());
    title.push_back(0);
    Bytes uid = index;
    uid.push_back(7);
    for (int b = 0; b < 8; ++b) uid.push_back(static_cast<uint8_t>(i >> (b % 4)));
    packets.push_back(title);
    packets.push_back(uid);
    total += title.size() + uid.size();
  }
  std::vector<double> copy_us, append_us, decode_us;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    std::vector<uint8_t> copied;
    copied.reserve(12 + total);
    copied.insert(copied.end(), request.begin(), request.end());
    for (const Bytes& p : packets) copied.insert(copied.end(), p.begin(), p.end());
    copy_us.push_back(Micros(Clock::now() - t0));

    DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
    cmd->AddRef();
    cmd->Create(0x04, 0x0040, 0x0041, 1, request.data(), static_cast<uint32_t>(request.size()));
    DaxArray<uint8_t> part;
    VelmoraError result = 1;
    t0 = Clock::now();
    for (const Bytes& p : packets) {
      part.resize(0);
      part.append(p.data(), static_cast<uint32_t>(p.size()));
      result = cmd->AppendTrackInfo(part);
    }
    append_us.push_back(Micros(Clock::now() - t0));
    cmd->command = 0x0041;
    IDaxPool* pool = nullptr;
    DaxCreatePool(&pool);
    t0 = Clock::now();
    VelmoraError decoded = cmd->DecodeTrackInfos(2, 0, pool);
    decode_us.push_back(Micros(Clock::now() - t0));
    if (result != DAX_OK || decoded != DAX_OK) printf("run %d: append %d, decode %d\n", run, result, decoded);
    pool->Release();
    cmd->Release();
  }
  Figures copy = Percentiles(copy_us);
  Figures append = Percentiles(append_us);
  Figures decode = Percentiles(decode_us);
  printf("| what                                        |      p50 |      p99 | p50 x |\n"
         "|---------------------------------------------|----------|----------|-------|\n");
  printf("| plain copy of the same bytes                | %8.1f | %8.1f | %5.2f |\n", copy.p50_us, copy.p99_us, 1.0);
  printf("| AppendTrackInfo of the 2,000 packets        | %8.1f | %8.1f | %5.2f |\n", append.p50_us, append.p99_us,
         append.p50_us / copy.p50_us);
  printf("| DecodeTrackInfos into a metapool (pass 2)   | %8.1f | %8.1f | %5.2f |\n", decode.p50_us, decode.p99_us,
         decode.p50_us / copy.p50_us);
}

}  // namespace

int main(int argc, char** argv) {
  const char* fake = nullptr;
  int rounds = 2000;
  int resend_runs = 20;
  bool usb = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--usb") usb = true;
    else if (i + 1 >= argc) break;
    else if (a == "--fake") fake = argv[++i];
    else if (a == "--rounds") rounds = atoi(argv[++i]);
    else if (a == "--resend-runs") resend_runs = atoi(argv[++i]);
  }
  signal(SIGPIPE, SIG_IGN);
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_ERROR);
  if (usb) {
    UsbRoundTrips(rounds);
    return 0;
  }
  RoundTrips(fake, rounds);
  Resends(resend_runs);
  Teardown(200);
  TrackInfo(50);
  return 0;
}
