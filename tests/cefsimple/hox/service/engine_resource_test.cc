/*
 * Tests the engine resource without a server: Call hands requests straight to the resource, and
 * the results are read back through further requests or from the element itself. Each test gets a
 * fresh service whose resource already holds one engine, and engine_ points to it. The tests cover
 * that first engine, the conversion and refusal of posted values, the life of the reset reference
 * and the creation of more engines.
 */
#include "hox/service/browser/engine/engine_resource.h"

#include <cstdlib>
#include <string>

#include <hox/HoxException.h>
#include <hox/WsService.h>

#include <gtest/gtest.h>

#include "resource_test_util.h"

namespace {

using hox_test::Answer;
using hox_test::Call;

class EngineResourceTest : public ::testing::Test {
 protected:
  EngineResourceTest() : service_("browser", nullptr) {
    engines_ = new hox::EngineResource(&service_);
    service_.addResource(engines_);
    engine_ = engines_->GetElementByName(hox::EngineResource::kWebappEngineName);
  }

  // Reads through a GET, so the tests see the values as a client would and not the element's
  // members.
  Poco::JSON::Object::Ptr Read() { return Call(*engines_, "GET", engine_->getId()).data(); }

  ZIB::WsService service_;
  hox::EngineResource* engines_;  // owned by service_
  hox::EngineElement* engine_;
};

TEST_F(EngineResourceTest, StartsWithTheWebappsEngine) {
  ASSERT_NE(nullptr, engine_);
  EXPECT_EQ(nullptr, engines_->GetElementByName("webApps"));
  Answer answer = Call(*engines_, "GET", "");
  ASSERT_EQ(1u, answer.list()->size());
  Poco::JSON::Object::Ptr element = answer.list()->getObject(0);
  EXPECT_EQ("webApps_engine", element->getValue<std::string>("name"));
  EXPECT_EQ("", element->getValue<std::string>("acceptLanguages"));
  EXPECT_EQ(2147483647, element->getValue<int>("cacheUsed"));
  EXPECT_FALSE(element->has("reset"));
  EXPECT_EQ("/browser/engines/" + engine_->getId(), engine_->getURI());
}

TEST_F(EngineResourceTest, ConvertsAndRefusesValues) {
  struct Case {
    const char* body;
    bool accepted;
    const char* languages;
    int cache_used;
  };
  // The cases run in order on the same engine, so each expects what the earlier ones left behind.
  // In the refused bodies "fr" is a valid language, yet "12" stays: one bad value discards the
  // whole body. 3000000000 is above the int limit of 2147483647, and 7.5 has a fraction, while
  // -1.0 is a whole number and is taken as -1.
  const Case cases[] = {
      {R"({"cacheUsed":0})", true, "", 0},
      {R"({"cacheUsed":"300","acceptLanguages":"de"})", true, "de", 300},
      {R"({"acceptLanguages":12})", true, "12", 300},
      {R"({"acceptLanguages":"fr","cacheUsed":"12abc"})", false, "12", 300},
      {R"({"acceptLanguages":"fr","cacheUsed":3000000000})", false, "12", 300},
      {R"({"acceptLanguages":"fr","cacheUsed":7.5})", false, "12", 300},
      {R"({"acceptLanguages":"fr","cacheUsed":{}})", false, "12", 300},
      {R"({"acceptLanguages":"fr","cacheUsed":null})", false, "12", 300},
      {R"({"cacheUsed":-1.0})", true, "12", -1},
  };
  for (const Case& c : cases) {
    bool accepted = true;
    try {
      Call(*engines_, "POST", engine_->getId(), "", c.body);
    } catch (const ZIB::HoxBadRequestException&) {
      // Only a bad request counts as a refusal; another exception leaves the loop and fails the
      // test.
      accepted = false;
    }
    EXPECT_EQ(c.accepted, accepted) << c.body;
    EXPECT_EQ(c.languages, Read()->getValue<std::string>("acceptLanguages")) << c.body;
    EXPECT_EQ(c.cache_used, Read()->getValue<int>("cacheUsed")) << c.body;
  }
}

TEST_F(EngineResourceTest, ResetReferenceCanBeDeletedAndSetAgain) {
  // The port expected below is the default, which holds only while the variable is unset.
  unsetenv("BROWSER_SERVICE_PORT");
  const std::string reset = "/FactoryReset/resets/1234";
  engine_->SetReset(reset);
  ASSERT_TRUE(Read()->has("reset"));
  EXPECT_EQ(reset, Read()->getObject("reset")->getValue<std::string>("uri"));
  EXPECT_EQ(49585, engine_->reset_obj()->getPort());

  ASSERT_EQ(200, Call(*engines_, "DELETE", engine_->getId(), "$fields=reset").status);
  EXPECT_FALSE(Read()->has("reset"));
  EXPECT_EQ("", engine_->reset_uri());

  // The same URI as before the deletion must bring the reference back, so the setter may not treat
  // it as unchanged.
  engine_->SetReset(reset);
  EXPECT_TRUE(Read()->has("reset"));

  // A URI the reference refuses leaves no reference and no URI behind.
  engine_->SetReset("no path");
  EXPECT_FALSE(Read()->has("reset"));
  EXPECT_EQ("", engine_->reset_uri());
}

TEST_F(EngineResourceTest, CreatesFurtherNamelessEngines) {
  Answer answer = Call(*engines_, "POST", "", "", R"({"cacheUsed":5})");
  ASSERT_EQ(201, answer.status);
  // The engine from the start plus the new one. The body gives no name, so the new engine's stays
  // empty and the lookup by name still finds the first.
  EXPECT_EQ(2u, engines_->ElementCount());
  EXPECT_EQ(5, answer.data()->getValue<int>("cacheUsed"));
  EXPECT_EQ("", answer.data()->getValue<std::string>("name"));
  EXPECT_EQ(engine_, engines_->GetElementByName("webApps_engine"));
}

}  // namespace
