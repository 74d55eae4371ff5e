// Figures of the iAP2 device (docs/iap2-device.md), side by side in one run:
// - collecting a 4 MiB file transfer in 64 KiB pieces (START and SUCCESS
//   on a link to a scripted device) beside one copy of the same bytes into
//   a buffer reserved at their size;
// - open to ready of the device object against the fake Apple device as a
//   process over the Bluetooth socket transport (synchronisation,
//   identification, authentication with the project's module and a
//   1024-bit key, name and UUID) beside the link's synchronisation alone
//   against the same fake.
// Run by hand: <build>/tests/src/DaxIAP/dax_iap2_device_benchmark

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAP2Device.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "fake_apple_process.h"
#include "iap2_link_rig.h"
#include "transport/DaxIAPTransport.h"

namespace {

const size_t kBenchFileSize = 4u << 20;
const size_t kBenchPiece = 64u << 10;
const char kBenchUrl[] = "bluetooth://00:1B:DC:0F:AA:01";

std::vector<uint8_t> BenchFile() {
  std::vector<uint8_t> file(kBenchFileSize);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return file;
}

/// The device's datagrams of one transfer: SETUP, then FIRST, DATA..., LAST.
std::vector<std::vector<uint8_t>> BenchDatagrams(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> setup = {7, DaxIAP2FileTransfer::kSetup};
  for (int shift = 56; shift >= 0; shift -= 8) setup.push_back(static_cast<uint8_t>(file.size() >> shift));
  setup.insert(setup.end(), {0, 2});
  out.push_back(setup);
  for (size_t at = 0; at < file.size(); at += kBenchPiece) {
    uint8_t code = at == 0 ? DaxIAP2FileTransfer::kFirstData
                   : at + kBenchPiece >= file.size() ? DaxIAP2FileTransfer::kLastData
                                                     : DaxIAP2FileTransfer::kData;
    std::vector<uint8_t> d = {7, code};
    d.insert(d.end(), file.begin() + at, file.begin() + std::min(file.size(), at + kBenchPiece));
    out.push_back(std::move(d));
  }
  return out;
}

void BM_CollectTransfer4MiBIn64KiBPieces(benchmark::State& state) {
  dax_iap_test::Iap2LinkRig rig;
  const DaxIAP2LinkParams params = {1, 5, 65535, 100, 22, 3, 3};
  if (rig.Create(params, 0x04) != DAX_OK) {
    state.SkipWithError("link not up");
    return;
  }
  std::vector<std::vector<uint8_t>> datagrams = BenchDatagrams(BenchFile());
  for (auto _ : state) {
    DaxIAP2FileTransfer transfer;
    transfer.Init_Coverart(7, 1, 0, &rig.link);
    VelmoraError rc = DAX_OK;
    for (const auto& d : datagrams) rc = transfer.Recv(d.data(), d.size(), &rig.link);
    if (rc != DAX_OK || transfer.GetLength() != kBenchFileSize) {
      state.SkipWithError("transfer not complete");
      break;
    }
    benchmark::DoNotOptimize(transfer.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchFileSize));
}
BENCHMARK(BM_CollectTransfer4MiBIn64KiBPieces)->Unit(benchmark::kMillisecond);

void BM_OneCopyOf4MiB(benchmark::State& state) {
  std::vector<uint8_t> file = BenchFile();
  for (auto _ : state) {
    DaxArray<uint8_t> buffer(1);
    buffer.reserve(static_cast<uint32_t>(file.size()));
    buffer.append(file.data(), static_cast<uint32_t>(file.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchFileSize));
}
BENCHMARK(BM_OneCopyOf4MiB)->Unit(benchmark::kMillisecond);

/// The fake, the authentication provider on keys made for the run and the
/// identification pool, shared by the open benchmarks.
struct BenchOpenSetup {
  BenchOpenSetup() {
    const DaxPluginModule* module = nullptr;
    if (DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module) != DAX_OK) return;
    char pattern[] = "/tmp/iap2_device_benchmark_XXXXXX";
    if (!mkdtemp(pattern)) return;
    keys = pattern;
    std::string command = "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=accessory -days 1 -keyout '" + keys +
                          "/key.pem' -outform DER -out '" + keys + "/cert.der' >/dev/null 2>&1";
    if (system(command.c_str()) != 0) return;
    fake.reset(new FakeAppleProcess(
        {"--iap2", "--iap2-identify", "accept", "--device-name", "Fake iPhone", "--device-uuid", "1234-ABCD"}, false,
        false));
    if (!fake->Ready()) return;
    DaxCreateOptions(&options);
    void* made = nullptr;
    DaxClassIO io = {};
    io.options = options;
    std::string url = "appleauth://chip?cert=" + keys + "/cert.der&key=" + keys + "/key.pem";
    if (g_class_factory.Devices().Create(&made, url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io, 0, nullptr))
      return;
    auth = static_cast<IDaxAppleAuth*>(made);
    DaxCreatePool(&pool);
    add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count);
    transport_options = fake->TransportOptions();
    ready = true;
  }
  ~BenchOpenSetup() {
    if (pool) pool->Release();
    if (auth) auth->Release();
    DaxSafeRelease(options);
    fake.reset();
    std::string command = "rm -rf '" + keys + "'";
    if (!keys.empty() && system(command.c_str()) != 0) {
    }
  }
  bool ready = false;
  std::string keys;
  std::unique_ptr<FakeAppleProcess> fake;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  IDaxPool* pool = nullptr;
  std::string transport_options;
};

