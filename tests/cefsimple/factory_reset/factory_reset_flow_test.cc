// The browser's factory reset against real servers in this process: the
// browser service's own "browser" and "FactoryReset" services on 49585 and
// the simulated head-unit services (factory-reset controller 49602, service
// registry 80, display management, input, audio information). Uses the fixed
// ports and "/tmp/fifo_io_bs", so it runs in its own network and mount
// namespaces.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <atomic>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <hox/hox.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "SimConfig.h"
#include "DefaultConfig.h"
#include "hox/client/hox_client.h"
#include "include/base/cef_logging.h"
#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/factoryreset_listener.h"
#include "hox/service/browser/factoryresetcontroller_listener.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/browser/service_registry_listener.h"
#include "hox/service/factoryreset/factoryreset_service.h"

namespace {

const unsigned short kBrowserPort = 49585;
const unsigned short kControllerPort = 49602;
const char kWork[] = "/tmp/factory_reset_flow_test";
const char kStatusPipe[] = "/tmp/fifo_io_bs";
const char kResettables[] = "/factoryresetcontroller/resettables";
// Generous bound of every wait for something another thread does.
const std::chrono::seconds kWaitBound(30);

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A plain client for reading and changing elements the way a peer does.
class Peer {
 public:
  explicit Peer(unsigned short port) : client_(new hox::HoxClient(port, nullptr)) {}

  Poco::JSON::Object::Ptr Get(const std::string& uri) {
    return client_->SendHttpRequestAndGetDataJson(uri);
  }
  Poco::JSON::Array::Ptr List(const std::string& uri) {
    return client_->SendHttpRequestAndGetDataJsonArray(uri);
  }
  std::string Create(const std::string& resource, const hox::HoxClient::PropertyMap& map) {
    return client_->CreateElement(resource, map);
  }
  bool Post(const std::string& uri, const hox::HoxClient::PropertyMap& map) {
    return client_->PostProperties(uri, map);
  }
  bool Delete(const std::string& uri) { return client_->Delete(uri); }

  // A text attribute of an element, empty when missing.
  std::string Text(const std::string& uri, const std::string& key) {
    Poco::JSON::Object::Ptr element = Get(uri);
    if (element.isNull() || !element->has(key)) return std::string();
    return element->get(key).convert<std::string>();
  }

