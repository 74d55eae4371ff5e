// The engine's application discovery: the accessory's start, stop and icon
// requests, posted without waiting; the device's updates handed to the
// app-discovery client as records of their own; icons delivered at once
// when they travel inside their message, else kept pending until the file
// transfer they announced has completed.

#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2AppDiscoveryLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_app_discovery_log(kIap2AppDiscoveryLogDescription);

enum : uint32_t {
  kIap2AppDiscoveryStart = 0xAD00,
  kIap2AppDiscoveryStop = 0xAD02,
  kIap2AppDiscoveryIconRequest = 0xAD03,
};

/// Limits of the update's app lists and of the pending-icon list.
constexpr uint32_t kIap2AppDiscoveryMaxApps = 0x1FFFFFF;
constexpr uint32_t kIap2AppDiscoveryMaxPendingIcons = 0x7FFFFFF;
/// Transfer identifiers up to this one are the accessory's, never the
/// device's: no transfer of the device can complete under them.
constexpr uint8_t kIap2AppDiscoveryLastAccessoryTransferId = 126;

typedef DaxIAP2Message::Group::Entry Iap2AppDiscoveryEntry;

// Joins two bytes with the high byte first, so 0x12, 0x34 gives 0x1234. It reads p[0] and p[1]
// unchecked; each caller first makes sure that the parameter is exactly 2 bytes long.
uint16_t Iap2AppDiscoveryWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

/// A text parameter through texts (an empty one is skipped, like any
/// parameter whose length does not fit its type).
bool Iap2AppDiscoveryText(const Iap2AppDiscoveryEntry& p, DaxIAP2Texts* texts, uint8_t* present, const char** text) {
  // On a null result neither output is touched, so the parameter stays absent in the view that the
  // caller has zeroed. The callers ignore the return value and look at the error kept in texts
  // once their loop is done.
  const char* value = texts->Read(p);
  if (!value) return false;
  *present = 1;
  *text = value;
  return true;
}

/// Adds a text with its terminating zero, a null text as an empty parameter.
VelmoraError Iap2AppDiscoveryAddText(DaxIAP2Message::Group& group, uint32_t id, const char* text) {
  // The terminating zero is counted in the length: "ab" goes out as 3 bytes and "" as 1 byte,
  // which keeps an empty text distinct from a null one with its 0 bytes.
  return text ? group.AddParam(id, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1)
              : group.AddParam(id, nullptr, 0);
}

VelmoraError Iap2AppDiscoveryAddWord(DaxIAP2Message::Group& group, uint32_t id, uint16_t value) {
  // High byte first, the inverse of Iap2AppDiscoveryWord: 0x1234 becomes 0x12, 0x34.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return group.AddParam(id, bytes, 2);
}

}  // namespace

// Builds the whole message before anything is posted, with err carried through every step: after
// the first failure the remaining steps are skipped, and a partly built message is never sent.
VelmoraError DaxIAP2::StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest& request) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartAppDiscoveryUpdates()", self);
  DaxIAP2Message message(kIap2AppDiscoveryStart);
  DaxIAP2Message::Group& params = message.Params();
  // The inner groups first, then the parameters in id order.
  DaxIAP2Message::Group markers;
  DaxIAP2Message::Group group3;
  // The position in this array is the parameter id inside group 0, so the order must not change:
  // startMarker2 is sent as id 2.
  const uint8_t kMarkers[] = {request.startMarker0, request.startMarker1, request.startMarker2,
                              request.startMarker3, request.startMarker4, request.startMarker5};
  VelmoraError err = DAX_OK;
  // A marker has no value; its presence with length 0 is the whole information. Markers that are
  // not set are left out, so with only startMarker0 and startMarker4 set the group holds ids 0 and
  // 4.
  for (uint32_t i = 0; i < 6 && !err; ++i)
    if (kMarkers[i]) err = markers.AddParam(i, nullptr, 0);
  if (!err && request.hasStartGroup3) {
    if (request.startGroup3Marker) err = group3.AddParam(0, nullptr, 0);
    // Must come before the loop: the error stops the loop from indexing a null array. A null array
    // with a count of 0 is accepted and adds no texts.
    if (request.startGroup3TextCount && !request.startGroup3Texts) err = DAXERR_INVALID_ARG;
    // Every text goes in under the same id 1, so the group carries the list as repeated parameters
    // in the order of the array. A null element becomes an empty parameter.
    for (uint64_t i = 0; i < request.startGroup3TextCount && !err; ++i)
      err = Iap2AppDiscoveryAddText(group3, 1, request.startGroup3Texts[i]);
  }
  // Group 0 is added even when no marker is set, whereas group 3 and the words appear only when
  // their has-flag is set.
  if (!err) err = params.AddGroup(0, markers);
  if (!err && request.hasStartWord1) err = Iap2AppDiscoveryAddWord(params, 1, request.startWord1);
  if (!err && request.hasStartWord2) err = Iap2AppDiscoveryAddWord(params, 2, request.startWord2);
  if (!err && request.hasStartGroup3) err = params.AddGroup(3, group3);
  if (!err && request.hasStartWord4) err = Iap2AppDiscoveryAddWord(params, 4, request.startWord4);
  if (!err && request.hasStartWord5) err = Iap2AppDiscoveryAddWord(params, 5, request.startWord5);
  if (err == DAXERR_INVALID_ARG) return err;  // a count without its texts: nothing to send
  if (err) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartAppDiscoveryUpdates: error writing packet payload: %e", self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartAppDiscoveryUpdates: error posting packet: %e",
           self, err);
  return err;
}

