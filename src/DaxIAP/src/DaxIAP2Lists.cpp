// The engine's recents and favorites lists: the subscription naming the
// entry properties wanted, and each ListUpdate decoded entry by entry into
// a record that owns its texts.

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2ListsLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_lists_log(kIap2ListsLogDescription);

enum : uint32_t {
  kIap2ListsStart = 0x4170,
  kIap2ListsStop = 0x4172,
};

// Reads two bytes high byte first, so 01 2C gives 300. Callers check for a length of 2 beforehand.
uint16_t Iap2ListsWord(const uint8_t* data) { return static_cast<uint16_t>(data[0] << 8 | data[1]); }

/// The fields both entry kinds share (item parameters 0 to 5); false for
/// an id outside them.
template <class View>
bool Iap2ListsCommon(const DaxIAP2Message::Group::Entry& p, DaxIAP2Texts* texts, View* entry) {
  // Only ids 1 to 4 are read as text. A null result leaves the field as it was and is not reported
  // here; the item decoders return texts->Error() after their loop.
  const char* text = p.id >= 1 && p.id <= 4 ? texts->Read(p) : nullptr;
  switch (p.id) {
    case 0:
      // A value of the wrong length is dropped, yet the id still counts as handled. The caller
      // therefore does not log it as unknown, and the field keeps the zero the entry was created
      // with.
      if (p.length == 2) entry->SubParameter0 = Iap2ListsWord(p.data);
      return true;
    case 1:
      if (text) entry->SubParameter1 = text;
      return true;
    case 2:
      if (text) entry->SubParameter2 = text;
      return true;
    case 3:
      // The comma joins both assignments under the one condition, so the present flag is set only
      // together with a text.
      if (text) entry->SubParameter3Present = 1, entry->SubParameter3 = text;
      return true;
    case 4:
      if (text) entry->SubParameter4Present = 1, entry->SubParameter4 = text;
      return true;
    case 5:
      if (p.length == 1) entry->SubParameter5 = p.data[0];
      return true;
    default:
      return false;
  }
}

/// The properties group of a subscription: empty ids 0 to 2, the optional
/// 3 and 4, then what follows for the list's kind.
VelmoraError Iap2ListsProperties(DaxIAP2Message::Group* group, uint8_t label, uint8_t address_book) {
  // An empty parameter names a wanted property. With only address_book set, the group holds the
  // ids 0, 1, 2, 4 and 5. The first error stops the loop and skips the remaining steps, so it is
  // the one returned.
  VelmoraError err = DAX_OK;
  for (uint32_t id = 0; id < 3 && !err; ++id) err = group->AddParam(id, nullptr, 0);
  if (!err && label) err = group->AddParam(3, nullptr, 0);
  if (!err && address_book) err = group->AddParam(4, nullptr, 0);
  if (!err) err = group->AddParam(5, nullptr, 0);
  return err;
}

}  // namespace

bool DaxIAP2::ListUpdatesDeclared() {
  // A non-zero status returns before the mutex is touched.
  if (m_feature_mutex_status != 0) return false;
  pthread_mutex_lock(&m_feature_mutex);
  // Copied under the lock and returned after it is released, so the answer is a snapshot that may
  // be out of date by the time the caller acts on it.
  bool declared = m_list_updates != 0;
  pthread_mutex_unlock(&m_feature_mutex);
  return declared;
}

