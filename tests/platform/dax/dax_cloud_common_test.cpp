// Encoded item lists of the track cache: written escaped twice so that they
// sit as the text of one SOAP result or evented variable, read back by a
// client with one more parse; keys and values with markup characters come
// back intact.

#include <gtest/gtest.h>

#include <string>

#include "DaxCloudCommon.h"
#include "DaxXmlDocument.h"

namespace {

using DaxCloudCommon::ItemList;
using DaxCloudCommon::ItemMap;

/// What a client has after reading the element the text was written into.
std::string UnescapeOnce(const std::string& text) {
  std::string wrapped = "<Response>" + text + "</Response>";
  DaxXmlDocument doc;
  if (doc.Parse(wrapped.data(), static_cast<uint32_t>(wrapped.size())) != DAX_OK) return "<unreadable>";
  return doc.Root()->Text();
}

TEST(DaxCloudCommonTest, ListsSurviveTheDoubleEscape) {
  ItemList items;
  ItemMap* first = items.AppendNew();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->Set("CacheUID", "t<&1\"'>"), DAX_OK);
  ASSERT_EQ(first->Set("ResourceID", "r 1"), DAX_OK);
  ASSERT_EQ(first->Set("CacheUID", "t<&1\"'>x"), DAX_OK);  // replaces
  ItemMap* second = items.AppendNew();
  ASSERT_EQ(second->Set("URL", "http://h/cache?a=1&b=2"), DAX_OK);
  ASSERT_EQ(second->Set("Empty", ""), DAX_OK);
  DaxString text;
  ASSERT_EQ(DaxCloudCommon::FormatUPnPEncodedItemsList(&text, items, "Event"), DAX_OK);
  EXPECT_EQ(std::string(text.c_str()).find('<'), std::string::npos) << text.c_str();

  std::string list = UnescapeOnce(text.c_str());
  EXPECT_EQ(list.compare(0, 13, "<list><Event>"), 0) << list;
  ItemList back;
  ASSERT_EQ(DaxCloudCommon::ParseUPnPEncodedItemsList(list.data(), static_cast<uint32_t>(list.size()), &back), DAX_OK);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_STREQ(back.At(0)->Get("CacheUID"), "t<&1\"'>x");
  EXPECT_STREQ(back.At(0)->Get("ResourceID"), "r 1");
  EXPECT_EQ(back.At(0)->Count(), 2u);
  EXPECT_STREQ(back.At(1)->Get("URL"), "http://h/cache?a=1&b=2");
  EXPECT_STREQ(back.At(1)->Get("Empty"), "");
  EXPECT_STREQ(back.At(1)->KeyAt(0), "Empty");  // key order

  ItemList none;
  ASSERT_EQ(DaxCloudCommon::FormatUPnPEncodedItemsList(&text, none, "Event"), DAX_OK);
  EXPECT_STREQ(text.c_str(), "&lt;list&gt;&lt;/list&gt;");
}

TEST(DaxCloudCommonTest, RefusesNamesThatAreNoXmlNamesAndTextsThatAreNoLists) {
  ItemList items;
  items.AppendNew()->Set("ok", "v");
  DaxString text;
  ASSERT_EQ(text.assign("kept"), DAX_OK);
  for (const char* element : {"", "1x", "a b", "a<b", "xmlItem"})
    EXPECT_EQ(DaxCloudCommon::FormatUPnPEncodedItemsList(&text, items, element), DAXERR_INVALID_ARG) << element;
  items.AppendNew()->Set("bad key", "v");
  EXPECT_EQ(DaxCloudCommon::FormatUPnPEncodedItemsList(&text, items, "Event"), DAXERR_INVALID_ARG);
  EXPECT_STREQ(text.c_str(), "kept");

  for (const char* list : {"", "<other/>", "<list>", "not xml",
                           "<!DOCTYPE list [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><list><i><k>&x;</k></i></list>"}) {
    ItemList back;
    back.AppendNew();
    EXPECT_EQ(DaxCloudCommon::ParseUPnPEncodedItemsList(list, static_cast<uint32_t>(strlen(list)), &back), DAXERR_CORRUPT)
        << list;
    EXPECT_EQ(back.Count(), 0u) << list;
  }
}

}  // namespace
