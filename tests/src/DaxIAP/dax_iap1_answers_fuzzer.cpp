// Fuzz target of the multi-packet accumulators and the track-information
// decoders. The first byte picks the operation:
//   0: a request kind (next byte), its payload ([length][bytes]) and answer
//      packets ([length][bytes]...) fed to its accumulator until the run
//      ends; a completed track-information run is then decoded;
//   1: DecodeTrackInfo, 2: DecodeTrackInfos, 3: DecodeTrackTitles of an
//      answer payload (a kind or pass byte first).
// Seeds: dax_iap1_answers_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxIAP1Cmd.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Byte(uint8_t* out) {
    if (at >= size) return false;
    *out = data[at++];
    return true;
  }
  /// [length][bytes], cut to what is left.
  void Block(DaxArray<uint8_t>* out) {
    uint8_t length = 0;
    out->resize(0);
    if (!Byte(&length)) return;
    size_t n = length < size - at ? length : size - at;
    out->append(data + at, static_cast<uint32_t>(n));
    at += n;
  }
  void Rest(DaxArray<uint8_t>* out) {
    out->resize(0);
    out->append(data + at, static_cast<uint32_t>(size - at));
    at = size;
  }
};

/// The decoders allocate one element per requested index: keep the count
/// of a fuzzed header within reason.
void ClampCount(DaxArray<uint8_t>& payload) {
  if (payload.length() >= 8 && (payload[4] || payload[5] || payload[6] > 0x10)) {
    payload[4] = payload[5] = 0;
    payload[6] = 0x10;
  }
}

DaxIAP1Cmd* NewCmd(uint32_t command, const DaxArray<uint8_t>& payload) {
  DaxIAP1Cmd* cmd = new DaxIAP1Cmd();
  cmd->AddRef();
  cmd->Create(kIAP1LingoExtended, command, static_cast<int32_t>(command + 1), 1, payload.data(), payload.length());
  return cmd;
}

void Decode(DaxIAP1Cmd* answer, uint32_t pass) {
  ClampCount(answer->payload);
  uint32_t count = answer->payload.length() >= 8 ? answer->payload[7] | (answer->payload[6] << 8) : 1;
  DaxArray<IAP1TrackInfo> records;
  records.resize(answer->command == 0x3F ? 1 : count);
  answer->DecodeTrackInfo(&records);
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) == DAX_OK) {
    answer->DecodeTrackInfos(pass, 0, pool);
    pool->Release();
  }
  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  answer->DecodeTrackTitles(&titles, &uids);
}

void Accumulate(Reader& in) {
  static const uint32_t kIAP1FuzzKinds[] = {0x10, 0x4E, 0x4E, 0x1A, 0x3E, 0x40, 0x42};
  uint8_t kind = 0;
  if (!in.Byte(&kind)) return;
  kind %= 7;
  DaxArray<uint8_t> block;
  in.Block(&block);
  DaxIAP1Cmd* request = NewCmd(kIAP1FuzzKinds[kind], block);
  VelmoraError result = 1;
  while (result == 1 && in.at < in.size) {
    in.Block(&block);
    switch (kIAP1FuzzKinds[kind]) {
      case 0x10: result = request->AppendTrackArtworkData(block); break;
      case 0x4E: result = request->AppendArtworkData(block, kind == 2); break;
      case 0x1A: result = request->AppendCategorizedDBRecord(block); break;
      case 0x3E: result = request->AppendUIDTrackInfo(block); break;
      default: result = request->AppendTrackInfo(block); break;
    }
  }
  if (result == DAX_OK && kIAP1FuzzKinds[kind] >= 0x3E) {
    request->command += 1;  // the answered request carries the answer's command id
    Decode(request, 2);
  }
  request->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed input is an error line of the code under test; written
  // out, the lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  Reader in{data, size};
  uint8_t op = 0;
  if (!in.Byte(&op)) return 0;
  op %= 4;
  if (op == 0) {
    Accumulate(in);
    return 0;
  }
  uint8_t selector = 0;
  in.Byte(&selector);
  DaxArray<uint8_t> payload;
  in.Rest(&payload);
  static const uint32_t kIAP1FuzzAnswers[] = {0x41, 0x43, 0x3F};
  DaxIAP1Cmd* answer = NewCmd(op == 2 ? 0x41 : kIAP1FuzzAnswers[selector % (op == 3 ? 2 : 3)], payload);
  ClampCount(answer->payload);
  if (op == 1) {
    uint32_t count = answer->payload.length() >= 8 ? answer->payload[7] | (answer->payload[6] << 8) : 1;
    DaxArray<IAP1TrackInfo> records;
    records.resize(answer->command == 0x3F ? 1 : count);
    answer->DecodeTrackInfo(&records);
  } else if (op == 2) {
    IDaxPool* pool = nullptr;
    if (DaxCreatePool(&pool) == DAX_OK) {
      answer->DecodeTrackInfos(selector % 8, 0, pool);
      pool->Release();
    }
  } else {
    DaxArray<DaxString> titles;
    DaxArray<uint64_t> uids;
    answer->DecodeTrackTitles(&titles, &uids);
  }
  answer->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x05\x06\x07\x08\x09\x0A\x0B\x10\x11\x3F\x41\x43\xFF", 17);
  corpus.rounds = 100000;
  return corpus;
}