// Fills one properties group per wanted list, then adds the groups and their limits to the
// message, then sends it. Each step runs only while err is still zero, so a failure anywhere leads
// to the single error exit and nothing is sent. If neither list is wanted, the message goes out
// without parameters.
VelmoraError DaxIAP2::StartListUpdates(const VelmoraIAPListUpdateRequest& request) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartListUpdates()", self);
  if (!ListUpdatesDeclared()) return DAXERR_NOT_HONOURED;
  DaxIAP2Message::Group recents;
  DaxIAP2Message::Group favorites;
  DaxIAP2Message message(kIap2ListsStart);
  VelmoraError err = DAX_OK;
  if (request.wantRecents) {
    // Only the present flags of the template count here; they choose the optional properties, and
    // its values are not read.
    const VelmoraIAPRecentsListItemView& t = request.recentsTemplate;
    err = Iap2ListsProperties(&recents, t.SubParameter3Present, t.SubParameter4Present);
    // Continues after the shared ids 0 to 5, which keeps the ids ascending. 6 and 9 are always
    // asked for, 7 and 8 only when the template marks them present.
    if (!err) err = recents.AddParam(6, nullptr, 0);
    if (!err && t.SubParameter7Present) err = recents.AddParam(7, nullptr, 0);
    if (!err && t.SubParameter8Present) err = recents.AddParam(8, nullptr, 0);
    if (!err) err = recents.AddParam(9, nullptr, 0);
  }
  if (!err && request.wantFavorites) {
    const VelmoraIAPFavoritesListItemView& t = request.favoritesTemplate;
    err = Iap2ListsProperties(&favorites, t.SubParameter3Present, t.SubParameter4Present);
  }
  if (!err && request.wantRecents) {
    // The limit travels as two bytes, high byte first: 300 becomes 01 2C.
    uint8_t most[2] = {static_cast<uint8_t>(request.recentsMax >> 8), static_cast<uint8_t>(request.recentsMax)};
    err = message.Params().AddGroup(1, recents);
    if (!err) err = message.Params().AddParam(3, most, 2);
    if (!err) err = message.Params().AddParam(4, &request.combineRecents, 1);
  }
  if (!err && request.wantFavorites) {
    uint8_t most[2] = {static_cast<uint8_t>(request.favoritesMax >> 8), static_cast<uint8_t>(request.favoritesMax)};
    // Favorites use their own parameter ids, 6 for the group and 8 for the limit, beside 1, 3 and
    // 4 for recents. OnListUpdate finds the entries under the same group ids, 1 and 6.
    err = message.Params().AddGroup(6, favorites);
    if (!err) err = message.Params().AddParam(8, most, 2);
  }
  if (err) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartListUpdates: error writing packet payload: %e", self,
           err);
    return err;
  }
  // The last argument asks for a synchronous send, the choice StopListUpdates leaves to its
  // caller.
  return SendSubscription("StartListUpdates", message, true);
}

VelmoraError DaxIAP2::StopListUpdates(bool synchronous) {
  DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopListUpdates()", static_cast<void*>(this));
  if (!ListUpdatesDeclared()) return DAXERR_NOT_HONOURED;
  // The message has no parameters, so it does not single out one of the two lists.
  DaxIAP2Message message(kIap2ListsStop);
  return SendSubscription("StopListUpdates", message, synchronous);
}

// Decodes one recents group into entry, which the caller must have zeroed, since missing or badly
// sized parameters leave their fields untouched. If an id occurs twice, the later usable value
// wins. The texts in entry are borrowed, so the message and texts have to outlive it.
VelmoraError DaxIAP2::OnRecentsListItem(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                        VelmoraIAPRecentsListItemView* entry) {
  DaxIAP2Message::Group group;
  if (group.Decode(data, length) != DAX_OK) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnRecentsListItem: error decoding packet: %e",
           static_cast<void*>(this), DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    // The shared ids 0 to 5 are consumed here, leaving 6 to 9 and unknown ones for the switch.
    if (Iap2ListsCommon(p, texts, entry)) continue;
    switch (p.id) {
      case 6:
        if (p.length == 1) entry->SubParameter6 = p.data[0];
        break;
      case 7:
        if (p.length == 8) {
          uint64_t value = 0;
          // Builds the number from the most significant byte down: seven zero bytes followed by 05
          // give 5. The present flag is set only for exactly eight bytes, so a reader can tell a
          // received 0 from an absent value.
          for (int b = 0; b < 8; ++b) value = value << 8 | p.data[b];
          entry->SubParameter7Present = 1;
          entry->SubParameter7 = value;
        }
        break;
      case 8:
        if (p.length == 4) {
          entry->SubParameter8Present = 1;
          // The casts come before the shifts because a byte of 0x80 or more, promoted to a signed
          // int, would not fit after a shift by 24.
          entry->SubParameter8 = static_cast<uint32_t>(p.data[0]) << 24 | static_cast<uint32_t>(p.data[1]) << 16 |
                                 static_cast<uint32_t>(p.data[2]) << 8 | p.data[3];
        }
        break;
      case 9:
        if (p.length == 1) entry->SubParameter9 = p.data[0];
        break;
      default:
        // An unknown id is logged and passed over; it does not make the entry fail.
        DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnRecentsListItem: Unknown parameter %u received",
               static_cast<void*>(this), p.id);
        break;
    }
  }
  return texts->Error();
}

