// The identification exchange: StartIdentification answered with
// IdentificationInformation, a rejection handed to the identification-result
// handler (whose repair of the pool lets the next attempt succeed), and
// CancelIdentification when the engine gives up.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxPoolUtils.h"

namespace {

// Builds and sends the accessory's identification, and on a rejection decides between another
// attempt and cancelling. A rejection message is turned into a structure of flags, counts and id
// lists, which goes to a result handler; a verdict of DAX_OK leads back to OnStartIdentification,
// anything else to the cancelling overload of OnIdentificationRejected. The metadata pool is the
// state shared between attempts: RepairIdentification edits it through the Remove helpers before
// the next message is built. The repair therefore has to finish before its verdict is returned.
const DaxLogEx::Description kIap2IdentFlowLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_ident_flow_log(kIap2IdentFlowLogDescription);

// Highest pool index the repair considers. It bounds the index scan for HID components, and a
// lookup result above it is taken as "no such entry".
constexpr uint32_t kIap2IdentFlowLastIndex = 65535;

/// Names of the IdentificationInformation parameters a rejection may name.
const char* Iap2IdentFlowParamName(uint32_t id) {
  // The numbers match the switch in OnIdentificationRejected, so a parameter added there needs its
  // name here. The names only reach the log; numbers in the gaps, such as 19 or 25, print as
  // "Unknown".
  switch (id) {
    case 0: return "Name";
    case 1: return "ModelIdentifier";
    case 2: return "Manufacturer";
    case 3: return "SerialNumber";
    case 4: return "FirmwareVersion";
    case 5: return "HardwareVersion";
    case 6: return "MessagesSentByAccessory";
    case 7: return "MessagesReceivedFromDevice";
    case 8: return "PowerProvidingCapability";
    case 9: return "MaximumCurrentDrawnFromDevice";
    case 10: return "SupportedExternalAccessoryProtocol";
    case 11: return "AppMatchTeamID";
    case 12: return "CurrentLanguage";
    case 13: return "SupportedLanguage";
    case 14: return "SerialTransportComponent";
    case 15: return "USBDeviceTransportComponent";
    case 16: return "USBHostTransportComponent";
    case 17: return "BluetoothTransportComponent";
    case 18: return "iAP2HIDComponent";
    case 20: return "VehicleInformationComponent";
    case 21: return "VehicleStatusComponent";
    case 22: return "LocationInformationComponent";
    case 23: return "USBHostHIDComponent";
    case 24: return "WirelessCarPlayTransportComponent";
    case 29: return "BluetoothHIDComponent";
    case 30: return "RouteGuidanceDisplayComponent";
    case 34: return "ProductPlanUUID";
    default: return "Unknown";
  }
}

/// The rejected message ids of a parameter: big-endian pairs, an odd
/// trailing byte ignored. false when they cannot be stored.
bool Iap2IdentFlowIds(const DaxIAP2Message::Group::Entry& entry, DaxArray<uint16_t>* ids) {
  // Testing i + 1 against the length, rather than i against length - 1, keeps an empty entry from
  // wrapping the unsigned value. The bytes 4C 00 4C 03 4E give 0x4C00 and 0x4C03, and the fifth
  // byte is left. Ids are added to what the array already holds, so a parameter that occurs twice
  // contributes both lists.
  for (size_t i = 0; i + 1 < entry.length; i += 2)
    if (ids->append(static_cast<uint16_t>(entry.data[i] << 8 | entry.data[i + 1])) != DAX_OK) return false;
  return true;
}

}  // namespace

// Adapter to the message-handler signature: the request's content is not used, and a retry after a
// rejection calls the plain overload directly.
VelmoraError DaxIAP2::OnStartIdentificationMessage(DaxIAP2Message&, DaxIAP2Packet*) { return OnStartIdentification(); }