 private:
  CefRefPtr<hox::HoxClient> client_;
};

void WriteStatus(const std::string& process_id, const std::string& status) {
  const std::string message = "{\"data\":{\"processId\":\"" + process_id +
                              "\",\"processStatus\":\"" + status + "\"}}-END-";
  const int fd = open(kStatusPipe, O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << "status pipe not open for reading";
  ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  close(fd);
}

// Records the delegate calls as "has <resettable> <reset>" and
// "deleted <resettable> <reset>". Calls arrive on a delivery thread.
class RecordingResettableDelegate : public hox::ResettableDelegate {
 public:
  void OnResettableHasReset(const std::string& resettable, const std::string& reset) override {
    Add("has " + resettable + " " + reset);
  }
  void OnResettableResetDeleted(const std::string& resettable,
                                const std::string& reset) override {
    Add("deleted " + resettable + " " + reset);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The simulator's shipped configuration with its failure control also on
// the controller's port, so that a test can hold a request there.
std::string ConfigWithControllerFailures() {
  Poco::JSON::Object::Ptr config =
      Poco::JSON::Parser().parse(sim::defaultConfig()).extract<Poco::JSON::Object::Ptr>();
  Poco::JSON::Array::Ptr servers = config->getArray("servers");
  for (std::size_t i = 0; i < servers->size(); ++i) {
    Poco::JSON::Object::Ptr server = servers->getObject(i);
    if (server->getValue<int>("port") == kControllerPort) server->set("control", true);
  }
  std::ostringstream text;
  config->stringify(text);
  return text.str();
}

// The servers, once for the whole program.
class ServersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    mkdir(kWork, 0700);
    sim_.reset(new sim::SimConfig(ConfigWithControllerFailures(),
                                  std::string(kWork) + "/requests.jsonl"));
    sim_->start();
    server_.reset(new ZIB::HoxServer("browser", kBrowserPort));
    browser_service_ = new hox::BrowserService();
    server_->addService(browser_service_);
    server_->addService(new hox::FactoryResetService());
    server_->start();
    auto* engines = dynamic_cast<hox::EngineResource*>(
        browser_service_->getResource(hox::EngineResource::RESOURCE_NAME));
    ASSERT_NE(engines, nullptr);
    engine_ = engines->GetElementByName(hox::EngineResource::kWebappEngineName);
    ASSERT_NE(engine_, nullptr);
    instances_ = dynamic_cast<hox::InstanceResource*>(
        browser_service_->getResource(hox::InstanceResource::RESOURCE_NAME));
    ASSERT_NE(instances_, nullptr);
    instances_->engine_uri_ = engine_->getURI();
  }
  void TearDown() override {
    server_->shutdown(true);
    server_.reset();
    sim_->stop();
    sim_.reset();
  }

  static hox::EngineElement* engine_;
  static hox::InstanceResource* instances_;

 private:
  std::unique_ptr<sim::SimConfig> sim_;
  std::unique_ptr<ZIB::HoxServer> server_;
  hox::BrowserService* browser_service_ = nullptr;
};

hox::EngineElement* ServersEnvironment::engine_ = nullptr;
hox::InstanceResource* ServersEnvironment::instances_ = nullptr;

const ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new ServersEnvironment());

std::string EngineUri() { return ServersEnvironment::engine_->getURI(); }

std::string BrowserResetUri() {
  Peer browser(kBrowserPort);
  Poco::JSON::Array::Ptr resets = browser.List("/FactoryReset/resets/?name=browser_reset");
  if (resets.isNull() || resets->size() == 0) return std::string();
  return resets->getObject(0)->getValue<std::string>("uri");
}

std::string EngineResetUri() {
  Peer browser(kBrowserPort);
  Poco::JSON::Object::Ptr engine = browser.Get(EngineUri());
  if (engine.isNull() || !engine->has("reset")) return std::string();
  return engine->getObject("reset")->getValue<std::string>("uri");
}

// Tells the registration what the registry lists: the three services on
// their ports. It subscribes to the resettables before this returns.
void AnnounceTheThreeServices(hox::FactoryResetControllerListener* controller) {
  hox::ServiceRegistry entries[3];
  entries[0].name = "browser";
  entries[0].port = kBrowserPort;
  entries[1].name = "FactoryReset";
  entries[1].port = kBrowserPort;
  entries[2].name = "factoryresetcontroller";
  entries[2].port = kControllerPort;
  for (const auto& entry : entries) controller->OnNewService(entry);
}

// Every test leaves no resettable, instance or engine reference behind.
class FactoryResetFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Peer controller(kControllerPort);
    Poco::JSON::Array::Ptr left = controller.List(std::string(kResettables) + "/");
    for (std::size_t i = 0; !left.isNull() && i < left->size(); ++i)
      controller.Delete(left->getObject(i)->getValue<std::string>("uri"));
    ServersEnvironment::instances_->ClearElements();
    Peer browser(kBrowserPort);
    browser.Post(BrowserResetUri(), {{"isFactoryDefault", false}});
    // A reset's first step shows as cacheUsed 0; the next test must see it
    // change.
    browser.Post(EngineUri(), {{"cacheUsed", 2147483647}});
    unsetenv("WEBENGINE_USER_STORAGE_PATH");
  }

  std::string CreateResettable(const std::string& value) {
    Peer controller(kControllerPort);
    return controller.Create(kResettables, {{"name", std::string("browser_reset")},
                                            {"category", std::string("webApps")},
                                            {"isFactoryDefault", false},
                                            {"resettableClientsResets", value},
                                            {"state", std::string("idle")}});
  }
};

// The registry lists the three services on the expected ports: the
// registration subscribes to the resettables and matches the one that names
// the browser's reset element, by its URI, id or full URL.
TEST_F(FactoryResetFlowTest, RegistryLeadsToTheBrowsersResettable) {
  const std::string reset_uri = BrowserResetUri();
  ASSERT_FALSE(reset_uri.empty());
  const std::string reset_id = reset_uri.substr(reset_uri.rfind('/') + 1);

  RecordingResettableDelegate delegate;
  hox::FactoryResetControllerListener controller(ServersEnvironment::engine_);
  controller.delegate_ = &delegate;
  hox::ServiceRegistryListener registry(&controller);
  ASSERT_TRUE(registry.SubscribeToServiceRegistry(
      "/?name=factoryresetcontroller,FactoryReset,browser"));

  // Wait until the subscription is made (one second after the third
  // service), then the resettable appears.
  const std::string prefix_only = CreateResettable("/FactoryReset/resets/" + reset_id + "-old");
  const std::string by_url = CreateResettable("http://localhost:49585" + reset_uri);
  ASSERT_FALSE(by_url.empty());
  ASSERT_TRUE(WaitFor([&] { return !delegate.Calls().empty(); }));
  EXPECT_EQ(delegate.Calls(), (std::vector<std::string>{"has " + by_url + " " + reset_uri}));
  EXPECT_EQ(EngineResetUri(), reset_uri);

  // Deleting the recorded resettable tells the flow; the other is nobody's.
  Peer controller_peer(kControllerPort);
  ASSERT_TRUE(controller_peer.Delete(by_url));
  ASSERT_TRUE(controller_peer.Delete(prefix_only));
  ASSERT_TRUE(WaitFor([&] { return delegate.Calls().size() >= 2; }));
  EXPECT_EQ(delegate.Calls().back(), "deleted " + by_url + " " + reset_uri);

  // A resettable naming the bare id matches as well.
  const std::string by_id = CreateResettable(reset_id);
  ASSERT_TRUE(WaitFor([&] { return delegate.Calls().size() >= 3; }));
  EXPECT_EQ(delegate.Calls().back(), "has " + by_id + " " + reset_uri);
}

