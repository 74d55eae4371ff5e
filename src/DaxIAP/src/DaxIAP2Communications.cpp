// The engine's telephony state: the subscriptions to call-state and
// communications updates, and each update decoded into a record of its own
// that the communications client keeps as long as it likes.

#include <stddef.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// Requests for updates go out as messages whose parameters carry an id but no data, each naming a
// value wanted, and all four start and stop methods send through SendSubscription. An incoming
// update is walked parameter by parameter into a zeroed view on the stack, whose text pointers
// hold only while the message and the text reader live. Store then copies the view into a shared
// record, which goes to the client. Without an attached client nothing is decoded, and otherwise
// the client's result becomes the handler's.
const DaxLogEx::Description kIap2CommsLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_comms_log(kIap2CommsLogDescription);

enum : uint32_t {
  kIap2CallStateStart = 0x4154,
  kIap2CallStateStop = 0x4156,
  kIap2CommsStart = 0x4157,
  kIap2CommsStop = 0x4159,
};

/// A text parameter through texts; it points into the message or into
/// texts, so the owned record copies it before either goes.
bool Iap2CommsText(const DaxIAP2Message::Group::Entry& p, DaxIAP2Texts* texts, uint8_t* present,
                   const char** value) {
  // A null result leaves flag and pointer as they were, so the value counts as absent. The
  // handlers ignore the bool returned here and ask texts.Error() once after their loops.
  const char* text = texts->Read(p);
  if (!text) return false;
  *present = 1;
  *value = text;
  return true;
}

// Any length other than one leaves the outputs untouched, so in a zeroed view the value reads as
// not sent and the rest of the update still counts. With boolean set, 0x05 is stored as 1; without
// it, as 5.
bool Iap2CommsByte(const DaxIAP2Message::Group::Entry& p, uint8_t* present, uint8_t* value, bool boolean) {
  if (p.length != 1) return false;
  *present = 1;
  *value = boolean ? (p.data[0] != 0) : p.data[0];
  return true;
}

/// The communications values of one byte each, by parameter id: where
/// their flag sits in the record and whether they are booleans.
struct Iap2CommsByteField {
  uint16_t id;
  size_t present;
  bool boolean;
};

// The value byte is not named in a row: OnCommunicationsUpdate takes it from the byte after the
// flag, so each flag and its value must stay adjacent in the view.
#define DAX_IAP2_COMMS_FIELD(n, boolean) {n, offsetof(VelmoraIAPCommunicationsUpdateView, Parameter##n##Present), boolean}
// Serves both directions: the start request walks it in this order, and received ids are looked up
// in it. The row for id 2 must stay, because parameter 4 is inserted right after it.
const Iap2CommsByteField kIap2CommsBytes[] = {
    DAX_IAP2_COMMS_FIELD(0, false),  DAX_IAP2_COMMS_FIELD(1, false),  DAX_IAP2_COMMS_FIELD(2, true),
    DAX_IAP2_COMMS_FIELD(5, true),   DAX_IAP2_COMMS_FIELD(6, true),   DAX_IAP2_COMMS_FIELD(7, true),
    DAX_IAP2_COMMS_FIELD(8, true),   DAX_IAP2_COMMS_FIELD(9, true),   DAX_IAP2_COMMS_FIELD(10, false),
    DAX_IAP2_COMMS_FIELD(11, false), DAX_IAP2_COMMS_FIELD(12, true),  DAX_IAP2_COMMS_FIELD(13, true),
    DAX_IAP2_COMMS_FIELD(14, true),  DAX_IAP2_COMMS_FIELD(15, true),  DAX_IAP2_COMMS_FIELD(16, true),
    DAX_IAP2_COMMS_FIELD(17, true),
};
#undef DAX_IAP2_COMMS_FIELD

}  // namespace

VelmoraError DaxIAP2::SendSubscription(const char* operation, const DaxIAP2Message& message, bool synchronous) {
  VelmoraError err = SendControlMessage(message, 0, synchronous);
  if (err)
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error sending packet: %e", static_cast<void*>(this),
           operation, err);
  return err;
}

