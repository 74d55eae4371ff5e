#ifndef IAP_HOST_CHECKED_NUMBER_H
#define IAP_HOST_CHECKED_NUMBER_H

// Numbers a person types into iap_host (command words and options): each
// type has one parser that takes the whole word (decimal, 0x hexadecimal or
// 0 octal) and checks it against the type's range, or a narrower one, so
// that no command acts on a number cut to its type ("eap accept 99999" is
// not session 34463) or on a size nobody can allocate.

#include <errno.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <type_traits>

namespace iap_host_numbers {

/// value from the whole of text within [low, high]; false (value untouched)
/// for an empty word, trailing characters, a sign on an unsigned type, or a
/// number outside the range.
template <typename T>
bool ParseChecked(const std::string& text, T* value, T low = std::numeric_limits<T>::min(),
                  T high = std::numeric_limits<T>::max()) {
  static_assert(std::is_integral<T>::value, "integers only");
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  if (std::is_signed<T>::value) {
    long long parsed = strtoll(text.c_str(), &end, 0);
    if (errno || *end || parsed < static_cast<long long>(low) || parsed > static_cast<long long>(high)) return false;
    *value = static_cast<T>(parsed);
  } else {
    // strtoull takes "-1" as its largest value: no sign on an unsigned type.
    if (text[0] == '-' || text[0] == '+') return false;
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    if (errno || *end || parsed < static_cast<unsigned long long>(low) ||
        parsed > static_cast<unsigned long long>(high))
      return false;
    *value = static_cast<T>(parsed);
  }
  return true;
}

/// "a number from <low> to <high>", for the refusal of a word.
template <typename T>
std::string RangeText(T low = std::numeric_limits<T>::min(), T high = std::numeric_limits<T>::max()) {
  if (std::is_signed<T>::value) {
    return "a number from " + std::to_string(static_cast<long long>(low)) + " to " +
           std::to_string(static_cast<long long>(high));
  }
  return "a number from " + std::to_string(static_cast<unsigned long long>(low)) + " to " +
         std::to_string(static_cast<unsigned long long>(high));
}

}  // namespace iap_host_numbers

#endif  // IAP_HOST_CHECKED_NUMBER_H
