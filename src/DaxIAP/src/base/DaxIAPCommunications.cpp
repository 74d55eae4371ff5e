// The communications records: call state, communications and list updates.

#include "DaxIAPCommunications.h"

#include <string.h>

#include "DaxIAPRecordText.h"

namespace {

// Keeps the first failure of a sequence of copies.
void KeepFirstCommunicationsError(VelmoraError* first, VelmoraError e) {
  // Later failures are dropped, so a caller can run its whole sequence and still return the error
  // that came first.
  if (!*first) *first = e;
}

// Stores count entries; points *field at the public entries, or at
// nothing ({0, null}) when the lists cannot grow. A text that cannot be
// copied reads "" and its failure is returned after the other entries.
template <class View, class Owned>
VelmoraError StoreEntries(uint64_t count, const View* source, DaxArray<Owned>& owned, DaxArray<View>& views,
                          uint64_t* count_field, const View** field) {
  VelmoraError text_err = DAX_OK;
  // The callback answers DAX_OK even when a text failed and puts that failure in text_err, so err
  // stands for the list itself and one bad text does not count as a failed entry.
  VelmoraError err = DaxIAPStoreOwnedList(count, source, owned, views, [&text_err](Owned& entry, const View& view) {
    KeepFirstCommunicationsError(&text_err, entry.Store(view));
    return DAX_OK;
  });
  // The caller has already copied the source's count and pointer into these fields, so both must
  // be reset here or they would still describe the producer's entries.
  if (err) {
    *count_field = 0;
    *field = nullptr;
    return err;
  }
  *field = views.data();
  // On success count_field is left alone, because it already holds the source's count from the
  // caller's struct copy.
  return text_err;
}

}  // namespace

void VelmoraIAPCallStateUpdate::Clear() {
  // The cast and the sizeof of the view limit the zeroing to the plain public part; the DaxString
  // members behind it are objects and must not be overwritten.
  memset(static_cast<VelmoraIAPCallStateUpdateView*>(this), 0, sizeof(VelmoraIAPCallStateUpdateView));
  DaxIAPEmptyText(m_parameter0);
  DaxIAPEmptyText(m_parameter1);
  DaxIAPEmptyText(m_parameter4);
  DaxIAPEmptyText(m_parameter6);
  DaxIAPEmptyText(m_parameter7);
}

VelmoraError VelmoraIAPCallStateUpdate::Store(const VelmoraIAPCallStateUpdateView& source) {
  *static_cast<VelmoraIAPCallStateUpdateView*>(this) = source;
  // The assignment above brought over the presence flags that these calls test, along with
  // pointers into the source's memory. Every call runs even after a failure, so that no present
  // text goes on pointing there.
  VelmoraError err = DAX_OK;
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(Parameter0Present, m_parameter0, source.Parameter0, &Parameter0));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(Parameter1Present, m_parameter1, source.Parameter1, &Parameter1));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(Parameter4Present, m_parameter4, source.Parameter4, &Parameter4));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(Parameter6Present, m_parameter6, source.Parameter6, &Parameter6));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(Parameter7Present, m_parameter7, source.Parameter7, &Parameter7));
  return err;
}

void VelmoraIAPCommunicationsUpdate::Clear() {
  memset(static_cast<VelmoraIAPCommunicationsUpdateView*>(this), 0, sizeof(VelmoraIAPCommunicationsUpdateView));
  DaxIAPEmptyText(m_parameter4);
}

VelmoraError VelmoraIAPCommunicationsUpdate::Store(const VelmoraIAPCommunicationsUpdateView& source) {
  *static_cast<VelmoraIAPCommunicationsUpdateView*>(this) = source;
  return DaxIAPStoreOptionalText(Parameter4Present, m_parameter4, source.Parameter4, &Parameter4);
}

template <class View>
void VelmoraIAPListItem<View>::Clear() {
  memset(static_cast<View*>(this), 0, sizeof(View));
  DaxIAPEmptyText(m_sub1);
  DaxIAPEmptyText(m_sub2);
  DaxIAPEmptyText(m_sub3);
  DaxIAPEmptyText(m_sub4);
}

template <class View>
VelmoraError VelmoraIAPListItem<View>::Store(const View& source) {
  *static_cast<View*>(this) = source;
  VelmoraError err = DAX_OK;
  // Inside the template the inherited fields need "this->", since View is a dependent base and its
  // names are not looked up otherwise.
  KeepFirstCommunicationsError(&err, DaxIAPStoreText(m_sub1, source.SubParameter1, &this->SubParameter1));
  KeepFirstCommunicationsError(&err, DaxIAPStoreText(m_sub2, source.SubParameter2, &this->SubParameter2));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(this->SubParameter3Present, m_sub3, source.SubParameter3, &this->SubParameter3));
  KeepFirstCommunicationsError(&err, DaxIAPStoreOptionalText(this->SubParameter4Present, m_sub4, source.SubParameter4, &this->SubParameter4));
  return err;
}

// The member definitions are visible in this source file only, so another entry type would need
// its own instantiation here to link.
template class VelmoraIAPListItem<VelmoraIAPRecentsListItemView>;
template class VelmoraIAPListItem<VelmoraIAPFavoritesListItemView>;

VelmoraIAPListUpdate::VelmoraIAPListUpdate()
    : m_recents_views(1), m_recents(1), m_favorites_views(1), m_favorites(1) {
  // The plain public part has no constructor of its own and holds indeterminate values until this
  // call.
  Clear();
}

void VelmoraIAPListUpdate::Clear() {
  // The public pointers are nulled before the lists they point into are emptied.
  memset(static_cast<VelmoraIAPListUpdateView*>(this), 0, sizeof(VelmoraIAPListUpdateView));
  m_recents_views.resize(0);
  m_recents.resize(0);
  m_favorites_views.resize(0);
  m_favorites.resize(0);
}

VelmoraError VelmoraIAPListUpdate::Store(const VelmoraIAPListUpdateView& source) {
  *static_cast<VelmoraIAPListUpdateView*>(this) = source;
  VelmoraError err = DAX_OK;
  if (source.RecentsCount != 0) {
    KeepFirstCommunicationsError(&err, StoreEntries(source.RecentsCount, source.Recents, m_recents, m_recents_views, &RecentsCount, &Recents));
  } else {
    // The struct copy above brought the source's pointer along; with no entries to own it is
    // replaced by null.
    Recents = nullptr;
  }
  if (source.FavoritesCount != 0) {
    // Carries on after a failed recents list, so that no list is left
    // pointing into the producer's memory.
    KeepFirstCommunicationsError(&err, StoreEntries(source.FavoritesCount, source.Favorites, m_favorites, m_favorites_views,
                            &FavoritesCount, &Favorites));
  } else {
    Favorites = nullptr;
  }
  return err;
}