// Eight values are always requested and up to four more are picked by attributes. With 0x5 the
// message gains ids 6 and 11 and leaves out 7 and 12. Bits without a row are ignored.
VelmoraError DaxIAP2::StartCallStateUpdates(uint32_t attributes) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartCallStateUpdates()", self);
  const struct {
    uint16_t id;
    uint32_t bit;  ///< 0: always asked for
  } kAttributes[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {6, 0x1}, {7, 0x2},
                     {8, 0}, {9, 0}, {10, 0}, {11, 0x4}, {12, 0x8}};
  DaxIAP2Message message(kIap2CallStateStart);
  for (const auto& a : kAttributes) {
    if (a.bit && !(attributes & a.bit)) continue;
    // One failed add gives up the whole request, so a partial list is never sent.
    if (message.Params().AddParam(a.id, nullptr, 0) != DAX_OK) {
      DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartCallStateUpdates: error writing packet payload: %e",
             self, DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return SendSubscription("StartCallStateUpdates", message, true);
}

// The stop message has no parameters. The caller decides whether the send is synchronous, while
// the start methods always pass true.
VelmoraError DaxIAP2::StopCallStateUpdates(bool synchronous) {
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopCallStateUpdates()", static_cast<void*>(this));
  DaxIAP2Message message(kIap2CallStateStop);
  return SendSubscription("StopCallStateUpdates", message, synchronous);
}

// Only the Present flags of request are read, as a list of wishes; its values are ignored.
// Parameter0Present and Parameter4Present set to 1 give a message with the empty parameters 0 and
// 4.
VelmoraError DaxIAP2::StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateView& request) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartCommunicationsUpdates()", self);
  DaxIAP2Message message(kIap2CommsStart);
  const uint8_t* record = reinterpret_cast<const uint8_t*>(&request);
  // In id order: the carrier name (4) sits between the bytes 2 and 5.
  for (const auto& field : kIap2CommsBytes) {
    bool ask = record[field.present] != 0;
    VelmoraError err = ask ? message.Params().AddParam(field.id, nullptr, 0) : DAX_OK;
    // Parameter 4 is a text and has no row in the byte table, so it rides on row 2, whether or not
    // 2 itself was asked for.
    if (!err && field.id == 2 && request.Parameter4Present) err = message.Params().AddParam(4, nullptr, 0);
    if (err) {
      DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartCommunicationsUpdates: error writing packet payload: %e", self, DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return SendSubscription("StartCommunicationsUpdates", message, true);
}

VelmoraError DaxIAP2::StopCommunicationsUpdates(bool synchronous) {
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopCommunicationsUpdates()", static_cast<void*>(this));
  DaxIAP2Message message(kIap2CommsStop);
  return SendSubscription("StopCommunicationsUpdates", message, synchronous);
}

// Unknown ids and byte values of the wrong length are dropped without failing the message, but a
// text or Store error drops the whole update before the client sees it. If an id is repeated, the
// last well-formed one wins, as it overwrites the view.
VelmoraError DaxIAP2::OnCallStateUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnCallStateUpdate()", self);
  // The holder pointer is written only by Create, before the link's
  // threads start.
  IDaxIAPCommunications* client = m_communications;
  if (!client) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnCallStateUpdate: no interface attached, discarding message",
           self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPCallStateUpdate> update;
  if (DaxSharedRef<VelmoraIAPCallStateUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCallStateUpdate: error allocating memory: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Zeroing sets every Present flag to 0, so a value missing from the message reaches Store marked
  // as absent.
  VelmoraIAPCallStateUpdateView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    switch (p.id) {
      case 0: Iap2CommsText(p, &texts, &view.Parameter0Present, &view.Parameter0); break;
      case 1: Iap2CommsText(p, &texts, &view.Parameter1Present, &view.Parameter1); break;
      case 2:
      case 3: {
        if (p.length != 1) break;
        // m_call_state decides which fields take parameters 2 and 3: the Legacy ones when it is
        // nonzero, the Default ones when it is zero. The mutex is held just for that read, not
        // while decoding or during the client's callback.
        pthread_mutex_lock(&m_feature_mutex);
        bool legacy = m_call_state != 0;
        pthread_mutex_unlock(&m_feature_mutex);
        if (p.id == 2 && legacy) Iap2CommsByte(p, &view.Parameter2LegacyPresent, &view.Parameter2Legacy, false);
        if (p.id == 2 && !legacy) Iap2CommsByte(p, &view.Parameter2DefaultPresent, &view.Parameter2Default, false);
        if (p.id == 3 && legacy) Iap2CommsByte(p, &view.Parameter3LegacyPresent, &view.Parameter3Legacy, false);
        if (p.id == 3 && !legacy) Iap2CommsByte(p, &view.Parameter3DefaultPresent, &view.Parameter3Default, false);
        break;
      }
      case 4: Iap2CommsText(p, &texts, &view.Parameter4Present, &view.Parameter4); break;
      case 6: Iap2CommsText(p, &texts, &view.Parameter6Present, &view.Parameter6); break;
      case 7: Iap2CommsText(p, &texts, &view.Parameter7Present, &view.Parameter7); break;
      case 8: Iap2CommsByte(p, &view.Parameter8Present, &view.Parameter8, false); break;
      case 9: Iap2CommsByte(p, &view.Parameter9Present, &view.Parameter9, true); break;
      case 10: Iap2CommsByte(p, &view.Parameter10Present, &view.Parameter10, false); break;
      case 11: Iap2CommsByte(p, &view.Parameter11Present, &view.Parameter11, false); break;
      case 12:
        // The value arrives most significant byte first, so each step shifts the earlier bytes up
        // by eight: 00 00 00 00 00 00 01 02 gives 258.
        if (p.length == 8) {
          uint64_t value = 0;
          for (int b = 0; b < 8; ++b) value = value << 8 | p.data[b];
          view.Parameter12Present = 1;
          view.Parameter12 = value;
        }
        break;
      default:
        DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnCallStateUpdate: Unknown parameter %u received", self,
               p.id);
        break;
    }
  }
  // One check covers all the text parameters read above, and Store runs only if none of them left
  // an error.
  VelmoraError err = texts.Error() ? texts.Error() : update.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCallStateUpdate: Error storing state: %e", self, err);
    return err;
  }
  err = client->OnCallStateUpdate(update);
  if (err)
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnCallStateUpdate: callback returned %e", self, err);
  return err;
}

