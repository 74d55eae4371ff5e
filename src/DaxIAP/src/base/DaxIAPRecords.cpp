// Operations of the plain feature records that own texts or lists.

#include <string.h>

#include "DaxIAPDestinationInfo.h"
#include "DaxIAPRecordText.h"
#include "DaxIAPVoiceOver.h"
#include "DaxIAPWiFiInfoSharing.h"

// Static storage lets a record's text field point here without owning anything, and the pointer
// outlives the record.
const char kDaxIAPEmptyText[] = "";

VelmoraIAPDestinationInformation::VelmoraIAPDestinationInformation() : m_pairs(1) { Clear(); }

void VelmoraIAPDestinationInformation::Clear() {
  // The cast limits the memset to the plain public part. Zeroing the whole object would overwrite
  // the internals of the DaxString and DaxArray members and lose their buffers. Text pointers are
  // null afterwards, not the static empty text.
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
  // A failure does not stop the copying: each later text must still be moved off the source's
  // pointer that the assignment above put into its field. The first error is kept, so if
  // Parameter0 fails with 12 and Parameter3 succeeds, the result is 12 and Parameter3 is still
  // readable.
  VelmoraError err = DaxIAPStoreText(m_parameter0, source.Parameter0, &Parameter0);
  VelmoraError e = DaxIAPStoreOptionalText(source.Parameter1Present, m_parameter1, source.Parameter1, &Parameter1);
  if (!err) err = e;
  e = DaxIAPStoreText(m_parameter3, source.Parameter3, &Parameter3);
  if (!err) err = e;
  // The swap happens even after a failed text. The caller's array comes back with the pairs this
  // record held before.
  m_pairs.swap(pairs);
  // Read after the swap, because the view assignment left the source's pointer here and m_pairs
  // has only now received its new buffer.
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
  // Both copies are made before either result is looked at, so a failed Parameter2 cannot leave a
  // present Parameter3 pointing at the source's text.
  return err ? err : e;
}

void VelmoraIAPVoiceOverUpdate::Clear() {
  Parameter0Present = Parameter0 = 0;
  Parameter1Present = Parameter1 = 0;
  Parameter2Present = Parameter2 = 0;
}

VelmoraError VelmoraIAPVoiceOverUpdate::Set(uint16_t parameter0, uint16_t parameter1, uint16_t parameter2) {
  // Each argument packs two bytes, the presence flag low and the value high: 0x0301 gives Present
  // 1 and value 3, while 0x0300 gives Present 0 with the value 3 still stored.
  Parameter0Present = static_cast<uint8_t>(parameter0 & 0xFF);
  Parameter0 = static_cast<uint8_t>(parameter0 >> 8);
  Parameter1Present = static_cast<uint8_t>(parameter1 & 0xFF);
  Parameter1 = static_cast<uint8_t>(parameter1 >> 8);
  Parameter2Present = static_cast<uint8_t>(parameter2 & 0xFF);
  Parameter2 = static_cast<uint8_t>(parameter2 >> 8);
  return DAX_OK;
}

VelmoraIAPVoiceOverCursorUpdate::VelmoraIAPVoiceOverCursorUpdate() : m_parameter3(1) { Clear(); }

void VelmoraIAPVoiceOverCursorUpdate::Clear() {
  memset(static_cast<VelmoraIAPVoiceOverCursorUpdateView*>(this), 0, sizeof(VelmoraIAPVoiceOverCursorUpdateView));
  m_parameter3.resize(0);
}

VelmoraError VelmoraIAPVoiceOverCursorUpdate::StoreTexts(const VelmoraIAPOptionalText& parameter0,
                                                         const VelmoraIAPOptionalText& parameter1,
                                                         const VelmoraIAPOptionalText& parameter2) {
  // The fields take the source's flags and pointers first, because DaxIAPStoreOptionalText writes
  // nothing for an absent text; for a present one it then replaces the pointer with the owned copy
  // or the static empty text.
  Parameter0Present = parameter0.Present;
  Parameter0 = parameter0.Text;
  Parameter1Present = parameter1.Present;
  Parameter1 = parameter1.Text;
  Parameter2Present = parameter2.Present;
  Parameter2 = parameter2.Text;
  VelmoraError err = DaxIAPStoreOptionalText(parameter0.Present, m_parameter0, parameter0.Text, &Parameter0);
  VelmoraError e = DaxIAPStoreOptionalText(parameter1.Present, m_parameter1, parameter1.Text, &Parameter1);
  if (!err) err = e;
  e = DaxIAPStoreOptionalText(parameter2.Present, m_parameter2, parameter2.Text, &Parameter2);
  return err ? err : e;
}

VelmoraError VelmoraIAPVoiceOverCursorUpdate::Store(const VelmoraIAPOptionalText& parameter0,
                                                    const VelmoraIAPOptionalText& parameter1,
                                                    const VelmoraIAPOptionalText& parameter2,
                                                    const VelmoraIAPByteList& parameter3) {
  Parameter3Length = parameter3.Length;
  Parameter3 = parameter3.Bytes;
  VelmoraError err = StoreTexts(parameter0, parameter1, parameter2);
  // Runs even when a text failed, so that Parameter3 does not stay on the caller's bytes; the text
  // error takes precedence in the result.
  VelmoraError e = DaxIAPStoreBytes(m_parameter3, parameter3.Length, parameter3.Bytes, &Parameter3Length, &Parameter3);
  return err ? err : e;
}

VelmoraError VelmoraIAPVoiceOverCursorUpdate::Store(const VelmoraIAPOptionalText& parameter0,
                                                    const VelmoraIAPOptionalText& parameter1,
                                                    const VelmoraIAPOptionalText& parameter2,
                                                    DaxArray<uint8_t>& parameter3) {
  VelmoraError err = StoreTexts(parameter0, parameter1, parameter2);
  // DaxIAPTakeBytes does not swap an empty array, so without this the previous bytes would stay in
  // storage behind a null Parameter3. With a non-empty one, say 5 bytes, the caller gets back an
  // array of length 0 and Parameter3Length reads 5.
  m_parameter3.resize(0);
  DaxIAPTakeBytes(m_parameter3, parameter3, &Parameter3Length, &Parameter3);
  return err;
}
