#ifndef DAX_IAP_COMMUNICATIONS_H
#define DAX_IAP_COMMUNICATIONS_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxString.h"

// Records of the communications feature: one per received call state
// update, communications update or list update message. Each field carries
// one message parameter (its number in the name); a presence flag is 1 when
// the parameter was in the message. After Store a present text points into
// the record's own storage, or at a static "" when the stored text has no
// buffer; a text whose flag is clear keeps the source's pointer value.

/// Public part of a call state update (message 0x4155). Parameters 2 and 3
/// have one pair per call-state mode of the device; a received one fills
/// the pair of the device's mode only.
struct VelmoraIAPCallStateUpdateView {
  uint8_t Parameter0Present;
  const char* Parameter0;
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint8_t Parameter2DefaultPresent;
  uint8_t Parameter2Default;
  uint8_t Parameter2LegacyPresent;
  uint8_t Parameter2Legacy;
  uint8_t Parameter3DefaultPresent;
  uint8_t Parameter3Default;
  uint8_t Parameter3LegacyPresent;
  uint8_t Parameter3Legacy;
  uint8_t Parameter4Present;
  const char* Parameter4;
  uint8_t Parameter6Present;
  const char* Parameter6;
  uint8_t Parameter7Present;
  const char* Parameter7;
  uint8_t Parameter8Present;
  uint8_t Parameter8;
  uint8_t Parameter9Present;
  uint8_t Parameter9;  ///< boolean
  uint8_t Parameter10Present;
  uint8_t Parameter10;
  uint8_t Parameter11Present;
  uint8_t Parameter11;
  uint8_t Parameter12Present;
  uint64_t Parameter12;
};
static_assert(offsetof(VelmoraIAPCallStateUpdateView, Parameter1) == 24 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter2DefaultPresent) == 32 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter3Legacy) == 39 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter4) == 48 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter7) == 80 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter8Present) == 88 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter11) == 95 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter12Present) == 96 &&
                  offsetof(VelmoraIAPCallStateUpdateView, Parameter12) == 104,
              "field order and widths of a call state update");

/// The owned call state update: the public part and its five texts.
class VelmoraIAPCallStateUpdate : public VelmoraIAPCallStateUpdateView {
 public:
  VelmoraIAPCallStateUpdate() { Clear(); }
  /// Zeroes the public part and empties the texts (their memory is kept).
  void Clear();
  /// Copies source and its present texts: 0, or 12 when a text could not
  /// be copied (it then reads as "").
  VelmoraError Store(const VelmoraIAPCallStateUpdateView& source);

 private:
  DaxString m_parameter0;
  DaxString m_parameter1;
  DaxString m_parameter4;
  DaxString m_parameter6;
  DaxString m_parameter7;
};

/// Public part of a communications update (message 0x4158).
struct VelmoraIAPCommunicationsUpdateView {
  uint8_t Parameter0Present;
  uint8_t Parameter0;
  uint8_t Parameter1Present;
  uint8_t Parameter1;
  uint8_t Parameter2Present;
  uint8_t Parameter2;  ///< boolean
  uint8_t Parameter4Present;
  const char* Parameter4;
  uint8_t Parameter5Present;
  uint8_t Parameter5;  ///< boolean, as parameters 6 to 9
  uint8_t Parameter6Present;
  uint8_t Parameter6;
  uint8_t Parameter7Present;
  uint8_t Parameter7;
  uint8_t Parameter8Present;
  uint8_t Parameter8;
  uint8_t Parameter9Present;
  uint8_t Parameter9;
  uint8_t Parameter10Present;
  uint8_t Parameter10;
  uint8_t Parameter11Present;
  uint8_t Parameter11;
  uint8_t Parameter12Present;
  uint8_t Parameter12;  ///< boolean, as parameters 13 to 17
  uint8_t Parameter13Present;
  uint8_t Parameter13;
  uint8_t Parameter14Present;
  uint8_t Parameter14;
  uint8_t Parameter15Present;
  uint8_t Parameter15;
  uint8_t Parameter16Present;
  uint8_t Parameter16;
  uint8_t Parameter17Present;
  uint8_t Parameter17;
};
static_assert(offsetof(VelmoraIAPCommunicationsUpdateView, Parameter4Present) == 6 &&
                  offsetof(VelmoraIAPCommunicationsUpdateView, Parameter4) == 8 &&
                  offsetof(VelmoraIAPCommunicationsUpdateView, Parameter5Present) == 16 &&
                  offsetof(VelmoraIAPCommunicationsUpdateView, Parameter10Present) == 26 &&
                  offsetof(VelmoraIAPCommunicationsUpdateView, Parameter17) == 41,
              "field order and widths of a communications update");

