/*
 * Finds a metadata key's type in a table built from the DAX_META_NAMES list, giving 0 for a null
 * or unlisted key.
 */
#include "DaxMetaNames.h"

#include <string.h>

namespace {

struct KnownKey {
  const char* key;
  uint32_t type;
};

#define DAX_KNOWN_KEY(name, type) {DAXMETANAME_##name, type},
const KnownKey kKnownKeys[] = {DAX_META_NAMES(DAX_KNOWN_KEY)};
#undef DAX_KNOWN_KEY

}  // namespace

uint32_t DaxMetaTypeOf(const char* key) {
  if (!key) return 0;
  for (const KnownKey& k : kKnownKeys)
    if (strncmp(k.key, key, DAX_POOL_KEY_LENGTH) == 0) return k.type;
  return 0;
}
