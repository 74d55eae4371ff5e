/*
 * Turns app discovery records whose pointers belong to someone else into objects that own what
 * they point to. Store first assigns the whole public view, the source's pointers included, and
 * then redirects the text, byte and list pointers to copies held in private members. An update
 * nests this: its list fields point to an array of views, and those views point into the storage
 * of a parallel array of owned apps. An icon may be completed later, when the bytes of its
 * announced file transfer arrive through StoreTransfer or StoreTransferBytes.
 */
#include "DaxIAPAppDiscovery.h"

#include <string.h>

#include "DaxIAPRecordText.h"

// The public part has no initializers of its own, so Clear gives its fields their first defined
// values.
VelmoraIAPAppDiscoveryApp::VelmoraIAPAppDiscoveryApp() : m_parameter4(1) { Clear(); }

void VelmoraIAPAppDiscoveryApp::Clear() {
  DaxIAPEmptyText(m_parameter1);
  DaxIAPEmptyText(m_parameter2);
  // The cast and the size limit the memset to the public part; the string and array members behind
  // it must not be overwritten.
  memset(static_cast<VelmoraIAPAppDiscoveryAppView*>(this), 0, sizeof(VelmoraIAPAppDiscoveryAppView));
  m_parameter4.resize(0);
}

VelmoraError VelmoraIAPAppDiscoveryApp::Store(const VelmoraIAPAppDiscoveryAppView& source) {
  *static_cast<VelmoraIAPAppDiscoveryAppView*>(this) = source;
  DaxIAPEmptyText(m_parameter1);
  VelmoraError err = DaxIAPStoreOptionalText(Parameter1Present, m_parameter1, source.Parameter1, &Parameter1);
  DaxIAPEmptyText(m_parameter2);
  VelmoraError e = DaxIAPStoreOptionalText(Parameter2Present, m_parameter2, source.Parameter2, &Parameter2);
  // A failure does not stop the remaining fields from being copied; the first error is the one
  // returned.
  if (!err) err = e;
  e = DaxIAPStoreBytes(m_parameter4, source.Parameter4Length, source.Parameter4, &Parameter4Length, &Parameter4);
  return err ? err : e;
}

VelmoraIAPAppDiscoveryUpdate::VelmoraIAPAppDiscoveryUpdate()
    : m_first_views(1), m_second_views(1), m_first_apps(1), m_second_apps(1) {
  Clear();
}

void VelmoraIAPAppDiscoveryUpdate::Clear() {
  memset(static_cast<VelmoraIAPAppDiscoveryUpdateView*>(this), 0, sizeof(VelmoraIAPAppDiscoveryUpdateView));
  m_first_apps.resize(0);
  m_second_apps.resize(0);
  m_first_views.resize(0);
  m_second_views.resize(0);
}

VelmoraError VelmoraIAPAppDiscoveryUpdate::StoreList(uint64_t count, const VelmoraIAPAppDiscoveryAppView* apps,
                                                     DaxArray<VelmoraIAPAppDiscoveryAppView>& views,
                                                     DaxArray<VelmoraIAPAppDiscoveryApp>& owned,
                                                     uint64_t* count_field,
                                                     const VelmoraIAPAppDiscoveryAppView** field) {
  // The old apps go before the new ones are read, so apps must not point into this object's own
  // lists.
  owned.resize(0);
  views.resize(0);
  if (count == 0) return DAX_OK;  // the list fields keep the source's values
  *count_field = 0;
  *field = nullptr;
  // The bound is tested before the cast: a count of 0x100000001 would otherwise be cut to 1.
  if (count > 0x7FFFFFFFu || owned.resize(static_cast<uint32_t>(count)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (views.reserve(static_cast<uint32_t>(count)) != DAX_OK) {
    owned.resize(0);
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = DAX_OK;
  // An app whose Store fails is still appended: with three apps and a failure in the second, the
  // list holds three and the error is returned.
  for (uint32_t i = 0; i < count; ++i) {
    VelmoraError e = owned[i].Store(apps[i]);
    if (!err) err = e;
    // Appends only the public part, whose pointers lead into owned[i], so owned must not be
    // resized while the views are in use.
    views.append(owned[i]);  // room was made above
  }
  *count_field = views.length();
  *field = views.data();
  return err;
}

VelmoraError VelmoraIAPAppDiscoveryUpdate::Store(const VelmoraIAPAppDiscoveryUpdateView& source) {
  *static_cast<VelmoraIAPAppDiscoveryUpdateView*>(this) = source;
  VelmoraError err = StoreList(source.FirstCount, source.First, m_first_views, m_first_apps, &FirstCount, &First);
  if (err) {
    // The second list is not built: it reads as empty, not as the source's.
    m_second_apps.resize(0);
    m_second_views.resize(0);
    SecondCount = 0;
    Second = nullptr;
    return err;
  }
  return StoreList(source.SecondCount, source.Second, m_second_views, m_second_apps, &SecondCount, &Second);
}

VelmoraIAPAppDiscoveryAppIcon::VelmoraIAPAppDiscoveryAppIcon()
    : m_parameter3(1), m_transfer(1), m_transfer_identifier(0) {
  Clear();
}

void VelmoraIAPAppDiscoveryAppIcon::Clear() {
  DaxIAPEmptyText(m_bundle_identifier);
  memset(static_cast<VelmoraIAPAppDiscoveryAppIconView*>(this), 0, sizeof(VelmoraIAPAppDiscoveryAppIconView));
  m_transfer_identifier = 0;
  m_parameter3.resize(0);
  m_transfer.resize(0);
}

// The transfer identifier is left as it was; only Clear, SetTransferIdentifier and a completed
// transfer change it.
VelmoraError VelmoraIAPAppDiscoveryAppIcon::Store(const VelmoraIAPAppDiscoveryAppIconView& source) {
  *static_cast<VelmoraIAPAppDiscoveryAppIconView*>(this) = source;
  DaxIAPEmptyText(m_bundle_identifier);
  VelmoraError err =
      DaxIAPStoreOptionalText(Parameter0Present, m_bundle_identifier, source.Parameter0, &Parameter0);
  VelmoraError e = DaxIAPStoreBytes(m_parameter3, source.Parameter3Length, source.Parameter3, &Parameter3Length,
                                    &Parameter3);
  if (!err) err = e;
  e = DaxIAPStoreBytes(m_transfer, source.TransferLength, source.Transfer, &TransferLength, &Transfer);
  return err ? err : e;
}

VelmoraError VelmoraIAPAppDiscoveryAppIcon::StoreTransfer(IDaxBlob* blob) {
  if (!blob) return DAXERR_INVALID_ARG;
  return StoreTransferBytes(static_cast<const uint8_t*>(blob->GetData()), blob->GetSize());
}

VelmoraError VelmoraIAPAppDiscoveryAppIcon::StoreTransferBytes(const uint8_t* data, uint32_t size) {
  // Size is tested before data, so null data with size 0 ends the wait, while null data with size
  // 5 is refused and the identifier stays.
  if (size == 0) {
    m_transfer.resize(0);
    m_transfer_identifier = 0;
    return DAX_OK;
  }
  if (!data) return DAXERR_INVALID_ARG;
  uint64_t length = TransferLength;
  const uint8_t* bytes = Transfer;
  VelmoraError err = DaxIAPStoreBytes(m_transfer, size, data, &length, &bytes);
  // Written back before the error test, so the public fields also reflect a failed copy.
  TransferLength = length;
  Transfer = bytes;
  if (err) return err;
  TransferLength = size;
  m_transfer_identifier = 0;
  return DAX_OK;
}
