// Fuzz target of the engine's control-session path: the input is cut into
// link packets of sizes the input itself chooses and handed to OnPacket in
// turn, so that reassembly across packets, the dispatch table and the
// handlers built so far (authentication with a scripted provider, power
// updates to a client) all see malformed, truncated and oversized
// messages. The engine runs on a link to a scripted device that
// acknowledges its answers; the link's control thread stays idle, so the
// calls here are the only ones on the engine's control path. Seeds:
// dax_iap2_engine_fuzzer_seeds (two bytes choosing the packet sizes, then a
// control message).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"
#include "iap2_engine_rig.h"

namespace {

class Iap2FuzzPowerClient : public IDaxIAPPowerUpdates {
 public:
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    return update.get() ? DAX_OK : DAXERR_INVALID_ARG;
  }
};

class Iap2FuzzAuth : public IDaxAppleAuth {
 public:
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError ReadSerialNumber(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    const char text[] = "0A1bZZ";
    uint32_t n = capacity < sizeof text ? capacity : sizeof text;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(text[i]);
    *length = n;
    return DAX_OK;
  }
  VelmoraError ReadCertificate(uint8_t* buffer, uint32_t capacity, uint32_t* length) override {
    for (uint32_t i = 0; i < 16 && i < capacity; ++i) buffer[i] = static_cast<uint8_t>(i);
    *length = 16;
    return DAX_OK;
  }
  VelmoraError SignChallenge(uint8_t* signature, uint32_t capacity, uint32_t* length, const uint8_t* challenge,
                             uint32_t challenge_length) override {
    uint32_t n = challenge_length < capacity ? challenge_length : capacity;
    for (uint32_t i = 0; i < n; ++i) signature[i] = static_cast<uint8_t>(challenge[i] ^ 0x5A);
    *length = n;
    return DAX_OK;
  }
};

struct Iap2FuzzRig {
  Iap2FuzzRig() {
    rig.record.auth = &auth;
    rig.open.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>::Plain(&power);
    created = rig.Create();
  }
  Iap2FuzzPowerClient power;
  Iap2FuzzAuth auth;
  dax_iap_test::Iap2EngineRig rig;
  VelmoraError created;
};

Iap2FuzzRig& FuzzRig() {
  static Iap2FuzzRig* rig = new Iap2FuzzRig();  // lives for the process: its link threads run to the end
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A malformed message is an error line of the engine; written out, the
  // lines would cost many times the input itself.
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  Iap2FuzzRig& fuzz = FuzzRig();
  if (fuzz.created != DAX_OK) __builtin_trap();
  // Byte 0 chooses the packet sizes (1 + its value, cycling through the
  // bits of byte 1), the rest is the stream of control bytes.
  if (size < 2) return 0;
  size_t base = 1 + data[0];
  uint8_t pattern = data[1];
  size_t at = 2;
  int turn = 0;
  while (at < size) {
    size_t piece = (pattern >> (turn++ % 8)) & 1 ? base : base / 2 + 1;
    if (piece > size - at) piece = size - at;
    DaxIAP2Packet* packet = new DaxIAP2Packet();
    packet->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), data + at, static_cast<uint32_t>(piece));
    fuzz.rig.engine.OnPacket(packet);
    packet->Release();
    at += piece;
  }
  // A start that cannot be a message's ends what the input left collected,
  // unless that announced more bytes still: the next input then goes on
  // with it, which is worth trying as well.
  static const uint8_t kReset[] = {0x41, 0x41, 0, 6, 0, 0};
  DaxIAP2Packet* reset = new DaxIAP2Packet();
  reset->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), kReset, sizeof kReset);
  fuzz.rig.engine.OnPacket(reset);
  reset->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x40\x00\x01\x04\x06\x0A\xAA\xAE\xFF", 9);
  corpus.rounds = 3000;
  return corpus;
}