// Follows the same course as OnCallStateUpdate, but by table: apart from the text parameter 4,
// values are written through the offsets in kIap2CommsBytes. Parameter 5 arriving as the byte 1
// sets Parameter5Present and the byte after it to 1.
VelmoraError DaxIAP2::OnCommunicationsUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnCommunicationsUpdate()", self);
  IDaxIAPCommunications* client = m_communications;
  if (!client) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnCommunicationsUpdate: no interface attached, discarding message", self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPCommunicationsUpdate> update;
  if (DaxSharedRef<VelmoraIAPCommunicationsUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCommunicationsUpdate: error allocating memory: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraIAPCommunicationsUpdateView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  uint8_t* record = reinterpret_cast<uint8_t*>(&view);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    if (p.id == 4) {
      Iap2CommsText(p, &texts, &view.Parameter4Present, &view.Parameter4);
      continue;
    }
    // Stays null for an id without a row, which is logged and passed over so that the known values
    // still get through.
    const Iap2CommsByteField* field = nullptr;
    for (const auto& f : kIap2CommsBytes)
      if (f.id == p.id) field = &f;
    if (!field) {
      DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnCommunicationsUpdate: Unknown parameter %u received",
             self, p.id);
      continue;
    }
    // Each flag is followed by its value byte.
    Iap2CommsByte(p, record + field->present, record + field->present + 1, field->boolean);
  }
  VelmoraError err = texts.Error() ? texts.Error() : update.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnCommunicationsUpdate: Error storing state: %e", self,
           err);
    return err;
  }
  err = client->OnCommunicationsUpdate(update);
  if (err)
    DAXLOG(s_iap2_comms_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnCommunicationsUpdate: callback returned %e", self, err);
  return err;
}