// Rebuilds the whole message on each call instead of keeping the rejected one. Nothing is sent
// unless each builder succeeds.
VelmoraError DaxIAP2::OnStartIdentification() {
  DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartIdentification()", static_cast<void*>(this));
  if (!m_pool) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR, "OnStartIdentification() Called without valid metapool: %e",
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  // Protocol 0 stands for a transport not yet known. The failure is also recorded as the start-up
  // result, as the build and send failures below are.
  if (m_protocol == 0) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnStartIdentification: Transport-protocol unknown: %e",
           static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    SetStartupFailure(DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  typedef VelmoraError (DaxIAP2::*Builder)(DaxIAP2Message&);
  // The builders run in table order on one message, so this order is the order in which they
  // contribute to it. Each failure text is used as a format string with the object pointer and the
  // error, so a new entry needs %p and then %e.
  static const struct {
    Builder build;
    const char* failure;
  } kBuilders[] = {
      // The first text is the one the field logs have always shown.
      {&DaxIAP2::Identify_Identity, "[0x%p]->OnStartIdentification: Failed to Identify_Identiy: %e"},
      {&DaxIAP2::Identify_SentMessages, "[0x%p]->OnStartIdentification: Failed to Identify_SentMessages: %e"},
      {&DaxIAP2::Identify_ReceiveMessages, "[0x%p]->OnStartIdentification: Failed to Identify_ReceiveMessages: %e"},
      {&DaxIAP2::Identify_Power, "[0x%p]->OnStartIdentification: Failed to Identify_Power: %e"},
      {&DaxIAP2::Identify_EAP, "[0x%p]->OnStartIdentification: Failed to Identify_EAP: %e"},
      {&DaxIAP2::Identify_AppMatchTeamID, "[0x%p]->OnStartIdentification: Failed to Identify_AppMatchTeamID: %e"},
      {&DaxIAP2::Identify_Language, "[0x%p]->OnStartIdentification: Failed to Identify_Language: %e"},
      {&DaxIAP2::Identify_Transports, "[0x%p]->OnStartIdentification: Failed to Identify_Transports: %e"},
      {&DaxIAP2::Identify_HID, "[0x%p]->OnStartIdentification: Failed to Identify_HID: %e"},
      {&DaxIAP2::Identify_LocationInformation,
       "[0x%p]->OnStartIdentification: Failed to Identify_LocationInformation: %e"},
      {&DaxIAP2::Identify_VehicleStatus, "[0x%p]->OnStartIdentification: Failed to Identify_VehicleStatus: %e"},
      {&DaxIAP2::Identify_RouteGuidance, "[0x%p]->OnStartIdentification: Failed to Identify_RouteGuidance: %e"},
  };
  DaxIAP2Message message(0x1D01);
  for (const auto& b : kBuilders) {
    // The first builder that fails ends the attempt, and the partly built message is dropped with
    // this scope.
    VelmoraError err = (this->*b.build)(message);
    if (err) {
      DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR, b.failure, static_cast<void*>(this), err);
      SetStartupFailure(err);
      return err;
    }
  }
  // Success here says nothing about acceptance: the device's rejection arrives as a message of its
  // own.
  VelmoraError err = SendControlMessage(message, 0, true);
  if (err) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnStartIdentification: Failed to send IdentificationInformation: %e", static_cast<void*>(this), err);
    SetStartupFailure(err);
  }
  return err;
}

