// Small text helpers.
#ifndef HOX_UTIL_STRING_UTIL_H
#define HOX_UTIL_STRING_UTIL_H

#include <cstddef>
#include <string>
#include <type_traits>

namespace ZIB {
namespace Util {

/// Text helpers used by resources and the library.
class StringUtil {
 public:
  /// Splits `text` at every `separator` and appends the pieces to `list`
  /// (any container with push_back of std::string). With `trimAndSkipEmpty`
  /// each piece loses its surrounding white space and empty pieces are left
  /// out, so "" gives no piece and "a, ,b" gives "a" and "b"; without it the
  /// pieces are kept as they are, so "" gives one empty piece.
  template <class Container>
  static void split(const std::string& text, char separator, Container& list, bool trimAndSkipEmpty) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find(separator, start);
      std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (trimAndSkipEmpty) piece = trim(piece);
      if (!trimAndSkipEmpty || !piece.empty()) list.push_back(piece);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  /// Decimal text of an integer, such as "-12".
  template <typename Integer>
  static typename std::enable_if<std::is_integral<Integer>::value && !std::is_same<Integer, bool>::value,
                                 std::string>::type
  toString(Integer value) {
    return std::to_string(value);
  }

  /// "true" or "false".
  static std::string toString(bool value);

  /// `text` without leading and trailing blanks, tabs and line ends.
  static std::string trim(const std::string& text);

  /// Whether `text` begins with `prefix` / ends with `suffix`.
  static bool startsWith(const std::string& text, const std::string& prefix);
  static bool endsWith(const std::string& text, const std::string& suffix);
};

}  // namespace Util
}  // namespace ZIB

#endif
