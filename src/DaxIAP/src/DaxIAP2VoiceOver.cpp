// The engine's VoiceOver requests, each posted without waiting, and the
// device's VoiceOver settings and cursor element handed to the client.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Requests build a message and post it. Those without parameters go through PostBare, the two that
// start updates turn their flags into empty parameters in PostVoiceOverMarkers, and the others add
// their own values and end in PostVoiceOver. Success therefore means posted, not carried out by
// the device. In the other direction, two handlers collect a message's known parameters into a
// shared record, give it to the client in m_voice_over and return the client's result.
const DaxLogEx::Description kIap2VoiceOverLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_voiceover_log(kIap2VoiceOverLogDescription);

enum : uint32_t {
  kIap2VoMoveCursor = 0x5601,
  kIap2VoActivateCursor = 0x5602,
  kIap2VoScrollPage = 0x5603,
  kIap2VoSpeakText = 0x5606,
  kIap2VoPauseText = 0x5608,
  kIap2VoResumeText = 0x5609,
  kIap2VoUpdatesStart = 0x560B,
  kIap2VoUpdatesStop = 0x560D,
  kIap2VoConfiguration = 0x560E,
  kIap2VoCursorStart = 0x560F,
  kIap2VoCursorStop = 0x5611,
  kIap2VoStart = 0x5612,
  kIap2VoStop = 0x5613,
};

}  // namespace

// Logs a failure to post under the caller's name. A failure to add a parameter does not reach this
// log, because callers return it before they get here.
VelmoraError DaxIAP2::PostVoiceOver(const char* operation, const DaxIAP2Message& message) {
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error posting packet: %e",
           static_cast<void*>(this), operation, err);
  return err;
}

// The index in markers is the parameter id, and presence alone carries the meaning, so the
// parameter has no content. {true, false, true} sends ids 0 and 2. markers must hold at least
// count entries.
VelmoraError DaxIAP2::PostVoiceOverMarkers(const char* operation, uint32_t message_id, const bool* markers,
                                           uint32_t count) {
  DaxIAP2Message message(message_id);
  for (uint32_t id = 0; id < count; ++id) {
    if (!markers[id]) continue;
    VelmoraError err = message.Params().AddParam(id, nullptr, 0);
    if (err) return err;
  }
  return PostVoiceOver(operation, message);
}

VelmoraError DaxIAP2::StartVoiceOver() { return PostBare("StartVoiceOver", kIap2VoStart); }
VelmoraError DaxIAP2::StopVoiceOver() { return PostBare("StopVoiceOver", kIap2VoStop); }
VelmoraError DaxIAP2::RequestVoiceOverActivateCursor() {
  return PostBare("RequestVoiceOverActivateCursor", kIap2VoActivateCursor);
}
VelmoraError DaxIAP2::RequestVoiceOverPauseText() { return PostBare("RequestVoiceOverPauseText", kIap2VoPauseText); }
VelmoraError DaxIAP2::RequestVoiceOverResumeText() { return PostBare("RequestVoiceOverResumeText", kIap2VoResumeText); }
VelmoraError DaxIAP2::StopVoiceOverUpdates() { return PostBare("StopVoiceOverUpdates", kIap2VoUpdatesStop); }
VelmoraError DaxIAP2::StopVoiceOverCursorUpdates() {
  return PostBare("StopVoiceOverCursorUpdates", kIap2VoCursorStop);
}

VelmoraError DaxIAP2::RequestVoiceOverMoveCursor(uint32_t direction) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestVoiceOverMoveCursor(%d)", static_cast<void*>(this),
         static_cast<int32_t>(direction));
  DaxIAP2Message message(kIap2VoMoveCursor);
  // The parameter is one byte, so just the low eight bits of direction are sent: 0x102 goes out as
  // 2.
  uint8_t byte = static_cast<uint8_t>(direction);
  VelmoraError err = message.Params().AddParam(0, &byte, 1);
  return err ? err : PostVoiceOver("RequestVoiceOverMoveCursor", message);
}

VelmoraError DaxIAP2::RequestVoiceOverScrollPage(uint32_t direction) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestVoiceOverScrollPage(%d)", static_cast<void*>(this),
         static_cast<int32_t>(direction));
  DaxIAP2Message message(kIap2VoScrollPage);
  uint8_t byte = static_cast<uint8_t>(direction);
  VelmoraError err = message.Params().AddParam(0, &byte, 1);
  return err ? err : PostVoiceOver("RequestVoiceOverScrollPage", message);
}

// Bit 0 of flags says whether a text is given; the other bits are not looked at. Without that bit,
// or with a null or empty text, the message is still posted, with no parameter.
VelmoraError DaxIAP2::RequestVoiceOverSpeakText(uint64_t flags, const char* text) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestVoiceOverSpeakText(%d, %s)",
         static_cast<void*>(this), static_cast<int32_t>(flags & 1), text ? text : "<NULL>");
  DaxIAP2Message message(kIap2VoSpeakText);
  if ((flags & 1) && text && text[0]) {
    // The terminating zero is part of the parameter: "Hi" is sent as 3 bytes.
    VelmoraError err = message.Params().AddParam(0, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
    if (err) return err;
  }
  return PostVoiceOver("RequestVoiceOverSpeakText", message);
}