// Favorites entries have only the shared parameters, so every id above 5 ends in the log line. The
// rules for entry and texts are those of OnRecentsListItem.
VelmoraError DaxIAP2::OnFavoritesListItem(const uint8_t* data, size_t length, DaxIAP2Texts* texts,
                                          VelmoraIAPFavoritesListItemView* entry) {
  DaxIAP2Message::Group group;
  if (group.Decode(data, length) != DAX_OK) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnFavoritesListItem: error decoding packet: %e",
           static_cast<void*>(this), DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    if (!Iap2ListsCommon(p, texts, entry))
      DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnFavoritesListItem: Unknown parameter %u received",
             static_cast<void*>(this), p.id);
  }
  return texts->Error();
}

VelmoraError DaxIAP2::OnListUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnListUpdate()", self);
  // Read once into a local, so the null check and the callback at the end use the same pointer.
  // With no client the message counts as handled and is not decoded.
  IDaxIAPCommunications* client = m_communications;
  if (!client) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnListUpdate: no interface attached, discarding message",
           self);
    return DAX_OK;
  }
  DaxSharedRef<VelmoraIAPListUpdate> update;
  if (DaxSharedRef<VelmoraIAPListUpdate>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnListUpdate: error allocating memory: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Zeroed so that parameters missing from the message show as not present and the lists as empty.
  VelmoraIAPListUpdateView view = {};
  // The entries' texts: in the message or here, until Store copies them.
  DaxIAP2Texts texts;
  DaxArray<VelmoraIAPRecentsListItemView> recents(1);
  DaxArray<VelmoraIAPFavoritesListItemView> favorites(1);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    VelmoraError err = DAX_OK;
    switch (p.id) {
      case 0:
        if (p.length == 1) view.Parameter0Present = 1, view.Parameter0 = p.data[0] != 0;
        break;
      case 5:
        if (p.length == 1) view.Parameter5Present = 1, view.Parameter5 = p.data[0] != 0;
        break;
      case 2:
        if (p.length == 2) view.Parameter2Present = 1, view.Parameter2 = Iap2ListsWord(p.data);
        break;
      case 7:
        if (p.length == 2) view.Parameter7Present = 1, view.Parameter7 = Iap2ListsWord(p.data);
        break;
      case 1: {
        // An empty group adds no entry; without this check it could put a blank record in the
        // list.
        if (p.length == 0) break;
        // A fresh zeroed entry for each group keeps values of the previous item from showing up in
        // this one.
        VelmoraIAPRecentsListItemView entry = {};
        err = OnRecentsListItem(p.data, p.length, &texts, &entry);
        if (!err && recents.append(entry) != DAX_OK) err = DAXERR_OUT_OF_MEMORY;
        break;
      }
      case 6: {
        if (p.length == 0) break;
        VelmoraIAPFavoritesListItemView entry = {};
        err = OnFavoritesListItem(p.data, p.length, &texts, &entry);
        if (!err && favorites.append(entry) != DAX_OK) err = DAXERR_OUT_OF_MEMORY;
        break;
      }
      default:
        DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnListUpdate: Unknown parameter %u received", self,
               p.id);
        break;
    }
    // One entry that fails gives up the whole update, so the client does not receive a partial
    // list.
    if (err) return err;
  }
  // The pointers are taken only after the last append, because an array that grows may move its
  // storage. An empty list keeps the null pointer and zero count from the initialisation.
  if (recents.length()) view.RecentsCount = recents.length(), view.Recents = recents.data();
  if (favorites.length()) view.FavoritesCount = favorites.length(), view.Favorites = favorites.data();
  // Store has to run while the message, texts and both arrays are still alive, since view only
  // points into them. The client gets the stored update, not the view.
  VelmoraError err = texts.Error() ? texts.Error() : update.get()->Store(view);
  if (err) {
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnListUpdate: Error storing update: %e", self, err);
    return err;
  }
  err = client->OnListUpdate(update);
  if (err)
    DAXLOG(s_iap2_lists_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnListUpdate: callback returned %e", self, err);
  return err;
}