// Collects the rejection, asks the handler for a verdict and acts on it. The overload taking an
// error code is the way out whenever no further attempt is made.
VelmoraError DaxIAP2::OnIdentificationRejected(DaxIAP2Message& message, DaxIAP2Packet*) {
  DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected(...)", static_cast<void*>(this));
  // Zeroed, so a parameter the device does not name reads as not rejected.
  VelmoraIAPIdentificationRejection rejection = {};
  // These arrays own the ids that the rejection structure points to. They live until this method
  // returns, so a handler that needs the ids later has to copy them.
  DaxArray<uint16_t> sent(1);
  DaxArray<uint16_t> received(1);
  const DaxIAP2Message::Group& params = message.Params();
  // A rejection without parameters is still passed on, with all flags and counts zero; the handler
  // decides what to make of it.
  if (params.Count() == 0)
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected: Generally rejected!",
           static_cast<void*>(this));
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& entry = params.At(i);
    // Only the low 16 bits select the parameter: 0x10006 would be handled as 6.
    uint32_t id = entry.id & 0xFFFF;
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected: id=%u (%s)",
           static_cast<void*>(this), id, Iap2IdentFlowParamName(id));
    switch (id) {
      case 0: rejection.Name = 1; break;
      case 1: rejection.ModelIdentifier = 1; break;
      case 2: rejection.Manufacturer = 1; break;
      case 3: rejection.SerialNumber = 1; break;
      case 4: rejection.FirmwareVersion = 1; break;
      case 5: rejection.HardwareVersion = 1; break;
      case 6:
        // The flag is set even if the entry holds no complete id; the repair acts on the list only
        // when its count is nonzero too.
        rejection.MessagesSentByAccessory = 1;
        if (!Iap2IdentFlowIds(entry, &sent)) {
          DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnIdentificationRejected: Error allocating memory for MessagesSentByAccessory.",
                 static_cast<void*>(this));
          // A partial list would leave rejected messages in the pool, so running out of memory
          // cancels the identification without asking the handler.
          return OnIdentificationRejected(DAXERR_OUT_OF_MEMORY);
        }
        break;
      case 7:
        rejection.MessagesReceivedFromDevice = 1;
        if (!Iap2IdentFlowIds(entry, &received)) {
          DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnIdentificationRejected: Error allocating memory for MessagesReceivedFromDevice.",
                 static_cast<void*>(this));
          return OnIdentificationRejected(DAXERR_OUT_OF_MEMORY);
        }
        break;
      case 8: rejection.PowerProvidingCapability = 1; break;
      case 9: rejection.MaximumCurrentDrawnFromDevice = 1; break;
      case 10: rejection.SupportedExternalAccessoryProtocol = 1; break;
      case 11: rejection.AppMatchTeamID = 1; break;
      case 12: rejection.CurrentLanguage = 1; break;
      case 13: rejection.SupportedLanguage = 1; break;
      case 14: rejection.SerialTransportComponent = 1; break;
      case 15: rejection.USBDeviceTransportComponent = 1; break;
      case 16: rejection.USBHostTransportComponent = 1; break;
      case 17: rejection.BluetoothTransportComponent = 1; break;
      // Components that can be rejected several times are counted instead of flagged: three
      // parameters with id 18 give a count of 3.
      case 18: ++rejection.iAP2HIDComponentCount; break;
      case 20: rejection.VehicleInformationComponent = 1; break;
      case 21: rejection.VehicleStatusComponent = 1; break;
      case 22: rejection.LocationInformationComponent = 1; break;
      case 23: ++rejection.USBHostHIDComponentCount; break;
      case 24: ++rejection.WirelessCarPlayTransportComponentCount; break;
      case 29: rejection.BluetoothHIDComponent = 1; break;
      case 30: ++rejection.RouteGuidanceDisplayComponentCount; break;
      case 34: rejection.ProductPlanUUID = 1; break;
      // An unknown parameter has been logged above and otherwise leaves the structure unchanged.
      default: break;
    }
  }
  // The pointers are taken only after the loop, because an append may move an array's storage.
  // Empty lists are passed as null with a count of 0.
  rejection.MessagesSentByAccessoryCount = sent.length();
  rejection.MessagesSentByAccessoryIds = sent.length() ? sent.data() : nullptr;
  rejection.MessagesReceivedFromDeviceCount = received.length();
  rejection.MessagesReceivedFromDeviceIds = received.length() ? received.data() : nullptr;

  // DAX_OK means "identify again". Any other verdict, including an error from the repair, ends the
  // exchange.
  VelmoraError verdict = m_result_dispatch.OnIAP2Rejected(&rejection);
  if (verdict == DAX_OK) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected: retry identification",
           static_cast<void*>(this));
    // There is no attempt counter here: the exchange goes on for as long as the handler answers
    // DAX_OK to each rejection.
    return OnStartIdentification();
  }
  DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected: giving up identification",
         static_cast<void*>(this));
  // Giving up is a regular outcome, so the code starts as DAX_OK and turns into an error only if
  // the cancel message cannot be sent.
  return OnIdentificationRejected(DAX_OK);
}

