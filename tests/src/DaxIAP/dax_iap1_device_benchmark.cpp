// Figures of the iAP1 device (docs/iap1-stack.md), side by side in one run:
// - EncodeArtwork of 320 x 320 and 640 x 640 RGB 565 artwork into a PNG,
//   beside libpng writing the same pixels already in BGRA (the
//   conversion's share is the difference);
// - a browse page of 100 artists (its walk and listing) beside one plain
//   round trip of the same transport (SendIAP1Command of a count), which
//   the page's commands and answers are to be compared with;
// - multimedia pass 2 of 1,000 tracks with the indexing cache still to
//   build and with it built;
// - a synchronous artwork fetch answered by the cache beside one that
//   transfers the 320 x 320 artwork.
// Against the fake Apple device's iAP1 device and a generated library as a
// process over Bluetooth (AF_UNIX), with the real authentication component:
//   <build>/tests/src/DaxIAP/dax_iap1_device_benchmark

#include <benchmark/benchmark.h>
#include <png.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaxIAP1Artwork.h"
#include "iap1_fake_device_rig.h"

namespace iap1_device_benchmark_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// Device-format artwork: pixel format 2, width, height, row size, rows.
std::vector<uint8_t> Artwork(uint32_t side) {
  std::vector<uint8_t> bytes(17 + side * side * 2);
  bytes[0] = 2;
  bytes[1] = static_cast<uint8_t>(side >> 8);
  bytes[2] = static_cast<uint8_t>(side);
  bytes[3] = static_cast<uint8_t>(side >> 8);
  bytes[4] = static_cast<uint8_t>(side);
  uint32_t row = side * 2;
  bytes[13] = static_cast<uint8_t>(row >> 24);
  bytes[14] = static_cast<uint8_t>(row >> 16);
  bytes[15] = static_cast<uint8_t>(row >> 8);
  bytes[16] = static_cast<uint8_t>(row);
  for (size_t i = 17; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

void BM_EncodeArtwork(benchmark::State& state) {
  std::vector<uint8_t> source = Artwork(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    DaxArray<uint8_t> bytes;
    bytes.append(source.data(), static_cast<uint32_t>(source.size()));
    if (IAP1EncodeArtwork(nullptr, &bytes) != DAX_OK) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_EncodeArtwork)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

void PngToMemory(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void BM_LibpngBgra(benchmark::State& state) {
  uint32_t side = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> pixels(side * side * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(i * 131 + (i >> 9));
  for (auto _ : state) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      state.SkipWithError("libpng failed");
      break;
    }
    png_set_write_fn(png, &out, PngToMemory, nullptr);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (uint32_t y = 0; y < side; ++y) png_write_row(png, pixels.data() + y * side * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibpngBgra)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

/// The fake with a library of 1,000 tracks by 100 artists, 10 podcasts of
/// 5 episodes, 20 audiobooks; track 0 with 320 x 320 artwork.
class DeviceBench : public IAP1FakeDeviceRig {
 public:
  void TestBody() override {}
  bool Start() {
    IAP1FakeDeviceRig::SetUpTestSuite();
    SetUp();
    std::ostringstream lib;
    lib << R"({"library_name": "Bench", "tracks": [)";
    for (int t = 0; t < 1000; ++t) {
      lib << (t ? "," : "") << R"({"title": "Track )" << t << R"(", "artist": "Artist )" << t / 10
          << R"(", "album": "Album )" << t / 10 << R"(", "uid": ")" << 0x1000 + t << '"';
      if (t == 0)
        lib << R"(, "caps": "0x4", "artwork": {"1": {"pixels": "@)" << HEADUNIT_SOURCE_DIR
            << R"(/tools/fake_apple_device/examples/evening_320.rgb565"}})";
      if (t >= 900 && t < 950) lib << R"(, "kind": "podcast", "podcast": "Show )" << (t - 900) / 5 << '"';
      if (t >= 950 && t < 970) lib << R"(, "kind": "audiobook")";
      lib << "}";
    }
    lib << "]}";
    std::string file = keys + "/library.json";
    std::ofstream(file) << lib.str();
    StartFake(R"("lingoes": {"0": {"options": "0x802000", "version": [1, 9]}, "3": {"options": "0", "version": [1, 5]},
                 "4": {"options": "0x83", "version": [1, 14]}})",
              {"--library", file});
    if (!fake->Ready()) return false;
    connection.reset(new Connection(transport_options));
    if (!connection->made) return false;
    connection->NameExtendedLingo();
    device.reset(new DaxIAP1Device());
    return connection->Create(device.get(), auth, options) == DAX_OK;
  }
  void Stop() {
    if (connection) connection->transport.Abort();
    if (device) device->Delete();
    device.reset();
    connection.reset();
    TearDown();
  }
  VelmoraError Browse(const char* query) {
    IDaxPool* pool = nullptr;
    std::string url = std::string("iap://") + kUrl + query;
    VelmoraError err = device->Browse(url.c_str(), &pool, nullptr);
    if (pool) pool->Release();
    return err;
  }
  /// The database commands the fake received since the last call.
  size_t Commands() {
    size_t n = 0;
    if (!fake->Command("mark")) return 0;
    while (!fake->WaitEvent("iap1_db", 0).empty()) ++n;
    return n;
  }

  std::unique_ptr<Connection> connection;
  std::unique_ptr<DaxIAP1Device> device;
};

