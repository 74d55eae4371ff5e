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

/// Sets "data" of `message` to the elements' JSON (toJSON level 0 with
/// `option`), paged: by `paging` when given, else by the option's own page
/// when it has one, else the whole list. With a page, "paging"
/// {"offset","limit","total"} is added.
void writeList(Poco::JSON::Object& message, const std::vector<const HoxElement*>& elements,
               const HoxQueryOption& option, const HoxPagingParam* paging);

}  // namespace json_text
}  // namespace ZIB

#endif
