// Decode rate of GNSS positions records with all 44 members: the getter's
// out_val decoder beside the notification decoder on the same bytes (the
// same wire format, decoded by the notifiers' own code), in one run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/notification_decoding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Payload = someip_posix_common::someip::serialization::Deserializer;
using Positions = std::vector<drn::services::gnss::DT_positions_struct>;

// Appends the low `width` bytes of value, most significant first, so 0x1234 with width 2 becomes
// 0x12, 0x34. Higher bits are dropped.
void Put(Bytes& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// out_val of `records` positions records, every member present with the
// wire type of its width.
Bytes PositionsPayload(int records) {
  static const int kWidths[44] = {4, 4, 8, 4, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                  4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  Bytes element;
  for (int id = 0; id < 44; ++id) {
    const int width = kWidths[id];
    // The tag holds the wire type above bit 12 and the member id below it: id 2, eight bytes wide,
    // gives 0x3002, and id 43, four bytes wide, gives 0x202B.
    Put(element, static_cast<std::uint16_t>((width == 8 ? 3 : 2) << 12 | id), 2);
    Put(element, 0x40000000u + static_cast<std::uint64_t>(id), width);
  }
  Bytes body;
  for (int i = 0; i < records; ++i) {
    // Each record's length leaves out its own four bytes: 42 members of 2 + 4 bytes and two of 2 +
    // 8 make 272.
    Put(body, element.size(), 4);
    body.insert(body.end(), element.begin(), element.end());
  }
  Bytes payload;
  // The outer length counts bytes, not records: ten records give 10 * (4 + 272) = 2760.
  Put(payload, body.size(), 4);
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

void Report(benchmark::State& state, const Bytes& payload, int records) {
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void GetterDecoder(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const Bytes payload = PositionsPayload(records);
  for (auto _ : state) {
    // A new reader per pass starts again at the first byte. Both benchmarks build it inside the
    // timed loop, so its cost falls on both.
    Payload reader(payload);
    auto decoded = drn::services::gnss::internal::someip_binding::fields::PositionsGetResponseOkDeserializer<
                       Positions, Payload>()
                       .Deserialize(reader);
    // Checking the record count as well keeps a decoder that stops early from showing a good rate.
    // SkipWithError marks the run as failed and ends the loop.
    if (!decoded.second || decoded.first.size() != static_cast<std::size_t>(records)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(decoded);
  }
  Report(state, payload, records);
}

void NotificationDecoder(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const Bytes payload = PositionsPayload(records);
  // Built before the loop, so that setting up the logger is not timed.
  const ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "Benchmark");
  for (auto _ : state) {
    Payload reader(payload);
    // Declared inside the loop so that each pass fills an empty vector and pays for its growth.
    Positions decoded;
    if (!drn::services::DecodeNotificationPayload(reader, decoded, logger, "Benchmark") ||
        decoded.size() != static_cast<std::size_t>(records)) {
      state.SkipWithError("decode");
    }
    benchmark::DoNotOptimize(decoded);
  }
  Report(state, payload, records);
}

BENCHMARK(GetterDecoder)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(NotificationDecoder)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