VelmoraError DaxIAP2::StartVoiceOverUpdates(bool config0, bool config1, bool flag2) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartVoiceOverUpdates(%d, %d, %d)",
         static_cast<void*>(this), config0, config1, flag2);
  const bool markers[] = {config0, config1, flag2};
  return PostVoiceOverMarkers("StartVoiceOverUpdates", kIap2VoUpdatesStart, markers, 3);
}

VelmoraError DaxIAP2::StartVoiceOverCursorUpdates(bool text0, bool text1, bool text2, bool bytes3) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartVoiceOverCursorUpdates(%d, %d, %d, %d)",
         static_cast<void*>(this), text0, text1, text2, bytes3);
  const bool markers[] = {text0, text1, text2, bytes3};
  return PostVoiceOverMarkers("StartVoiceOverCursorUpdates", kIap2VoCursorStart, markers, 4);
}

// Each argument packs a presence flag in its low byte and a value in its high byte. 0x0301 sends
// the value 3 and 0x0001 sends the value 0, while 0x0300 sends nothing for its id because the low
// byte is zero.
VelmoraError DaxIAP2::RequestVoiceOverConfiguration(uint16_t packed0, uint16_t packed1) {
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestVoiceOverConfiguration(%d:%d, %d:%d)",
         static_cast<void*>(this), packed0 & 0xFF ? 1 : 0, packed0 >> 8, packed1 & 0xFF ? 1 : 0, packed1 >> 8);
  DaxIAP2Message message(kIap2VoConfiguration);
  const uint16_t packed[] = {packed0, packed1};
  for (uint32_t id = 0; id < 2; ++id) {
    if (!(packed[id] & 0xFF)) continue;
    uint8_t value = static_cast<uint8_t>(packed[id] >> 8);
    VelmoraError err = message.Params().AddParam(id, &value, 1);
    if (err) return err;
  }
  return PostVoiceOver("RequestVoiceOverConfiguration", message);
}

VelmoraError DaxIAP2::OnVoiceOverUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnVoiceOverUpdate()", self);
  DaxSharedRef<VelmoraIAPVoiceOverUpdate> update;
  if (DaxSharedRef<VelmoraIAPVoiceOverUpdate>::Make(&update) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Same packing as in RequestVoiceOverConfiguration; an entry left at zero means the parameter
  // did not arrive.
  uint16_t packed[3] = {0, 0, 0};
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // The id test keeps the index inside packed, and the length test ensures there is a byte to
    // read. A parameter that fails either is ignored, not treated as an error.
    if (p.id > 2 || p.length != 1) continue;
    uint8_t value = p.id == 2 ? (p.data[0] != 0) : p.data[0];
    // The low byte marks presence, so a received zero differs from an absent value. A 5 for id 0
    // becomes 0x0501; a 5 for id 2, reduced to 1 above, becomes 0x0101. A repeated id keeps its
    // last value.
    packed[p.id] = static_cast<uint16_t>(value << 8 | 1);
  }
  IDaxIAPVoiceOver* client = m_voice_over;
  if (!client) return DAXERR_INVALID_REQUEST;
  update.get()->Set(packed[0], packed[1], packed[2]);
  VelmoraError err = client->OnVoiceOverUpdate(update);
  if (err)
    DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnVoiceOverUpdate: passing information returned: %e",
           self, err);
  return err;
}

VelmoraError DaxIAP2::OnVoiceOverCursorUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnVoiceOverCursorUpdate()", self);
  DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate> update;
  if (DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>::Make(&update) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraIAPOptionalText texts[3] = {{0, nullptr}, {0, nullptr}, {0, nullptr}};
  VelmoraIAPByteList bytes = {0, nullptr};
  DaxIAP2Texts holder;  // until Store has copied the texts
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // An empty parameter counts as absent, so an empty text is not reported as present.
    if (p.length == 0) continue;
    // A null from Read leaves the entry absent; whether something failed is asked of holder after
    // the loop.
    const char* text = p.id < 3 ? holder.Read(p) : nullptr;
    if (text) texts[p.id] = {1, text};
    // Points into the message without copying, so the message must stay alive at least until Store
    // has run.
    if (p.id == 3) bytes = {p.length, p.data};
  }
  IDaxIAPVoiceOver* client = m_voice_over;
  if (!client) return DAXERR_INVALID_REQUEST;
  // A failed text read skips Store and becomes the result, so the client is not handed a record
  // that lacks a text for that reason.
  VelmoraError err = holder.Error() ? holder.Error() : update.get()->Store(texts[0], texts[1], texts[2], bytes);
  if (err) {
    DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnVoiceOverCursorUpdate: error storing message information: %e", self, err);
    return err;
  }
  err = client->OnVoiceOverCursorUpdate(update);
  if (err)
    DAXLOG(s_iap2_voiceover_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnVoiceOverCursorUpdate: passing information returned: %e", self, err);
  return err;
}
