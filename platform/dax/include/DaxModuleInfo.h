#ifndef DAX_MODULE_INFO_H
#define DAX_MODULE_INFO_H

#include "DaxTypes.h"

/// One pair of a plug-in's module information table. The table ends with a
/// pair whose key and value are both null.
struct DaxModuleInfoEntry {
  const char* key;    ///< NUL-terminated key, such as "Name".
  const void* value;  ///< A NUL-terminated text, or the BuildInfo record.
};

/// The export every plug-in has: returns its static, read-only table.
typedef const DaxModuleInfoEntry* (*DaxModuleInfoFn)();

/// Name of the module information export.
#define DAX_MODULE_INFO_SYMBOL "DaxModuleInfo"
/// Prefix of every factory export.
#define DAX_FACTORY_PREFIX "DaxCreate"
/// Key of the BuildInfo record, the only value that is not text.
#define DAX_MODULE_INFO_BUILDINFO "BuildInfo"

/// Header of the BuildInfo record (little-endian); the bzip2 stream of
/// `length` bytes follows it directly.
struct DaxBuildInfoHeader {
  uint32_t version;  ///< Format version, 1.
  uint32_t length;   ///< Length of the bzip2 stream that follows.
};

#endif  // DAX_MODULE_INFO_H
