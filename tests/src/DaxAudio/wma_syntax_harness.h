// Drives the resumable header parsers over bits written by the tests: the
// bits pushed through the main reader in packets cut anywhere (down to
// packets of one payload bit), and the parser called again after each
// shortage. The same bits fed whole and cut must leave the same result and
// the same state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wma_syntax_fixture.h"

namespace wma_syntax_test {

struct Outcome {
  int32_t result = 0;
  std::vector<int64_t> state;
  uint32_t consumed = 0;
  bool operator==(const Outcome& o) const {
    return result == o.result && state == o.state && consumed == o.consumed;
  }
};

using Setup = std::function<void(WmaDecoder*)>;
using Parse = std::function<int32_t(WmaDecoder*)>;
using Snapshot = std::function<std::vector<int64_t>(WmaDecoder*)>;

// Header bits such that a packet's payload holds first + 8k bits.
inline uint32_t OffsetWidthFor(int32_t version, uint32_t first) {
  uint32_t fixed = version >= 3 ? 6 : 11;
  for (uint32_t w = 1; w <= 8; ++w)
    if ((8 - (w + fixed) % 8) % 8 == first) return w;
  return 8;
}

// Feeds bits in packets of the given payload sizes (the last one padded
// with zeros), calling parse until it stops asking for input.
inline Outcome RunParser(const Stream& stream, const Setup& setup, const Parse& parse, const Snapshot& snapshot,
                   const std::vector<uint8_t>& bits, const std::vector<size_t>& cuts) {
  uint32_t first = cuts.empty() ? 0 : static_cast<uint32_t>(cuts[0] % 8);
  Decoder holder(stream, OffsetWidthFor(stream.version, first));
  WmaDecoder* d = holder.get();
  if (setup) setup(d);
  const uint32_t h = wma_bits_header_bits(&d->reader, stream.version);
  std::vector<std::vector<uint8_t>> packets;
  size_t pos = 0;
  for (size_t p = 0; p <= cuts.size(); ++p) {
    size_t end = p < cuts.size() ? cuts[p] : bits.size();
    std::vector<uint8_t> payload(bits.begin() + pos, bits.begin() + end);
    pos = end;
    uint32_t total = h + static_cast<uint32_t>(payload.size());
    if (p == cuts.size()) total += 64;  // room the parser may peek into
    total = (total + 7) / 8 * 8;
    payload.resize(total - h, 0);
    std::vector<uint8_t> bytes(total / 8, 0);
    auto put = [&](size_t i, uint32_t bit) {
      if (bit) bytes[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    };
    uint32_t sequence = static_cast<uint32_t>(p & 15);
    for (uint32_t i = 0; i < 4; ++i) put(i, (sequence >> (3 - i)) & 1u);
    for (size_t i = 0; i < payload.size(); ++i) put(h + i, payload[i]);
    packets.push_back(bytes);
  }
  size_t next = 0;
  auto push = [&]() {
    wma_bits_load_packet(&d->reader, packets[next].data(), static_cast<int32_t>(packets[next].size()), 1, 0,
                         stream.version);
    ++next;
  };
  push();
  Outcome out;
  for (;;) {
    out.result = parse(d);
    if (out.result != WMA_E_NEED_INPUT || next == packets.size()) break;
    push();
  }
  out.state = snapshot(d);
  out.consumed = d->reader.bitsConsumed;
  return out;
}

// The same bits whole, cut in two at every position, and one bit a packet:
// every way must give what the whole stream gives.
inline Outcome ExpectResumable(const Stream& stream, const Setup& setup, const Parse& parse, const Snapshot& snapshot,
                               const Bits& bits, const std::string& name) {
  Outcome whole = RunParser(stream, setup, parse, snapshot, bits.bits(), {});
  for (size_t p = 1; p < bits.size(); ++p) {
    Outcome cut = RunParser(stream, setup, parse, snapshot, bits.bits(), {p});
    EXPECT_TRUE(cut == whole) << name << ": cut at bit " << p << " gives result " << std::hex << cut.result
                              << " against " << whole.result;
  }
  std::vector<size_t> ones;
  for (size_t p = 1; p < bits.size(); ++p) ones.push_back(p);
  Outcome single = RunParser(stream, setup, parse, snapshot, bits.bits(), ones);
  EXPECT_TRUE(single == whole) << name << ": one-bit packets give result " << std::hex << single.result;
  return whole;
}

}  // namespace wma_syntax_test
