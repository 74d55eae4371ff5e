// Operations of the plain feature records that own texts or lists.

#include <string.h>

#include "DaxIAPDestinationInfo.h"
#include "DaxIAPRecordText.h"
#include "DaxIAPWiFiInfoSharing.h"

const char kDaxIAPEmptyText[] = "";

VelmoraIAPDestinationInformation::VelmoraIAPDestinationInformation() : m_pairs(1) { Clear(); }

void VelmoraIAPDestinationInformation::Clear() {
  memset(static_cast<VelmoraIAPDestinationInformationView*>(this), 0, sizeof(VelmoraIAPDestinationInformationView));
  DaxIAPEmptyText(m_parameter0);
  DaxIAPEmptyText(m_parameter1);
  DaxIAPEmptyText(m_parameter3);
  m_pairs.clear();
  DaxIAPEmptyText(m_parameter6);
  DaxIAPEmptyText(m_parameter7);
}

VelmoraError VelmoraIAPDestinationInformation::Store(const VelmoraIAPDestinationInformationView& source,
                                                     DaxArray<VelmoraIAPDestinationPair>& pairs) {
  *static_cast<VelmoraIAPDestinationInformationView*>(this) = source;
  VelmoraError err = DaxIAPStoreText(m_parameter0, source.Parameter0, &Parameter0);
  VelmoraError e = DaxIAPStoreOptionalText(source.Parameter1Present, m_parameter1, source.Parameter1, &Parameter1);
  if (!err) err = e;
  e = DaxIAPStoreText(m_parameter3, source.Parameter3, &Parameter3);
  if (!err) err = e;
  m_pairs.swap(pairs);
  Pairs = m_pairs.data();
  e = DaxIAPStoreText(m_parameter6, source.Parameter6, &Parameter6);
  if (!err) err = e;
  e = DaxIAPStoreOptionalText(source.Parameter7Present, m_parameter7, source.Parameter7, &Parameter7);
  if (!err) err = e;
  return err;
}

VelmoraIAPWiFiInformation::VelmoraIAPWiFiInformation() { Clear(); }

void VelmoraIAPWiFiInformation::Clear() {
  memset(static_cast<VelmoraIAPWiFiInformationView*>(this), 0, sizeof(VelmoraIAPWiFiInformationView));
  DaxIAPEmptyText(m_parameter2);
  DaxIAPEmptyText(m_parameter3);
}

VelmoraError VelmoraIAPWiFiInformation::Store(const VelmoraIAPWiFiInformationView& source) {
  *static_cast<VelmoraIAPWiFiInformationView*>(this) = source;
  VelmoraError err = DaxIAPStoreOptionalText(source.Parameter2Present, m_parameter2, source.Parameter2, &Parameter2);
  VelmoraError e = DaxIAPStoreOptionalText(source.Parameter3Present, m_parameter3, source.Parameter3, &Parameter3);
  return err ? err : e;
}