/// The owned communications update: the public part and its text.
class VelmoraIAPCommunicationsUpdate : public VelmoraIAPCommunicationsUpdateView {
 public:
  VelmoraIAPCommunicationsUpdate() { Clear(); }
  /// Zeroes the public part and empties the text (its memory is kept).
  void Clear();
  /// Copies source and its text when present: 0, or 12 (the text reads "").
  VelmoraError Store(const VelmoraIAPCommunicationsUpdateView& source);

 private:
  DaxString m_parameter4;
};

/// What a client asks StartCommunicationsUpdates for: the values whose
/// presence flags are set.
struct VelmoraIAPCommunicationsUpdateAttributes : VelmoraIAPCommunicationsUpdateView {};

/// Public part of a recents list entry (one parameter-1 group).
struct VelmoraIAPRecentsListItemView {
  uint16_t SubParameter0;
  const char* SubParameter1;
  const char* SubParameter2;
  uint8_t SubParameter3Present;
  const char* SubParameter3;
  uint8_t SubParameter4Present;
  const char* SubParameter4;
  uint32_t SubParameter5;  ///< the received byte
  uint32_t SubParameter6;  ///< the received byte
  uint8_t SubParameter7Present;
  uint64_t SubParameter7;
  uint8_t SubParameter8Present;
  uint32_t SubParameter8;
  uint8_t SubParameter9;
};
static_assert(offsetof(VelmoraIAPRecentsListItemView, SubParameter1) == 8 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter3) == 32 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter5) == 56 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter6) == 60 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter7) == 72 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter8) == 84 &&
                  offsetof(VelmoraIAPRecentsListItemView, SubParameter9) == 88,
              "field order and widths of a recents entry");

/// Public part of a favorites list entry (one parameter-6 group).
struct VelmoraIAPFavoritesListItemView {
  uint16_t SubParameter0;
  const char* SubParameter1;
  const char* SubParameter2;
  uint8_t SubParameter3Present;
  const char* SubParameter3;
  uint8_t SubParameter4Present;
  const char* SubParameter4;
  uint32_t SubParameter5;  ///< the received byte
};
static_assert(offsetof(VelmoraIAPFavoritesListItemView, SubParameter4) == 48 &&
                  offsetof(VelmoraIAPFavoritesListItemView, SubParameter5) == 56,
              "field order and widths of a favorites entry");

/// An owned list entry of either kind: its public part and four texts.
/// Sub-parameters 1 and 2 are always copied (a null source gives ""), 3 and
/// 4 only when present.
template <class View>
class VelmoraIAPListItem : public View {
 public:
  VelmoraIAPListItem() { Clear(); }
  /// Zeroes the public part and empties the texts.
  void Clear();
  /// Copies source: 0, or 12 when a text could not be copied (it reads "").
  VelmoraError Store(const View& source);

 private:
  DaxString m_sub1;
  DaxString m_sub2;
  DaxString m_sub3;
  DaxString m_sub4;
};
typedef VelmoraIAPListItem<VelmoraIAPRecentsListItemView> VelmoraIAPRecentsListItem;
typedef VelmoraIAPListItem<VelmoraIAPFavoritesListItemView> VelmoraIAPFavoritesListItem;

