#ifndef DAX_DLNA_DEVICE_H
#define DAX_DLNA_DEVICE_H

#include "DaxDLNA.h"

class DaxDLNAService;

/// The ten texts of a device's description, in the order a device gives
/// them. The description served at the service record's description path
/// carries them as: deviceType, friendlyName, modelDescription, modelName,
/// manufacturer, manufacturerURL, UDN, and, when not empty, modelNumber and
/// serialNumber. path_name (e.g. "/CloudCacheServer") and the UDN make the
/// device's root path "<path_name>/<uuid>", unique per device.
struct DaxDLNADeviceRecord {
  DaxString device_type;        ///< "urn:schemas-…:device:…:1"
  DaxString friendly_name;      ///< name shown to users
  DaxString model_description;  ///< long model name
  DaxString model_name;         ///< model name
  DaxString manufacturer;       ///< maker's name
  DaxString manufacturer_url;   ///< maker's web address
  DaxString udn;                ///< "uuid:" and 36 characters
  DaxString path_name;          ///< first part of the root path
  DaxString model_number;       ///< optional
  DaxString serial_number;      ///< optional
};

/// Base of a UPnP device with one service, served by the HTTP server of a
/// DaxDLNA instance. The device's root path holds its description, the
/// service's description (SCPD), control and event URLs; every other path
/// under it goes to the service's OnFile/OnPost and then to the resource
/// handler appended for the root (DaxHTTPServer). Create and Delete come
/// from one thread at a time.
class DAX_API DaxDLNADevice {
 public:
  DaxDLNADevice();
  /// Runs Delete.
  virtual ~DaxDLNADevice();
  DaxDLNADevice(const DaxDLNADevice&) = delete;
  DaxDLNADevice& operator=(const DaxDLNADevice&) = delete;

  /// Publishes the device with service on dlna's HTTP server (taking a
  /// reference to dlna) and, when start is true, starts the service's
  /// eventing. Reads GetDeviceRecord and the service's record now. 0; 11
  /// for a null argument or a record without UDN, device type or service
  /// paths; 13 when already created or the service is not created; 12.
  VelmoraError Create(DaxDLNA* dlna, DaxDLNAService* service, bool start);
  /// Stops taking requests, returns once the running ones have ended, stops
  /// the service's eventing (its subscriptions end without a further
  /// message) and releases the instance. Always 0; a second call does nothing.
  VelmoraError Delete();
  /// The instance the device is published on (borrowed), or null.
  DaxDLNA* GetDLNA() const;
  /// The root path, or "" before Create.
  const char* GetRootPath() const;

 protected:
  /// The device's texts; called by Create. The record stays the device's.
  virtual const DaxDLNADeviceRecord* GetDeviceRecord() = 0;

 private:
  struct Published;
  Published* m_published;
};

#endif  // DAX_DLNA_DEVICE_H
