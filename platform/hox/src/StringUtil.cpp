/*
 * Small stateless helpers for text that compare bytes exactly, so case matters.
 */
#include <hox/util/StringUtil.h>

namespace ZIB {
namespace Util {

std::string StringUtil::toString(bool value) { return value ? "true" : "false"; }

std::string StringUtil::trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  // Without this return, substr would throw for empty or all-blank text.
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool StringUtil::startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtil::endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace Util
}  // namespace ZIB
