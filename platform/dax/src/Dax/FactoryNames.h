#ifndef DAX_FACTORY_NAMES_H
#define DAX_FACTORY_NAMES_H

#include <string.h>

namespace dax_engine {

/// The factory export that makes the objects of a class asked for by name
/// (CreateInstance), as the plug-in implementing the class names it; null
/// for a class no plug-in makes that way. Device classes are not here: the
/// device registry makes them.
inline const char* InstanceFactoryFor(const char* class_name) {
  struct ClassFactory {
    const char* class_name;
    const char* factory;
  };
  static const ClassFactory kClasses[] = {
      {"DaxVfsIAPDevice", "DaxCreateVfsIAPDevice"},
      {"DaxVfsIAPFolder", "DaxCreateVfsIAP"},
      {"DaxIAPPlaylistSelector", "DaxCreateIAPPlaylistSelector"},
      {"DaxVfsIAPTrack", "DaxCreateVfsIAPTrack"},
      {"DaxNavIAP", "DaxCreateNavIAP"},
      {"VelmoraIAP", "DaxCreateIAP"},
      {"DaxVfsDDPIAPDevice", "DaxCreateVfsDDPIAPDevice"},
      {"DaxVfsDDPIAPTrack", "DaxCreateVfsDDPIAPTrack"},
      {"DaxDataPortIAPNEAPSession", "DaxCreateDataPortIAPNEAPSession"},
      {"DaxVfsMTP", "DaxCreateVfsMTP"},
      {"DaxVfsMTPFile", "DaxCreateVfsMTPFile"},
      {"DaxCloudCache", "DaxCreateCloudCache"},
      {"DaxDLNA", "DaxCreateDLNA"},
      {"DaxCodecWMA", "DaxCreateCodecWMA"},
      {"DaxCodecWMSP", "DaxCreateCodecWMSP"},
  };
  if (!class_name) return nullptr;
  for (const ClassFactory& c : kClasses)
    if (strcmp(c.class_name, class_name) == 0) return c.factory;
  return nullptr;
}

}  // namespace dax_engine

#endif  // DAX_FACTORY_NAMES_H
