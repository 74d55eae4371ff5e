// Figures of the engine's identification (docs/iap1-stack.md), side by side
// in one run against the fake Apple device's iAP1 device on Wi-Fi:
// - a full IDPS identification with authentication (the real
//   authentication component signing the fake's challenge);
// - the same number of plain request/answer round trips (RequestiPodName)
//   on the same transport;
// - the signature alone through the authentication component;
// - the certificate transfer alone at maximum payloads 506 and 65535.
//
//   dax_iap1_identify_benchmark --fake <fake_apple_device.py> --device <iap1_device.json>
//       --auth-module <libDaxAppleAuth.so> [--runs N]
//
// Run it in its own network namespace (tools/testing/in_namespace.sh): it
// uses the fixed port 49712. Key and certificate are made in a temporary
// directory with openssl and removed afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP1.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxInterfaces.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "fake_apple_process.h"
#include "iap1_link_support.h"
#include "transport/DaxIAPTransport.h"

namespace {

typedef std::chrono::steady_clock Clock;
constexpr int kIdentifyBenchPort = 49712;

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

struct Stats {
  double p50, p90, max;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

/// One connection to the fake with an engine on it.
struct Connection {
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  IDaxOptions* options = nullptr;
  DaxIAPOpenParameters open;
  dax_iap_test::NullIAP1Owner owner;
  DaxIAP1 engine;
  bool ok = false;
  explicit Connection(IDaxAppleAuth* auth) {
    std::string port = "wifi_port=" + std::to_string(kIdentifyBenchPort);
    ctli_create_params params{};
    params.url = "wifi://phone";
    params.options = port.c_str();
    if (transport.Create(&params, nullptr) != DAX_OK) return;
    DaxCreatePool(&pool);
    add_to_metapool(pool, iAP1_meta_entries, iAP1_meta_entries_count);
    DaxCreateOptions(&options);
    options->SetOption(DAXOPTION_IAP_ACCESSORY_NAME, "Bench");
    options->SetOption(DAXOPTION_IAP_MODEL_IDENTIFIER, "HU-1");
    options->SetOption(DAXOPTION_IAP_MANUFACTURER, "Velmora");
    options->SetOption(DAXOPTION_IAP_FIRMWARE_VERSION, "1.0.0");
    options->SetOption(DAXOPTION_IAP_HARDWARE_VERSION, "1.0.0");
    open.SetPool(pool);
    ok = engine.Create(open, DaxIAPComponents{&transport, nullptr, auth}, options, &owner) == DAX_OK;
  }
  ~Connection() {
    transport.Abort();
    engine.Delete();
    transport.Delete();
    if (pool) pool->Release();
    if (options) options->Release();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string fake, device, module;
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--fake") fake = argv[i + 1];
    else if (a == "--device") device = argv[i + 1];
    else if (a == "--auth-module") module = argv[i + 1];
    else if (a == "--runs") runs = atoi(argv[i + 1]);
  }
  if (fake.empty() || device.empty() || module.empty()) {
    fprintf(stderr, "usage: %s --fake <script> --device <json> --auth-module <so> [--runs N]\n", argv[0]);
    return 2;
  }
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  char dir[] = "/tmp/iap1_identify_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string cert = std::string(dir) + "/cert.der", key = std::string(dir) + "/key.pem";
  std::string make = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 2 -keyout " + key +
                     " -outform DER -out " + cert + " 2>/dev/null";
  if (system(make.c_str()) != 0) return 1;
  const DaxPluginModule* loaded = nullptr;
  if (DaxPluginHost::Load(module.c_str(), &loaded) != DAX_OK) return 1;
  void* made = nullptr;
  std::string url = "appleauth://bench?cert=" + cert + "&key=" + key;
  if (g_class_factory.Devices().Create(&made, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, DaxClassIO{}, 0,
                                       nullptr) != DAX_OK)
    return 1;
  IDaxAppleAuth* auth = static_cast<IDaxAppleAuth*>(made);
  dax_iap_test::FakeAppleProcess peer(fake, kIdentifyBenchPort,
                                     {"--profile", "iap1-ack", "--iap1-device", device, "--quit-on-eof"});

