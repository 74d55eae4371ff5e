// The engine's call actions: each is one message, sent only when the
// accessory declared it in identification.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Turns each call action into a small parameter table and hands it to CallAction, which checks
// permission, builds the message and sends it. The action's bit number ties these steps together:
// it selects the bit in m_call_ctrl and the message number. Actions that are not allowed return
// DAXERR_NOT_HONOURED and send nothing.
const DaxLogEx::Description kIap2CallLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_call_log(kIap2CallLogDescription);

// The action's bit is added to this number: SendDTMF with bit 7 goes out as 0x4161. The bits must
// therefore follow the order of the messages.
constexpr uint32_t kIap2CallFirstMessage = 0x415A;

}  // namespace

// The bit must stay below 32, the width of the shifted value. params may be null when count is 0,
// as SwapCalls and MergeCalls pass it.
VelmoraError DaxIAP2::CallAction(const char* operation, uint32_t bit, const CallActionParam* params, size_t count) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_call_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s()", self, operation);
  if (m_feature_mutex_status != 0) return DAXERR_NOT_HONOURED;
  pthread_mutex_lock(&m_feature_mutex);
  bool allowed = (m_call_ctrl & (1u << bit)) != 0;
  // Tones need the default call-state layout as well.
  if (bit == 7 && m_call_state) allowed = false;
  // The decision is taken under the lock and kept in allowed, so the mutex is not held while the
  // message is built and sent.
  pthread_mutex_unlock(&m_feature_mutex);
  if (!allowed) return DAXERR_NOT_HONOURED;
  DaxIAP2Message message(kIap2CallFirstMessage + bit);
  for (size_t i = 0; i < count; ++i) {
    const CallActionParam& p = params[i];
    if (!p.present) continue;
    // A table entry with text is sent as a string with its terminating zero; without text, the
    // value's low byte is sent.
    uint8_t byte = static_cast<uint8_t>(p.value);
    VelmoraError err = p.text ? message.Params().AddParam(p.id, reinterpret_cast<const uint8_t*>(p.text),
                                                          strlen(p.text) + 1)
                              : message.Params().AddParam(p.id, &byte, 1);
    if (err) {
      DAXLOG(s_iap2_call_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error writing packet payload: %e", self, operation,
             err);
      return err;
    }
  }
  VelmoraError err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_call_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending packet: %e", self, operation, err);
  return err;
}

VelmoraError DaxIAP2::InitiateCall(uint32_t type, const char* destination_id, uint32_t service,
                                   const char* address_book_id) {
  // The service goes along only with type 0. Null strings leave out their parameter altogether.
  const CallActionParam params[] = {{0, true, type, nullptr},
                                    {1, destination_id != nullptr, 0, destination_id},
                                    {2, type == 0, service, nullptr},
                                    {3, address_book_id != nullptr, 0, address_book_id}};
  return CallAction("InitiateCall", 0, params, 4);
}

VelmoraError DaxIAP2::AcceptCall(uint32_t accept_action, const char* call_uuid) {
  const CallActionParam params[] = {{0, true, accept_action, nullptr}, {1, call_uuid != nullptr, 0, call_uuid}};
  return CallAction("AcceptCall", 1, params, 2);
}

VelmoraError DaxIAP2::EndCall(uint32_t end_action, const char* call_uuid) {
  const CallActionParam params[] = {{0, true, end_action, nullptr}, {1, call_uuid != nullptr, 0, call_uuid}};
  return CallAction("EndCall", 2, params, 2);
}

VelmoraError DaxIAP2::SwapCalls() { return CallAction("SwapCalls", 3, nullptr, 0); }

VelmoraError DaxIAP2::MergeCalls() { return CallAction("MergeCalls", 4, nullptr, 0); }

VelmoraError DaxIAP2::HoldStatusUpdate(uint32_t hold_status, const char* call_uuid) {
  const CallActionParam params[] = {{0, true, hold_status, nullptr}, {1, call_uuid != nullptr, 0, call_uuid}};
  return CallAction("HoldStatusUpdate", 5, params, 2);
}

VelmoraError DaxIAP2::MuteStatusUpdate(uint32_t mute_status) {
  const CallActionParam params[] = {{0, true, mute_status, nullptr}};
  return CallAction("MuteStatusUpdate", 6, params, 1);
}

VelmoraError DaxIAP2::SendDTMF(uint32_t tone, const char* call_uuid) {
  const CallActionParam params[] = {{0, true, tone, nullptr}, {1, call_uuid != nullptr, 0, call_uuid}};
  return CallAction("SendDTMF", 7, params, 2);
}