// Both texts are optional and independent of each other. A has-flag that is set with a null text
// still sends the parameter, with length 0.
VelmoraError DaxIAP2::RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest& request) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestAppDiscoveryAppIcons()", self);
  DaxIAP2Message message(kIap2AppDiscoveryIconRequest);
  DaxIAP2Message::Group& params = message.Params();
  VelmoraError err = DAX_OK;
  if (request.hasIconRequestText0) err = Iap2AppDiscoveryAddText(params, 0, request.iconRequestText0);
  if (!err && request.hasIconRequestText1) err = Iap2AppDiscoveryAddText(params, 1, request.iconRequestText1);
  // Whatever went wrong while the parameters were added, the caller sees DAXERR_OUT_OF_MEMORY.
  // Only a failure to post is returned with its own code.
  if (err) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->RequestAppDiscoveryAppIcons: error writing packet payload: %e", self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->RequestAppDiscoveryAppIcons: error posting packet: %e", self, err);
  return err;
}

// Sends a message without parameters and leaves m_pending_icons alone, so an icon whose transfer
// completes after this call is still handed to the client that is attached then.
VelmoraError DaxIAP2::StopAppDiscoveryUpdates() {
  DaxIAP2Message message(kIap2AppDiscoveryStop);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopAppDiscoveryUpdates: error posting packet: %e",
           static_cast<void*>(this), err);
  return err;
}

// Decodes the group nested in one app parameter of an update. The result in app is only a view:
// its pointers lead into data or texts, so both must stay unchanged until the caller has stored
// it.
VelmoraError DaxIAP2::OnAppDiscoveryApp(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                        VelmoraIAPAppDiscoveryAppView* app) {
  void* self = static_cast<void*>(this);
  DaxIAP2Message::Group group;
  if (group.Decode(data, length) != DAX_OK) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnAppDiscoveryApp: error decoding packet: %e", self,
           DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  // The bytes point into data, the texts into data or texts: both outlive
  // the group.
  memset(app, 0, sizeof *app);
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const Iap2AppDiscoveryEntry& p = group.At(i);
    switch (p.id) {
      case 0:
        // A word of any other length is ignored and its present flag stays 0, while the rest of
        // the app is still used. If an id is repeated with a valid length, the later value
        // replaces the earlier one.
        if (p.length == 2) app->Parameter0Present = 1, app->Parameter0 = Iap2AppDiscoveryWord(p.data);
        break;
      case 1: Iap2AppDiscoveryText(p, texts, &app->Parameter1Present, &app->Parameter1); break;
      case 2: Iap2AppDiscoveryText(p, texts, &app->Parameter2Present, &app->Parameter2); break;
      case 3:
        if (p.length == 2) app->Parameter3Present = 1, app->Parameter3 = Iap2AppDiscoveryWord(p.data);
        break;
      case 4:
        // There is no present flag here: a length of 0 and a null pointer, as left by the memset,
        // mean that the parameter is absent.
        if (p.length > 0) app->Parameter4Length = p.length, app->Parameter4 = p.data;
        break;
      default:
        DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnAppDiscoveryApp: Unknown parameter %u received",
               self, p.id);
        break;
    }
  }
  // A text that could not be read looks the same as an absent one inside the loop, so the error
  // kept in texts is passed on here and makes the caller give up the update.
  return texts->Error();
}

