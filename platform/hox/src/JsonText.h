// JSON helpers shared by answers and publications.
#ifndef HOX_SRC_JSON_TEXT_H
#define HOX_SRC_JSON_TEXT_H

#include <hox/HoxPagingParam.h>
#include <hox/HoxQueryOption.h>

#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

namespace ZIB {

class HoxElement;

namespace json_text {

/// Compact JSON text of an object.
std::string compact(const Poco::JSON::Object& object);

/// The JSON text of an element list: the "data" array and, for a page, the
/// "paging" object {"limit","offset","total"} (empty without a page).
struct ListText {
  std::string data;
  std::string paging;
};

/// The elements' JSON (writeJSON level 0 with `option`), paged: by `paging`
/// when given, else by the option's own page when it has one, else the
/// whole list.
ListText writeList(const std::vector<const HoxElement*>& elements, const HoxQueryOption& option,
                   const HoxPagingParam* paging);

/// Appends {"data":<data>[,"event":<event>][,"paging":<paging>],<tail>}; tail
/// is the last member, such as "\"status\":\"ok\"".
void appendMessage(std::string& out, const std::string& data, const std::string* event, const std::string& paging,
                   const char* tail);
/// What such a message has before its data ...
extern const char* const kMessageHead;
/// ... and what it has after it: [,"event":<event>][,"paging":<paging>],<tail>}.
void appendMessageTail(std::string& out, const std::string* event, const std::string& paging, const char* tail);

}  // namespace json_text
}  // namespace ZIB

#endif
