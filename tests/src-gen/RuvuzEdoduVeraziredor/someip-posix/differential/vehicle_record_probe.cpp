// Decodes notification payloads with the library's record decoders, for a
// comparison with the simulated vehicle's encoder. Reads lines
// "<service>.<field> <hex>" ("-" for no bytes) from standard input and answers
// each with one line: "fail", or "ok" and the records as a JSON array of
// objects holding the members present (floats with the digits that give
// them back exactly).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "ara/log/logging.h"
#include "drn/services/notification_decoding.h"
#include "vehicle_record_fields.h"

namespace {

std::vector<std::uint8_t> RecordProbeBytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  if (hex == "-") return bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  return bytes;
}

template <typename Value>
void AppendRecordProbeValue(std::ostringstream& out, const Value& value) {
  char text[64];
  if constexpr (std::is_same<Value, bool>::value) {
    out << (value ? "true" : "false");
    return;
  } else if constexpr (std::is_floating_point<Value>::value) {
    std::snprintf(text, sizeof text, std::is_same<Value, float>::value ? "%.9g" : "%.17g", static_cast<double>(value));
    // "-0" would read back as the integer 0: a float keeps a point.
    if (std::string(text).find_first_of(".e") == std::string::npos) std::strcat(text, ".0");
  } else if constexpr (std::is_enum<Value>::value) {
    std::snprintf(text, sizeof text, "%" PRIu64, static_cast<std::uint64_t>(value));
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64, static_cast<std::uint64_t>(value));
  }
  out << text;
}

template <typename Record>
std::string DecodeRecordsProbe(const std::vector<std::uint8_t>& payload) {
  static const ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "Probe");
  someip_posix_common::someip::serialization::Deserializer reader(payload);
  std::vector<Record> records;
  if (!drn::services::DecodeNotificationPayload(reader, records, logger, "HandleEventNotification")) return "fail";
  std::ostringstream out;
  out << "ok [";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out << (i == 0 ? "{" : ",{");
    bool first = true;
    ForEachMember(records[i], [&](const char* name, const auto& member) {
      if (!member.has_value()) return;
      out << (first ? "\"" : ",\"") << name << "\":";
      AppendRecordProbeValue(out, member.value());
      first = false;
    });
    out << "}";
  }
  out << "]";
  return out.str();
}

using RecordProbeDecoder = std::string (*)(const std::vector<std::uint8_t>&);

const std::map<std::string, RecordProbeDecoder>& RecordProbeDecoders() {
#define RECORD_PROBE_DECODER(field, Record) {field, DecodeRecordsProbe<Record>},
  static const std::map<std::string, RecordProbeDecoder> decoders = {VEHICLE_RECORD_FIELDS(RECORD_PROBE_DECODER)};
#undef RECORD_PROBE_DECODER
  return decoders;
}

}  // namespace

int main() {
  // Refused payloads are part of the inputs; their error lines are not wanted.
  ara::log::SetLogLevel(ara::log::LogLevel::kFatal);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string field, hex;
    words >> field >> hex;
    auto decoder = RecordProbeDecoders().find(field);
    std::cout << (decoder == RecordProbeDecoders().end() ? "unknown field" : decoder->second(RecordProbeBytes(hex)))
              << '\n';
  }
  return 0;
}
