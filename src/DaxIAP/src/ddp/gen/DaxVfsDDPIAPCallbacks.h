#ifndef DAX_VFS_DDP_IAP_CALLBACKS_H
#define DAX_VFS_DDP_IAP_CALLBACKS_H

// The sixteen callback interfaces of the remote iAP device service: a
// client object of each kind is sent to the serving process as a handle (its
// address) and named again in the callback requests that process sends back.
// The list below fixes their order, which "OpenIAP", "CloseIAP" and the
// stub's callback lists share.

#include "DDPBuffer.h"
#include "DaxArray.h"
#include "DaxString.h"
#include "IDaxPool.h"

namespace dax {
namespace ddp {

#define DAX_DDP_IAP_CALLBACK_INTERFACES(X) \
  X(0, IIAPIdentificationResult)           \
  X(1, IIAPEAPAnnounce)                    \
  X(2, IIAPLocationInfo)                   \
  X(3, IIAPPowerUpdates)                   \
  X(4, IIAPCommunications)                 \
  X(5, IIAPVehicleStatus)                  \
  X(6, IIAPBluetoothUpdates)               \
  X(7, IIAPMediaLibraryAccess)             \
  X(8, IIAPDestinationInfo)                \
  X(9, IIAPWiFiInfoSharing)                \
  X(10, IIAPAssistiveTouch)                \
  X(11, IIAPOOBBTPairing)                  \
  X(12, IIAPVoiceOver)                     \
  X(13, IIAPRouteGuidance)                 \
  X(14, IIAPAppDiscovery)                  \
  X(15, IIAPBluetoothPairing)

constexpr unsigned kIAPCallbackInterfaces = 16;

// The callback requests: interface index and name, request name, and the
// kinds of its values after the handle, one character per wire value:
// b bool, 1 u8, 2 u16, 4 u32, 8 u64, h s16, i s32, s string, y bytes,
// a array. An optional value is its presence bool and the value ("b2"); a
// list, table or blob is its stated u64 count and the array or bytes
// ("8a", "8y").
#define DAX_DDP_IAP_CALLBACK_REQUESTS(X)                                                                     \
  X(0, IIAPIdentificationResult, OnIAP1Rejected, "b1b1b1b1b1b1b1b1b1b1")                                     \
  X(0, IIAPIdentificationResult, OnIAP2Rejected, "bbbbbbb8ab8abbbbbbbbbb8bbb88b8b")                          \
  X(1, IIAPEAPAnnounce, OnEAPSessionActivity, "42124")                                                       \
  X(2, IIAPLocationInfo, OnLocationInfoActivity, "4i")                                                       \
  X(2, IIAPLocationInfo, OnGPRMCDataStatusValuesNotification, "i")                                           \
  X(3, IIAPPowerUpdates, OnPowerUpdate, "b2bbb1bbb1b2")                                                      \
  X(4, IIAPCommunications, OnCallStateUpdate, "bsbsb1b1b1b1bsbsbsb1bbb1b1b8")                                \
  X(4, IIAPCommunications, OnCommunicationsUpdate, "b1b1bbbsbbbbbbbbbbb1b1bbbbbbbbbbbb")                     \
  X(4, IIAPCommunications, OnListUpdate, "bb8ab2bb8ab2")                                                     \
  X(5, IIAPVehicleStatus, OnVehicleActivity, "4b2bhbbb2b2b2b2bbbbbbbb")                                      \
  X(6, IIAPBluetoothUpdates, OnBluetoothUpdate, "2b1b1b4b1bsb8")                                             \
  X(6, IIAPBluetoothUpdates, OnInitialBluetoothComponentInformationRequest, "")                              \
  X(7, IIAPMediaLibraryAccess, OnOnMediaLibraryInformation, "bsbsb1")                                        \
  X(7, IIAPMediaLibraryAccess, OnOnMediaLibraryUpdate, "bsbs8a8a8a8abb1bbbb")                                \
  X(7, IIAPMediaLibraryAccess, OnGetMediaItem, "8")                                                          \
  X(7, IIAPMediaLibraryAccess, OnGetCollectionListing, "4b8b8b8b8b8b844884")                                 \
  X(7, IIAPMediaLibraryAccess, OnOnArtwork, "8yb4")                                                          \
  X(7, IIAPMediaLibraryAccess, OnOnStatus, "4")                                                              \
  X(7, IIAPMediaLibraryAccess, OnStopWatching, "4")                                                          \
  X(8, IIAPDestinationInfo, OnDestinationInformation, "sbsiis8a4sbs")                                        \
  X(9, IIAPWiFiInfoSharing, OnWifiInformation, "4bsbs")                                                      \
  X(9, IIAPWiFiInfoSharing, OnRequestAccessoryWiFiConfig, "")                                                \
  X(10, IIAPAssistiveTouch, OnAssistiveTouchInformation, "b")                                                \
  X(11, IIAPOOBBTPairing, OnOOBBTPairingActivity, "4")                                                       \
  X(11, IIAPOOBBTPairing, OnOOBBTPairingLinkKeyInformation, "8y8y")                                          \
  X(12, IIAPVoiceOver, OnVoiceOverUpdate, "b1b1bb")                                                          \
  X(12, IIAPVoiceOver, OnVoiceOverCursorUpdate, "bsbsbs8y")                                                  \
  X(13, IIAPRouteGuidance, OnRouteGuidanceUpdate, "8ab1b1bsbsb8b8b4bsb1b4bsb18ab2bbb2b2bbbsbb")              \
  X(13, IIAPRouteGuidance, OnRouteGuidanceManeuverUpdate, "8a2bsb1bsb4bsb1b1b18abhbh")                       \
  X(13, IIAPRouteGuidance, OnLaneGuidanceInfoUpdate, "8ab28a")                                               \
  X(14, IIAPAppDiscovery, OnAppDiscoveryUpdate, "b18ab2b18ab2")                                              \
  X(14, IIAPAppDiscovery, OnAppDiscoveryAppIcon, "bsbb8y8y")                                                 \
  X(15, IIAPBluetoothPairing, OnStartBluetoothPairing, "28y")                                                \
  X(15, IIAPBluetoothPairing, OnStopBluetoothPairing, "2bbb")

/// The values of one callback request after its handle, checked against the
/// request's layout: every value is there whole and of its kind. Numbers are
/// kept; texts, bytes and arrays are read again from the request (valid
/// while the request's buffer lives).
class CallbackValues {
 public:
  static constexpr uint32_t kMaxValues = 64;

