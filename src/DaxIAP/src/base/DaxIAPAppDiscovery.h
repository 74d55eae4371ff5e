#ifndef DAX_IAP_APP_DISCOVERY_H
#define DAX_IAP_APP_DISCOVERY_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"
#include "DaxString.h"
#include "IDaxBlob.h"

/// Public part of one app: the content of one parameter group of an update.
struct VelmoraIAPAppDiscoveryAppView {
  uint8_t Parameter0Present;
  uint16_t Parameter0;
  uint8_t Parameter1Present;
  const char* Parameter1;
  uint8_t Parameter2Present;
  const char* Parameter2;
  uint8_t Parameter3Present;
  uint16_t Parameter3;
  uint64_t Parameter4Length;
  const uint8_t* Parameter4;
};
static_assert(offsetof(VelmoraIAPAppDiscoveryAppView, Parameter0) == 2 &&
                  offsetof(VelmoraIAPAppDiscoveryAppView, Parameter1) == 8 &&
                  offsetof(VelmoraIAPAppDiscoveryAppView, Parameter2) == 24 &&
                  offsetof(VelmoraIAPAppDiscoveryAppView, Parameter3) == 34 &&
                  offsetof(VelmoraIAPAppDiscoveryAppView, Parameter4Length) == 40 &&
                  offsetof(VelmoraIAPAppDiscoveryAppView, Parameter4) == 48,
              "field order and widths of an app");

/// An owned app: the public part and the copies it points into.
class VelmoraIAPAppDiscoveryApp : public VelmoraIAPAppDiscoveryAppView {
 public:
  /// Empty storage, then Clear.
  VelmoraIAPAppDiscoveryApp();
  /// Empties the texts, zeroes the public part; the byte array keeps memory.
  void Clear();
  /// Copies source (texts when present, bytes when their length is not 0):
  /// 0, or 12 with the failed field reading as empty.
  VelmoraError Store(const VelmoraIAPAppDiscoveryAppView& source);

 private:
  DaxString m_parameter1;
  DaxString m_parameter2;
  DaxArray<uint8_t> m_parameter4;
};

/// Public part of an app discovery update (message 0xAD01).
struct VelmoraIAPAppDiscoveryUpdateView {
  uint8_t Parameter0Present;
  uint8_t Parameter0;
  uint64_t FirstCount;                            ///< apps of the parameter-1 groups
  const VelmoraIAPAppDiscoveryAppView* First;
  uint8_t Parameter2Present;
  uint16_t Parameter2;
  uint8_t Parameter3Present;
  uint8_t Parameter3;
  uint64_t SecondCount;                           ///< apps of the parameter-4 groups
  const VelmoraIAPAppDiscoveryAppView* Second;
  uint8_t Parameter5Present;
  uint16_t Parameter5;
};
static_assert(offsetof(VelmoraIAPAppDiscoveryUpdateView, FirstCount) == 8 &&
                  offsetof(VelmoraIAPAppDiscoveryUpdateView, Parameter2) == 26 &&
                  offsetof(VelmoraIAPAppDiscoveryUpdateView, Parameter3) == 29 &&
                  offsetof(VelmoraIAPAppDiscoveryUpdateView, SecondCount) == 32 &&
                  offsetof(VelmoraIAPAppDiscoveryUpdateView, Parameter5) == 50,
              "field order and widths of an app discovery update");

/// The owned update: the public part, the two public-part arrays the list
/// fields point to and the owned apps whose storage those parts point into.
class VelmoraIAPAppDiscoveryUpdate : public VelmoraIAPAppDiscoveryUpdateView {
 public:
  VelmoraIAPAppDiscoveryUpdate();
  /// Zeroes the public part and destroys the owned apps; the arrays keep
  /// their memory.
  void Clear();
  /// Replaces both lists by copies of the source's: 0, or 12 as soon as
  /// room cannot be made (the lists then hold what was built).
  VelmoraError Store(const VelmoraIAPAppDiscoveryUpdateView& source);

 private:
  VelmoraError StoreList(uint64_t count, const VelmoraIAPAppDiscoveryAppView* apps,
                         DaxArray<VelmoraIAPAppDiscoveryAppView>& views, DaxArray<VelmoraIAPAppDiscoveryApp>& owned,
                         uint64_t* count_field, const VelmoraIAPAppDiscoveryAppView** field);

  DaxArray<VelmoraIAPAppDiscoveryAppView> m_first_views;
  DaxArray<VelmoraIAPAppDiscoveryAppView> m_second_views;
  DaxArray<VelmoraIAPAppDiscoveryApp> m_first_apps;
  DaxArray<VelmoraIAPAppDiscoveryApp> m_second_apps;
};

