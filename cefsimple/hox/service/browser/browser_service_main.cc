// Entry point of browser_service: serves the "browser" and "FactoryReset"
// services on one port until the process is asked to end.
//
//   browser_service [port]
//
// The port is the argument, else 49585; "BROWSER_SERVICE_PORT" overrides
// both. "BROWSER_SERVICE_ENABLE_FACTORYRESET=false" serves "browser" alone.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <Poco/Exception.h>

#include <hox/hox.h>

#include "hox/service/browser/browser_service.h"
#include "hox/service/browser/engine/engine_resource.h"
#include "hox/service/browser/instances/instance_resource.h"
#include "hox/service/factoryreset/factoryreset_service.h"
#include "hox/service/service_port.h"
#include "include/base/cef_logging.h"


int main(int argc, char** argv) {
  unsigned short port = hox::ServicePort::kDefault;
  if (argc > 1 && !hox::ServicePort::Parse(argv[1], &port)) {
    std::cerr << "browser_service: the port argument \"" << argv[1] << "\" is no number\n";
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
      // The factory-reset listener (reset flow and process-status pipe) and
      // the factory-reset controller registration are built here, on the
      // engine element, once they exist.
      server->addService(factory_reset_service.release());
    }
  }

  try {
    server->start();
  } catch (const Poco::Exception& e) {
    LOG(ERROR) << "server start failed: " << e.displayText();
    std::cerr << "browser_service: cannot serve port " << port << ": " << e.displayText() << "\n";
    server.reset();
    hox_done(0);
    return 1;
  }
  LOG(INFO) << "server started. port No: " << port;

  // The service registry listener subscribes here with the query
  // "/?name=factoryresetcontroller,FactoryReset,browser", its delegate being
  // the controller registration when the factory reset is enabled.

  LOG(INFO) << "waitForTerminationRequest ";
  ZIB::HoxServer::waitForTerminationRequest();

  LOG(INFO) << "reset ServiceRegistry Listener ";
  LOG(INFO) << "reset factoryresetcontroller listener ";
  LOG(INFO) << "reset factoryreset listener ";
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
