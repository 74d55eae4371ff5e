// Entry point of browser_service: serves the "browser" and "FactoryReset"
// services on one port until the process is asked to end.
//
//   browser_service [--log-severity=<level>] [port]
//
// The port is the argument, else 49585; "BROWSER_SERVICE_PORT" overrides
// both. "BROWSER_SERVICE_ENABLE_FACTORYRESET=false" serves "browser" alone.
// The web engine's minimum log level is "verbose", "info" (the default),
// "warning", "error", "fatal" or "disable", from the switch, else from
// "CEF_LOG_SEVERITY".

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <Poco/Exception.h>

#include <hox/hox.h>

#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/factoryreset_listener.h"
#include "hox/service/browser/factoryresetcontroller_listener.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/browser/service_registry_listener.h"
#include "hox/service/factoryreset/factoryreset_service.h"
#include "hox/service/service_port.h"
#include "include/base/cef_logging.h"

namespace {

const char kLogSeveritySwitch[] = "--log-severity=";
const char kLogSeverityVariable[] = "CEF_LOG_SEVERITY";

// The minimum log level a severity name stands for; false for no name.
bool LogLevelOf(const std::string& name, int* level) {
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {
      {"verbose", cef::logging::LOG_VERBOSE}, {"info", cef::logging::LOG_INFO},
      {"warning", cef::logging::LOG_WARNING}, {"error", cef::logging::LOG_ERROR},
      {"fatal", cef::logging::LOG_FATAL},     {"disable", cef::logging::LOG_NUM_SEVERITIES},
  };
  for (const auto& entry : kLevels) {
    if (name == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The switch wins over the variable; an unknown name keeps the default.
  std::string severity;
  if (const char* variable = std::getenv(kLogSeverityVariable)) severity = variable;
  const char* port_argument = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kLogSeveritySwitch, std::strlen(kLogSeveritySwitch)) == 0) {
      severity = argv[i] + std::strlen(kLogSeveritySwitch);
    } else if (std::strncmp(argv[i], "--", 2) != 0 && port_argument == nullptr) {
      port_argument = argv[i];
    }
  }
  if (!severity.empty()) {
    int level = cef::logging::LOG_INFO;
    if (LogLevelOf(severity, &level)) {
      cef::logging::SetMinLogLevel(level);
    } else {
      std::cerr << "browser_service: unknown log severity \"" << severity << "\"; using info\n";
    }
  }
  unsigned short port = hox::ServicePort::kDefault;
  if (port_argument != nullptr && !hox::ServicePort::Parse(port_argument, &port)) {
    std::cerr << "browser_service: the port argument \"" << port_argument << "\" is no number\n";
    return 2;
  }
  if (const char* variable = std::getenv(hox::ServicePort::kVariable)) {
    if (!hox::ServicePort::Parse(variable, &port)) {
      std::cerr << "browser_service: BROWSER_SERVICE_PORT \"" << variable << "\" is no number\n";
      return 2;
    }
  }

  LOG(INFO) << "================================";
  LOG(INFO) << "browser service port: " << port;
  LOG(INFO) << "================================";

  hox_log_id(0xA00, 0x300);
  hox_init(argc, argv);

  std::unique_ptr<ZIB::HoxServer> server(new ZIB::HoxServer("browser", port));
  server->init(argc, argv);
  hox::BrowserService* browser_service = new hox::BrowserService();
  server->addService(browser_service);

  hox::InstanceResource* instances = nullptr;
  // The listeners belong to this function until the shutdown, which ends
  // them in the order registry, registration, flow: each one's deliveries
  // may still call the next.
  std::unique_ptr<hox::FactoryResetListener> factory_reset_listener;
  std::unique_ptr<hox::FactoryResetControllerListener> controller_listener;
  const char* enable_factory_reset = std::getenv("BROWSER_SERVICE_ENABLE_FACTORYRESET");
  if (enable_factory_reset != nullptr) {
    LOG(INFO) << "BROWSER_SERVICE_ENABLE_FACTORYRESET: " << enable_factory_reset;
  }
  if (enable_factory_reset == nullptr || std::strcmp(enable_factory_reset, "false") != 0) {
    std::unique_ptr<hox::FactoryResetService> factory_reset_service(
        new hox::FactoryResetService());
    auto* engines = dynamic_cast<hox::EngineResource*>(
        browser_service->getResource(hox::EngineResource::RESOURCE_NAME));
    hox::EngineElement* engine =
        engines != nullptr ? engines->GetElementByName(hox::EngineResource::kWebappEngineName)
                           : nullptr;
    if (engine != nullptr) {
      const std::string engine_uri = engine->getURI();
      LOG(INFO) << "engine_element_uri: " << engine_uri;
      instances = dynamic_cast<hox::InstanceResource*>(
          browser_service->getResource(hox::InstanceResource::RESOURCE_NAME));
      if (instances != nullptr) instances->engine_uri_ = engine_uri;
      factory_reset_listener.reset(new hox::FactoryResetListener(engine_uri));
      controller_listener.reset(new hox::FactoryResetControllerListener(engine));
      controller_listener->delegate_ = factory_reset_listener.get();
      server->addService(factory_reset_service.release());
    }
  }

  try {
    server->start();
  } catch (const Poco::Exception& e) {
    LOG(ERROR) << "server start failed: " << e.displayText();
    std::cerr << "browser_service: cannot serve port " << port << ": " << e.displayText() << "\n";
    controller_listener.reset();
    factory_reset_listener.reset();
    server.reset();
    hox_done(0);
    return 1;
  }
  LOG(INFO) << "server started. port No: " << port;

  std::unique_ptr<hox::ServiceRegistryListener> registry_listener(
      new hox::ServiceRegistryListener(controller_listener.get()));
  const std::string registry_query = std::string("/?name=") + hox::ResettableClient::kServiceName +
                                     "," + hox::FactoryResetService::SERVICE_NAME + "," +
                                     hox::BrowserService::SERVICE_NAME;
  const bool subscribed = registry_listener->SubscribeToServiceRegistry(registry_query);
  LOG(INFO) << "subscribe to ServiceRegistry " << (subscribed ? " successed" : " failed");

  LOG(INFO) << "waitForTerminationRequest ";
  ZIB::HoxServer::waitForTerminationRequest();

  LOG(INFO) << "reset ServiceRegistry Listener ";
  registry_listener.reset();
  LOG(INFO) << "reset factoryresetcontroller listener ";
  controller_listener.reset();
  LOG(INFO) << "reset factoryreset listener ";
  // Also ends and joins a reset that still waits for the browser processes.
  factory_reset_listener.reset();
  // The listeners are gone: no reset can delete instances any more.
  if (instances != nullptr) instances->ClearElements();
  // Lets the publications of the cleared list reach the subscribers.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  LOG(INFO) << "server shutdown ";
  server->shutdown(true);
  LOG(INFO) << "hox_done ";
  hox_done(0);
  LOG(INFO) << "exit ";
  server.reset();
  return 0;
}
