#ifndef DAX_IAP_TEST_IAP2_SYN_PAYLOAD_H
#define DAX_IAP_TEST_IAP2_SYN_PAYLOAD_H

// The payload of an iAP2 link SYN as the Apple device writes it, built from
// the wire layout: what the negotiation table and the scripted device share.

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace dax_iap_test {

/// Link version, the link parameters in wire order (16-bit ones big-endian)
/// and the session records ({id, type, version} each).
inline std::vector<uint8_t> Iap2SynPayload(uint8_t outstanding, uint16_t max_length, uint16_t rt, uint16_t cat,
                                           uint8_t retrans, uint8_t cumacks, const std::vector<uint8_t>& sessions,
                                           uint8_t version = 1) {
  // Sized once and filled in place: gcc 12 warns of a bounds overrun that
  // cannot happen when it inlines a growing insert into some callers.
  const uint8_t head[] = {version,
                          outstanding,
                          static_cast<uint8_t>(max_length >> 8),
                          static_cast<uint8_t>(max_length),
                          static_cast<uint8_t>(rt >> 8),
                          static_cast<uint8_t>(rt),
                          static_cast<uint8_t>(cat >> 8),
                          static_cast<uint8_t>(cat),
                          retrans,
                          cumacks};
  std::vector<uint8_t> p(sizeof(head) + sessions.size());
  std::copy(head, head + sizeof(head), p.begin());
  std::copy(sessions.begin(), sessions.end(), p.begin() + sizeof(head));
  return p;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP2_SYN_PAYLOAD_H
