// The engine's location messages: the device starts and stops the flow of
// NMEA sentences naming the types it wants, tells which RMC data-status
// values it accepts, and the client's sentences go back only for the types
// asked for.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxIAP2Message.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"

namespace {

// Turns the device's start, stop and RMC-status messages into bit masks, passes each mask to
// m_location_info and sends the client's sentences back in one control message. The start message
// sets m_location_active and m_location_mask, which SendLocationInformation checks and
// TriggerLocCallback repeats to the callback; stop clears both. The two fields are read and
// written under m_feature_mutex. The RMC-status mask is passed on and not kept.
const DaxLogEx::Description kIap2LocationLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_location_log(kIap2LocationLogDescription);

enum : uint32_t {
  kIap2LocationInformation = 0xFFFB,
};

/// The sentence types the device may ask for, by mask bit: the three
/// letters after "$" and the talker.
const char kIap2LocationSentences[7][4] = {"GGA", "RMC", "GSV", "SCD", "GCD", "ACD", "HDT"};

/// The mask bit of a sentence by its letters at offsets 3 to 5, or -1.
int Iap2LocationSentenceBit(const uint8_t* sentence) {
  // The caller must have at least 6 bytes, since the compare reads offsets 3 to 5 unchecked.
  // "$GPRMC,..." has "RMC" there and gives bit 1.
  for (int bit = 0; bit < 7; ++bit)
    if (memcmp(sentence + 3, kIap2LocationSentences[bit], 3) == 0) return bit;
  return -1;
}

/// Bytes of the text up to its first zero byte, at most length.
uint32_t Iap2LocationTextLength(const uint8_t* text, uint32_t length) {
  return static_cast<uint32_t>(DaxIAP2Message::Group::Entry::TextLength(text, length));
}

/// Holds the feature mutex for one scope.
class Iap2LocationLock {
 public:
  explicit Iap2LocationLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~Iap2LocationLock() { pthread_mutex_unlock(m_mutex); }
  // A copy would unlock the same mutex a second time when it is destroyed.
  Iap2LocationLock(const Iap2LocationLock&) = delete;
  Iap2LocationLock& operator=(const Iap2LocationLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

}  // namespace

// A parameter id is the mask bit plus one, so ids 1 and 2 give mask 3, GGA and RMC. A message
// without parameters changes nothing and returns DAX_OK. Ids outside 1 to 7 are passed over, and
// of repeated ids only the first entry is looked at.
VelmoraError DaxIAP2::OnStartLocationInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartLocationInformation()", self);
  const DaxIAP2Message::Group& params = message.Params();
  Iap2LocationLock lock(&m_feature_mutex);
  if (params.Count() == 0) return DAX_OK;
  uint32_t mask = 0;
  for (uint32_t bit = 0; bit < 7; ++bit) {
    for (uint32_t i = 0; i < params.Count(); ++i) {
      const DaxIAP2Message::Group::Entry& p = params.At(i);
      if (p.id != bit + 1) continue;
      // These parameters are bare flags: presence is the whole message, so one with data fails the
      // message before the callback or the state is touched.
      if (p.length != 0) {
        DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnStartLocationInformation: invalid parameter %d, len = %zu: %e", self, p.id, p.length,
               DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      mask |= 1u << bit;
      break;
    }
  }
  // The callback is asked first, with the mutex held, and the flow counts as started only if it
  // agrees; on its error the former state and mask stay.
  if (m_location_info) {
    VelmoraError err = m_location_info->OnLocationInfoActivity(1, mask);
    if (err) {
      DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnStartLocationInformation: start callback returned %e", self, err);
      return err;
    }
  }
  m_location_active = 1;
  m_location_mask = mask;
  return DAX_OK;
}

// An error from the callback leaves the flow active with its mask, so sentences are still
// accepted.
VelmoraError DaxIAP2::OnStopLocationInformation(DaxIAP2Message&, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopLocationInformation()", self);
  Iap2LocationLock lock(&m_feature_mutex);
  if (m_location_info) {
    VelmoraError err = m_location_info->OnLocationInfoActivity(0, 0);
    if (err) {
      DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopLocationInformation: stop callback returned %e",
             self, err);
      return err;
    }
  }
  m_location_active = 0;
  m_location_mask = 0;
  return DAX_OK;
}

// Here id and mask bit are equal, without the shift by one of the start message: ids 0 and 2 give
// mask 5. A message without parameters is still reported, as mask 0, and the callback's result is
// returned.
VelmoraError DaxIAP2::OnGPRMCDataStatusValuesNotification(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnGPRMCDataStatusValuesNotification()", self);
  const DaxIAP2Message::Group& params = message.Params();
  Iap2LocationLock lock(&m_feature_mutex);
  uint32_t mask = 0;
  for (uint32_t id = 0; id < 3; ++id) {
    for (uint32_t i = 0; i < params.Count(); ++i) {
      const DaxIAP2Message::Group::Entry& p = params.At(i);
      if (p.id != id) continue;
      if (p.length != 0) {
        DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnGPRMCDataStatusValuesNotification: invalid parameter %d, len = %zu: %e", self, p.id,
               p.length, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      mask |= 1u << id;
      break;
    }
  }
  if (!m_location_info) return DAX_OK;
  VelmoraError err = m_location_info->OnGPRMCDataStatusValuesNotification(mask);
  if (err)
    DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnGPRMCDataStatusValuesNotification: callback returned %e",
           self, err);
  return err;
}

// The sentences share one message, sent after the loop, so one bad sentence refuses the whole
// batch. A count of 0 sends a message without parameters.
VelmoraError DaxIAP2::SendLocationInformation(const VelmoraIAPLocationInformation& location) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SendLocationInformation(%d locations)", self,
         static_cast<int32_t>(location.count));
  if (m_feature_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  Iap2LocationLock lock(&m_feature_mutex);
  if (!m_location_active) {
    DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SendLocationInformation: called while session is not active: %e", self, kFlowNotStarted);
    return kFlowNotStarted;
  }
  DaxIAP2Message message(kIap2LocationInformation);
  DaxArray<uint8_t> text(64);
  for (uint32_t i = 0; i < location.count; ++i) {
    const uint8_t* sentence = location.sentences ? location.sentences[i] : nullptr;
    uint32_t length = sentence && location.lengths ? Iap2LocationTextLength(sentence, location.lengths[i]) : 0;
    // Six bytes are "$", two talker letters and the three type letters; the length test comes
    // first to keep the compare within the sentence.
    int bit = length >= 6 ? Iap2LocationSentenceBit(sentence) : -1;
    // With mask 3 an RMC sentence passes (bit 1, value 2) and a GSV one (bit 2, value 4) does not.
    // The test for -1 comes first because a negative shift is undefined.
    if (bit < 0 || !(m_location_mask & (1u << bit))) {
      DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendLocationInformation: invalid arguments: %e",
             self, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // The sentence goes out as a text: its bytes and a terminating zero.
    text.resize(0);
    const uint8_t zero = 0;
    if (text.append(sentence, length) != DAX_OK || text.append(zero) != DAX_OK ||
        message.Params().AddParam(0, text.data(), text.length()) != DAX_OK) {
      DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendLocationInformation: error writing packet payload: %e", self, DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  // With location kept out of the logs the link's dump shows the header only.
  size_t dump_offset = m_options && m_options->GetOptionInt(DAXOPTION_IAP_HIDE_LOCATION_LOG, 0) != 0 ? 6 : 0;
  VelmoraError err = SendControlMessage(message, dump_offset, true);
  if (err)
    DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendLocationInformation: error sending packet: %e",
           self, err);
  return err;
}

// Repeats the start callback with the mask the device last asked for. Without an active flow or a
// callback there is nothing to repeat, and that is no error.
VelmoraError DaxIAP2::TriggerLocCallback() {
  DAXLOG(s_iap2_location_log, DaxLogEx::LEVEL_INFO, "[0x%p]->TriggerLocCallback()", static_cast<void*>(this));
  if (m_feature_mutex_status != 0) return DAX_OK;
  Iap2LocationLock lock(&m_feature_mutex);
  if (!m_location_active || !m_location_info) return DAX_OK;
  return m_location_info->OnLocationInfoActivity(1, m_location_mask);
}