BenchOpenSetup& OpenSetup() {
  static BenchOpenSetup setup;
  return setup;
}

/// Opens with open(transport) on a fresh transport per iteration, timed up
/// to its return; the fake's lines up to last_event are read between
/// opens (a full pipe would stop it), then the transport is aborted and
/// close(transport) ends the open.
template <class Open, class Close>
void BenchOpens(benchmark::State& state, const char* last_event, Open open, Close close) {
  BenchOpenSetup& s = OpenSetup();
  if (!s.ready) {
    state.SkipWithError("fake or authentication not ready");
    return;
  }
  for (auto _ : state) {
    DaxIAPTransport transport;
    ctli_create_params params{};
    params.url = kBenchUrl;
    params.options = s.transport_options.c_str();
    transport.Create(&params, nullptr);
    VelmoraError rc = open(s, transport);
    state.PauseTiming();
    s.fake->WaitEvent(last_event, 5);
    transport.Abort();
    close();
    transport.Delete();
    if (rc != DAX_OK) {
      state.SkipWithError(("open failed with " + std::to_string(rc)).c_str());
      break;
    }
    state.ResumeTiming();
  }
}

void BM_OpenToReadyAgainstTheFake(benchmark::State& state) {
  DaxIAP2Device iap2;
  BenchOpens(
      state, "iap2_challenge_verified",
      [&](BenchOpenSetup& s, DaxIAPTransport& transport) {
        DaxIAPOpenParameters open;
        open.SetPool(s.pool);
        DaxIAPSinks sinks = {nullptr, nullptr, nullptr};
        DaxIAPComponents components = {&transport, nullptr, s.auth};
        return iap2.Create(kBenchUrl, open, sinks, components, s.options);
      },
      [&] { iap2.Delete(); });
}
BENCHMARK(BM_OpenToReadyAgainstTheFake)->Unit(benchmark::kMillisecond)->Iterations(20);

/// The baseline: the link's synchronisation alone with the same fake.
void BM_LinkSynchronisationAgainstTheFake(benchmark::State& state) {
  dax_iap_test::RecordingListener listener;
  DaxIAP2Link link;
  BenchOpens(
      state, "iap2_synced",
      [&](BenchOpenSetup&, DaxIAPTransport& transport) {
        const DaxIAP2LinkParams link_params = {1, 5, 2048, 1500, 73, 30, 3};
        return link.Create(nullptr, &transport, &listener, link_params, 0);
      },
      [&] { link.Delete(); });
}
BENCHMARK(BM_LinkSynchronisationAgainstTheFake)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