  CallbackValues() : m_buffer(nullptr), m_count(0) {}
  /// Reads the values of layout at *pos: 0, or 11 when one is missing or of
  /// another kind (*pos then stays at the first value that failed).
  VelmoraError decode(const DDPReadBuffer* buffer, uint64_t* pos, const char* layout);

  uint32_t count() const { return m_count; }
  bool flag(uint32_t i) const { return i < m_count && m_number[i] != 0; }
  uint64_t number(uint32_t i) const { return i < m_count ? m_number[i] : 0; }
  /// Signed values as they were sent.
  int64_t signed_number(uint32_t i) const { return i < m_count ? static_cast<int64_t>(m_number[i]) : 0; }
  VelmoraError text(uint32_t i, DaxString* out) const;
  VelmoraError bytes(uint32_t i, DaxArray<uint8_t>* out) const;
  VelmoraError array(uint32_t i, BufferArrayIterator* out) const;

 private:
  const DDPReadBuffer* m_buffer;
  uint32_t m_count;
  uint8_t m_kind[kMaxValues];
  uint64_t m_number[kMaxValues];
  uint64_t m_position[kMaxValues];
};

/// What a callback answers after its result: the identification metapool
/// (a reference the handler releases), and for the media-item requests the
/// items already encoded (54 values each) and the out count.
struct CallbackAnswer {
  CallbackAnswer() : pool(nullptr), items(0, 0), item_count(0), has_items(false), has_total(false), total(0) {}
  ~CallbackAnswer() {
    if (pool) pool->Release();
  }
  CallbackAnswer(const CallbackAnswer&) = delete;
  CallbackAnswer& operator=(const CallbackAnswer&) = delete;