TEST_F(FactoryResetFlowTest, SubscribesOnlyWhenAllThreeServicesAreOnTheirPorts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> services;
    bool subscribes;
  };
  const Case cases[] = {
      {"all three", {{"browser", 49585}, {"FactoryReset", 49585}, {"factoryresetcontroller", 49602}},
       true},
      {"browser on another port",
       {{"browser", 49586}, {"FactoryReset", 49585}, {"factoryresetcontroller", 49602}}, false},
      {"controller on the browser's port",
       {{"browser", 49585}, {"FactoryReset", 49585}, {"factoryresetcontroller", 49585}}, false},
      {"names compared exactly",
       {{"Browser", 49585}, {"FactoryReset", 49585}, {"factoryresetcontroller", 49602}}, false},
  };
  for (const Case& c : cases) {
    hox::FactoryResetControllerListener controller(ServersEnvironment::engine_);
    for (const auto& service : c.services) {
      hox::ServiceRegistry entry;
      entry.name = service.first;
      entry.port = service.second;
      controller.OnNewService(entry);
    }
    EXPECT_EQ(controller.subscribed(), c.subscribes) << c.name;
  }
}

// The registration ends while a delivery is still matching the browser's
// resettable (the controller holds the match's read of it for 3 s): the end waits
// for the match, which finds the registration whole and tells the flow.
TEST_F(FactoryResetFlowTest, EndingDuringAMatchWaitsForTheMatch) {
  const std::string reset_uri = BrowserResetUri();
  const std::string resettable = CreateResettable(reset_uri);
  ASSERT_FALSE(resettable.empty());
  Peer controller_peer(kControllerPort);
  ASSERT_TRUE(controller_peer.Post("/headunit_sim/failures", {{"method", std::string("GET")},
                                                              {"uri", resettable},
                                                              {"stallMs", 3000}}));
  const auto order_taken = [&controller_peer] {
    Poco::JSON::Object::Ptr failures = controller_peer.Get("/headunit_sim/failures");
    return !failures.isNull() && failures->getArray("pending")->size() == 0;
  };

  RecordingResettableDelegate delegate;
  std::unique_ptr<hox::FactoryResetControllerListener> controller(
      new hox::FactoryResetControllerListener(ServersEnvironment::engine_));
  controller->delegate_ = &delegate;
  // The subscription's initial data brings the resettable; its read is held.
  AnnounceTheThreeServices(controller.get());
  ASSERT_TRUE(controller->subscribed());
  ASSERT_TRUE(WaitFor(order_taken));
  EXPECT_TRUE(delegate.Calls().empty()) << "the match ended before the end began";

  controller.reset();
  EXPECT_EQ(delegate.Calls(), (std::vector<std::string>{"has " + resettable + " " + reset_uri}));
}

// Process statuses on the pipe make the table of live browser processes.
TEST_F(FactoryResetFlowTest, StatusPipeTracksBrowserProcesses) {
  hox::FactoryResetListener listener(EngineUri());
  using Table = std::map<std::string, std::string>;
  struct Step {
    const char* name;
    std::string process;
    std::string status;
    Table table;
  };
  const Step steps[] = {
      {"start", "101", "start", {{"101", "start"}}},
      {"active", "101", "active", {{"101", "active"}}},
      {"another process", "202", "loading", {{"101", "active"}, {"202", "loading"}}},
      {"shutdown", "101", "shutdown", {{"202", "loading"}}},
      {"shutdown of an unknown process", "303", "shutdown", {{"202", "loading"}}},
  };
  for (const Step& step : steps) {
    WriteStatus(step.process, step.status);
    EXPECT_TRUE(WaitFor([&] { return listener.ProcessTable() == step.table; })) << step.name;
  }
  // What cannot be read changes nothing; a status that follows still counts.
  const int fd = open(kStatusPipe, O_WRONLY | O_NONBLOCK);
  const std::string junk =
      "not json-END-[1,2]-END-{\"status\":1}-END-{\"data\":{\"processId\":\"9\"}}-END-"
      "{\"data\":{\"processId\":7,\"processStatus\":\"start\"}}-END-";
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  close(fd);
  WriteStatus("202", "shutdown");
  // A process id of another JSON type reads as the empty text.
  EXPECT_TRUE(WaitFor([&] { return listener.ProcessTable() == Table{{"", "start"}}; }));
}

