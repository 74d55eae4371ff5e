// Query options parsed from URIs, and the text helpers they use.
#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/util/StringUtil.h>

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using ZIB::HoxQueryOption;

TEST(HoxQueryOptionTest, ParsesEveryKindOfParameter) {
  // One URI carries all kinds of parameter at once, so the $ keys and the plain attribute filters
  // must not disturb each other. A suffix such as .matchTexts puts the value into the nested
  // paging of that name, apart from the plain $offset and $limit.
  const HoxQueryOption option = HoxQueryOption::fromURI(
      "/svc/res/?$fields=a,b&$sort=name,-id&$nested=reset&$q=Bro&name=x,y&state=&$offset.matchTexts=2"
      "&$limit.matchTexts=-3&$offset=1&$limit=5&custom%20name=v%2Cw");
  EXPECT_TRUE(option.includeField("a"));
  EXPECT_TRUE(option.includeField("b"));
  EXPECT_FALSE(option.includeField("c"));
  EXPECT_EQ(option.getSort(), "name,-id");
  EXPECT_EQ(option.getNested(), (std::set<std::string>{"reset"}));
  // The search takes "Bro" as a part of the text and ignores case, so it is found inside
  // "browser".
  EXPECT_TRUE(option.textSearch("my browser"));
  EXPECT_FALSE(option.textSearch("radio"));
  EXPECT_TRUE(option.match("name", "x"));
  EXPECT_TRUE(option.match("name", "y"));
  // An unencoded comma separates alternatives: x and y each pass, the joined text does not.
  EXPECT_FALSE(option.match("name", "x,y"));
  // A key with an empty value is still a filter, which the empty value passes and "idle" does not.
  // A key absent from the query, like "unfiltered" below, lets any value through.
  EXPECT_TRUE(option.match("state", ""));
  EXPECT_FALSE(option.match("state", "idle"));
  EXPECT_TRUE(option.match("unfiltered", "anything"));
  EXPECT_TRUE(option.match("custom name", "v,w"));  // a comma encoded as %2C is part of the value
  ASSERT_EQ(option.getNestedPaging().count("matchTexts"), 1u);
  // Offsets stay text because they may also be an id or a URI, while limits are numbers and may be
  // negative.
  EXPECT_EQ(option.getNestedPaging().at("matchTexts").offset, "2");
  EXPECT_EQ(option.getNestedPaging().at("matchTexts").limit, -3);
  ASSERT_NE(option.getPaging(), nullptr);
  EXPECT_EQ(option.getPaging()->offset, "1");
  EXPECT_EQ(option.getPaging()->limit, 5);
  std::string value;
  EXPECT_TRUE(option.getParam("$fields", value));
  EXPECT_EQ(value, "a,b");
  // A key that was not in the query gives false.
  EXPECT_FALSE(option.getParam("cacheUsed", value));
}

TEST(HoxQueryOptionTest, WithoutQueryEverythingPasses) {
  for (const char* uri : {"/svc/res", "/svc/res/", "/svc/res?", "/?"}) {
    const HoxQueryOption option = HoxQueryOption::fromURI(uri);
    EXPECT_TRUE(option.includeField("any")) << uri;
    EXPECT_TRUE(option.match("name", "x")) << uri;
    EXPECT_TRUE(option.textSearch("")) << uri;
    EXPECT_FALSE(option.hasTextSearch()) << uri;
    // Without $offset and $limit there is no paging object at all, so a caller has to check the
    // pointer before using it.
    EXPECT_EQ(option.getPaging(), nullptr) << uri;
    EXPECT_TRUE(option.getFields().empty()) << uri;
  }
  EXPECT_TRUE(HoxQueryOption::NO_FILTER.includeField("x"));
}

TEST(HoxQueryOptionTest, OptionWithoutDataThrowsAndCopiesShareData) {
  // A default-constructed option has no data, which differs from an option parsed from an empty
  // query: its accessors throw instead of letting everything pass.
  HoxQueryOption empty;
  EXPECT_FALSE(empty.hasData());
  EXPECT_THROW(empty.includeField("a"), Poco::NullPointerException);
  EXPECT_THROW(empty.getSort(), Poco::NullPointerException);
  EXPECT_THROW(empty.getFields(), Poco::NullPointerException);
  const HoxQueryOption option = HoxQueryOption::fromQuery("$fields=a");
  const HoxQueryOption copy = option;  // NOLINT: the copy is the point
  // Addresses are compared, not contents: both options refer to the same data object.
  EXPECT_EQ(&option.data(), &copy.data());
}

TEST(HoxQueryOptionTest, LimitThatIsNoNumberIsABadRequest) {
  EXPECT_THROW(HoxQueryOption::fromQuery("$limit=many"), ZIB::HoxBadRequestException);
  EXPECT_THROW(HoxQueryOption::fromQuery("$limit.matchTexts=x"), ZIB::HoxBadRequestException);
  // %zz is no valid percent escape, and the failed decoding is reported with the same exception
  // type as a bad limit.
  EXPECT_THROW(HoxQueryOption::fromQuery("name=%zz"), ZIB::HoxBadRequestException);
}

TEST(HoxQueryOptionTest, FindOffsetByIndexIdUriOrValue) {
  Poco::JSON::Parser parser;
  // Positions are "a" 0, "b" 1, the object 2, the number 7 at 3 and null at 4, which makes a size
  // of 5.
  Poco::JSON::Array::Ptr array =
      parser.parse(R"(["a", "b", {"id":"i3","uri":"/s/r/i3"}, 7, null])").extract<Poco::JSON::Array::Ptr>();
  struct Case {
    const char* offset;
    Poco::UInt32 expected;
  };
  // A numeric offset is an index and is not cut to the array, so "99" stays 99, and "7" gives 7
  // although the value 7 stands at position 3. Other text is looked up as value, id or uri; "zz"
  // matches nothing and gives the size, 5, one past the end.
  const Case cases[] = {{"0", 0},      {"3", 3},       {"99", 99},   {"", 0}, {" 2 ", 2},
                        {"b", 1},      {"i3", 2},      {"/s/r/i3", 2}, {"zz", 5}, {"7", 7}};
  for (const Case& c : cases) EXPECT_EQ(HoxQueryOption::findOffset(*array, c.offset), c.expected) << c.offset;
}

TEST(StringUtilTest, SplitsWithAndWithoutTrimming) {
  using ZIB::Util::StringUtil;
  struct Case {
    const char* text;
    bool trim;
    std::vector<std::string> expected;
  };
  // Trimming also drops pieces that end up empty, so " a , ,b " gives two. Without it each comma
  // ends a piece: "a,," gives three, and an empty text gives one empty piece.
  const Case cases[] = {
      {"", true, {}},
      {"", false, {""}},
      {"name,-id", true, {"name", "-id"}},
      {" a , ,b ", true, {"a", "b"}},
      {" a , ,b ", false, {" a ", " ", "b "}},
      {"a,,", false, {"a", "", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    StringUtil::split(c.text, ',', pieces, c.trim);
    EXPECT_EQ(pieces, c.expected) << '"' << c.text << "\" trim " << c.trim;
  }
  // The split appends to what the container already holds, and it works for a list as well as a
  // vector.
  std::list<std::string> appended{"x"};
  StringUtil::split("y", ',', appended, true);
  EXPECT_EQ(appended, (std::list<std::string>{"x", "y"}));
  EXPECT_EQ(StringUtil::toString(-12), "-12");
  EXPECT_EQ(StringUtil::toString(2147483647), "2147483647");
  EXPECT_EQ(StringUtil::toString(true), "true");
}

}  // namespace
