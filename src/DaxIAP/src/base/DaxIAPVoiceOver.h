#ifndef DAX_IAP_VOICE_OVER_H
#define DAX_IAP_VOICE_OVER_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxString.h"

/// The device's voice-over state (message 0x560C): three {presence, value}
/// byte pairs, no storage.
class VelmoraIAPVoiceOverUpdate {
 public:
  VelmoraIAPVoiceOverUpdate() { Clear(); }
  /// All six bytes 0.
  void Clear();
  /// Each word is one pair: presence flag in the low byte, value in the
  /// high byte. Always 0.
  VelmoraError Set(uint16_t parameter0, uint16_t parameter1, uint16_t parameter2);

  uint8_t Parameter0Present;
  uint8_t Parameter0;
  uint8_t Parameter1Present;
  uint8_t Parameter1;
  uint8_t Parameter2Present;
  uint8_t Parameter2;  ///< boolean
};
static_assert(sizeof(VelmoraIAPVoiceOverUpdate) == 6 && offsetof(VelmoraIAPVoiceOverUpdate, Parameter2) == 5,
              "field order of the voice-over update");

/// A text parameter as producers hand it over: presence flag and text.
struct VelmoraIAPOptionalText {
  uint8_t Present;
  const char* Text;
};

/// A byte parameter as producers hand it over: length and bytes.
struct VelmoraIAPByteList {
  uint64_t Length;
  const uint8_t* Bytes;
};

/// Public part of a voice-over cursor update (message 0x5610).
struct VelmoraIAPVoiceOverCursorUpdateView {
  uint8_t Parameter0Present;
  const char* Parameter0;
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint8_t Parameter2Present;
  const char* Parameter2;
  uint64_t Parameter3Length;
  const uint8_t* Parameter3;
};
static_assert(offsetof(VelmoraIAPVoiceOverCursorUpdateView, Parameter1) == 24 &&
                  offsetof(VelmoraIAPVoiceOverCursorUpdateView, Parameter3Length) == 48,
              "field order of the voice-over cursor update");

/// The owned cursor update: public part, three texts and the byte array.
class VelmoraIAPVoiceOverCursorUpdate : public VelmoraIAPVoiceOverCursorUpdateView {
 public:
  VelmoraIAPVoiceOverCursorUpdate();
  /// Flags 0, pointers null, length 0; texts and byte memory stay.
  void Clear();
  /// Copies the present texts and the bytes: 0, or 12 when the byte array
  /// cannot grow (the bytes then read as length 0 and null) or a text cannot
  /// be copied (it reads as the empty text).
  VelmoraError Store(const VelmoraIAPOptionalText& parameter0, const VelmoraIAPOptionalText& parameter1,
                     const VelmoraIAPOptionalText& parameter2, const VelmoraIAPByteList& parameter3);
  /// As Store, taking over parameter3's storage (the caller's array then
  /// holds the record's former storage); an empty array leaves it as it is.
  VelmoraError Store(const VelmoraIAPOptionalText& parameter0, const VelmoraIAPOptionalText& parameter1,
                     const VelmoraIAPOptionalText& parameter2, DaxArray<uint8_t>& parameter3);

 private:
  VelmoraError StoreTexts(const VelmoraIAPOptionalText& parameter0, const VelmoraIAPOptionalText& parameter1,
                          const VelmoraIAPOptionalText& parameter2);

  DaxString m_parameter0;
  DaxString m_parameter1;
  DaxString m_parameter2;
  DaxArray<uint8_t> m_parameter3;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPVoiceOver>.
class IDaxIAPVoiceOver {
 public:
  virtual ~IDaxIAPVoiceOver() {}
  /// A VoiceOver update.
  virtual VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) = 0;
  /// A VoiceOver cursor update.
  virtual VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) = 0;
};

/// Dispatcher of IDaxIAPVoiceOver, holder name "IAPVoiceOver".
template <>
class CallbackHolder<IDaxIAPVoiceOver> final : public DaxIAPCallbackHolderBase<IDaxIAPVoiceOver> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) override {
    return Dispatch("IDaxIAPVoiceOver::OnVoiceOverUpdate", 0, &IDaxIAPVoiceOver::OnVoiceOverUpdate, update);
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) override {
    return Dispatch("IDaxIAPVoiceOver::OnVoiceOverCursorUpdate", 0, &IDaxIAPVoiceOver::OnVoiceOverCursorUpdate, update);
  }
};

#endif  // DAX_IAP_VOICE_OVER_H
