#ifndef DAX_IAP_PROTOCOL_DEVICES_H
#define DAX_IAP_PROTOCOL_DEVICES_H

#include "DaxArray.h"
#include "DaxIAPEAPAnnounce.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPOpenParameters.h"
#include "DaxInterfaces.h"
#include "IDaxOptions.h"

class DaxIAPTransport;
class DaxIAPAudioReader;

/// Where a protocol device reports an error it found after its Create (the
/// device object; called on the protocol device's own threads).
class IDaxIAPDeviceErrorSink {
 public:
  virtual ~IDaxIAPDeviceErrorSink() {}
  /// 164: the device is stunned (the connection is retried); any other
  /// error ends pending opens with 30.
  virtual void OnIAPDeviceError(VelmoraError error) = 0;
};

/// Where a protocol device reports External Accessory session records.
class IDaxIAPEAPActivitySink {
 public:
  virtual ~IDaxIAPEAPActivitySink() {}
  /// A session record; packet holds a data record's bytes and is taken over.
  virtual VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) = 0;
};

/// The sinks a protocol device reports to.
struct DaxIAPSinks {
  DaxIAPOpenCompletion* completion;  ///< the connector's open completion
  IDaxIAPEAPActivitySink* eap;       ///< External Accessory records
  IDaxIAPDeviceErrorSink* error;     ///< errors after Create
};

/// What the device lends a protocol device for one connection; the device
/// releases them only after the protocol device is gone.
struct DaxIAPComponents {
  DaxIAPTransport* transport;        ///< the accessory byte stream
  DaxIAPAudioReader* audio_reader;   ///< device audio to the tracks (null until audio streaming exists)
  IDaxAppleAuth* auth;               ///< the authentication component
};

/// An iAP1 protocol device as the device core uses it. Made through
/// DaxIAPCreateIAP1Device, ended through Release while the device lock is
/// held exclusively.
class DaxIAP1ProtocolDevice {
 public:
  /// Ends the device and frees it.
  virtual void Release() = 0;
  /// Runs the iAP1 stack on components.transport: link, identification,
  /// notifications; 0 once it runs.
  virtual VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                              const DaxIAPComponents& components, IDaxOptions* options) = 0;
  /// Re-identifies the running connection with params.
  virtual VelmoraError ReCreate(const char* url, DaxIAPOpenParameters& params) = 0;
  /// Stops the Bluetooth connection updates a client started.
  virtual VelmoraError StopBluetoothConnectionUpdates() = 0;

 protected:
  virtual ~DaxIAP1ProtocolDevice() {}
};

/// An iAP2 protocol device as the device core uses it; made and ended as
/// the iAP1 one. The stops with a send flag get 0 from the close path.
class DaxIAP2ProtocolDevice {
 public:
  virtual void Release() = 0;
  virtual VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                              const DaxIAPComponents& components, IDaxOptions* options) = 0;
  virtual VelmoraError StopPowerUpdates(uint8_t send) = 0;
  virtual VelmoraError StopListUpdates(uint8_t send) = 0;
  virtual VelmoraError StopCommunicationsUpdates(uint8_t send) = 0;
  virtual VelmoraError StopCallStateUpdates(uint8_t send) = 0;
  virtual VelmoraError StopBluetoothConnectionUpdates(uint8_t send) = 0;
  virtual VelmoraError StopMediaLibraryUpdates(const char* uid) = 0;
  virtual VelmoraError StopMediaLibraryInformation() = 0;
  virtual VelmoraError StopDestinationInformation() = 0;
  virtual VelmoraError StopAssistiveTouchInformation() = 0;
  virtual VelmoraError StopAssistiveTouch() = 0;
  virtual VelmoraError StopVoiceOverCursorUpdates() = 0;
  virtual VelmoraError StopVoiceOverUpdates() = 0;
  virtual VelmoraError StopVoiceOver() = 0;
  virtual VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) = 0;
  virtual VelmoraError StopAppDiscoveryUpdates() = 0;

 protected:
  virtual ~DaxIAP2ProtocolDevice() {}
};

/// The protocol stacks the device core creates its protocol devices with.
/// Each function allocates a device not yet created: 0, 12 when memory
/// runs out, 16 when the stack is missing.
struct DaxIAPProtocolStacks {
  VelmoraError (*create_iap1)(DaxIAP1ProtocolDevice** out);
  VelmoraError (*create_iap2)(DaxIAP2ProtocolDevice** out);
};

/// Installs the stacks every device uses from now on; null installs the
/// plug-in's own. Devices read the installed stacks when they connect.
void DaxIAPInstallProtocolStacks(const DaxIAPProtocolStacks* stacks);
/// An iAP1 device of the installed stack (see DaxIAPProtocolStacks).
VelmoraError DaxIAPCreateIAP1Device(DaxIAP1ProtocolDevice** out);
/// An iAP2 device of the installed stack.
VelmoraError DaxIAPCreateIAP2Device(DaxIAP2ProtocolDevice** out);

#endif  // DAX_IAP_PROTOCOL_DEVICES_H
