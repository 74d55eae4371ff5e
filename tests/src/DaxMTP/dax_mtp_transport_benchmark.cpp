// The transaction engine's cost over the USB library, against the fake MTP
// device as a process (docs/mtp-transport.md):
//  - GetObjectInfo round trips through the wrapper beside the same
//    container bytes written and read directly on the library handle;
//  - GetPartialObject in 32 KiB and 1 MiB pages beside direct bulk reads of
//    the same transactions;
//  - the fake's own send rate (raw packets read directly) as the ceiling.
//   <build>/tests/src/DaxMTP/dax_mtp_transport_benchmark

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMTPLibImpl.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "fake_mtp_process.h"

namespace {

constexpr uint32_t kBenchTimeoutMs = 10000;
constexpr uint32_t kFileHandle = 1;
constexpr size_t kFileBytes = 8u << 20;

// One fake serving one 8 MiB file, opened once for all benchmarks.
struct BenchDevice {
  BenchDevice() {
    char pattern[] = "/tmp/mtp_bench_XXXXXX";
    dir = mkdtemp(pattern);
    std::string file = dir + "/data.bin";
    FILE* f = fopen(file.c_str(), "wb");
    std::vector<uint8_t> bytes(kFileBytes, 0x5A);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    fake.reset(new FakeMtpProcess({"--storage", "Bench=" + dir}));
    g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, fake->UsbDir().c_str());
    DaxMTPDevAttrs attributes = {};
    lib.CreateMTPDevice("mtp://1-2", attributes, nullptr);
    lib.OpenMTPDevice(nullptr, kBenchTimeoutMs);
  }
  ~BenchDevice() {
    lib.CloseMTPDevice();
    lib.DestroyMTPDevice();
    fake.reset();
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  IDaxUSBLib* Usb() { return lib.Handle()->usbLib; }
  DaxUSBDevice* Device() { return lib.Handle()->transport->Device(); }
  // One transaction by hand: the command container, then bulk reads until
  // the response container has arrived. Returns the bytes read.
  size_t Direct(uint16_t code, std::vector<uint32_t> params, std::vector<uint8_t>* buffer) {
    uint32_t tid = lib.Handle()->transport->NextTransactionID(1, 1);
    uint8_t c[32] = {0};
    uint32_t length = 12 + 4 * static_cast<uint32_t>(params.size());
    memcpy(c, &length, 4);
    c[4] = 1;
    memcpy(c + 6, &code, 2);
    memcpy(c + 8, &tid, 4);
    for (size_t i = 0; i < params.size(); ++i) memcpy(c + 12 + 4 * i, &params[i], 4);
    Usb()->BulkWrite(Device(), 0x02, c, static_cast<int>(length), kBenchTimeoutMs);
    size_t total = 0;
    for (;;) {
      int r = Usb()->BulkRead(Device(), 0x81, buffer->data(), static_cast<int>(buffer->size()), kBenchTimeoutMs);
      if (r < 0) return 0;
      total += static_cast<size_t>(r);
      // A response container of 12 bytes ends the transaction.
      if (r >= 12 && (*buffer)[4] == 3) return total;
    }
  }

  std::string dir;
  std::unique_ptr<FakeMtpProcess> fake;
  DaxMTPLibImpl lib;
};

BenchDevice& Bench() {
  static BenchDevice* device = new BenchDevice;
  return *device;
}

void BM_GetObjectInfoWrapper(benchmark::State& state) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  BenchDevice& b = Bench();
  for (auto _ : state) {
    DaxMTPObjectInfo info;
    if (b.lib.GetObjectInfo(kBenchTimeoutMs, kFileHandle, &info) != DAX_OK) state.SkipWithError("GetObjectInfo");
    b.fake->Discard();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetObjectInfoWrapper)->UseRealTime();

void BM_GetObjectInfoDirect(benchmark::State& state) {
  BenchDevice& b = Bench();
  std::vector<uint8_t> buffer(16384);
  for (auto _ : state) {
    if (b.Direct(0x1008, {kFileHandle}, &buffer) == 0) state.SkipWithError("direct");
    b.fake->Discard();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetObjectInfoDirect)->UseRealTime();

void BM_GetPartialObjectWrapper(benchmark::State& state) {
  BenchDevice& b = Bench();
  const uint32_t page = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(page);
  uint64_t offset = 0;
  for (auto _ : state) {
    uint32_t got = 0;
    if (b.lib.GetPartialObject(kBenchTimeoutMs, kFileHandle, offset, page, buffer.data(), &got) != DAX_OK)
      state.SkipWithError("GetPartialObject");
    offset = (offset + page) % (kFileBytes - page);
    b.fake->Discard();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(BM_GetPartialObjectWrapper)->Arg(32 << 10)->Arg(1 << 20)->UseRealTime();

void BM_GetPartialObjectDirect(benchmark::State& state) {
  BenchDevice& b = Bench();
  const uint32_t page = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buffer(page + 512);
  uint64_t offset = 0;
  for (auto _ : state) {
    if (b.Direct(0x101B, {kFileHandle, static_cast<uint32_t>(offset), page}, &buffer) == 0)
      state.SkipWithError("direct");
    offset = (offset + page) % (kFileBytes - page);
    b.fake->Discard();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * page);
}
BENCHMARK(BM_GetPartialObjectDirect)->Arg(32 << 10)->Arg(1 << 20)->UseRealTime();

// The ceiling: the fake's raw packets, read directly.
void BM_FakeSendRate(benchmark::State& state) {
  BenchDevice& b = Bench();
  const int bytes = 1 << 20;
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    b.fake->Send("flood 0x81 " + std::to_string(bytes));
    int total = 0;
    while (total < bytes) {
      int r = b.Usb()->BulkRead(b.Device(), 0x81, buffer.data(), static_cast<int>(buffer.size()), kBenchTimeoutMs);
      if (r <= 0) break;
      total += r;
    }
    b.fake->WaitEvent("done");
    b.fake->Discard();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_FakeSendRate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
