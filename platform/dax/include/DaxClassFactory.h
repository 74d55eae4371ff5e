#ifndef DAX_CLASS_FACTORY_H
#define DAX_CLASS_FACTORY_H

#include "DaxClassAttributes.h"
#include "DaxClassDevices.h"
#include "DaxInterfaces.h"

class IDaxUSBLib;

/// The engine's class factory: creates objects by offering a request to the
/// factories of the loaded plug-ins (see DaxPluginHost).
class DAX_API DaxClassFactory {
 public:
  /// Creates a VFS object for url through the VFS factories: the exports
  /// beginning "DaxCreateVfs" that are not the factory of a device class
  /// (those are reached only through the device registry). 0 with *out set,
  /// 23 when no factory takes the request, 11 when task_source does not
  /// answer IDaxTaskSource, else the failure of the factory that took it.
  /// The task source reaches the object in its attributes.
  VelmoraError CreateVfs(void** out, const char* url, IDaxUnknown* source, uint32_t flags,
                         const char* iid, const DaxClassIO& io, IDaxUnknown* task_source);
  /// As CreateVfs, with a parameter text and a parent object.
  VelmoraError CreateVfsEx(void** out, const char* url, const char* params, IDaxUnknown* parent,
                           uint32_t flags, const char* iid, const DaxClassIO& io,
                           IDaxUnknown* task_source);
  /// Creates an object of class class_id through the export the plug-in
  /// implementing the class names ("DaxNavIAP" is made by
  /// "DaxCreateNavIAP"): 23 for a class without such a factory (device
  /// classes are made by Devices()) or when no loaded plug-in exports it.
  VelmoraError CreateInstance(void** out, const char* url, const char* class_id, const char* iid,
                              const DaxClassIO& io, uint32_t flags);
  /// As CreateInstance, for a class made on a source object (a navigator
  /// on the track it plays: "DaxNavIAP" on an "iaptrack" object).
  VelmoraError CreateInstanceOn(void** out, IDaxUnknown* source, const char* class_id, const char* iid,
                                const DaxClassIO& io, uint32_t flags);
  /// Creates a USB library object (IDaxUSBLib.h): 0 with *out, which the
  /// caller frees with its Destroy; 11 for a null out; 12.
  VelmoraError CreateUSBLib(IDaxUSBLib** out);
  /// The device registry.
  DaxClassDevices& Devices();

  /// The engine's options object (borrowed; the names the plug-ins read are
  /// in DaxOptionNames.h). Requests that carry no options object get this
  /// one. Null only when it cannot be made.
  IDaxOptions* Options();
  /// Reads the options file at path into Options() (format:
  /// DaxParseOptions; nothing changes unless the whole file reads): 0; 11
  /// for a null path; 52 when the file cannot be read; 38 for a line that is
  /// not a setting or a file over 1 MiB (logged with the line's number); 12.
  VelmoraError LoadOptions(const char* path);

 private:
  VelmoraError CreateInstanceWith(void** out, const char* url, IDaxUnknown* source, const char* class_id,
                                  const char* iid, const DaxClassIO& io, uint32_t flags);
};

/// The engine's one class factory.
extern DAX_API DaxClassFactory g_class_factory;

#endif  // DAX_CLASS_FACTORY_H
