// Decoding of a getter's positive response: the method argument out_val, a
// 32-bit length of the elements, then per element a 32-bit length and its TLV
// members. Every read stays inside the payload, the out_val window and the
// element window. Unlike the notifiers, a getter reports a bad tag for any
// byte left in an element that does not make a whole item.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ara_common/logging/ara_com_logger.h"
#include "drn/services/record_members.h"
#include "someip_posix_common/someip/serialization/deserializer.h"

namespace drn {
namespace services {

namespace getter_detail {

inline void LogLengthError(const ara_common::logging::AraComLogger& logger, const char* function, int statement) {
  logger.LogError(function, statement, [](ara::log::LogStream& s) {
    s << "Deserialization error: Invalid length field detected in byte stream of method argument 'out_val'. "
         "Cancelling deserialization.";
  });
}

template <typename Record>
bool DecodeElement(someip_posix_common::someip::serialization::Reader& out_val, Record& record,
                   const ara_common::logging::AraComLogger& logger) {
  using someip_posix_common::someip::serialization::TlvDeserializer;
  using someip_posix_common::someip::serialization::TlvItem;
  std::uint32_t length = 0;
  if (!out_val.ReadUint32(length)) {
    LogLengthError(logger, "Deserializeout_val_subElement", 231);
    return false;
  }
  TlvDeserializer element(out_val, length);
  if (!element.Valid()) {
    LogLengthError(logger, "Deserializeout_val_subElement", 236);
    return false;
  }
  while (element.Remaining() > 0) {
    TlvItem item;
    if (!element.ReadItemHeader(item)) {
      logger.LogError("Deserializeout_val_subElement", 242, [](ara::log::LogStream& s) {
        s << "Invalid TLV tag detected in byte stream of method argument 'out_val'";
      });
      return false;
    }
    const MemberRead read = ReadMember(record, item.data_id, item.length, element);
    if (read == MemberRead::kUnknown) {
      // The item's length was checked against the element with its header.
      element.Skip(item.length);
    } else if (read != MemberRead::kRead) {
      logger.LogError("Deserializeout_val_subElement", 252, [](ara::log::LogStream& s) {
        s << "Deserialization of method argument 'out_val' failed.";
      });
      return false;
    }
  }
  return true;
}

}  // namespace getter_detail

// Decodes out_val from `payload` into (records, success); the records are
// those decoded before a failure. `logger_name` names the logger of context
// "vcso" that the three error lines go through.
template <typename Record>
std::pair<std::vector<Record>, bool> DecodeGetterOutVal(someip_posix_common::someip::serialization::Reader& payload,
                                                        const char* logger_name) {
  using someip_posix_common::someip::serialization::ComplexDataTypeDeserializer;
  ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", logger_name);
  std::pair<std::vector<Record>, bool> result{{}, false};
  std::uint32_t length = 0;
  if (!payload.ReadUint32(length)) {
    getter_detail::LogLengthError(logger, "Deserializeout_val", 270);
    return result;
  }
  ComplexDataTypeDeserializer out_val(payload, length);
  if (!out_val.Valid()) {
    getter_detail::LogLengthError(logger, "Deserializeout_val", 275);
    return result;
  }
  while (out_val.Remaining() > 0) {
    Record record;
    if (!getter_detail::DecodeElement(out_val, record, logger)) return result;
    result.first.push_back(record);
  }
  result.second = true;
  return result;
}

}  // namespace services
}  // namespace drn
