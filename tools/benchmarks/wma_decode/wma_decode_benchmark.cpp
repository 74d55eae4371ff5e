// The WMA plug-in's decoding as the engine drives it, measured: the plug-in
// loaded by the engine's host, a codec made by its factory, every packet of
// a stream file handed to Decode one at a time, as wma_decode does. Per
// stream one line:
//
//   <file> packets N pcm_seconds S x_real_time X|refused allocations_opening A
//   allocations_per_frame P peak_heap B reconstruction_need R (3Fo/2 x channels x 4)
//
// A counting allocator (malloc and friends interposed in this program, which
// the plug-in's calls reach) counts the allocations while Decode runs and
// the peak of the bytes an instance holds from its creation to its release;
// the table registry, loaded once per process, is loaded by a first codec
// before the measured one. Not a test: run by wma_decode_benchmark.py.
//
//   wma_decode_benchmark <plugin.so> <tables file> <stream file>...
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DaxAudioCodec.h"
#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "wma_stream_file.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
bool g_counting = false;
long g_allocations = 0;
long long g_live = 0;
long long g_peak = 0;

void Grew(void* p) {
  if (!p || !g_counting) return;
  ++g_allocations;
  g_live += static_cast<long long>(malloc_usable_size(p));
  if (g_live > g_peak) g_peak = g_live;
}
void Shrinking(void* p) {
  if (p && g_counting) g_live -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

extern "C" void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Grew(p);
  return p;
}
extern "C" void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Grew(p);
  return p;
}
extern "C" void* realloc(void* old, size_t n) {
  Shrinking(old);
  void* p = __libc_realloc(old, n);
  Grew(p);
  return p;
}
extern "C" void free(void* p) {
  Shrinking(p);
  __libc_free(p);
}

namespace {

class CountingSink : public DaxAudioCodecCallback {
 public:
  VelmoraError DeliverPCM(const void*, uint64_t bytes, const VelmoraMediaType* type, int64_t, uint32_t) override {
    if (type && type->channels) samples += bytes / (2u * type->channels);
    ++blocks;
    return DAX_OK;
  }
  uint64_t samples = 0;
  uint64_t blocks = 0;
};

IDaxAudioCodec* NewCodec() {
  DaxClassAttributes attributes{};
  attributes.iid = IDaxAudioCodec::iid;
  attributes.io.options = g_class_factory.Options();
  void* object = nullptr;
  if (DaxPluginHost::OfferTo(&object, attributes, "DaxCreateCodecWMA") != DAX_OK) return nullptr;
  return static_cast<IDaxAudioCodec*>(object);
}

// The frame size a stream of this rate has (the format's rule for
// versions 1 to 3 without the options that change it).
uint32_t FrameSize(uint32_t rate) {
  if (rate <= 16000) return 512;
  if (rate <= 22050) return 1024;
  if (rate <= 48000) return 2048;
  if (rate <= 96000) return 4096;
  return 8192;
}

void Measure(const char* path) {
  WmaStreamFile file;
  if (!file.Open(path)) {
    std::printf("%s error: %s\n", path, file.error().c_str());
    return;
  }
  const std::vector<uint8_t>& block = file.format_block();
  const uint32_t channels = block.size() >= 4 ? (block[2] | (block[3] << 8)) : 0;
  const uint32_t rate = block.size() >= 8 ? (block[4] | (block[5] << 8) | (block[6] << 16) | (block[7] << 24)) : 0;
  // The registry and the plug-in's process-wide tables come with the first codec.
  CountingSink warm;
  if (IDaxAudioCodec* first = NewCodec()) {
    first->Initialize(&warm, DAX_FORMAT_BLOCK_WAVE, block.data(), static_cast<uint32_t>(block.size()), file.block_align());
    first->Release();
  }
  g_allocations = 0;
  g_live = g_peak = 0;
  g_counting = true;
  IDaxAudioCodec* codec = NewCodec();
  CountingSink sink;
  VelmoraError err = codec ? codec->Initialize(&sink, DAX_FORMAT_BLOCK_WAVE, block.data(),
                                               static_cast<uint32_t>(block.size()), file.block_align())
                           : DAXERR_OUT_OF_MEMORY;
  const long opening = g_allocations;
  std::chrono::duration<double> spent{0};
  if (err == DAX_OK) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < file.packet_count(); ++i)
      codec->Decode(file.packet(i), file.block_align(), file.packet_time_ms(i) * DAX_TIME_UNITS_PER_MS, 1);
    spent = std::chrono::steady_clock::now() - start;
  }
  const long decoding = g_allocations - opening;
  if (codec) codec->Release();
  g_counting = false;
  const uint32_t fo = FrameSize(rate);
  const double audio = rate ? static_cast<double>(sink.samples) / rate : 0.0;
  // Frames decoded: the PCM over the frame size (packets while none comes out).
  const uint64_t frames = sink.samples ? (sink.samples + fo - 1) / fo : file.packet_count();
  std::printf("%s packets %zu pcm_seconds %.3f", path, file.packet_count(), audio);
  if (err != DAX_OK)
    std::printf(" x_real_time refused_at_open_%d", err);
  else if (sink.samples == 0)
    std::printf(" x_real_time refused");
  else
    std::printf(" x_real_time %.1f", audio / spent.count());
  std::printf(" allocations_opening %ld allocations_per_frame %.3f peak_heap %lld reconstruction_need %u\n", opening,
              frames ? static_cast<double>(decoding) / frames : 0.0, g_peak, 3 * fo / 2 * channels * 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 4 ? stderr : stdout, "usage: wma_decode_benchmark <plugin.so> <tables file> <stream file>...\n");
    return argc < 4 ? 2 : 0;
  }
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, argv[2]);
  const DaxPluginModule* module = nullptr;
  if (DaxPluginHost::Load(argv[1], &module) != DAX_OK) {
    std::fprintf(stderr, "wma_decode_benchmark: cannot load %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) Measure(argv[i]);
  return 0;
}
