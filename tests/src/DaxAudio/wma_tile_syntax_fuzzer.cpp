// Fuzz target: the version-3 channel groups, quantiser step and modifiers,
// and the two value readers over the same bits as a payload.
#include "wma_channel_groups.h"
#include "wma_syntax_fuzz.h"

using namespace wma_syntax_fuzz;

// Uses the leading bytes of the input to set up a decoder, its tables and its counts, then runs
// the readers for channel groups, step and modifiers in that order, stopping at the first negative
// result. The bytes after the configuration are then read again as a payload by the two value
// readers in turn. Require checks the results and ranges.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kConfigBytes) return 0;
  Decoder holder(StreamOf(data), 8);
  WmaDecoder* d = holder.get();
  d->core->reservoir = 0;
  wma_dec_init_bit_reader(&d->reader, d);
  InstallTables(d, data);
  // The division comes before the remainder, so the count lies in 1..channelCount. With a byte of
  // 50 and 6 channels, 50 / 7 is 7, 7 % 6 is 1, and the count is 2.
  d->core->listedCount = static_cast<int16_t>(1 + data[3] / 7 % d->core->channelCount);
  d->core->quantStep = 90;
  wma_pro_reset_step(d);
  int32_t r = Feed(d, data, size, [](WmaDecoder* dec) {
    int32_t result = wma_pro_read_channel_groups(dec);
    if (result < 0) return result;
    result = wma_pro_read_step(dec);
    if (result < 0) return result;
    return wma_pro_read_modifiers(dec);
  });
  if (r == WMA_OK) {
    Require(d->core->groupCount >= 1 && d->core->groupCount <= d->core->channelCount);
  }
  // The payload readers on the raw bits.
  WmaBitReader side;
  wma_dec_init_bit_reader(&side, nullptr);
  std::vector<uint8_t> payload(data + kConfigBytes, data + size);
  // The four zero bytes also keep the payload from being empty when the input is just the
  // configuration.
  payload.resize(payload.size() + 4, 0);
  wma_bits_load_packet(&side, payload.data(), static_cast<int32_t>(payload.size()), 1, 1, 3);
  static Tables tables;
  WmaValueCode code{64 + data[1] % 64, data[2] % 8, 10 + data[3] % 40, data[4] % 3, tables.delta.table.data()};
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    // n lies in 1..200 and is never 0, so the check v < n below can be met.
    uint32_t n = 1 + data[(i % 6)] % 200;
    int32_t t = (i & 1) ? wma_val_read_truncated(&side, n, &v) : wma_val_read_index(&side, &v, &code);
    Require(IsResult(t));
    if (t == WMA_OK && (i & 1)) Require(v < n);
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() { return SyntaxCorpus(); }
