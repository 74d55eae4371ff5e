// Decoding of a field notification's payload into the field's records: a
// 32-bit length of the elements, then per element a 32-bit length and its
// TLV members. The notifiers end a record without error when fewer than 2 of
// its bytes remain (a peer may pad), where the getter decoders would report
// a bad tag. Every read stays inside the payload, the array and the element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ara_common/logging/ara_com_logger.h"
#include "drn/services/record_members.h"
#include "someip_posix_common/someip/serialization/deserializer.h"

namespace drn {
namespace services {

namespace notification_detail {

template <typename Record>
bool DecodeElement(someip_posix_common::someip::serialization::Reader& array, Record& record) {
  using someip_posix_common::someip::serialization::TlvDeserializer;
  using someip_posix_common::someip::serialization::TlvItem;
  std::uint32_t length = 0;
  if (!array.ReadUint32(length)) return false;
  TlvDeserializer element(array, length);
  if (!element.Valid()) return false;
  while (element.Remaining() >= 2) {
    TlvItem item;
    if (!element.ReadItemHeader(item)) return false;
    switch (ReadMember(record, item.data_id, item.length, element)) {
      case MemberRead::kRead:
        break;
      case MemberRead::kUnknown:
        if (!element.Skip(item.length)) return false;
        break;
      default:
        return false;
    }
  }
  // A single byte left over ends the record; it is consumed with it.
  return element.Skip(element.Remaining());
}

}  // namespace notification_detail

// Decodes `payload` into `records`. On failure writes "Deserialization failed
// for <record name>." through `logger` (operation `operation`) and answers
// false; `records` then holds what was decoded before the failing element.
template <typename Record>
bool DecodeNotificationPayload(someip_posix_common::someip::serialization::Reader& payload,
                               std::vector<Record>& records, const ara_common::logging::AraComLogger& logger,
                               const char* operation) {
  using someip_posix_common::someip::serialization::ComplexDataTypeDeserializer;
  bool ok = false;
  std::uint32_t length = 0;
  if (payload.ReadUint32(length)) {
    ComplexDataTypeDeserializer array(payload, length);
    ok = array.Valid();
    while (ok && array.Remaining() > 0) {
      Record record;
      ok = notification_detail::DecodeElement(array, record);
      if (ok) records.push_back(record);
    }
  }
  if (!ok) {
    logger.LogError(operation, 210, [](ara::log::LogStream& s) {
      s << "Deserialization failed for " << RecordName(static_cast<const Record*>(nullptr)) << ".";
    });
  }
  return ok;
}

}  // namespace services
}  // namespace drn
