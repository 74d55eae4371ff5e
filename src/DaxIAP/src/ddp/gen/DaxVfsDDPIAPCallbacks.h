#ifndef DAX_VFS_DDP_IAP_CALLBACKS_H
#define DAX_VFS_DDP_IAP_CALLBACKS_H

// The sixteen callback interfaces of the remote iAP device service: a
// client object of each kind is sent to the serving process as a handle (its
// address) and named again in the callback requests that process sends back.
// The list below fixes their order, which "OpenIAP", "CloseIAP" and the
// stub's callback lists share.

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

#define DAX_DDP_DECLARE_CALLBACK_INTERFACE(index, name) \
  class name {                                          \
   public:                                              \
    virtual ~name() {}                                  \
  };
DAX_DDP_IAP_CALLBACK_INTERFACES(DAX_DDP_DECLARE_CALLBACK_INTERFACE)
#undef DAX_DDP_DECLARE_CALLBACK_INTERFACE

}  // namespace ddp
}  // namespace dax

#endif  // DAX_VFS_DDP_IAP_CALLBACKS_H
