// The engine's answers to the device's authentication: the accessory's
// certificate (or its serial number) and the signed challenge, both from the
// authentication provider, and the device's verdict in the start-up signal.

#include "DaxIAP2.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"

namespace {

// Answers the device's authentication requests with data read from m_transport->auth, sent back as
// parameter 0 of a reply message. Each provider read follows the same path: allocate a fixed-size
// buffer, let the provider fill it and report a count, check that count through AuthCountFits,
// then send. The provider error kIap2AuthChipUnreachable is reported to callers as
// kAuthUnavailable. Certificate requests are split into a wrapper that records a start-up failure
// and an Impl that does the work, while the challenge handler records provider failures itself.
const DaxLogEx::Description kIap2AuthLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_auth_log(kIap2AuthLogDescription);

constexpr VelmoraError kIap2AuthChipUnreachable = 55;
constexpr VelmoraError kIap2AuthCountTooLarge = 34;
constexpr uint32_t kIap2AuthSerialCapacity = 32;
constexpr uint32_t kIap2AuthCertificateCapacity = 1280;
constexpr uint32_t kIap2AuthResponseCapacity = 128;

enum : uint32_t {
  kIap2AuthCertificate = 0xAA01,
  kIap2AuthChallengeResponse = 0xAA03,
  kIap2AuthSerialNumber = 0xAA06,
};

// Upper and lower case give the same value: 'c' and 'C' both yield 12, '7' yields 7.
uint8_t Iap2AuthHexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;  // characters outside the hex digits read as 0
}

}  // namespace

// Equality passes, so 32 bytes for a buffer of 32 is accepted and 33 is refused. The method only
// logs and answers false; the caller turns that into kIap2AuthCountTooLarge.
bool DaxIAP2::AuthCountFits(uint32_t count, uint32_t capacity, const char* what) {
  // The provider's count decides how many bytes go to the device: one
  // above the capacity would send bytes the provider never wrote.
  if (count <= capacity) return true;
  DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->Authentication: the provider reported %u bytes of %s for a buffer of %u -> %e",
         static_cast<void*>(this), count, what, capacity, kIap2AuthCountTooLarge);
  return false;
}

// Wraps the Impl so that its many error returns, from a missing provider to a failed send, reach
// SetStartupFailure at one place. A new early return in the Impl is therefore covered without
// further work.
VelmoraError DaxIAP2::OnRequestAuthenticationCertificate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnRequestAuthenticationCertificate()",
         static_cast<void*>(this));
  VelmoraError err = OnRequestAuthenticationCertificateImpl(message);
  if (err) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnRequestAuthenticationCertificate: Failed to get the certificate => interrupt the identification",
           static_cast<void*>(this));
    SetStartupFailure(err);
  }
  return err;
}

