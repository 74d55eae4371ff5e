// Records of the two Bluetooth pairing interfaces.

#include "DaxIAPBluetoothPairing.h"
#include "DaxIAPOOBBTPairing.h"
#include "DaxIAPRecordText.h"

VelmoraIAPBluetoothPairingData::VelmoraIAPBluetoothPairingData() : m_bytes(1) { Clear(); }

void VelmoraIAPBluetoothPairingData::Clear() {
  // Only the public fields are reset; m_bytes keeps its content and buffer for a later store.
  Length = 0;
  Bytes = nullptr;
}

VelmoraError VelmoraIAPBluetoothPairingData::Store(const VelmoraIAPBluetoothPairingDataView& source) {
  // DaxIAPStoreBytes returns before writing either field when the length is 0, so these two
  // assignments decide what the record then shows.
  Length = source.Length;
  Bytes = source.Bytes;
  return DaxIAPStoreBytes(m_bytes, source.Length, source.Bytes, &Length, &Bytes);
}

VelmoraError VelmoraIAPBluetoothPairingData::StoreParsed(DaxArray<uint8_t>& parsed) {
  DaxIAPTakeBytes(m_bytes, parsed, &Length, &Bytes);
  return DAX_OK;
}

VelmoraIAPOOBBTPairingLinkKeyInformation::VelmoraIAPOOBBTPairingLinkKeyInformation()
    : m_parameter0(1), m_parameter1(1) {
  Clear();
}

void VelmoraIAPOOBBTPairingLinkKeyInformation::Clear() {
  Parameter0Length = 0;
  Parameter0 = nullptr;
  Parameter1Length = 0;
  Parameter1 = nullptr;
}

VelmoraError VelmoraIAPOOBBTPairingLinkKeyInformation::Store(uint64_t length0, const uint8_t* bytes0,
                                                             uint64_t length1, const uint8_t* bytes1) {
  Parameter0Length = length0;
  Parameter0 = bytes0;
  Parameter1Length = length1;
  Parameter1 = bytes1;
  // A failed first copy returns before the second DaxIAPStoreBytes could empty this array, so it
  // is emptied up front and no earlier bytes linger behind a null field.
  m_parameter1.resize(0);
  VelmoraError err = DaxIAPStoreBytes(m_parameter0, length0, bytes0, &Parameter0Length, &Parameter0);
  if (err) {
    // Not copied: it must not show the source's bytes either.
    Parameter1Length = 0;
    Parameter1 = nullptr;
    return err;
  }
  // A failure here keeps the first string: with length0 6 and no memory for the second,
  // Parameter0Length stays 6, Parameter1Length becomes 0 and the result is 12.
  return DaxIAPStoreBytes(m_parameter1, length1, bytes1, &Parameter1Length, &Parameter1);
}

VelmoraError VelmoraIAPOOBBTPairingLinkKeyInformation::StoreParsed(DaxArray<uint8_t>& parsed0,
                                                                   DaxArray<uint8_t>& parsed1) {
  DaxIAPTakeBytes(m_parameter0, parsed0, &Parameter0Length, &Parameter0);
  DaxIAPTakeBytes(m_parameter1, parsed1, &Parameter1Length, &Parameter1);
  return DAX_OK;
}
