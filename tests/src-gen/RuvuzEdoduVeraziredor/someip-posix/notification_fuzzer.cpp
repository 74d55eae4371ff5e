// Fuzz target: notification payloads of the fifteen fields through their
// decoders. The first byte chooses the field.
#include <cstdint>
#include <string>
#include <vector>

#include "drn/services/notification_decoding.h"
#include "fuzz/fuzz_target.h"
#include "vehicle_record_fields.h"

namespace {

// Copies the input into a buffer owned by the deserializer and discards the records, so a run
// checks only that decoding survives the bytes.
template <typename Record>
void Decode(const uint8_t* data, size_t size) {
  static ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "Fuzz");
  someip_posix_common::someip::serialization::Deserializer payload(std::vector<std::uint8_t>(data, data + size));
  std::vector<Record> records;
  drn::services::DecodeNotificationPayload(payload, records, logger, "HandleEventNotification");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using Decoder = void (*)(const uint8_t*, size_t);
#define NOTIFICATION_FUZZ_DECODER(field, Record) Decode<Record>,
  static const Decoder decoders[] = {VEHICLE_RECORD_FIELDS(NOTIFICATION_FUZZ_DECODER)};
#undef NOTIFICATION_FUZZ_DECODER
  // The modulo keeps every byte inside the table: 0x10 is 16, and 16 % 15 picks entry 1. A
  // one-byte input gives that decoder an empty payload.
  decoders[data[0] % (sizeof decoders / sizeof decoders[0])](data + 1, size - 1);
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  // The explicit length is needed because the literal starts with a NUL, at which the plain
  // constructor would stop.
  corpus.alphabet = std::string("\x00\x01\x02\x04\x08\x10\x20\x30\x40\x50\x60\x70\x80\xFF", 14);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
