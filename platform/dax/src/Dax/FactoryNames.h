#ifndef DAX_FACTORY_NAMES_H
#define DAX_FACTORY_NAMES_H

#include <string.h>

#include <string>

#include "DaxModuleInfo.h"

namespace dax_engine {

/// The factory export of a class: "DaxCreate" + the class name without its
/// "Dax" prefix ("DaxIAPDevice" -> "DaxCreateIAPDevice").
inline std::string FactoryExportFor(const char* class_name) {
  const char* short_name = strncmp(class_name, "Dax", 3) == 0 ? class_name + 3 : class_name;
  return std::string(DAX_FACTORY_PREFIX) + short_name;
}

}  // namespace dax_engine

#endif  // DAX_FACTORY_NAMES_H
