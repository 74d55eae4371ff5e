// Fuzz target: getter response payloads of the fifteen fields through their
// out_val decoders. The first byte chooses the field.
#include <cstdint>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "drn/services/gnss/gnss_proxy_someip_binding.h"
#include "drn/services/odometry/odometry_proxy_someip_binding.h"
#include "drn/services/positioning/positioning_proxy_someip_binding.h"
#include "drn/services/powertrain/powertrain_proxy_someip_binding.h"
#include "fuzz/fuzz_target.h"

namespace {

using Payload = someip_posix_common::someip::serialization::Deserializer;

template <template <typename, typename> class Decoder, typename Record>
void Decode(const uint8_t* data, size_t size) {
  // Copies exactly size bytes into a container of its own, so the payload ends where the input
  // ends and does not depend on the fuzzer's buffer.
  Payload payload(std::vector<std::uint8_t>(data, data + size));
  // The result is dropped on purpose: a failed decode is a normal outcome here, and only a crash
  // or a sanitizer report counts.
  Decoder<std::vector<Record>, Payload>().Deserialize(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The error lines are still built, but not written out.
  static const bool quiet = [] {
    // The initialiser of a function-local static runs once, on the first input, so the hook is not
    // set again for each of the many calls.
    ara::log::SetCaptureHook([](const std::string&, ara::log::LogLevel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  // Must come before the first byte is read as the selector. An input of one byte is still useful:
  // it gives the chosen decoder an empty payload.
  if (size == 0) return 0;
  namespace g = drn::services::gnss;
  namespace gf = drn::services::gnss::internal::someip_binding::fields;
  namespace o = drn::services::odometry;
  namespace of = drn::services::odometry::internal::someip_binding::fields;
  namespace p = drn::services::positioning;
  namespace pf = drn::services::positioning::internal::someip_binding::fields;
  namespace w = drn::services::powertrain;
  namespace wf = drn::services::powertrain::internal::someip_binding::fields;
  using Decoder = void (*)(const uint8_t*, size_t);
  // The position in this table is what the first input byte selects. Reordering or inserting
  // entries changes the meaning of stored inputs, and the divisor below must stay equal to the
  // number of entries.
  static const Decoder decoders[] = {
      Decode<gf::PositionsGetResponseOkDeserializer, g::DT_positions_struct>,
      Decode<gf::PosGnssSatInfosGetResponseOkDeserializer, g::DT_posGnssSatInfos_struct>,
      Decode<gf::PositionsQualityGetResponseOkDeserializer, g::DT_positionsQuality_struct>,
      Decode<of::SpeedsGetResponseOkDeserializer, o::DT_speeds_struct>,
      Decode<of::VelocitiesGetResponseOkDeserializer, o::DT_velocities_struct>,
      Decode<of::Pose2DGetResponseOkDeserializer, o::DT_pose2D_struct>,
      Decode<of::AdditionalVehicleMotionInformationsGetResponseOkDeserializer,
             o::DT_additionalVehicleMotionInformations_struct>,
      Decode<of::WheelCorrectionsGetResponseOkDeserializer, o::DT_wheelCorrections_struct>,
      Decode<of::AccelerationsGetResponseOkDeserializer, o::DT_accelerations_struct>,
      Decode<of::AngularRatesGetResponseOkDeserializer, o::DT_angularRates_struct>,
      Decode<pf::PositionsGetResponseOkDeserializer, p::DT_positions_struct>,
      Decode<pf::PosMapInfoGetResponseOkDeserializer, p::DT_posMapInfo_struct>,
      Decode<wf::NotificationsGetResponseOkDeserializer, w::DT_notifications_struct>,
      Decode<wf::DisplayValuesGetResponseOkDeserializer, w::DT_displayValues_struct>,
      Decode<wf::StatusGetResponseOkDeserializer, w::DT_status_struct>};
  // For example 0x10 = 16 gives 16 % 15 = 1, the satellite decoder, and 0xFF = 255 gives 0.
  decoders[data[0] % 15](data + 1, size - 1);
  return 0;
}

namespace headunit {
namespace fuzz {

Corpus ReplayCorpus() {
  Corpus corpus;
  // The explicit length 14 is needed because the text starts with a zero byte, at which the
  // constructor without a length would stop. The values 0x10 to 0x70 are the upper tag bytes of
  // wire types 1 to 7 for data ids below 256, and 0x80 sets the reserved bit.
  corpus.alphabet = std::string("\x00\x01\x02\x04\x08\x10\x20\x30\x40\x50\x60\x70\x80\xFF", 14);
  corpus.rounds = 20000;
  return corpus;
}

}  // namespace fuzz
}  // namespace headunit
