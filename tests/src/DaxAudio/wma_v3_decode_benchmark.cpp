// Version-3 decoding speed on streams of our writer (docs/wma-decoder.md
// records the figures): stereo 44.1 kHz 16 bits and 5.1 48 kHz 24 bits,
// whole decodes from open to the last sample, reported as times real time
// (the counter "x_real_time") and allocations per frame after open.
//   <build>/tests/src/DaxAudio/wma_v3_decode_benchmark
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "support/wma_failing_allocator.h"
#include "wma_decoder.h"
#include "wma_open.h"
#include "wma_stream_writer.h"
#include "wma_tables_synth.h"
#include "support/wma_synth_tables.h"

namespace {

// The writer codes with tables of this seed and the decoder reads the installed ones, so
// InstallTables and spec.tableSeed must use the same value.
const uint64_t kTableSeed = 21;

// Later calls return at once, so Run can call it at its start however often the library enters a
// benchmark.
void InstallTables() {
  static bool done = false;
  if (done) return;
  wma_test::InstallSynthTables(kTableSeed);
  done = true;
}

// Decodes the whole stream; the samples delivered per channel.
uint64_t DecodeAll(const wma_stream_writer::Written& w, std::vector<uint8_t>& buffer, uint64_t* allocations) {
  WmaDecoder* d = wma_dec_create();
  // The output repeats the stream's own rate, channels and mask in packed containers: 24 bits take
  // 24 / 8 = 3 bytes.
  WmaPcmFormat o = {w.format.sampleRate, w.format.channels, w.format.channelMask, w.format.bitsPerSample,
                    static_cast<uint32_t>(w.format.bitsPerSample / 8), 0};
  uint32_t status = 0;
  wma_test::FailingAllocator counter;
  if (wma_dec_open(d, &w.format, &o, nullptr, &status) < 0) {
    wma_dec_destroy(d);
    return 0;
  }
  // Taken after open, so that the difference at the end leaves out what open itself allocated.
  const uint64_t opened = counter.attempts();
  uint64_t samples = 0;
  size_t next = 0;
  const size_t block = w.format.blockAlign;
  // The status left by each call picks the next one: submit a packet, decode, or fetch PCM. Any
  // other status, or a negative result, ends the loop with the samples counted so far.
  for (;;) {
    int32_t result = 0;
    if (status == WMA_STATUS_INPUT_NEEDED) {
      // Once all packets are in, an empty submission tells the decoder that no more input follows,
      // so it can hand out what it still holds.
      if (next == w.packetCount)
        result = wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
      else
        result = wma_dec_submit_packet(d, w.packets.data() + block * next++, static_cast<int32_t>(block), 1, 0, 0, 0,
                                       &status);
    } else if (status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      result = wma_dec_decode(d, &ready, &status);
    } else if (status == WMA_STATUS_PCM_READY) {
      uint32_t delivered = 0, bytes = 0;
      uint64_t time = 0;
      result = wma_dec_get_pcm(d, 4096, &delivered, buffer.data(), static_cast<uint32_t>(buffer.size()), &bytes,
                               &time, &status, nullptr);
      samples += delivered;
    } else {
      break;
    }
    if (result < 0) break;
  }
  *allocations = counter.attempts() - opened;
  wma_dec_destroy(d);
  return samples;
}

// Writing the stream stays outside the timed loop. Each iteration then times one whole DecodeAll,
// including create, open and destroy.
void Run(benchmark::State& state, uint16_t channels, uint32_t mask, uint16_t bits, uint32_t rate) {
  InstallTables();
  wma_stream_writer::Spec spec;
  spec.channels = channels;
  spec.channelMask = mask;
  spec.bitsPerSample = bits;
  spec.sampleRate = rate;
  // Gives 8000 * 2 * 2 = 32000 bytes per second for 16-bit stereo and 8000 * 6 * 3 = 144000 for
  // 24-bit 5.1.
  spec.bytesPerSecond = 8000u * channels * (bits / 8u);
  spec.sizesLog2 = 2;
  spec.groups = channels == 2 ? wma_stream_writer::Groups::kMidSide : wma_stream_writer::Groups::kMixed;
  spec.frames = 200;
  spec.tableSeed = kTableSeed;
  spec.seed = 5;
  wma_stream_writer::Written w;
  std::string error;
  if (!wma_stream_writer::Write(spec, &w, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Room for the 4096 samples per channel that DecodeAll asks for at a time: 16384 bytes for
  // stereo, 73728 for 5.1.
  std::vector<uint8_t> buffer(4096 * channels * (bits / 8));
  uint64_t samples = 0, allocations = 0;
  for (auto _ : state) {
    samples = DecodeAll(w, buffer, &allocations);
    benchmark::DoNotOptimize(buffer.data());
  }
  const double seconds = static_cast<double>(samples) / rate;
  // kIsRate divides the audio seconds of all iterations by the elapsed time, which gives the
  // multiple of real time.
  state.counters["x_real_time"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // DecodeAll overwrites the count on each run, so this is the last iteration's figure over the
  // 200 frames, not a sum.
  state.counters["allocations_per_frame"] = static_cast<double>(allocations) / spec.frames;
}

void BM_V3Stereo44k16(benchmark::State& state) { Run(state, 2, 0x3, 16, 44100); }
void BM_V3FiveOne48k24(benchmark::State& state) { Run(state, 6, 0x3F, 24, 48000); }

BENCHMARK(BM_V3Stereo44k16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V3FiveOne48k24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
