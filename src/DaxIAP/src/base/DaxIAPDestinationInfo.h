#ifndef DAX_IAP_DESTINATION_INFO_H
#define DAX_IAP_DESTINATION_INFO_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxString.h"

/// One pair of a destination's parameter-4 list: sub-parameters 0 and 1.
struct VelmoraIAPDestinationPair {
  uint32_t Value0;
  uint32_t Value1;
};

/// Public part of a destination information record (message 0x10DB); each
/// field carries one parameter, uninterpreted.
struct VelmoraIAPDestinationInformationView {
  const char* Parameter0;              ///< null when absent
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint32_t Parameter2Value0;           ///< 0 when absent
  uint32_t Parameter2Value1;           ///< 0 when absent
  const char* Parameter3;              ///< null when absent
  uint64_t PairCount;                  ///< parameter-4 groups
  const VelmoraIAPDestinationPair* Pairs;
  uint32_t Parameter5;                 ///< 0 when absent
  const char* Parameter6;              ///< null when absent
  uint8_t Parameter7Present;
  const char* Parameter7;
};
static_assert(offsetof(VelmoraIAPDestinationInformationView, Parameter1) == 16 &&
                  offsetof(VelmoraIAPDestinationInformationView, Parameter2Value1) == 28 &&
                  offsetof(VelmoraIAPDestinationInformationView, PairCount) == 40 &&
                  offsetof(VelmoraIAPDestinationInformationView, Parameter5) == 56 &&
                  offsetof(VelmoraIAPDestinationInformationView, Parameter7) == 80 &&
                  sizeof(VelmoraIAPDestinationPair) == 8,
              "field order and widths of the destination record");

/// The owned destination record: the public part and the storage it points
/// into. Filled once by its producer, read-only once handed on.
class VelmoraIAPDestinationInformation : public VelmoraIAPDestinationInformationView {
 public:
  /// Empty texts, an empty pair list, then Clear.
  VelmoraIAPDestinationInformation();
  /// Zeroes the public part, empties the texts and frees the pair list.
  void Clear();
  /// Copies source (texts copied, parameters 1 and 7 only when present) and
  /// swaps the record's pair list with pairs: the producer's list then holds
  /// what the record held. 0, or 12 when a text cannot be copied (that text
  /// then reads as the empty text; the other fields are stored).
  VelmoraError Store(const VelmoraIAPDestinationInformationView& source, DaxArray<VelmoraIAPDestinationPair>& pairs);

 private:
  DaxString m_parameter0;
  DaxString m_parameter1;
  DaxString m_parameter3;
  DaxArray<VelmoraIAPDestinationPair> m_pairs;
  DaxString m_parameter6;
  DaxString m_parameter7;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPDestinationInfo>.
class IDaxIAPDestinationInfo {
 public:
  virtual ~IDaxIAPDestinationInfo() {}
  /// Destination information.
  virtual VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) = 0;
};

/// Dispatcher of IDaxIAPDestinationInfo, holder name "IAPDestinationInfo".
template <>
class CallbackHolder<IDaxIAPDestinationInfo> final : public DaxIAPCallbackHolderBase<IDaxIAPDestinationInfo> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override {
    return Dispatch("IDaxIAPDestinationInfo::OnDestinationInformation", 0, &IDaxIAPDestinationInfo::OnDestinationInformation, info);
  }
};

#endif  // DAX_IAP_DESTINATION_INFO_H
