/*
 * Parses a URI's query into fields, sorting, paging, search text and attribute filters, and
 * answers questions about them. fromQuery fills one Data block in a single pass, and copies of the
 * option share that block. Names beginning with "$" steer the answer, while other names become
 * filters. The getters and tests read through data(), which throws for an option made by the
 * default constructor, so callers that may hold such a one ask hasData first.
 */
#include <hox/HoxQueryOption.h>

#include <hox/HoxException.h>
#include <hox/util/StringUtil.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <climits>
#include <vector>

namespace ZIB {

const std::string HoxQueryOption::PARAM_OFFSET_DEFAULT = "0";
const int HoxQueryOption::PARAM_NESTED_LIMIT_DEFAULT = 1000;
const std::string HoxQueryOption::PARAM_FIELDS = "$fields";
const std::string HoxQueryOption::PARAM_SORT = "$sort";
const std::string HoxQueryOption::PARAM_OFFSET = "$offset";
const std::string HoxQueryOption::PARAM_LIMIT = "$limit";
const std::string HoxQueryOption::PARAM_NESTED = "$nested";
const std::string HoxQueryOption::PARAM_SEARCH = "$q";
// Has an empty Data block, unlike a default-constructed option, so the tests work on it and let
// everything through.
const HoxQueryOption HoxQueryOption::NO_FILTER(new HoxQueryOption::Data);

HoxQueryOption::HoxQueryOption() = default;
HoxQueryOption::HoxQueryOption(const Poco::SharedPtr<Data>& data) : _data(data) {}
HoxQueryOption::HoxQueryOption(const HoxQueryOption& other) = default;
HoxQueryOption& HoxQueryOption::operator=(const HoxQueryOption& other) = default;
HoxQueryOption::~HoxQueryOption() = default;

namespace {

std::string decode(const std::string& text) {
  std::string decoded;
  try {
    Poco::URI::decode(text, decoded);
  } catch (const Poco::Exception& error) {
    // Turned into the library's own exception, so a broken escape such as "%G1" is reported as a
    // bad request.
    throw HoxBadRequestException("malformed query", text);
  }
  return decoded;
}

// Refuses text that is empty, not a number or too large for an int; a negative number passes.
int parseLimit(const std::string& name, const std::string& text) {
  int value = 0;
  if (!Poco::NumberParser::tryParse(Util::StringUtil::trim(text), value))
    throw HoxBadRequestException("not a number", name + "=" + text);
  return value;
}

// Blanks and empty pieces drop out and duplicates fold: "b, a,,b" gives "a" and "b".
std::set<std::string> nameSet(const std::string& text) {
  std::vector<std::string> names;
  Util::StringUtil::split(text, ',', names, true);
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

HoxQueryOption HoxQueryOption::fromQuery(const std::string& query) {
  Poco::SharedPtr<Data> data(new Data);
  std::vector<std::string> pairs;
  Util::StringUtil::split(query, '&', pairs, false);
  for (const std::string& pair : pairs) {
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string name = decode(pair.substr(0, equals));
    // The first "=" divides the pair, so "a=b=c" has the value "b=c"; "a" and "a=" both have an
    // empty value. The raw text is kept for the filter branch, which must split before decoding.
    const std::string rawValue = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    const std::string value = decode(rawValue);
    if (name.empty()) continue;
    // Holds reserved and unknown "$" names too, for getParam; a repeated name keeps its last
    // value.
    data->params[name] = value;
    if (name == PARAM_FIELDS) {
      data->fields = nameSet(value);
    } else if (name == PARAM_SORT) {
      data->sort = value;
    } else if (name == PARAM_OFFSET) {
      // An offset alone means no upper bound. The test comes before hasPaging is set, so in
      // "$limit=5&$offset=10" the limit 5 survives; in the reverse order the later "$limit"
      // overwrites INT_MAX.
      if (!data->hasPaging) data->paging.limit = INT_MAX;
      data->hasPaging = true;
      data->paging.offset = value.empty() ? PARAM_OFFSET_DEFAULT : value;
    } else if (name == PARAM_LIMIT) {
      data->hasPaging = true;
      data->paging.limit = parseLimit(name, value);
    } else if (name == PARAM_NESTED) {
      data->nested = nameSet(value);
    } else if (name == PARAM_SEARCH) {
      data->searchText = value;
    } else if (Util::StringUtil::startsWith(name, PARAM_OFFSET + ".") && name.size() > PARAM_OFFSET.size() + 1) {
      const std::string attribute = name.substr(PARAM_OFFSET.size() + 1);
      // emplace leaves an existing entry as it is, so "$offset.x" and "$limit.x" may come in
      // either order. If just one is given, the other keeps its default, offset "0" or limit 1000.
      auto inserted = data->nestedPaging.emplace(attribute, HoxPagingParam(PARAM_OFFSET_DEFAULT, PARAM_NESTED_LIMIT_DEFAULT));
      inserted.first->second.offset = value.empty() ? PARAM_OFFSET_DEFAULT : value;
    } else if (Util::StringUtil::startsWith(name, PARAM_LIMIT + ".") && name.size() > PARAM_LIMIT.size() + 1) {
      const std::string attribute = name.substr(PARAM_LIMIT.size() + 1);
      auto inserted = data->nestedPaging.emplace(attribute, HoxPagingParam(PARAM_OFFSET_DEFAULT, PARAM_NESTED_LIMIT_DEFAULT));
      inserted.first->second.limit = parseLimit(name, value);
    } else if (name[0] != '$') {
      // A comma list means any of the values; a comma written as %2C
      // belongs to its value.
      std::vector<std::string> values;
      // Splits the raw text, since decoding first would turn %2C into a separator: "a=x%2Cy,z"
      // accepts "x,y" and "z". An empty value gives one empty piece, so "a=" accepts just the
      // empty string.
      Util::StringUtil::split(rawValue, ',', values, false);
      std::set<std::string>& accepted = data->filters[name];
      // A repeated name replaces the earlier list: "a=1&a=2" accepts "2" alone.
      accepted.clear();
      for (const std::string& piece : values) accepted.insert(decode(piece));
    }
  }
  return HoxQueryOption(data);
}

HoxQueryOption HoxQueryOption::fromURI(const std::string& uri) {
  const std::size_t question = uri.find('?');
  // Still yields an option with data, so a URI without a query can be asked like any other.
  if (question == std::string::npos) return fromQuery(std::string());
  return fromQuery(uri.substr(question + 1));
}

bool HoxQueryOption::hasData() const { return !_data.isNull(); }

const HoxQueryOption::Data& HoxQueryOption::data() const {
  if (_data.isNull()) throw Poco::NullPointerException("query option without data");
  return *_data;
}

// No "$fields", or an empty one, selects every field.
bool HoxQueryOption::includeField(const std::string& name) const {
  const Data& d = data();
  return d.fields.empty() || d.fields.count(name) > 0;
}

// A name without a filter matches any value; otherwise the value must equal one of the accepted
// ones exactly, case included.
bool HoxQueryOption::match(const std::string& name, const std::string& value) const {
  const Data& d = data();
  auto filter = d.filters.find(name);
  return filter == d.filters.end() || filter->second.count(value) > 0;
}

bool HoxQueryOption::textSearch(const std::string& text) const {
  const Data& d = data();
  if (d.searchText.empty()) return true;
  return Poco::toLower(text).find(Poco::toLower(d.searchText)) != std::string::npos;
}

bool HoxQueryOption::getParam(const std::string& name, std::string& value) const {
  const Data& d = data();
  auto found = d.params.find(name);
  if (found == d.params.end()) return false;
  value = found->second;
  return true;
}

bool HoxQueryOption::hasTextSearch() const { return !data().searchText.empty(); }
const std::set<std::string>& HoxQueryOption::getFields() const { return data().fields; }
const std::string& HoxQueryOption::getSort() const { return data().sort; }
const std::set<std::string>& HoxQueryOption::getNested() const { return data().nested; }
const std::map<std::string, HoxPagingParam>& HoxQueryOption::getNestedPaging() const { return data().nestedPaging; }
// Null when neither "$offset" nor "$limit" was given. The pointer leads into the shared data, so
// it must not outlive the last option that holds it.
const HoxPagingParam* HoxQueryOption::getPaging() const {
  const Data& d = data();
  return d.hasPaging ? &d.paging : nullptr;
}

// Turns an offset into an array position: "" gives 0, "25" gives 25 even if the array is shorter,
// and other text is looked up as an item's id or uri, or as a plain string item.
Poco::UInt32 HoxQueryOption::findOffset(const Poco::JSON::Array& array, const std::string& offset) {
  const std::string text = Util::StringUtil::trim(offset);
  if (text.empty()) return 0;
  Poco::UInt64 index = 0;
  // Digits are taken as an index, so an id made of digits is not searched for, unless the number
  // does not fit 64 bits. Indexes above 32 bits are capped rather than wrapped round to a small
  // position.
  if (text.find_first_not_of("0123456789") == std::string::npos && Poco::NumberParser::tryParseUnsigned64(text, index))
    return index > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<Poco::UInt32>(index);
  for (std::size_t i = 0; i < array.size(); ++i) {
    const Poco::Dynamic::Var item = array.get(static_cast<unsigned>(i));
    try {
      // The type is tested first because extract throws when the held type differs.
      if (item.type() == typeid(Poco::JSON::Object::Ptr)) {
        Poco::JSON::Object::Ptr object = item.extract<Poco::JSON::Object::Ptr>();
        for (const char* key : {"id", "uri"}) {
          if (object->has(key) && !object->get(key).isEmpty() && object->get(key).convert<std::string>() == text)
            return static_cast<Poco::UInt32>(i);
        }
      } else if (!item.isEmpty() && item.isString() && item.convert<std::string>() == text) {
        return static_cast<Poco::UInt32>(i);
      }
    } catch (const Poco::Exception&) {
      // An item that does not convert is no match.
    }
  }
  // Not found gives the position just past the last item, so a page starting there is empty rather
  // than the first page again.
  return static_cast<Poco::UInt32>(array.size());
}

}  // namespace ZIB
