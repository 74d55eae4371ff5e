/*
 * Builds JSON text by appending to strings. writeList drops null elements, turns the page into a
 * half-open index range and writes that range plus a paging object; appendMessage can then wrap
 * both texts in a message. Data, paging and tail go in as they are, so they must already be JSON,
 * while the event name is escaped here.
 */
#include "JsonText.h"

#include <hox/HoxElement.h>
#include <hox/util/JsonWriter.h>
#include <hox/util/StringUtil.h>

#include <Poco/NumberParser.h>

#include <algorithm>

namespace ZIB {
namespace json_text {

namespace {

// The index of the first element of a page for the offset text, as
// HoxQueryOption::findOffset finds it in the written list: a decimal number
// is the index; otherwise the first element whose id or URI is the text;
// the list's size when none is.
long long findOffset(const std::vector<const HoxElement*>& elements, const std::string& offset) {
  const std::string text = Util::StringUtil::trim(offset);
  if (text.empty()) return 0;
  Poco::UInt64 index = 0;
  // The digit check sends signed text to the id search, as does a number too big for 64 bits.
  // Larger values are capped at 4294967295, so adding a limit cannot overflow.
  if (text.find_first_not_of("0123456789") == std::string::npos && Poco::NumberParser::tryParseUnsigned64(text, index))
    return index > 0xFFFFFFFFull ? 0xFFFFFFFFll : static_cast<long long>(index);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i]->getUUID() == text || elements[i]->getURI() == text) return static_cast<long long>(i);
  }
  return static_cast<long long>(elements.size());
}

}  // namespace

std::string compact(const Poco::JSON::Object& object) {
  std::string out;
  out.reserve(256);
  Util::appendJsonObject(out, object);
  return out;
}

ListText writeList(const std::vector<const HoxElement*>& input, const HoxQueryOption& option,
                   const HoxPagingParam* paging) {
  std::vector<const HoxElement*> elements;
  elements.reserve(input.size());
  for (const HoxElement* element : input) {
    if (element != nullptr) elements.push_back(element);
  }
  if (paging == nullptr && option.hasData()) paging = option.getPaging();
  const long long total = static_cast<long long>(elements.size());
  long long first = 0;
  long long last = total;
  if (paging != nullptr) {
    const long long offset = findOffset(elements, paging->offset);
    first = offset;
    last = offset;
    // An offset at or past the end leaves first equal to last: the page is empty, yet paging still
    // reports that offset.
    if (offset < total) {
      if (paging->limit >= 0) {
        last = std::min(offset + static_cast<long long>(paging->limit), total);
      } else {
        // A negative limit pages backwards and ends at the offset itself: offset 5 with limit -3
        // gives first 3 and last 6, so elements 3, 4 and 5.
        first = std::min(std::max(offset + paging->limit + 1, 0LL), total);
        last = offset + 1;
      }
    }
  }
  ListText text;
  text.data.reserve(static_cast<std::size_t>(last > first ? last - first : 0) * 512 + 2);
  text.data += '[';
  for (long long i = first; i < last; ++i) {
    if (i != first) text.data += ',';
    elements[static_cast<std::size_t>(i)]->writeJSON(text.data, option, 0);
  }
  text.data += ']';
  if (paging != nullptr) {
    // The members must stay in name order, which JsonObjectWriter asserts. "offset" is the first
    // index written, not the one asked for, and "total" leaves out null elements.
    Util::JsonObjectWriter info(text.paging);
    info.integer("limit", paging->limit);
    info.integer("offset", first);
    info.integer("total", total);
    info.end();
  }
  return text;
}

const char* const kMessageHead = "{\"data\":";

void appendMessage(std::string& out, const std::string& data, const std::string* event, const std::string& paging,
                   const char* tail) {
  out.reserve(out.size() + data.size() + paging.size() + (event != nullptr ? event->size() : 0) + 48);
  out += kMessageHead;
  out += data;
  appendMessageTail(out, event, paging, tail);
}

void appendMessageTail(std::string& out, const std::string* event, const std::string& paging, const char* tail) {
  if (event != nullptr) {
    out += ",\"event\":";
    Util::appendJsonString(out, *event);
  }
  if (!paging.empty()) {
    out += ",\"paging\":";
    out += paging;
  }
  // This comma is unconditional, so tail must hold at least one member.
  out += ',';
  out += tail;
  out += '}';
}

}  // namespace json_text
}  // namespace ZIB
