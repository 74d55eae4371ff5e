// The factory-reset controller registration points the engine element's
// "reset" at the browser's reset element from its own delivery thread, while
// the server's threads may be writing the element as JSON. The reference is
// replaced under the element's guard, so a reader never sees a freed one.

#include <atomic>
#include <string>
#include <thread>

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <hox/HoxQueryOption.h>
#include <hox/WsService.h>

#include "hox/service/browser/engine/engine_resource.h"

namespace {

TEST(EngineResetGuardTest, SetResetWhileTheElementIsSerialised) {
  ZIB::WsService service("browser", nullptr);
  hox::EngineResource* engines = new hox::EngineResource(&service);
  service.addResource(engines);
  hox::EngineElement* engine = engines->GetElementByName(hox::EngineResource::kWebappEngineName);
  ASSERT_NE(engine, nullptr);
  const std::string uris[] = {"/FactoryReset/resets/a", "/FactoryReset/resets/b"};

  std::atomic<bool> done(false);
  std::thread reader([&] {
    while (!done.load()) {
      Poco::JSON::Object object;
      // As a GET or a publication writes it: under the resource's lock.
      ASSERT_TRUE(engines->refToJSON(engine->getId(), object, ZIB::HoxQueryOption::NO_FILTER, 1));
      if (object.has("reset")) {
        const std::string uri = object.getObject("reset")->getValue<std::string>("uri");
        ASSERT_TRUE(uri == uris[0] || uri == uris[1]) << uri;
      }
    }
  });
  for (int i = 0; i < 20000; ++i) engine->SetReset(uris[i % 2]);
  done.store(true);
  reader.join();
  EXPECT_EQ(engine->reset_uri(), uris[1]);
}

}  // namespace
