// Element references and what they write into JSON.
#include <hox/HoxElementRef.h>
#include <hox/HoxElementRemoteRef.h>
#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>

#include "HoxTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(HoxElementRemoteRefTest, RefusesUnusableUris) {
  struct Case {
    const char* uri;
    Poco::UInt16 port;
    const char* host;
    bool valid;
  };
  // Each refused row breaks one rule: empty or relative path, a blank, a query, a fragment, a
  // control character, port 0 or no host. In "/tab\there" the \t is an escape, so the string holds
  // a real tab followed by "here".
  const Case cases[] = {
      {"/FactoryReset/resets/abc", 49585, "localhost", true},
      {"/displaymanagement/renderingSurfaces/1", 49600, "127.0.0.1", true},
      {"", 49585, "localhost", false},
      {"relative/path", 49585, "localhost", false},
      {"/with blank", 49585, "localhost", false},
      {"/with?query=1", 49585, "localhost", false},
      {"/with#fragment", 49585, "localhost", false},
      {"/tab\there", 49585, "localhost", false},
      {"/ok", 0, "localhost", false},
      {"/ok", 49585, "", false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      // Constructing the reference is the whole check; an unusable URI is refused here, before
      // anything tries to use it.
      EXPECT_NO_THROW(ZIB::HoxElementRemoteRef(c.uri, c.port, c.host, ZIB::HoxClientConnectOption::DEFAULT_USER, nullptr))
          << c.uri;
    } else {
      EXPECT_THROW(ZIB::HoxElementRemoteRef(c.uri, c.port, c.host, ZIB::HoxClientConnectOption::DEFAULT_USER, nullptr),
                   ZIB::InvalidElementReferenceException)
          << c.uri;
    }
  }
}

TEST(HoxElementRefTest, WritesTheUriAndExpandsElementsOfThisProcess) {
  hoxtest::DemoServer demo;
  Poco::JSON::Object attributes;
  attributes.set("name", "target");
  attributes.set("isFactoryDefault", true);
  // The element lives in the demo server of this process, so a reference to its URI can be
  // expanded.
  const std::string uri = demo.items()->seed(attributes)->getURI();

  struct Case {
    const char* what;
    std::unique_ptr<ZIB::HoxElementRef> ref;
    int level;
    bool found;
    bool attributes;
  };
  // Case holds a unique_ptr and cannot be copied, so the rows are moved in one by one; an
  // initializer list for the vector would need copies.
  std::vector<Case> cases;
  cases.push_back({"local, level 0", std::make_unique<ZIB::HoxElementRef>(uri, nullptr), 0, true, true});
  // Level -1 still finds the element and writes its name, but leaves out isFactoryDefault.
  cases.push_back({"local, level -1", std::make_unique<ZIB::HoxElementRef>(uri, nullptr), -1, true, false});
  cases.push_back({"local, missing", std::make_unique<ZIB::HoxElementRef>("/demo/items/none", nullptr), 0, false, false});
  cases.push_back({"local, empty", std::make_unique<ZIB::HoxElementRef>("", nullptr), 0, false, false});
  // A remote reference that names this process's own port on localhost is expanded like a local
  // one. The port is asked from the demo server, since it is not fixed.
  cases.push_back({"remote on this process", std::make_unique<ZIB::HoxElementRemoteRef>(uri, demo.port(), "localhost", "", nullptr), 0, true, true});
  cases.push_back({"remote, other port", std::make_unique<ZIB::HoxElementRemoteRef>(uri, 1, "localhost", "", nullptr), 0, false, false});
  // The same port on another host is not this process, so the element is not looked up here
  // although its URI exists.
  cases.push_back({"remote, other host", std::make_unique<ZIB::HoxElementRemoteRef>(uri, demo.port(), "head-unit-2", "", nullptr), 0, false, false});
  for (const Case& c : cases) {
    Poco::JSON::Object object;
    EXPECT_EQ(c.ref->refToJSON(object, ZIB::HoxQueryOption::NO_FILTER, c.level), c.found) << c.what;
    // The uri is written in every case, even when nothing is found or the reference is empty, so a
    // reader of the JSON can count on the key.
    EXPECT_EQ(object.getValue<std::string>("uri"), c.ref->getURI()) << c.what;
    EXPECT_EQ(object.has("isFactoryDefault"), c.attributes) << c.what;
    EXPECT_EQ(object.has("name"), c.found) << c.what;
  }
}

}  // namespace