class StorageFixture : public FactoryResetFlowTest {
 protected:
  void SetUp() override {
    storage_ = std::string(kWork) + "/user_storage";
    outside_ = std::string(kWork) + "/outside";
    std::system(("rm -rf " + storage_ + " " + outside_).c_str());
    ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((storage_ + "/Local Storage").c_str(), 0700), 0);
    std::ofstream(storage_ + "/Local Storage/site.ldb") << "x";
    std::ofstream(storage_ + "/Cookies") << "c";
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
    std::ofstream(outside_ + "/keep") << "keep";
    ASSERT_EQ(symlink(outside_.c_str(), (storage_ + "/link").c_str()), 0);
    setenv("WEBENGINE_USER_STORAGE_PATH", storage_.c_str(), 1);
  }

  bool StorageEmpty() {
    struct stat status;
    return lstat((storage_ + "/Cookies").c_str(), &status) != 0 &&
           lstat((storage_ + "/Local Storage").c_str(), &status) != 0 &&
           lstat((storage_ + "/link").c_str(), &status) != 0;
  }
  bool OutsideIntact() {
    std::ifstream keep(outside_ + "/keep");
    std::string text;
    keep >> text;
    return text == "keep";
  }

  // The registration and the flow, tied together as the start-up does, with
  // the browser's resettable created at the controller. Waits until the flow
  // follows the reset element.
  void Register(hox::FactoryResetListener* flow,
                std::unique_ptr<hox::FactoryResetControllerListener>* controller,
                std::string* resettable) {
    controller->reset(new hox::FactoryResetControllerListener(ServersEnvironment::engine_));
    (*controller)->delegate_ = flow;
    AnnounceTheThreeServices(controller->get());
    ASSERT_TRUE((*controller)->subscribed());
    *resettable = CreateResettable(BrowserResetUri());
    ASSERT_FALSE(resettable->empty());
    ASSERT_TRUE(WaitFor([&] { return flow->reset_uri() == BrowserResetUri(); }));
  }

  std::string storage_;
  std::string outside_;
};

// The whole reset: cache cleared, instances deleted with their surfaces and
// input targets, the wait for the browser processes, the storage emptied
// without following its link, and "ok" at the controller.
TEST_F(StorageFixture, ResetRunsToOk) {
  hox::FactoryResetListener flow(EngineUri());
  std::unique_ptr<hox::FactoryResetControllerListener> controller;
  std::string resettable;
  Register(&flow, &controller, &resettable);

  // The service answers a creation before it takes the browser out of its
  // factory default; the reset below must come after that.
  std::atomic<int> left_default{0};
  const cef::logging::LogMessageHandler previous = cef::logging::SetLogMessageHandler(
      [&left_default](int, const char*, int, const std::string& message) {
        if (message.find("left factory default: ") != std::string::npos) ++left_default;
      });
  Peer browser(kBrowserPort);
  // Created over a connection of its own, as the HMI (another process) does:
  // the service's own calls after its answer must not queue behind this
  // request on a shared keep-alive connection.
  std::string instance;
  {
    ZIB::HoxClient hmi(ZIB::HoxClientConnectOption(kBrowserPort, "127.0.0.1"));
    ZIB::HoxClientRequest request("POST", "/browser/instances");
    request.setBody(R"({"url":"a"})");
    ZIB::HoxServerResponse response(request);
    hmi.send(request, response);
    instance = response.get("Location");
  }
  const bool left = WaitFor([&] { return left_default.load() == 1; });
  cef::logging::SetLogMessageHandler(previous);
  ASSERT_TRUE(left);
  ASSERT_FALSE(instance.empty());
  Poco::JSON::Object::Ptr element = browser.Get(instance);
  ASSERT_FALSE(element.isNull());
  const std::string surface = element->getObject("renderingSurface")->getValue<std::string>("uri");
  WriteStatus("4711", "start");
  ASSERT_TRUE(WaitFor([&] { return flow.ProcessTable().size() == 1; }));

  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  ASSERT_TRUE(WaitFor([&] {
    Poco::JSON::Array::Ptr instances = browser.List("/browser/instances/");
    return !instances.isNull() && instances->size() == 0;
  }));
  EXPECT_EQ(browser.Text(EngineUri(), "cacheUsed"), "0");
  EXPECT_TRUE(Peer(49600).Get(surface).isNull()) << "surface left at the display management";
  Peer controller_peer(kControllerPort);
  EXPECT_EQ(controller_peer.Text(resettable, "state"), "idle") << "reported before the wait";
  EXPECT_FALSE(StorageEmpty()) << "storage emptied before the processes ended";

  WriteStatus("4711", "shutdown");
  ASSERT_TRUE(WaitFor([&] { return controller_peer.Text(resettable, "state") == "ok"; }));
  EXPECT_EQ(controller_peer.Text(resettable, "isFactoryDefault"), "true");
  EXPECT_EQ(controller_peer.Text(resettable, "category"), "webApps");
  EXPECT_TRUE(StorageEmpty());
  EXPECT_TRUE(OutsideIntact());
  struct stat status;
  EXPECT_EQ(stat(storage_.c_str(), &status), 0) << "the storage directory itself stays";
}

