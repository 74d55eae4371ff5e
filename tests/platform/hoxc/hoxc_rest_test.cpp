// REST requests of the client library against a live server.
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "HoxTestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs create, read, update, delete and list requests through a HoxClient and checks the status
// codes, headers and JSON bodies that come back. GoogleTest builds a new fixture for each test, so
// every test starts with its own demo server and no elements left by another. A response is tied
// to its request when constructed and filled by the client's send. Error statuses arrive as
// ordinary responses, whereas an unreachable service throws.
class HoxClientTest : public ::testing::Test {
 protected:
  // Must stay declared before client, whose initializer reads the port of the running server.
  hoxtest::DemoServer demo;
  ZIB::HoxClient client{ZIB::HoxClientConnectOption(demo.port(), "127.0.0.1")};

  ZIB::HoxServerResponse send(ZIB::HoxClientRequest& request) {
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
    return response;
  }
};

TEST_F(HoxClientTest, CreateReadUpdateDeleteAnElement) {
  ZIB::HoxClientPostRequest create("/demo/items");
  Poco::JSON::Object body;
  body.set("name", "first");
  body.set("state", "idle");
  create.setBody(body);
  ZIB::HoxServerResponse created = send(create);
  ASSERT_EQ(created.getStatus(), 201) << created.getBody();
  ASSERT_TRUE(created.has(ZIB::HoxServerResponse::HTTP_HEADER_LOCATION));
  const std::string uri = created.get(ZIB::HoxServerResponse::HTTP_HEADER_LOCATION);
  // rfind with position 0 can match only at the start, so this is a prefix test; the new element's
  // id follows the prefix.
  EXPECT_EQ(uri.rfind("/demo/items/", 0), 0u) << uri;

  ZIB::HoxClientGetRequest read(uri);
  ZIB::HoxServerResponse element = send(read);
  ASSERT_EQ(element.getStatus(), 200);
  Poco::JSON::Object::Ptr json = element.getBodyAsJSON();
  EXPECT_EQ(json->getValue<std::string>("status"), "ok");
  EXPECT_EQ(json->getObject("data")->getValue<std::string>("state"), "idle");
  EXPECT_EQ(json->getObject("data")->getValue<std::string>("uri"), uri);

  ZIB::HoxClientPostRequest update(uri);
  update.setBody(R"({"state":"busy"})", ZIB::HoxClientRequest::MIME_TYPE_JSON);
  EXPECT_EQ(send(update).getStatus(), 200);
  // The comma separates alternatives: the element, now busy, matches the first of them although
  // nothing has the state other.
  ZIB::HoxClientGetRequest list("/demo/items/?state=busy,other");
  ZIB::HoxServerResponse listed = send(list);
  EXPECT_EQ(listed.getBodyAsJSON()->getArray("data")->size(), 1u) << listed.getBody();

  ZIB::HoxClientDeleteRequest remove(uri);
  EXPECT_EQ(send(remove).getStatus(), 200);
  ZIB::HoxClientGetRequest gone(uri);
  ZIB::HoxServerResponse missing = send(gone);
  EXPECT_EQ(missing.getStatus(), 404);
  EXPECT_EQ(missing.getBodyAsJSON()->getValue<std::string>("status"), "err");
}

// Nothing is sent: setBody plants the text in the response. The first body fails to parse; the
// second is valid JSON, but an array can't be cast to an object.
TEST_F(HoxClientTest, BodyThatIsNoJsonObjectFailsInGetBodyAsJSON) {
  ZIB::HoxClientGetRequest request("/demo/items");
  ZIB::HoxServerResponse response(request);
  response.setBody("not json");
  EXPECT_THROW(response.getBodyAsJSON(), Poco::Exception);
  response.setBody("[1,2]");
  EXPECT_THROW(response.getBodyAsJSON(), Poco::BadCastException);
}

TEST_F(HoxClientTest, ServiceThatIsNotThereFailsWithHoxClientException) {
  Poco::UInt16 closedPort = 0;
  {
    // Lives just long enough to lend its port number; once the block ends, nothing of this test
    // listens there.
    hoxtest::DemoServer gone;
    closedPort = gone.port();
  }
  ZIB::HoxClient nowhere(ZIB::HoxClientConnectOption(closedPort, "127.0.0.1"));
  ZIB::HoxClientGetRequest request("/demo/items");
  ZIB::HoxServerResponse response(request);
  EXPECT_THROW(nowhere.send(request, response), ZIB::HoxClientException);
}

TEST_F(HoxClientTest, OneClientServesManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        ZIB::HoxClientPostRequest request("/demo/items");
        // With i below 20, t * 100 + i differs for every request: thread 7 in its last round sends
        // 719.
        request.setBody("{\"n\":" + std::to_string(t * 100 + i) + "}", ZIB::HoxClientRequest::MIME_TYPE_JSON);
        ZIB::HoxServerResponse response(request);
        client.send(request, response);
        if (response.getStatus() == 201) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 20 requests each give 160. The joins above come first, so the count is final.
  EXPECT_EQ(ok.load(), 160);
  ZIB::HoxClientGetRequest list("/demo/items");
  EXPECT_EQ(send(list).getBodyAsJSON()->getArray("data")->size(), 160u);
}

TEST_F(HoxClientTest, IPv6LoopbackIsServedToo) {
  ZIB::HoxClient v6(ZIB::HoxClientConnectOption(demo.port(), "::1"));
  ZIB::HoxClientGetRequest request("/demo/items");
  ZIB::HoxServerResponse response(request);
  try {
    v6.send(request, response);
  } catch (const ZIB::HoxClientException& error) {
    // Any HoxClientException from the send skips the test, so the status is checked only where the
    // request got through.
    GTEST_SKIP() << "no IPv6 loopback here: " << error.displayText();
  }
  EXPECT_EQ(response.getStatus(), 200);
}

}  // namespace
