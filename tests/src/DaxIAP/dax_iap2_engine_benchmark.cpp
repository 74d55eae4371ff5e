// OnPacket's decode and dispatch of a control message beside the message
// decode alone, for a message in one packet and a 60 KB message in three
// packets (reassembled). The engine is not created: an id outside the
// table is logged (below the threshold) and answered 0, so the figure is
// the engine's own cost around the decode.

#include <benchmark/benchmark.h>

#include <vector>

#include "DaxIAP2.h"
#include "DaxIAP2Message.h"

namespace {

std::vector<uint8_t> EngineBenchMessage(size_t data_bytes) {
  std::vector<uint8_t> out = {0x40, 0x40, 0, 0, 0x12, 0x34};
  size_t left = data_bytes;
  uint16_t id = 0;
  while (left) {
    size_t n = left > 1000 ? 1000 : left;
    size_t length = n + 4;
    out.insert(out.end(), {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    out.insert(out.end(), n, 0x5A);
    left -= n;
    ++id;
  }
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

std::vector<DaxIAP2Packet*> EngineBenchPackets(const std::vector<uint8_t>& message, size_t pieces) {
  std::vector<DaxIAP2Packet*> packets;
  size_t step = (message.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < message.size(); at += step) {
    size_t n = message.size() - at < step ? message.size() - at : step;
    DaxIAP2Packet* p = new DaxIAP2Packet();
    p->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), message.data() + at, static_cast<uint32_t>(n));
    packets.push_back(p);
  }
  return packets;
}

void BM_DecodeAlone(benchmark::State& state) {
  std::vector<uint8_t> message = EngineBenchMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    DaxIAP2Message decoded(0);
    benchmark::DoNotOptimize(decoded.Decode(message.data(), message.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void BM_EngineOnPacket(benchmark::State& state) {
  std::vector<uint8_t> message = EngineBenchMessage(static_cast<size_t>(state.range(0)));
  std::vector<DaxIAP2Packet*> packets = EngineBenchPackets(message, static_cast<size_t>(state.range(1)));
  DaxIAP2 engine;
  for (auto _ : state)
    for (DaxIAP2Packet* p : packets) benchmark::DoNotOptimize(engine.OnPacket(p));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  for (DaxIAP2Packet* p : packets) p->Release();
}

}  // namespace

BENCHMARK(BM_DecodeAlone)->Arg(16)->Arg(60000);
BENCHMARK(BM_EngineOnPacket)->Args({16, 1})->Args({60000, 3});