  std::vector<double> identify_us, trips_us, sign_us, cert506_us, cert65535_us;
  int requests = 0;
  for (int run = 0; run < runs; ++run) {
    // A full identification on a fresh connection.
    {
      Connection c(auth);
      if (!c.ok) continue;
      auto start = Clock::now();
      VelmoraError err = c.engine.Identification();
      auto end = Clock::now();
      if (err) {
        printf("run %d: identification %d\n", run, err);
        continue;
      }
      identify_us.push_back(Micros(start, end));
      // The accessory's requests of an identification: StartIDPS, 0x11,
      // four options (lingo 10 is removed off USB: three), tokens, EndIDPS,
      // version, versions of the lingoes without options (one).
      requests = 9;
      // The same number of plain round trips on the same transport.
      start = Clock::now();
      for (int i = 0; i < requests; ++i) {
        DaxString name;
        c.engine.RequestIpodName(&name);
      }
      trips_us.push_back(Micros(start, Clock::now()));
      // The certificate alone, at two maximum payloads (the device answers
      // each section, then asks for a signature, which goes on meanwhile).
      DaxArray<uint8_t> certificate(1);
      c.engine.GetCertificate(&certificate);
      for (uint32_t max : {506u, 65535u}) {
        c.engine.SetMaxOutgoingPayload(max);
        start = Clock::now();
        err = c.engine.SendCertificate(0x7000 + run, certificate);
        (max == 506 ? cert506_us : cert65535_us).push_back(Micros(start, Clock::now()));
        usleep(20000);  // the signature the device asked for goes out first
      }
    }
    // The signature alone through the component.
    uint8_t challenge[20], signature[128];
    for (int i = 0; i < 20; ++i) challenge[i] = static_cast<uint8_t>(run * 7 + i);
    uint32_t length = 0;
    auto start = Clock::now();
    auth->SignChallenge(signature, sizeof signature, &length, challenge, sizeof challenge);
    sign_us.push_back(Micros(start, Clock::now()));
  }
  Stats id = Of(identify_us), trips = Of(trips_us), sign = Of(sign_us), c506 = Of(cert506_us),
        c65535 = Of(cert65535_us);
  printf("\nIdentification with authentication against the fake (Python) on Wi-Fi, %zu runs (ms):\n\n",
         identify_us.size());
  printf("| what | p50 | p90 | max | p50 x |\n|---|---|---|---|---|\n");
  printf("| %d RequestiPodName round trips | %.2f | %.2f | %.2f | 1.00 |\n", requests, trips.p50 / 1000,
         trips.p90 / 1000, trips.max / 1000);
  printf("| full IDPS identification with authentication | %.2f | %.2f | %.2f | %.2f |\n", id.p50 / 1000,
         id.p90 / 1000, id.max / 1000, id.p50 / trips.p50);
  printf("| signature alone (authentication component) | %.2f | %.2f | %.2f | %.2f |\n", sign.p50 / 1000,
         sign.p90 / 1000, sign.max / 1000, sign.p50 / trips.p50);
  printf("| certificate transfer, maximum payload 506 | %.2f | %.2f | %.2f | %.2f |\n", c506.p50 / 1000,
         c506.p90 / 1000, c506.max / 1000, c506.p50 / trips.p50);
  printf("| certificate transfer, maximum payload 65535 | %.2f | %.2f | %.2f | %.2f |\n", c65535.p50 / 1000,
         c65535.p90 / 1000, c65535.max / 1000, c65535.p50 / trips.p50);
  IDaxDevice* registered = nullptr;
  if (auth->QueryInterface(reinterpret_cast<void**>(&registered), IDaxDevice::iid) == DAX_OK) {
    auth->Release();
    g_class_factory.Devices().Disconnect(registered, nullptr);
    registered->Release();
  }
  std::string remove = std::string("rm -rf ") + dir;
  return system(remove.c_str()) == 0 ? 0 : 1;
}
