// Fuzz target: notification payloads of the fifteen fields through their
// decoders. The first byte chooses the field.
#include <cstdint>
#include <string>
#include <vector>

#include "drn/services/gnss/gnss_types.h"
#include "drn/services/notification_decoding.h"
#include "drn/services/odometry/odometry_types.h"
#include "drn/services/positioning/positioning_types.h"
#include "drn/services/powertrain/powertrain_types.h"
#include "fuzz/fuzz_target.h"

namespace {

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
  namespace g = drn::services::gnss;
  namespace o = drn::services::odometry;
  namespace p = drn::services::positioning;
  namespace w = drn::services::powertrain;
  using Decoder = void (*)(const uint8_t*, size_t);
  static const Decoder decoders[] = {
      Decode<g::DT_positions_struct>, Decode<g::DT_posGnssSatInfos_struct>, Decode<g::DT_positionsQuality_struct>,
      Decode<o::DT_speeds_struct>, Decode<o::DT_velocities_struct>, Decode<o::DT_pose2D_struct>,
      Decode<o::DT_additionalVehicleMotionInformations_struct>, Decode<o::DT_wheelCorrections_struct>,
      Decode<o::DT_accelerations_struct>, Decode<o::DT_angularRates_struct>, Decode<p::DT_positions_struct>,
      Decode<p::DT_posMapInfo_struct>, Decode<w::DT_notifications_struct>, Decode<w::DT_displayValues_struct>,
      Decode<w::DT_status_struct>};
  decoders[data[0] % 15](data + 1, size - 1);
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x04\x08\x10\x20\x30\x40\x50\x60\x70\x80\xFF", 14);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