TEST_F(StorageFixture, StorageThatCannotBeOpenedReportsFailed) {
  setenv("WEBENGINE_USER_STORAGE_PATH", (storage_ + "/no_such_directory").c_str(), 1);
  hox::FactoryResetListener flow(EngineUri());
  std::unique_ptr<hox::FactoryResetControllerListener> controller;
  std::string resettable;
  Register(&flow, &controller, &resettable);

  Peer browser(kBrowserPort);
  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  Peer controller_peer(kControllerPort);
  ASSERT_TRUE(WaitFor([&] { return controller_peer.Text(resettable, "state") == "failed"; }));
  EXPECT_EQ(controller_peer.Text(resettable, "isFactoryDefault"), "false");
  EXPECT_FALSE(StorageEmpty());
}

// The service shuts down while a reset still waits for a browser process:
// the listener's destruction ends the wait at once, reports "failed" and
// leaves the storage alone; no waiting thread survives the listener.
TEST_F(StorageFixture, ShutdownDuringTheWaitEndsItAndReportsFailed) {
  std::string resettable;
  std::unique_ptr<hox::FactoryResetControllerListener> controller;
  std::unique_ptr<hox::FactoryResetListener> flow(new hox::FactoryResetListener(EngineUri()));
  Register(flow.get(), &controller, &resettable);
  WriteStatus("never-ends", "active");
  ASSERT_TRUE(WaitFor([&] { return flow->ProcessTable().size() == 1; }));

  Peer browser(kBrowserPort);
  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  ASSERT_TRUE(WaitFor([&] { return browser.Text(EngineUri(), "cacheUsed") == "0"; }));

  // Shutdown order: the registration, then the flow.
  controller.reset();
  const auto before = std::chrono::steady_clock::now();
  flow.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10))
      << "the destructor sat out the 20 s wait";
  Peer controller_peer(kControllerPort);
  EXPECT_EQ(controller_peer.Text(resettable, "state"), "failed");
  EXPECT_FALSE(StorageEmpty());
  EXPECT_TRUE(OutsideIntact());
}

// isFactoryDefault true twice in a row starts one reset; true, false, true
// starts two.
TEST_F(StorageFixture, EachChangeToTrueStartsOneReset) {
  hox::FactoryResetListener flow(EngineUri());
  std::unique_ptr<hox::FactoryResetControllerListener> controller;
  std::string resettable;
  Register(&flow, &controller, &resettable);
  Peer browser(kBrowserPort);
  Peer controller_peer(kControllerPort);

  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  ASSERT_TRUE(WaitFor([&] { return controller_peer.Text(resettable, "state") == "ok"; }));
  ASSERT_TRUE(controller_peer.Post(resettable, {{"state", std::string("idle")}}));
  std::ofstream(storage_ + "/Cookies") << "again";
  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  // A change to false and back starts the second reset; the sequence of
  // publications is in order, so once "ok" comes back, nothing else ran in
  // between on the repeated true.
  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", false}}));
  EXPECT_EQ(controller_peer.Text(resettable, "state"), "idle");
  EXPECT_FALSE(StorageEmpty());
  ASSERT_TRUE(browser.Post(BrowserResetUri(), {{"isFactoryDefault", true}}));
  ASSERT_TRUE(WaitFor([&] { return controller_peer.Text(resettable, "state") == "ok"; }));
  EXPECT_TRUE(StorageEmpty());
}

}  // namespace