// Collects the parameters in a view on the stack, has Store copy that view into a shared record,
// and only then calls the client. Any failure before the callback ends the method, so the client
// never gets a half-filled update.
VelmoraError DaxIAP2::OnAppDiscoveryUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  IDaxIAPAppDiscovery* client = m_app_discovery;
  if (!client) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnAppDiscoveryUpdate: no interface attached, discarding message", self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPAppDiscoveryUpdate> update;
  if (DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnAppDiscoveryUpdate: failed to allocate memory for storage structure", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraIAPAppDiscoveryUpdateView view = {};
  // The apps' texts: in the message or here, until Store copies them.
  DaxIAP2Texts texts;
  DaxArray<VelmoraIAPAppDiscoveryAppView> first(8);
  DaxArray<VelmoraIAPAppDiscoveryAppView> second(8);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2AppDiscoveryEntry& p = params.At(i);
    switch (p.id) {
      case 0:
        if (p.length == 1) view.Parameter0Present = 1, view.Parameter0 = p.data[0];
        break;
      case 2:
        if (p.length == 2) view.Parameter2Present = 1, view.Parameter2 = Iap2AppDiscoveryWord(p.data);
        break;
      case 3:
        if (p.length == 1) view.Parameter3Present = 1, view.Parameter3 = p.data[0];
        break;
      case 5:
        if (p.length == 2) view.Parameter5Present = 1, view.Parameter5 = Iap2AppDiscoveryWord(p.data);
        break;
      case 1:
      case 4: {
        // An empty app parameter is skipped rather than decoded, and adds no entry to either list.
        if (p.length == 0) break;
        VelmoraIAPAppDiscoveryAppView app;
        VelmoraError err = OnAppDiscoveryApp(p.data, p.length, &texts, &app);
        // One app that cannot be decoded discards the whole update, including the apps already
        // collected.
        if (err) return err;
        // Apps with id 1 and id 4 may be mixed in the message; each list keeps its own order. Ids
        // 1, 4, 1 give two entries in first and one in second.
        DaxArray<VelmoraIAPAppDiscoveryAppView>& list = p.id == 1 ? first : second;
        if (list.length() >= kIap2AppDiscoveryMaxApps || list.append(app) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
        break;
      }
      default:
        DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->OnAppDiscoveryUpdate: Unknown parameter %u received", self, p.id);
        break;
    }
  }
  view.FirstCount = first.length();
  // Taken only after the loop, because appending can move the array's storage. An empty list is
  // passed as a null pointer with count 0.
  view.First = first.length() ? first.data() : nullptr;
  view.SecondCount = second.length();
  view.Second = second.length() ? second.data() : nullptr;
  VelmoraError err = update->Store(view);
  if (err) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnAppDiscoveryUpdate: error storing data: %e", self,
           err);
    return err;
  }
  // An error from the client is logged but not returned: the message itself was handled, so the
  // result stays DAX_OK.
  err = client->OnAppDiscoveryUpdate(update);
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAppDiscoveryUpdate: callback returned %e", self,
           err);
  return DAX_OK;
}