VelmoraError DaxIAP2::OnRequestAuthenticationCertificateImpl(DaxIAP2Message& message) {
  IDaxAppleAuth* auth = m_transport ? m_transport->auth : nullptr;
  if (!auth) return kAuthUnavailable;
  const DaxIAP2Message::Group& params = message.Params();
  // Parameter 0 in the request asks for the serial number in place of the certificate. A request
  // without it runs through the loop and gets the certificate below.
  for (uint32_t i = 0; i < params.Count(); ++i) {
    if (params.At(i).id != 0) continue;
    DaxIAP2LinkRecord peer = m_link.PeerRecord();
    // This test only warns: the serial number is still read and sent to a peer whose first session
    // is not a control session of version 2 or later.
    if (peer.sessions[0].id != kIAP2SessionControl || peer.sessions[0].version < 2)
      DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnRequestAuthenticationCertificateImpl: Unexpected request for "
             "RequestAuthenticationCertificateSerialNumber",
             static_cast<void*>(this));
    DaxArray<uint8_t> serial(1);
    // One byte more than the provider is told about. The zero stored in it ends the text for the
    // %s log line even when the provider fills all 32 bytes.
    if (serial.resize(kIap2AuthSerialCapacity + 1) != DAX_OK) {
      DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnRequestAuthenticationCertificateImpl: Error allocating certificate serial number memory: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    serial[kIap2AuthSerialCapacity] = 0;
    uint32_t count = 0;
    VelmoraError err = auth->ReadSerialNumber(serial.data(), kIap2AuthSerialCapacity, &count);
    if (err == kIap2AuthChipUnreachable) {
      DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnRequestAuthenticationCertificateImpl: Error accessing serial number: %e -> %e",
             static_cast<void*>(this), err, kAuthUnavailable);
      return kAuthUnavailable;
    }
    // Any other read error does not end the request: the loop goes on and, if no later parameter 0
    // succeeds, falls through to the certificate.
    if (err) {
      DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnRequestAuthenticationCertificateImpl: Unable to read certificate serial number: %e",
             static_cast<void*>(this), err);
      continue;
    }
    if (!AuthCountFits(count, kIap2AuthSerialCapacity, "serial number")) return kIap2AuthCountTooLarge;
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnRequestAuthenticationCertificateImpl: serial number as hex string: '%s'",
           static_cast<void*>(this), reinterpret_cast<const char*>(serial.data()));
    // Two hex digits make one byte, written over the text in place.
    uint32_t bytes = 0;
    if (serial[0] != 0) {
      // Decoding stops at a zero byte or when no full pair is left, so an odd last digit is
      // dropped. With count 5 and "1A2B3", j = 0 gives 0x1A, j = 2 gives 0x2B, and j = 4 ends the
      // loop with bytes = 2. The write index is half the read index, so no digit is overwritten
      // before it is read.
      for (uint32_t j = 0; j + 1 < count && serial[j + 1] != 0; j += 2)
        serial[bytes++] = static_cast<uint8_t>(Iap2AuthHexValue(serial[j]) * 16 + Iap2AuthHexValue(serial[j + 1]));
    }
    DaxIAP2Message answer(kIap2AuthSerialNumber);
    // With nothing decoded the parameter is still added, with a null pointer and length 0.
    err = answer.Params().AddParam(0, bytes ? serial.data() : nullptr, bytes);
    if (err) return err;
    return SendControlMessage(answer, 0, true);
  }

  DaxArray<uint8_t> certificate(1);
  if (certificate.resize(kIap2AuthCertificateCapacity) != DAX_OK) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRequestAuthenticationCertificateImpl: Error allocating certificate memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t count = 0;
  VelmoraError err = auth->ReadCertificate(certificate.data(), kIap2AuthCertificateCapacity, &count);
  if (err == kIap2AuthChipUnreachable) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRequestAuthenticationCertificateImpl: Error accessing certificate: %e -> %e",
           static_cast<void*>(this), err, kAuthUnavailable);
    return kAuthUnavailable;
  }
  if (err) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRequestAuthenticationCertificateImpl: Error getting certificate: %e", static_cast<void*>(this),
           err);
    return err;
  }
  if (!AuthCountFits(count, kIap2AuthCertificateCapacity, "certificate")) return kIap2AuthCountTooLarge;
  DaxIAP2Message answer(kIap2AuthCertificate);
  err = answer.Params().AddParam(0, count ? certificate.data() : nullptr, count);
  if (err) return err;
  return SendControlMessage(answer, 0, true);
}

VelmoraError DaxIAP2::OnRequestAuthenticationChallengeResponse(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnRequestAuthenticationChallengeResponse()",
         static_cast<void*>(this));
  const DaxIAP2Message::Group& params = message.Params();
  const DaxIAP2Message::Group::Entry* challenge = nullptr;
  // The first parameter 0 wins, since the loop ends as soon as challenge is set. The pointer
  // refers into the message's parameters, which must stay unchanged until SignChallenge returns.
  for (uint32_t i = 0; i < params.Count() && !challenge; ++i)
    if (params.At(i).id == 0) challenge = &params.At(i);
  if (!challenge) return DAXERR_INVALID_ARG;
  IDaxAppleAuth* auth = m_transport ? m_transport->auth : nullptr;
  if (!auth) {
    SetStartupFailure(kAuthUnavailable);
    return kAuthUnavailable;
  }
  DaxArray<uint8_t> response(1);
  if (response.resize(kIap2AuthResponseCapacity) != DAX_OK) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
           "OnRequestAuthenticationChallengeResponse: Error allocating response memory: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  uint32_t count = 0;
  VelmoraError err = auth->SignChallenge(response.data(), kIap2AuthResponseCapacity, &count, challenge->data,
                                         static_cast<uint32_t>(challenge->length));
  // Both special cases only rewrite err, so that the block below records the start-up failure and
  // returns for every provider error alike. The count is checked only after a successful read.
  if (err == kIap2AuthChipUnreachable) {
    DAXLOG(s_iap2_auth_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnRequestAuthenticationCertificateImpl: Error accessing challenge response: %e -> %e",
           static_cast<void*>(this), err, kAuthUnavailable);
    err = kAuthUnavailable;
  } else if (!err && !AuthCountFits(count, kIap2AuthResponseCapacity, "challenge response")) {
    err = kIap2AuthCountTooLarge;
  }
  if (err) {
    SetStartupFailure(err);
    return err;
  }
  DaxIAP2Message answer(kIap2AuthChallengeResponse);
  err = answer.Params().AddParam(0, count ? response.data() : nullptr, count);
  if (err) return err;
  return SendControlMessage(answer, 0, true);
}
