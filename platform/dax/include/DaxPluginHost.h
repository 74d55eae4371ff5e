#ifndef DAX_PLUGIN_HOST_H
#define DAX_PLUGIN_HOST_H

#include "DaxClassFactory.h"
#include "DaxModuleInfo.h"

/// One loaded plug-in. Owned by the host; valid for the life of the process
/// (plug-ins are never unloaded, since objects and loggers of a plug-in may be
/// referenced until the end).
class DAX_API DaxPluginModule {
 public:
  /// File the plug-in was loaded from.
  const char* Path() const;
  /// The plug-in's module information table.
  const DaxModuleInfoEntry* ModuleInfo() const;
  /// Value of key in the module information table, or null.
  const void* ModuleValue(const char* key) const;
  /// Number of factory exports (names beginning "DaxCreate").
  uint32_t FactoryCount() const;
  /// Name of factory i, in the order of the plug-in's symbol table.
  const char* FactoryName(uint32_t i) const;
  /// Factory i.
  DaxFactoryFn Factory(uint32_t i) const;
  /// Factory exported as name, or null.
  DaxFactoryFn FindFactory(const char* name) const;

 protected:
  DaxPluginModule() = default;
  ~DaxPluginModule() = default;
};

/// The engine's plug-in host. Thread-safe.
class DAX_API DaxPluginHost {
 public:
  /// Loads the plug-in at path with dlopen, reads DaxModuleInfo and finds its
  /// factories. Loading a file twice gives the module loaded first. 0 with
  /// *module set (may be null); 11 for a null path; 52 when the file cannot
  /// be loaded; 38 when it is not a plug-in (no DaxModuleInfo, no table, or
  /// an unreadable symbol table).
  static VelmoraError Load(const char* path, const DaxPluginModule** module);
  /// Number of loaded plug-ins.
  static uint32_t Count();
  /// Plug-in i in load order, or null.
  static const DaxPluginModule* At(uint32_t i);
  /// Offers a VFS request as the class factory does: to the factories whose
  /// names begin with "DaxCreateVfs" and with prefix (any for null) and that
  /// are not the factory of a device class (those take any request and are
  /// reached only through the device registry), plug-ins in load order: a
  /// factory's 23 means "not mine" and the next one is asked; any other
  /// answer is the result. 23 when none took it. *taken_by (optional) names
  /// the factory that answered.
  static VelmoraError Offer(void** out, DaxClassAttributes& attributes, const char* prefix,
                            const char** taken_by);
  /// Offer without a prefix: the class factory's CreateVfs.
  static VelmoraError OfferVfs(void** out, DaxClassAttributes& attributes, const char** taken_by);
  /// Offers the request to the factory exported as name only: 23 when no
  /// loaded plug-in exports it.
  static VelmoraError OfferTo(void** out, DaxClassAttributes& attributes, const char* name);
};

#endif  // DAX_PLUGIN_HOST_H