/// Public part of an app icon (message 0xAD04), completed by a file
/// transfer when one is announced.
struct VelmoraIAPAppDiscoveryAppIconView {
  uint8_t Parameter0Present;
  const char* Parameter0;  ///< the app's bundle identifier
  uint8_t Parameter1Present;
  uint8_t Parameter1;      ///< boolean
  uint64_t Parameter3Length;
  const uint8_t* Parameter3;  ///< icon bytes carried in the message
  uint64_t TransferLength;
  const uint8_t* Transfer;    ///< bytes of the announced file transfer
};
static_assert(offsetof(VelmoraIAPAppDiscoveryAppIconView, Parameter0) == 8 &&
                  offsetof(VelmoraIAPAppDiscoveryAppIconView, Parameter1) == 17 &&
                  offsetof(VelmoraIAPAppDiscoveryAppIconView, Parameter3Length) == 24 &&
                  offsetof(VelmoraIAPAppDiscoveryAppIconView, TransferLength) == 40,
              "field order and widths of an app icon");

/// The owned app icon.
class VelmoraIAPAppDiscoveryAppIcon : public VelmoraIAPAppDiscoveryAppIconView {
 public:
  VelmoraIAPAppDiscoveryAppIcon();
  /// Empties the text, zeroes the public part and the transfer identifier;
  /// both byte arrays keep memory.
  void Clear();
  /// Copies source: 0, or 12 with the failed field reading as empty.
  VelmoraError Store(const VelmoraIAPAppDiscoveryAppIconView& source);
  /// Adds the finished transfer's bytes: 0 (an empty blob stores nothing and
  /// leaves fields 7 and 8), 12 when no room can be made (the transfer
  /// identifier is kept then), 11 for a null blob. Clears the identifier.
  VelmoraError StoreTransfer(IDaxBlob* blob);
  /// The same for a transfer's collected bytes (a null data with size 0
  /// is the empty transfer).
  VelmoraError StoreTransferBytes(const uint8_t* data, uint32_t size);
  /// The file-transfer identifier the icon still waits for (0: none).
  uint8_t TransferIdentifier() const { return m_transfer_identifier; }
  /// Set by the protocol stack after Store.
  void SetTransferIdentifier(uint8_t id) { m_transfer_identifier = id; }

 private:
  DaxString m_bundle_identifier;
  DaxArray<uint8_t> m_parameter3;
  DaxArray<uint8_t> m_transfer;
  uint8_t m_transfer_identifier;
};

/// What a client asks StartAppDiscoveryUpdates for (message 0xAD00): the
/// six start markers, the optional 16-bit values and the optional group 3
/// with its marker and texts (a null text goes out as an empty parameter).
/// Read only; nothing is owned.
struct VelmoraIAPAppDiscoveryRequest {
  uint8_t startMarker0;
  uint8_t startMarker1;
  uint8_t startMarker2;
  uint8_t startMarker3;
  uint8_t startMarker4;
  uint8_t startMarker5;
  uint8_t hasStartWord1;
  uint16_t startWord1;
  uint8_t hasStartWord2;
  uint16_t startWord2;
  uint8_t hasStartGroup3;
  uint8_t startGroup3Marker;
  uint64_t startGroup3TextCount;
  const char* const* startGroup3Texts;
  uint8_t hasStartWord4;
  uint16_t startWord4;
  uint8_t hasStartWord5;
  uint16_t startWord5;
};

/// What a client asks RequestAppDiscoveryAppIcons for (message 0xAD03):
/// two optional texts (a null one goes out as an empty parameter).
struct VelmoraIAPAppIconRequest {
  uint8_t hasIconRequestText0;
  const char* iconRequestText0;
  uint8_t hasIconRequestText1;
  const char* iconRequestText1;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPAppDiscovery>.
class IDaxIAPAppDiscovery {
 public:
  virtual ~IDaxIAPAppDiscovery() {}
  /// An app discovery update.
  virtual VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) = 0;
  /// An app icon, with its transferred bytes when one was announced.
  virtual VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) = 0;
};

/// Dispatcher of IDaxIAPAppDiscovery, holder name "IAPAppDiscovery".
template <>
class CallbackHolder<IDaxIAPAppDiscovery> final : public DaxIAPCallbackHolderBase<IDaxIAPAppDiscovery> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) override {
    return Dispatch("IDaxIAPAppDiscovery::OnAppDiscoveryUpdate", 0, &IDaxIAPAppDiscovery::OnAppDiscoveryUpdate, update);
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override {
    return Dispatch("IDaxIAPAppDiscovery::OnAppDiscoveryAppIcon", 0, &IDaxIAPAppDiscovery::OnAppDiscoveryAppIcon, icon);
  }
};

#endif  // DAX_IAP_APP_DISCOVERY_H
