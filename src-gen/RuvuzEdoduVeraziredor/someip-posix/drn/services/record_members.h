// Reading one record member out of a TLV item, shared by every generated
// record: exactly the member's width is read when the item's value holds it;
// bytes of a longer value stay unread (the decoders read them as the next
// tag, which is what the services' peers expect).
#pragma once

#include <cstdint>

#include "ara/core/optional.h"
#include "someip_posix_common/someip/serialization/deserializer.h"

namespace drn {
namespace services {

enum class MemberRead {
  kRead,      // stored and present
  kTooShort,  // the item's value is shorter than the member
  kUnknown,   // no member has this data id
  kFailed,    // the bytes were not there
};

template <typename T, typename Value>
MemberRead ReadMemberValue(ara::core::Optional<T>& member, std::uint32_t width, std::uint32_t length,
                           someip_posix_common::someip::serialization::Reader& reader,
                           bool (someip_posix_common::someip::serialization::Reader::*read)(Value&)) {
  if (length < width) return MemberRead::kTooShort;
  Value value{};
  if (!(reader.*read)(value)) return MemberRead::kFailed;
  member = static_cast<T>(value);
  return MemberRead::kRead;
}

}  // namespace services
}  // namespace drn