  IDaxPool* pool;
  /// The items' values in a scratch message (only its values are sent).
  DDPWriteBuffer items;
  uint32_t item_count;
  bool has_items;
  bool has_total;
  uint64_t total;
};

// Each interface: one method per request of the table, taking the checked
// values and the answer's extras. A method an implementation leaves out
// answers 16 (the proxy's relay takes all of them).
#define DAX_DDP_CALLBACK_METHOD(request)                                              \
  virtual VelmoraError request(const CallbackValues& values, CallbackAnswer* answer) { \
    (void)values;                                                                     \
    (void)answer;                                                                     \
    return DAXERR_NOT_IMPLEMENTED;                                                    \
  }

class IIAPIdentificationResult {
 public:
  virtual ~IIAPIdentificationResult() {}
  DAX_DDP_CALLBACK_METHOD(OnIAP1Rejected)
  DAX_DDP_CALLBACK_METHOD(OnIAP2Rejected)
};

class IIAPEAPAnnounce {
 public:
  virtual ~IIAPEAPAnnounce() {}
  DAX_DDP_CALLBACK_METHOD(OnEAPSessionActivity)
};

class IIAPLocationInfo {
 public:
  virtual ~IIAPLocationInfo() {}
  DAX_DDP_CALLBACK_METHOD(OnLocationInfoActivity)
  DAX_DDP_CALLBACK_METHOD(OnGPRMCDataStatusValuesNotification)
};

class IIAPPowerUpdates {
 public:
  virtual ~IIAPPowerUpdates() {}
  DAX_DDP_CALLBACK_METHOD(OnPowerUpdate)
};

class IIAPCommunications {
 public:
  virtual ~IIAPCommunications() {}
  DAX_DDP_CALLBACK_METHOD(OnCallStateUpdate)
  DAX_DDP_CALLBACK_METHOD(OnCommunicationsUpdate)
  DAX_DDP_CALLBACK_METHOD(OnListUpdate)
};

class IIAPVehicleStatus {
 public:
  virtual ~IIAPVehicleStatus() {}
  DAX_DDP_CALLBACK_METHOD(OnVehicleActivity)
};

class IIAPBluetoothUpdates {
 public:
  virtual ~IIAPBluetoothUpdates() {}
  DAX_DDP_CALLBACK_METHOD(OnBluetoothUpdate)
  DAX_DDP_CALLBACK_METHOD(OnInitialBluetoothComponentInformationRequest)
};

class IIAPMediaLibraryAccess {
 public:
  virtual ~IIAPMediaLibraryAccess() {}
  DAX_DDP_CALLBACK_METHOD(OnOnMediaLibraryInformation)
  DAX_DDP_CALLBACK_METHOD(OnOnMediaLibraryUpdate)
  DAX_DDP_CALLBACK_METHOD(OnGetMediaItem)
  DAX_DDP_CALLBACK_METHOD(OnGetCollectionListing)
  DAX_DDP_CALLBACK_METHOD(OnOnArtwork)
  DAX_DDP_CALLBACK_METHOD(OnOnStatus)
  DAX_DDP_CALLBACK_METHOD(OnStopWatching)
};

class IIAPDestinationInfo {
 public:
  virtual ~IIAPDestinationInfo() {}
  DAX_DDP_CALLBACK_METHOD(OnDestinationInformation)
};

class IIAPWiFiInfoSharing {
 public:
  virtual ~IIAPWiFiInfoSharing() {}
  DAX_DDP_CALLBACK_METHOD(OnWifiInformation)
  DAX_DDP_CALLBACK_METHOD(OnRequestAccessoryWiFiConfig)
};

class IIAPAssistiveTouch {
 public:
  virtual ~IIAPAssistiveTouch() {}
  DAX_DDP_CALLBACK_METHOD(OnAssistiveTouchInformation)
};

class IIAPOOBBTPairing {
 public:
  virtual ~IIAPOOBBTPairing() {}
  DAX_DDP_CALLBACK_METHOD(OnOOBBTPairingActivity)
  DAX_DDP_CALLBACK_METHOD(OnOOBBTPairingLinkKeyInformation)
};

class IIAPVoiceOver {
 public:
  virtual ~IIAPVoiceOver() {}
  DAX_DDP_CALLBACK_METHOD(OnVoiceOverUpdate)
  DAX_DDP_CALLBACK_METHOD(OnVoiceOverCursorUpdate)
};

class IIAPRouteGuidance {
 public:
  virtual ~IIAPRouteGuidance() {}
  DAX_DDP_CALLBACK_METHOD(OnRouteGuidanceUpdate)
  DAX_DDP_CALLBACK_METHOD(OnRouteGuidanceManeuverUpdate)
  DAX_DDP_CALLBACK_METHOD(OnLaneGuidanceInfoUpdate)
};

class IIAPAppDiscovery {
 public:
  virtual ~IIAPAppDiscovery() {}
  DAX_DDP_CALLBACK_METHOD(OnAppDiscoveryUpdate)
  DAX_DDP_CALLBACK_METHOD(OnAppDiscoveryAppIcon)
};

class IIAPBluetoothPairing {
 public:
  virtual ~IIAPBluetoothPairing() {}
  DAX_DDP_CALLBACK_METHOD(OnStartBluetoothPairing)
  DAX_DDP_CALLBACK_METHOD(OnStopBluetoothPairing)
};

#undef DAX_DDP_CALLBACK_METHOD

}  // namespace ddp
}  // namespace dax

#endif  // DAX_VFS_DDP_IAP_CALLBACKS_H