DeviceBench* g_bench = nullptr;

void BM_BrowsePage100(benchmark::State& state) {
  // Two folders in turn: each page walks the selection again.
  bool artists = false;
  int page = 0;
  for (auto _ : state) {
    // The fake's event lines read now and then, so that its output never
    // fills and holds it up.
    if (++page % 10 == 0) {
      state.PauseTiming();
      g_bench->Commands();
      state.ResumeTiming();
    }
    artists = !artists;
    if (g_bench->Browse(artists ? "?pid=1&ctx=1-2&index=1&count=100" : "?pid=1&ctx=1-3&index=1&count=100") != DAX_OK)
      state.SkipWithError("browse failed");
  }
  g_bench->Commands();
  g_bench->Browse("?pid=1&ctx=1-2&index=1&count=100");
  state.counters["commands"] = static_cast<double>(g_bench->Commands());
  state.counters["answers"] = 102;  // two single answers and 100 records
}
BENCHMARK(BM_BrowsePage100)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_PlainRoundTrip(benchmark::State& state) {
  DaxIAP1& engine = g_bench->device->Engine();
  const uint8_t category = 2;
  for (auto _ : state) {
    DaxIAP1Cmd* answer = nullptr;
    if (engine.SendIAP1Command(&answer, 4, 0x0018, 0x0019, 0, -1, &category, 1) != DAX_OK)
      state.SkipWithError("round trip failed");
    if (answer) answer->Release();
  }
}
BENCHMARK(BM_PlainRoundTrip)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_Pass2Of1000(benchmark::State& state) {
  bool build = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_bench->Commands();
    if (build) g_bench->device->Indexing().ClearCache();
    state.ResumeTiming();
    if (g_bench->Browse("?pid=1&mmpass=2&index=1&count=1000") != DAX_OK) state.SkipWithError("pass failed");
  }
}
BENCHMARK(BM_Pass2Of1000)->Arg(1)->Arg(0)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_ArtworkFetch(benchmark::State& state) {
  bool hit = state.range(0) != 0;
  DaxIAPResponseFactory factory(&g_bench->device->Responses());
  DaxArray<uint8_t> image(1);
  g_bench->device->Artwork().GetArtworkUIDSync(&g_bench->device->Engine(), 0x1000, &image, &factory);
  for (auto _ : state) {
    if (!hit) {
      state.PauseTiming();
      g_bench->device->ArtworkImages().Clear();
      state.ResumeTiming();
    }
    if (g_bench->device->Artwork().GetArtworkUIDSync(&g_bench->device->Engine(), 0x1000, &image, &factory) != DAX_OK ||
        image.length() == 0)
      state.SkipWithError("fetch failed");
  }
}
BENCHMARK(BM_ArtworkFetch)->Arg(1)->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace iap1_device_benchmark_local

int main(int argc, char** argv) {
  using iap1_device_benchmark_local::g_bench;
  benchmark::Initialize(&argc, argv);
  g_bench = new iap1_device_benchmark_local::DeviceBench();
  if (!g_bench->Start()) {
    fprintf(stderr, "the fake Apple device did not come up\n");
    return 1;
  }
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  benchmark::RunSpecifiedBenchmarks();
  g_bench->Stop();
  delete g_bench;
  return 0;
}
