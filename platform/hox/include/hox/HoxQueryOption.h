// Query options of a request or subscription: fields, filters, search,
// sorting, paging and reference nesting.
#ifndef HOX_HOX_QUERY_OPTION_H
#define HOX_HOX_QUERY_OPTION_H

#include <hox/HoxPagingParam.h>

#include <Poco/JSON/Array.h>
#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ZIB {

/// What a request's or a subscription's query asks for. Parsed from the
/// query part of the URI:
///
///   $fields=a,b          only these attributes (field selection)
///   $sort=name,-id       sort keys, first decides, "-" for descending
///   $offset=..&$limit=n  page of the list
///   $offset.attr=..      page of the list attribute "attr" of an element
///   $limit.attr=n
///   $nested=a,b          expand these references fully
///   $q=text              text search
///   attr=v1,v2           filter: the attribute must equal one of the values
///
/// The options live in shared data: copies share it. A default-built option
/// has no data; every operation but hasData and the copy throws
/// Poco::NullPointerException on it.
class HoxQueryOption {
 public:
  /// Offset of a nested list without paging: "0".
  static const std::string PARAM_OFFSET_DEFAULT;
  /// Limit of a nested list without paging: 1000.
  static const int PARAM_NESTED_LIMIT_DEFAULT;
  /// An option that keeps everything (no field selection, no filter, no search).
  static const HoxQueryOption NO_FILTER;

  /// Names of the reserved query parameters.
  static const std::string PARAM_FIELDS;  ///< "$fields"
  static const std::string PARAM_SORT;    ///< "$sort"
  static const std::string PARAM_OFFSET;  ///< "$offset"
  static const std::string PARAM_LIMIT;   ///< "$limit"
  static const std::string PARAM_NESTED;  ///< "$nested"
  static const std::string PARAM_SEARCH;  ///< "$q"

  /// The shared data.
  struct Data {
    std::set<std::string> fields;                        ///< field selection; empty: all
    std::map<std::string, std::set<std::string>> filters;  ///< attribute -> accepted values
    std::string searchText;                              ///< empty: no search
    std::string sort;                                    ///< sort expression as given
    bool hasPaging = false;                              ///< the list paging below was given
    HoxPagingParam paging;                               ///< page of the list
    std::map<std::string, HoxPagingParam> nestedPaging;  ///< per-attribute pages
    std::set<std::string> nested;                        ///< reference names to expand
    std::map<std::string, std::string> params;           ///< every parameter, last value wins
  };

  /// An option without data.
  HoxQueryOption();
  /// An option with the given data (null gives one without data).
  explicit HoxQueryOption(const Poco::SharedPtr<Data>& data);
  HoxQueryOption(const HoxQueryOption& other);
  HoxQueryOption& operator=(const HoxQueryOption& other);
  ~HoxQueryOption();

  /// Parses a query text (without "?"), percent-decoding names and values.
  /// Throws HoxBadRequestException for a number that is not one ($limit).
  static HoxQueryOption fromQuery(const std::string& query);
  /// Parses the query part of a URI ("/a/b?x=1"); no query gives an option
  /// that keeps everything.
  static HoxQueryOption fromURI(const std::string& uri);

  /// Whether the option has data.
  bool hasData() const;
  /// The data; throws Poco::NullPointerException without.
  const Data& data() const;

  /// Whether the attribute `name` is selected: true without field selection.
  bool includeField(const std::string& name) const;
  /// Whether `value` passes the filter of attribute `name`: true without a
  /// filter on it, else whether it equals one of the filter's values.
  bool match(const std::string& name, const std::string& value) const;
  /// Whether `text` contains the search text: true without search text.
  bool textSearch(const std::string& text) const;
  /// The value of any query parameter (reserved ones included); false when
  /// the query does not have it.
  bool getParam(const std::string& name, std::string& value) const;
  /// Whether the query has a search text.
  bool hasTextSearch() const;

  /// The selected fields (empty: every field).
  const std::set<std::string>& getFields() const;
  /// The sort expression, such as "name,-id" (empty: no sort).
  const std::string& getSort() const;
  /// The names of the references to expand.
  const std::set<std::string>& getNested() const;
  /// The per-attribute pages of nested lists.
  const std::map<std::string, HoxPagingParam>& getNestedPaging() const;
  /// The page of the list, or null when the query gave none.
  const HoxPagingParam* getPaging() const;

  /// Index of the first item of a page in `array` for the offset text: a
  /// decimal number is the index itself; otherwise the index of the first
  /// item that equals the text, or whose "id" or "uri" does; the array's
  /// size when nothing matches (an empty page).
  static Poco::UInt32 findOffset(const Poco::JSON::Array& array, const std::string& offset);

 private:
  Poco::SharedPtr<Data> _data;
};

}  // namespace ZIB

#endif