// Stores the icon's fields first and then takes one of two ways: without a usable transfer
// identifier the client is called at once, otherwise the icon joins m_pending_icons and
// OnAppIconTransferComplete delivers it later.
VelmoraError DaxIAP2::OnAppDiscoveryAppIcon(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  IDaxIAPAppDiscovery* client = m_app_discovery;
  if (!client) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->OnAppDiscoveryAppIcon: no interface attached, discarding message", self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon> icon;
  if (DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>::Make(&icon) != DAX_OK) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnAppDiscoveryAppIcon: failed to allocate memory for storage structure", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraIAPAppDiscoveryAppIconView view = {};
  DaxIAP2Texts texts;  // until Store has copied the view
  // Zero stands for "no transfer", so a message without parameter 2 and one that carries the value
  // 0 are treated alike.
  uint8_t transfer_id = 0;
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const Iap2AppDiscoveryEntry& p = params.At(i);
    switch (p.id) {
      case 0: Iap2AppDiscoveryText(p, &texts, &view.Parameter0Present, &view.Parameter0); break;
      case 1:
        // Any nonzero byte becomes 1, so 0x05 is stored as 1.
        if (p.length == 1) view.Parameter1Present = 1, view.Parameter1 = p.data[0] != 0;
        break;
      case 2:
        if (p.length > 0) transfer_id = p.data[0];
        break;
      case 3:
        if (p.length > 0) view.Parameter3Length = p.length, view.Parameter3 = p.data;
        break;
      default:
        DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->OnAppDiscoveryAppIcon: Unknown parameter %u received", self, p.id);
        break;
    }
  }
  // A text error takes precedence, and Store is then not called. Storing must happen before the
  // icon is queued, because a pending icon outlives the message and texts that the view points
  // into.
  VelmoraError err = texts.Error() ? texts.Error() : icon->Store(view);
  if (err) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnAppDiscoveryAppIcon: error storing data: %e",
           self, err);
    return err;
  }
  // Identifiers 1 to 126 end up here and are reset to 0, which sends them through the immediate
  // delivery below. With 127 or above the icon goes on to wait for its file.
  if (transfer_id != 0 && transfer_id <= kIap2AppDiscoveryLastAccessoryTransferId) {
    // No completion can ever come under such an identifier (it is refused
    // with 11): the icon would wait for ever. The client gets it now,
    // without the file.
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnAppDiscoveryAppIcon: transfer id = %d is not a device transfer id, icon delivered without file",
           self, transfer_id);
    transfer_id = 0;
  }
  if (transfer_id == 0) {
    err = client->OnAppDiscoveryAppIcon(icon);
    if (err)
      DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAppDiscoveryAppIcon: callback returned %e", self,
             err);
    return DAX_OK;
  }
  // This is the key by which OnAppIconTransferComplete finds the icon, so it has to be set before
  // the icon is waiting in the list.
  icon->SetTransferIdentifier(transfer_id);
  // The icon is queued before its transfer is initialised, so that it can already be found
  // whenever the completion arrives.
  if (m_pending_icons.length() >= kIap2AppDiscoveryMaxPendingIcons || m_pending_icons.append(icon) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  // A transfer may already be registered under this identifier. It is taken over only in
  // kStateSetupReceived; in any other state it is left as it is and the message fails.
  if (FindFileTransfer(transfer_id, &transfer) == DAX_OK) {
    if (transfer->State() != DaxIAP2FileTransfer::kStateSetupReceived) {
      DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnAppDiscoveryAppIcon: error state of app icon transfer with id = %d: %e", self, transfer_id,
             DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
    err = transfer->Init_AppIcon(transfer_id, &m_link);
  } else {
    if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer) != DAX_OK) {
      DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnAppDiscoveryAppIcon: allocating app icon transfer with id = %d failed: %e", self, transfer_id,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    // Initialised before it is registered, so a transfer whose Init_AppIcon fails never gets into
    // the table that FindFileTransfer searches.
    err = transfer->Init_AppIcon(transfer_id, &m_link);
    if (!err) err = AddFileTransfer(transfer_id, transfer);
  }
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnAppDiscoveryAppIcon: starting app icon transfer with id = %d failed: %e", self, transfer_id, err);
  return err;
}

// Matches a finished transfer to its waiting icon, adds the received bytes if the bundle
// identifiers agree, then calls the client and takes the icon off the list.
VelmoraError DaxIAP2::OnAppIconTransferComplete(uint8_t transfer_id, DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAppIconTransferComplete(%d)", self, transfer_id);
  // The counterpart of the check in OnAppDiscoveryAppIcon: only identifiers from 127 up are ever
  // queued, so 0 to 126 cannot belong to a pending icon.
  if (transfer_id <= kIap2AppDiscoveryLastAccessoryTransferId || !transfer) return DAXERR_INVALID_ARG;
  uint32_t index = 0;
  while (index < m_pending_icons.length() && m_pending_icons[index]->TransferIdentifier() != transfer_id) ++index;
  // The search stops at the first match. As new icons are appended at the end, of two icons
  // pending under 130 the older one is served first, and the other stays for the next completion.
  if (index == m_pending_icons.length()) {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnAppIconTransferComplete: could not associate transfer with AppDiscoveryAppIcon", self);
    return 1;
  }
  DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon> icon = m_pending_icons[index];
  // Missing texts become "" on both sides, so strcmp never gets a null pointer, and an icon
  // without Parameter0 matches a transfer without a bundle identifier.
  const char* expected = icon->Parameter0Present && icon->Parameter0 ? icon->Parameter0 : "";
  const char* received = transfer->BundleID() ? transfer->BundleID() : "";
  // The comparison is exact, including case. On a mismatch only the bytes are left out: the icon
  // record still goes to the client and leaves the list.
  if (strcmp(expected, received) == 0) {
    VelmoraError err = icon->StoreTransferBytes(transfer->GetData(), transfer->GetLength());
    if (err) {
      DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnAppIconTransferComplete: error storing transfer data: %e", self, err);
      return err;
    }
  } else {
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnAppIconTransferComplete: AppBundleID %s mismatches with expected %s, icon skipped!", self, received,
           expected);
  }
  // The client may have been detached while the icon was waiting. The icon is then dropped without
  // a callback, and this counts as success.
  VelmoraError err = m_app_discovery ? m_app_discovery->OnAppDiscoveryAppIcon(icon) : DAX_OK;
  if (err)
    DAXLOG(s_iap2_app_discovery_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnAppIconTransferComplete: callback returned %e",
           self, err);
  // Reached whatever the client returned, so a callback error does not lead to a second delivery.
  // The index is still that of the search above.
  m_pending_icons.remove(index, 1);
  return DAX_OK;
}
