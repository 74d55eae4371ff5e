// Fuzz target of the accessory's location sentences: byte 0 chooses the
// parameters of the device's StartLocationInformation (bit k: parameter k;
// parameter 0 always, so the flow is on), the rest is a list of sentences
// split at '\n' (zero bytes inside stay, so that a sentence ends at its
// first zero as the engine reads it) handed to SendLocationInformation.
// Checked against a plain reading of the rule: the client hears the mask
// the start gave; a list whose every sentence is at least 6 bytes long and
// of a type asked for goes out as exactly those sentences, each with a
// terminating zero, and the call answers 0; any other list answers 11 and
// sends nothing. The engine runs on a link to a scripted device that
// acknowledges. Seeds: dax_iap2_location_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"
#include "iap2_engine_rig.h"

namespace {

const char* const kLocFuzzTypes[7] = {"GGA", "RMC", "GSV", "SCD", "GCD", "ACD", "HDT"};

class LocFuzzClient : public IDaxIAPLocationInfo {
 public:
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    last_activity = activity;
    last_mask = mask;
    return DAX_OK;
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t) override { return DAX_OK; }
  int32_t last_activity = -1;
  uint32_t last_mask = 0;
};

struct LocFuzzRig {
  LocFuzzRig() {
    rig.open.location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&client);
    created = rig.Create();
  }
  LocFuzzClient client;
  dax_iap_test::Iap2EngineRig rig;
  VelmoraError created;
};

LocFuzzRig& LocFuzz() {
  static LocFuzzRig* rig = new LocFuzzRig();  // lives for the process: its link threads run to the end
  return *rig;
}

void LocFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "location fuzzer: %s\n", what);
    std::abort();
  }
}

/// The mask bit of a sentence as the engine reads it, or -1.
int LocFuzzBit(const std::string& sentence) {
  size_t length = strnlen(sentence.data(), sentence.size());
  if (length < 6) return -1;
  for (int bit = 0; bit < 7; ++bit)
    if (memcmp(sentence.data() + 3, kLocFuzzTypes[bit], 3) == 0) return bit;
  return -1;
}

/// The accessory's control bytes the device took since from, joined.
dax_iap_test::Bytes LocFuzzTakenSince(size_t from) {
  std::vector<dax_iap_test::Bytes> taken = LocFuzz().rig.Control();
  dax_iap_test::Bytes joined;
  for (size_t i = from; i < taken.size(); ++i) joined.insert(joined.end(), taken[i].begin(), taken[i].end());
  return joined;
}

void LocFuzzOne(const uint8_t* data, size_t size) {
  LocFuzzRig& fuzz = LocFuzz();

  // The device's start, on this thread as the link's control thread would.
  std::vector<dax_iap_test::Iap2Param> params = {{0, {}}};
  for (uint16_t k = 1; k < 8; ++k)
    if (data[0] & (1u << k)) params.push_back({k, {}});
  dax_iap_test::Bytes start = dax_iap_test::Iap2ControlMessage(0xFFFA, params);
  DaxIAP2Packet* packet = new DaxIAP2Packet();
  packet->Create(0x40, kIAP2SessionControl, DaxWeakRef<DaxIAPResponse>(), start.data(),
                 static_cast<uint32_t>(start.size()));
  fuzz.rig.engine.OnPacket(packet);
  packet->Release();
  const uint32_t mask = (data[0] >> 1) & 0x7F;
  LocFuzzCheck(fuzz.client.last_activity == 1 && fuzz.client.last_mask == mask, "the client heard another start");

  std::vector<std::string> sentences;
  if (size > 1) {
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t at = 0;
    for (;;) {
      size_t end = rest.find('\n', at);
      sentences.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  bool allowed = true;
  for (const std::string& s : sentences) {
    int bit = LocFuzzBit(s);
    allowed = allowed && bit >= 0 && (mask & (1u << bit));
  }
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;
  for (const std::string& s : sentences) {
    pointers.push_back(reinterpret_cast<const uint8_t*>(s.data()));
    lengths.push_back(static_cast<uint32_t>(s.size()));
  }
  VelmoraIAPLocationInformation location = {static_cast<uint32_t>(sentences.size()),
                                            pointers.empty() ? nullptr : pointers.data(),
                                            lengths.empty() ? nullptr : lengths.data()};
  const size_t before = fuzz.rig.Control().size();
  VelmoraError result = fuzz.rig.engine.SendLocationInformation(location);
  if (!allowed) {
    LocFuzzCheck(result == DAXERR_INVALID_ARG, "a list with a sentence not asked for was not refused with 11");
    LocFuzzCheck(fuzz.rig.Control().size() == before, "a refused list was sent");
    return;
  }
  LocFuzzCheck(result == DAX_OK, "a list of sentences asked for was not sent");
  std::vector<dax_iap_test::Iap2Param> wanted;
  for (const std::string& s : sentences) {
    dax_iap_test::Bytes text(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(strnlen(s.data(), s.size())));
    text.push_back(0);
    wanted.push_back({0, text});
  }
  LocFuzzCheck(LocFuzzTakenSince(before) == dax_iap_test::Iap2ControlMessage(0xFFFB, wanted),
               "the message sent is not the sentences with their zero bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  LocFuzzRig& fuzz = LocFuzz();
  if (fuzz.created != DAX_OK) __builtin_trap();
  if (size < 1 || size > 32768) return 0;  // one message stays well below 64 KiB
  LocFuzzOne(data, size);
  // What the rig recorded of this input goes: an input that leaves more
  // allocations than it found has libFuzzer scan the heap for leaks, which
  // took nearly all of the run's time (16 inputs a second).
  fuzz.rig.device.Forget();
  fuzz.rig.listener.Forget();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("$GPRMCGASVDHT,*\n\x00\x06\xFE", 20);
  corpus.rounds = 2000;
  return corpus;
}