// Asks the installed handler and translates the two special answers a user handler may give into a
// plain verdict.
VelmoraError DaxIAP2::DispatchRejection(const VelmoraIAPIdentificationRejection& rejection) {
  // The handler counts as user supplied when the pointer no longer refers to the built-in member
  // object.
  bool user = m_identification_result != &m_internal_result;
  DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected: calling %s handler",
         static_cast<void*>(this), user ? "user supplied" : "internal");
  VelmoraError verdict = m_identification_result->OnIAP2Rejected(&rejection);
  // The internal verdict is final; the special codes below are interpreted only for a user
  // handler.
  if (!user) return verdict;
  if (verdict == kRepeatIdentification) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnIdentificationRejected: user handler requested repeating of same identification",
           static_cast<void*>(this));
    // The retry is requested without running the internal repair, so this step leaves the pool as
    // it is.
    return DAX_OK;
  }
  if (verdict == kRunInternalRepair) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->OnIdentificationRejected: user handler requested calling of internal handler",
           static_cast<void*>(this));
    // The internal handler gets the same rejection, and its verdict replaces the user's.
    return m_internal_result.OnIAP2Rejected(&rejection);
  }
  // Other answers pass through unchanged, so a user handler that has repaired the pool itself
  // returns DAX_OK to try again.
  return verdict;
}

// Sends CancelIdentification and records that identification was given up, whatever the outcome of
// the send.
VelmoraError DaxIAP2::OnIdentificationRejected(VelmoraError code) {
  DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIdentificationRejected()", static_cast<void*>(this));
  DaxIAP2Message cancel(0x1D05);
  VelmoraError err = SendControlMessage(cancel, 0, true);
  if (err) {
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnIdentificationRejected(): error sending CancelIdentification: %e", static_cast<void*>(this), err);
    // The earlier error wins: an out-of-memory code survives a failed send, while DAX_OK is
    // replaced by the send error.
    if (code == DAX_OK) code = err;
  }
  SetStartupFailure(kIdentificationGivenUp);
  return code;
}

VelmoraError DaxIAP2::RemovePoolItem(const char* key, uint32_t index) {
  uint32_t value = 0;
  // Read before the removal because the value is wanted for the log line afterwards. The result is
  // not checked, so an item that cannot be read as a number is still removed.
  m_pool->GetUint32(key, 0, index, &value);
  VelmoraError err = m_pool->RemoveItem(key, index);
  if (err == DAX_OK)
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IDaxPool::RemoveItem(): removed (%40s, %3u): value %10u [0x%08X]",
           static_cast<void*>(m_pool), key, index, value, value);
  return err;
}

// Removes the items under key whose value is one of the ids. If the walk or the storing of an
// index fails, nothing has been removed yet.
VelmoraError DaxIAP2::RemovePoolValues(const char* key, const uint16_t* ids, size_t count) {
  // Indexes first, removals after: a walk must not see the pool change
  // under its own feet.
  DaxArray<uint32_t> indexes(8);
  // Carries a failed append out of the walk's callback, whose own return value can only say
  // whether to stop.
  VelmoraError failure = DAX_OK;
  bool stopped = false;
  VelmoraError err = walk_pool(
      s_iap2_ident_flow_log, m_pool, key,
      [&](uint32_t value, uint32_t index) {
        for (size_t i = 0; i < count; ++i) {
          // Pool values are 32 bits wide and message ids 16, so only the low half is compared.
          if (static_cast<uint16_t>(value) != ids[i]) continue;
          failure = indexes.append(index);
          break;
        }
        return failure != DAX_OK;
      },
      &stopped, [&] { indexes.clear(); });
  if (!err) err = failure;
  if (err) return err;
  for (uint32_t i = 0; i < indexes.length(); ++i) RemovePoolItem(key, indexes[i]);
  return DAX_OK;
}

