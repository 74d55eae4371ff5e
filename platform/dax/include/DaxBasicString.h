#ifndef DAX_BASIC_STRING_H
#define DAX_BASIC_STRING_H

#include "DaxString.h"

namespace dax {

/// The text type of the engine's track storage: a DaxString (UTF-8, every
/// allocating operation returns its error). Callers copy DaxString values
/// into it with assign; an empty DaxString gives the empty text.
class basic_string : public DaxString {
 public:
  basic_string() {}
  /// Byte-wise order, as DaxString::cmp.
  bool operator<(const basic_string& other) const { return cmp(other) < 0; }
  bool operator==(const basic_string& other) const { return cmp(other) == 0; }
};

}  // namespace dax

#endif  // DAX_BASIC_STRING_H