/// What a client asks StartListUpdates for: which lists, how many
/// entries, and (by the templates' presence flags) the optional entry
/// properties: label, address-book id, and for recents time and duration.
struct VelmoraIAPListUpdateRequest {
  uint8_t wantRecents;
  uint16_t recentsMax;
  uint8_t combineRecents;
  VelmoraIAPRecentsListItemView recentsTemplate;
  uint8_t wantFavorites;
  uint16_t favoritesMax;
  VelmoraIAPFavoritesListItemView favoritesTemplate;
};

/// Public part of a list update (message 0x4171): the recents entries
/// (parameter 1) and favorites entries (parameter 6) in message order.
struct VelmoraIAPListUpdateView {
  uint8_t Parameter0Present;
  uint8_t Parameter0;  ///< boolean
  uint64_t RecentsCount;
  const VelmoraIAPRecentsListItemView* Recents;  ///< null when there is none
  uint8_t Parameter2Present;
  uint16_t Parameter2;
  uint8_t Parameter5Present;
  uint8_t Parameter5;  ///< boolean
  uint64_t FavoritesCount;
  const VelmoraIAPFavoritesListItemView* Favorites;  ///< null when there is none
  uint8_t Parameter7Present;
  uint16_t Parameter7;
};
static_assert(offsetof(VelmoraIAPListUpdateView, RecentsCount) == 8 &&
                  offsetof(VelmoraIAPListUpdateView, Recents) == 16 &&
                  offsetof(VelmoraIAPListUpdateView, Parameter2) == 26 &&
                  offsetof(VelmoraIAPListUpdateView, Parameter5) == 29 &&
                  offsetof(VelmoraIAPListUpdateView, FavoritesCount) == 32 &&
                  offsetof(VelmoraIAPListUpdateView, Parameter7) == 50,
              "field order and widths of a list update");

/// The owned list update: the public part, the contiguous public entries
/// the two list fields point at, and the owned entries their texts point
/// into (all four lists granularity 1).
class VelmoraIAPListUpdate : public VelmoraIAPListUpdateView {
 public:
  VelmoraIAPListUpdate();
  /// Zeroes the public part and destroys the entries; the lists keep their
  /// memory.
  void Clear();
  /// Copies source: each list with entries replaces the record's. 0, or 12
  /// when a list cannot grow (that list, and a later one not copied, read
  /// as {0, null}) or an entry's text cannot be copied (it reads "").
  VelmoraError Store(const VelmoraIAPListUpdateView& source);

  /// The owned recents entries.
  const DaxArray<VelmoraIAPRecentsListItem>& OwnedRecents() const { return m_recents; }
  /// The owned favorites entries.
  const DaxArray<VelmoraIAPFavoritesListItem>& OwnedFavorites() const { return m_favorites; }

 private:
  DaxArray<VelmoraIAPRecentsListItemView> m_recents_views;
  DaxArray<VelmoraIAPRecentsListItem> m_recents;
  DaxArray<VelmoraIAPFavoritesListItemView> m_favorites_views;
  DaxArray<VelmoraIAPFavoritesListItem> m_favorites;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPCommunications>.
class IDaxIAPCommunications {
 public:
  virtual ~IDaxIAPCommunications() {}
  /// A call state update.
  virtual VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) = 0;
  /// A communications update.
  virtual VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) = 0;
  /// A recents or favorites list update.
  virtual VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) = 0;
};

/// Dispatcher of IDaxIAPCommunications, holder name "IAPCommunications".
template <>
class CallbackHolder<IDaxIAPCommunications> final : public DaxIAPCallbackHolderBase<IDaxIAPCommunications> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnCallStateUpdate", 0, &IDaxIAPCommunications::OnCallStateUpdate, update);
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnCommunicationsUpdate", 0, &IDaxIAPCommunications::OnCommunicationsUpdate, update);
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnListUpdate", 0, &IDaxIAPCommunications::OnListUpdate, update);
  }
};

#endif  // DAX_IAP_COMMUNICATIONS_H
