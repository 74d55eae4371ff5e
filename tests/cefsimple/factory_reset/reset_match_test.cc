// Which "resettableClientsResets" values name a reset element of the browser.

#include <string>

#include <gtest/gtest.h>

#include "hox/service/browser/factoryresetcontroller_listener.h"

namespace {

// Checks NamesResetElement, which decides whether a value refers to the element with a given id
// and URI. The value may be the bare id, the URI, or a URL that ends with the URI, and the id has
// to fill the whole last segment. The first test holds id and URI fixed and varies the value; the
// second holds the value and varies the element.
TEST(ResetMatchTest, ValueNamesTheElementByIdUriOrUrl) {
  const std::string id = "5e1d0c2a-1111-4222-8333-444455556666";
  const std::string uri = "/FactoryReset/resets/" + id;
  struct Case {
    const char* name;
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {"the id", id, true},
      {"the URI", uri, true},
      {"a full URL", "http://localhost:49585" + uri, true},
      {"the URI with a trailing text", uri + "x", false},
      {"a longer id ending with the id", "x" + id, false},
      {"only the first part of the id", "/FactoryReset/resets/5e1d0c2a", false},
      {"the id inside a longer last segment", uri + "-old", false},
      {"empty", "", false},
      {"another element", "/FactoryReset/resets/0000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hox::FactoryResetControllerListener::NamesResetElement(c.value, id, uri), c.matches)
        << c.name;
  }
}

TEST(ResetMatchTest, AnIdThatIsOnlyAPrefixOfTheRealOneDoesNotMatch) {
  // The element "abc" must not take a resettable meant for "abcdef".
  const std::string value = "/FactoryReset/resets/abcdef";
  EXPECT_TRUE(hox::FactoryResetControllerListener::NamesResetElement(
      value, "abcdef", "/FactoryReset/resets/abcdef"));
  // The value contains this URI as its beginning, so a plain substring search would accept it.
  EXPECT_FALSE(hox::FactoryResetControllerListener::NamesResetElement(
      value, "abc", "/FactoryReset/resets/abc"));
  // The value does end with "def", so comparing the end with the bare id would accept it; the URI
  // differs right after the last slash.
  EXPECT_FALSE(hox::FactoryResetControllerListener::NamesResetElement(
      value, "def", "/FactoryReset/resets/def"));
  // An element without id matches nothing.
  EXPECT_FALSE(hox::FactoryResetControllerListener::NamesResetElement(value, "", ""));
}

}  // namespace