// Removes the first product plan UUID found. Finding none is a success.
VelmoraError DaxIAP2::RemoveProductPlanUUID() {
  // The UUID is text, which the value walks skip: find its first item by name.
  uint32_t count = 0;
  VelmoraError err = m_pool->GetItemCount(&count);
  if (err) return err;
  DaxString name;
  // Positions run from 1 to count and are not the item's index; GetItem supplies the index that
  // the removal needs.
  for (uint32_t position = 1; position <= count; ++position) {
    uint32_t stamp = 0;
    uint32_t index = 0;
    err = m_pool->GetItem(position, &name, &stamp, &index);
    if (err) return err;
    if (strncmp(name.c_str(), DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, DAX_POOL_KEY_LENGTH) != 0) continue;
    // Returning at once means the walk does not continue over a pool it has just changed.
    return RemovePoolItem(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, index);
  }
  return DAX_OK;
}

// Result: DAX_OK when another attempt is worthwhile, 1 when there is nothing to repair, otherwise
// the error of a failed step. Steps run in order, so changes made before an error stay in the
// pool.
VelmoraError DaxIAP2::RepairIdentification(const VelmoraIAPIdentificationRejection& rejection) {
  bool changed = false;
  uint32_t bluetooth_hid = 0;
  // A failed count is treated as no Bluetooth HID components, which skips the block below.
  if (m_pool->Count(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, &bluetooth_hid) != DAX_OK) bluetooth_hid = 0;
  if (rejection.BluetoothHIDComponent && bluetooth_hid) {
    uint32_t removed = 0;
    // Indexes may have gaps, so the scan ends on the number removed. With two components at 1 and
    // 4, j passes 0, removes 1, passes 2 and 3, removes 4 and stops.
    for (uint32_t j = 0; removed < bluetooth_hid; ++j) {
      // Ends the scan if fewer components turn up than were counted.
      if (j > kIap2IdentFlowLastIndex) {
        DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->OnIdentificationRejected: Error removing all rejected bluetooth HID components",
               static_cast<void*>(this));
        break;
      }
      // The Bluetooth transport id marks a HID component as a Bluetooth one; its name and function
      // are stored under the same index, so other kinds of HID component are skipped.
      if (m_pool->Exists(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, j) != DAX_OK) continue;
      RemovePoolItem(DAXMETANAME_IAP_HID_COMPONENT_NAME, j);
      RemovePoolItem(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, j);
      RemovePoolItem(DAXMETANAME_IAP_HID_BLUETOOTH_TRANS_COMP_ID, j);
      ++removed;
    }
    changed = true;
  }
  // The rejection says how many components were refused, not which, so one pool entry of that type
  // is removed for each.
  for (size_t n = 0; n < rejection.WirelessCarPlayTransportComponentCount; ++n) {
    uint32_t index = get_entry_index(m_pool, DAXMETANAME_IAP_TRANSPORT_TYPE, 3u);
    if (index > kIap2IdentFlowLastIndex) break;
    RemovePoolItem(DAXMETANAME_IAP_TRANSPORT_COMPONENT_NAME, index);
    // Removing the type item is what lets the next lookup move on to another component; if it
    // stayed, the same index could be found again.
    RemovePoolItem(DAXMETANAME_IAP_TRANSPORT_TYPE, index);
    RemovePoolItem(DAXMETANAME_IAP_SUPPORTS_IAP2_CONNECTION, index);
    RemovePoolItem(DAXMETANAME_IAP_SUPPORTS_CARPLAY, index);
    changed = true;
  }
  if (rejection.WirelessCarPlayTransportComponentCount && !changed)
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnIdentificationRejected: failed to remove %zu device unsupported WirelessCarPlayTransportComponent(s) "
           "from identification pool.",
           static_cast<void*>(this), rejection.WirelessCarPlayTransportComponentCount);
  if (rejection.MessagesSentByAccessory && rejection.MessagesSentByAccessoryCount) {
    VelmoraError err = RemovePoolValues(DAXMETANAME_IAP_SEND_MSGS, rejection.MessagesSentByAccessoryIds,
                                        rejection.MessagesSentByAccessoryCount);
    if (err) {
      DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnIdentificationRejected: failed to remove device unsupported 'send messages' from "
             "identification pool.",
             static_cast<void*>(this));
      return err;
    }
    changed = true;
  }
  if (rejection.MessagesReceivedFromDevice && rejection.MessagesReceivedFromDeviceCount) {
    VelmoraError err = RemovePoolValues(DAXMETANAME_IAP_RECV_MSGS, rejection.MessagesReceivedFromDeviceIds,
                                        rejection.MessagesReceivedFromDeviceCount);
    if (err) {
      DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnIdentificationRejected: failed to remove device unsupported 'recv messages' from "
             "identification pool.",
             static_cast<void*>(this));
      return err;
    }
    changed = true;
  }

  // Looked up after the receive list has been cleaned: if the device has just rejected 0x4E0C, it
  // counts as absent here.
  bool uuid_notified = find_entry(m_pool, DAXMETANAME_IAP_RECV_MSGS, static_cast<uint16_t>(0x4E0C));
  bool append_media_library = !uuid_notified;
  if (rejection.ProductPlanUUID) {
    VelmoraError err = RemoveProductPlanUUID();
    if (err) {
      DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnIdentificationRejected: failed to remove device unsupported 'ProductPlanUUID' from "
             "identification pool.",
             static_cast<void*>(this));
      return err;
    }
    // With 0x4E0C still listed, dropping the UUID is the repair, and the media library messages
    // are not added.
    if (uuid_notified) return DAX_OK;
    changed = true;
  }
  if (append_media_library) {
    // A device that knows no product plan still gets to offer its media
    // library; appending is no repair by itself.
    static const uint16_t kSent[] = {0x4C00, 0x4C02, 0x4C03, 0x4C05};
    // The lengths 4 and 2 in kLists are written by hand and have to follow these arrays.
    static const uint16_t kReceived[] = {0x4C01, 0x4C04};
    const struct {
      const char* key;
      const uint16_t* ids;
      size_t count;
    } kLists[] = {{DAXMETANAME_IAP_SEND_MSGS, kSent, 4}, {DAXMETANAME_IAP_RECV_MSGS, kReceived, 2}};
    for (const auto& list : kLists) {
      // Becomes the first index above those in use: items at 0, 3 and 1 move it to 1, 4 and 4, so
      // the first addition goes to 4. An empty list starts at 0.
      uint32_t next = 0;
      bool any = false;
      bool stopped = false;
      walk_pool(
          s_iap2_ident_flow_log, m_pool, list.key,
          [&](uint32_t, uint32_t index) {
            if (!any || index >= next) next = index + 1;
            any = true;
            return false;
          },
          &stopped, [&] {
            // Puts the scan back to its starting state, so indexes seen before this call do not
            // count.
            next = 0;
            any = false;
          });
      // Ids already in the list are skipped and use up no index, so running the repair again adds
      // no duplicates.
      for (size_t i = 0; i < list.count; ++i)
        if (!find_entry(m_pool, list.key, list.ids[i])) m_pool->AddUint32(list.key, next++, list.ids[i]);
    }
  }
  // Additions to the media library lists do not set changed, so they alone do not justify a retry.
  if (changed) return DAX_OK;
  uint32_t plans = 0;
  if (m_pool->Count(DAXMETANAME_IAP_ACCESSORY_PRODUCT_PLAN_UUID, &plans) != DAX_OK) plans = 0;
  // Last resort when nothing named could be repaired, as with a general rejection: under CarPlay,
  // a product plan UUID is dropped and identification tried again. Each such retry uses up one
  // UUID, so once none is left the answer is 1 and the exchange ends.
  if (!m_carplay || plans == 0) return 1;
  VelmoraError err = RemoveProductPlanUUID();
  if (err)
    DAXLOG(s_iap2_ident_flow_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnIdentificationRejected: failed to remove 'ProductPlanUUID' from identification pool.",
           static_cast<void*>(this));
  return err;
}
