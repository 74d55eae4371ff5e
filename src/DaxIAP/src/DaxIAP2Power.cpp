// The engine's power messages: the subscription to the device's power
// state, the power the accessory provides, and the device's updates handed
// to the power client.

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2PowerLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_power_log(kIap2PowerLogDescription);

// Message ids this part sends; the attributes or values go along as parameters of the message.
enum : uint32_t {
  kIap2PowerStart = 0xAE00,
  kIap2PowerStop = 0xAE02,
  kIap2PowerSource = 0xAE03,
};

}  // namespace

// Turns the Present flags of request into a list of wanted attributes; the values in request are
// not read. The device's answers arrive later through OnPowerUpdate, which uses the same parameter
// ids.
VelmoraError DaxIAP2::StartPowerUpdates(const VelmoraIAPPowerUpdate& request) {
  DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartPowerUpdates()", static_cast<void*>(this));
  DaxIAP2Message message(kIap2PowerStart);
  // Pairs each flag with its parameter id on the wire. The ids are not consecutive (there is no
  // 3), so they are written out instead of being taken from the position.
  const struct {
    uint8_t present;
    uint32_t id;
  } kAttributes[] = {{request.Parameter0Present, 0}, {request.Parameter1Present, 1}, {request.Parameter2Present, 2},
                     {request.Parameter4Present, 4}, {request.Parameter5Present, 5}, {request.Parameter6Present, 6}};
  for (const auto& attribute : kAttributes) {
    if (!attribute.present) continue;
    // An empty parameter: its presence alone asks for the attribute.
    if (message.Params().AddParam(attribute.id, nullptr, 0) != DAX_OK) {
      DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartPowerUpdates: error writing packet payload: %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  VelmoraError err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartPowerUpdates: error sending packet: %e",
           static_cast<void*>(this), err);
  return err;
}

// The caller chooses how the message is sent: synchronous is passed straight on to
// SendControlMessage, where the other two senders here pass true.
VelmoraError DaxIAP2::StopPowerUpdates(bool synchronous) {
  DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopPowerUpdates()", static_cast<void*>(this));
  DaxIAP2Message message(kIap2PowerStop);
  VelmoraError err = SendControlMessage(message, 0, synchronous);
  if (err)
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopPowerUpdates: error sending packet: %e",
           static_cast<void*>(this), err);
  return err;
}

// Sends only the values whose has-flag is set; with neither set, the message goes out without
// parameters.
VelmoraError DaxIAP2::SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate& update) {
  DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PowerSourceUpdate()", static_cast<void*>(this));
  DaxIAP2Message message(kIap2PowerSource);
  VelmoraError err = DAX_OK;
  if (update.hasAvailableCurrent) {
    // High byte first, whatever the machine's own order: 1500 is 0x05DC and goes out as 05 DC.
    uint8_t current[2] = {static_cast<uint8_t>(update.availableCurrent >> 8),
                          static_cast<uint8_t>(update.availableCurrent)};
    err = message.Params().AddParam(0, current, sizeof current);
  }
  // Skipped once the first parameter has failed, so that error is not overwritten and the check
  // below catches either one.
  if (!err && update.hasShouldCharge) err = message.Params().AddParam(1, &update.shouldCharge, 1);
  if (err) {
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPowerSourceUpdate: error writing packet payload: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendPowerSourceUpdate: error sending packet: %e",
           static_cast<void*>(this), err);
  return err;
}

// Copies the parameters of the message into a newly made record and hands that to the client. The
// client is looked up first, so without one nothing is allocated or parsed. Its result becomes the
// result of this handler.
VelmoraError DaxIAP2::OnPowerUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnPowerUpdate()", static_cast<void*>(this));
  // The holder pointer is written only by Create, before the link's
  // threads start, so this thread reads it without the feature lock.
  IDaxIAPPowerUpdates* client = m_power_updates;
  if (!client) {
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnPowerUpdate: no interface attached, discarding message",
           static_cast<void*>(this));
    return DAX_OK;
  }
  // A shared record, so the client can keep a reference to it after this handler has returned.
  DaxSharedRef<VelmoraIAPPowerUpdate> update;
  if (DaxSharedRef<VelmoraIAPPowerUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnPowerUpdate: error allocating memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraIAPPowerUpdate* record = update.get();
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // Both readings are prepared before the id is known. The length guards keep the reads inside
    // the parameter: 01 2C gives the word 300, while any other length gives 0, which the cases
    // below do not store.
    uint16_t word = p.length == 2 ? static_cast<uint16_t>(p.data[0] << 8 | p.data[1]) : 0;
    uint8_t byte = p.length == 1 ? p.data[0] : 0;
    // A known parameter of the wrong length is skipped without an error and its Present flag is
    // not set, so the client can tell it from a real 0. If an id occurs twice, the later valid
    // value wins.
    switch (p.id) {
      case 0:
        if (p.length == 2) record->Parameter0Present = 1, record->Parameter0 = word;
        break;
      case 1:
        // Any nonzero byte is stored as 1; parameters 2 and 5, in contrast, keep the byte as
        // received.
        if (p.length == 1) record->Parameter1Present = 1, record->Parameter1 = byte != 0;
        break;
      case 2:
        if (p.length == 1) record->Parameter2Present = 1, record->Parameter2 = byte;
        break;
      case 4:
        if (p.length == 1) record->Parameter4Present = 1, record->Parameter4 = byte != 0;
        break;
      case 5:
        if (p.length == 1) record->Parameter5Present = 1, record->Parameter5 = byte;
        break;
      case 6:
        if (p.length == 2) record->Parameter6Present = 1, record->Parameter6 = word;
        break;
      // An unknown id is not an error: the remaining parameters are still read and the update is
      // delivered.
      default:
        DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnPowerUpdate: Unknown parameter %u received",
               static_cast<void*>(this), p.id);
        break;
    }
  }
  VelmoraError err = client->OnPowerUpdate(update);
  if (err)
    DAXLOG(s_iap2_power_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnPowerUpdate: callback returned %e",
           static_cast<void*>(this), err);
  return err;
}
