// Decoders created and destroyed on two threads while a third decodes: the
// process-wide tables are built once, so ThreadSanitizer has nothing to say.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wma_test_decoder.h"
#include "wma_band_tables.h"
#include "wma_fixed.h"
#include "wma_huffman.h"
#include "wma_shared_routines.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace {

// Runs two threads that create and destroy decoders beside a third that also decodes prefix codes,
// so that their use of the process-wide tables overlaps. A start barrier holds each thread until
// all three have arrived. Faults inside the threads go to an atomic flag, which the main thread
// checks after the joins. The registry is freed only then, because the decoding thread walks its
// nodes.
TEST(DecoderThreadsTest, TwoThreadsCreateAndDestroyWhileAThirdDecodes) {
  const std::vector<uint8_t> file = wma_tables_synth::WriteFile(21);
  WmaTableRegistry* registry = nullptr;
  ASSERT_EQ(wma_tables_parse(file.data(), file.size(), &registry, nullptr, nullptr), WMA_OK);
  const WmaTableEntry* code = wma_tables_find(registry, "rl_class2");
  ASSERT_NE(code, nullptr);

  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  auto startTogether = [&] {
    // Each thread counts itself in once and then yields until the count is 3, so the number here
    // must match the number of threads started.
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
  };
  auto churn = [&] {
    startTogether();
    for (int i = 0; i < 30; ++i) {
      WmaDecoder* decoder = nullptr;
      if (wma_test::BuildOpenedDecoder(wma_test::TestStream{}, &decoder) != WMA_OK) failed = true;
      // What opening and a first frame read of the shared tables: the
      // channels' start gain and a band-extension square root.
      if (wma_gain_mantissa(wma_rec_db_to_fixed(0, 0)) != 0x40000000) failed = true;
      if (wma_dsp_sqrt_approx(0x10000000u) != (1u << 28)) failed = true;
      wma_dec_destroy(decoder);
    }
  };
  auto decode = [&] {
    startTogether();
    std::vector<uint8_t> bits(4096);
    // A fixed pattern, 7, 158, 53 and so on modulo 256, so each round reads the same bits.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 151 + 7);
    for (int round = 0; round < 30; ++round) {
      WmaDecoder* decoder = nullptr;
      if (wma_test::BuildOpenedDecoder(wma_test::TestStream{}, &decoder) != WMA_OK) failed = true;
      // The lines below write through the decoder, so the thread ends here without one.
      if (!decoder) return;
      decoder->core->reservoir = 0;
      wma_dec_init_bit_reader(&decoder->reader, decoder);
      wma_bits_load_packet(&decoder->reader, bits.data(), static_cast<int32_t>(bits.size()), 1, 1, 1);
      uint32_t length;
      uint32_t value;
      uint64_t sum = 0;
      // The decode gives the code's length and the skip moves the reader past it; the loop ends at
      // the first result other than WMA_OK.
      while (wma_huff_decode(code->nodes, &decoder->reader, &length, &value, nullptr) == WMA_OK &&
             wma_bits_skip(&decoder->reader, length) == WMA_OK) {
        // The remainder 0..299 less 40 keeps the level within -40..259, whatever the code's value.
        sum += wma_gain_mantissa(wma_rec_db_to_fixed(static_cast<int32_t>(value % 300) - 40, 0));
        sum += wma_dsp_sqrt_approx(0x10000000u + value * 4099u);
      }
      // The sum stays 0 when not one code was decoded, which would make the round meaningless.
      if (sum == 0) failed = true;
      wma_dec_destroy(decoder);
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  std::thread c(decode);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(failed.load());
  wma_tables_free(registry);
}

}  // namespace
