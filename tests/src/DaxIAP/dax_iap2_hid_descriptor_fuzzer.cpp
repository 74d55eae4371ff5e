// Fuzz target of the media-remote report descriptor parser of the iAP2
// HID object. Byte 0 chooses whether the rest is the whole descriptor
// (even) or follows the fixed 10-byte head the parser expects (odd), so
// that the groups behind the head are reached at once. Every result is
// one the parser gives; a stored media remote has every key inside its
// report, and a refused one leaves none. Seeds:
// dax_iap2_hid_descriptor_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DaxIAP2HID.h"
#include "DaxLogEx.h"
#include "fuzz/fuzz_target.h"

namespace {

void HidFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hid descriptor fuzzer: %s\n", what);
    std::abort();
  }
}

const uint8_t kHidFuzzHead[10] = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size == 0) return 0;
  std::vector<uint8_t> descriptor;
  if (data[0] & 1) descriptor.assign(kHidFuzzHead, kHidFuzzHead + sizeof kHidFuzzHead);
  descriptor.insert(descriptor.end(), data + 1, data + size);
  // The parser runs under its caller's lock: an object only constructed needs none.
  DaxIAP2HID hid;
  VelmoraError err = hid.StoreMediaRemoteDescriptor(descriptor.empty() ? nullptr : descriptor.data(),
                                                    descriptor.size(), "Remote", 7);
  HidFuzzCheck(err == DAX_OK || err == DAXERR_INVALID_ARG || err == DAXERR_OUT_OF_MEMORY,
               "a result the parser does not give");
  if (err != DAX_OK) {
    HidFuzzCheck(hid.MediaRemoteId() == 0xFFFF, "a refused descriptor left a media remote");
    return 0;
  }
  HidFuzzCheck(hid.MediaRemoteId() == 7, "no media remote after success");
  HidFuzzCheck(descriptor.size() > 22 && descriptor.back() == 0xC0, "accepted without its length or its end");
  for (uint32_t k = 0; k < DaxIAP2HID::kKeyCount; ++k) {
    DaxIAP2HID::KeyRecord key = hid.GetKey(k);
    if (!key.present) continue;
    HidFuzzCheck(key.bit < 8, "a bit index above 7");
    HidFuzzCheck(key.byte < hid.MediaRemoteReportSize(), "a key outside the report");
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x01\x02\x03\x05\x09\x0A\x75\x81\x95\xB0\xB1\xB5\xC0\xCD\xE9\x5B\x02", 17);
  corpus.rounds = 3000;
  return corpus;
}
