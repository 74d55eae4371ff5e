/*
 * Holds the two lists of a match list and converts them from and to JSON. fromJSON reads a body
 * into local lists first, lets the base class take the body, and only then swaps the lists in.
 * toJSON goes the other way: the base class writes its part, then SetPage adds each admitted list,
 * cut to the window that MatchlistPage::Select computes from that list's own offset and limit.
 */
#include "hox/service/browser/matchlist/matchlist_element.h"

#include <Poco/JSON/Array.h>

#include <hox/HoxQueryOption.h>

#include "hox/service/browser/matchlist/matchlist_page.h"
#include "hox/service/json_attribute.h"
#include "include/base/cef_logging.h"

namespace hox {

const std::string MatchlistElement::kMatchTexts = "matchTexts";
const std::string MatchlistElement::kTextIdsHmi = "textIdsHmi";

namespace {

// Sets `name` to the page of `values` that the option asks for.
template <typename Value>
void SetPage(Poco::JSON::Object& object, const std::string& name,
             const std::vector<Value>& values, const ZIB::HoxQueryOption& option) {
  // The whole list goes into a JSON array because findOffset resolves the offset text against the
  // complete list, not against a page.
  Poco::JSON::Array all;
  for (const Value& value : values) all.add(value);

  std::string offset_text = ZIB::HoxQueryOption::PARAM_OFFSET_DEFAULT;
  int limit = ZIB::HoxQueryOption::PARAM_NESTED_LIMIT_DEFAULT;
  const auto& paging = option.getNestedPaging();
  // A list for which the request carries no paging of its own keeps the two defaults above.
  auto found = paging.find(name);
  if (found != paging.end()) {
    offset_text = found->second.offset;
    limit = found->second.limit;
  }
  const std::uint64_t offset = ZIB::HoxQueryOption::findOffset(all, offset_text);
  // With 10 values and offset 4, limit 3 selects indexes 4 to 6, while limit -2 selects 3 and 4,
  // ending at the offset.
  const MatchlistPage page = MatchlistPage::Select(values.size(), offset, limit);
  LOG(INFO) << "offset: " << offset << " limit: " << limit << " start: " << page.first
            << " end: " << page.last;

  Poco::JSON::Array::Ptr shown = new Poco::JSON::Array;
  for (std::size_t i = page.first; i < page.last; ++i) shown->add(values[i]);
  object.set(name, shown);
}

}  // namespace

MatchlistElement::MatchlistElement(ZIB::HoxObject* parent) : ZIB::HoxElement(parent) {
  LOG(INFO) << "MatchlistElement";
}

MatchlistElement::MatchlistElement(const std::string& name, ZIB::HoxObject* parent)
    : ZIB::HoxElement(name, parent) {
  LOG(INFO) << "MatchlistElement";
}

MatchlistElement::~MatchlistElement() {
  LOG(INFO) << "~MatchlistElement" << " " << static_cast<const void*>(this);
}

bool MatchlistElement::match(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "match";
  return ZIB::HoxObject::match(option);
}

bool MatchlistElement::textSearch(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "textSearch";
  return ZIB::HoxObject::textSearch(option);
}

Poco::JSON::Object& MatchlistElement::toJSON(Poco::JSON::Object& object,
                                             const ZIB::HoxQueryOption& option, int level) const {
  LOG(INFO) << "toJSON";
  ZIB::HoxObject::toJSON(object, option, level);
  // A negative level asks for the base class's part alone, so neither list is added.
  if (level < 0) return object;
  if (option.includeField(kMatchTexts)) SetPage(object, kMatchTexts, match_texts_, option);
  if (option.includeField(kTextIdsHmi)) SetPage(object, kTextIdsHmi, text_ids_hmi_, option);
  LOG(INFO) << "toJSON" << " last: " << JsonAttribute::Stringify(object);
  return object;
}

ZIB::HoxElement* MatchlistElement::fromJSON(const Poco::JSON::Object* json) {
  LOG(INFO) << "fromJSON";
  // Locals take the new lists so that an exception from a read or from the base class leaves both
  // members as they were.
  std::vector<std::string> texts;
  std::vector<int> ids;
  const bool has_texts = JsonAttribute::ReadTextList(*json, kMatchTexts, &texts);
  const bool has_ids = JsonAttribute::ReadIntList(*json, kTextIdsHmi, &ids);
  std::string name;
  JsonAttribute::ReadText(*json, KEY_NAME, &name);

  ZIB::HoxElement::fromJSON(json);
  LOG(INFO) << "fromJSON" << "name: " << getName();
  LOG(INFO) << "fromJSON" << " json: " << JsonAttribute::Stringify(*json);
  // Swapping copies no items; a list absent from the body keeps its values.
  if (has_texts) match_texts_.swap(texts);
  if (has_ids) text_ids_hmi_.swap(ids);
  return this;
}

void MatchlistElement::deleteAttributes(const std::set<std::string>& names) {
  LOG(INFO) << "deleteAttributes";
  if (names.count(kMatchTexts)) match_texts_.clear();
  if (names.count(kTextIdsHmi)) text_ids_hmi_.clear();
}

}  // namespace hox
