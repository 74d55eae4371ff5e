// Entry point of browser_service: serves the "browser" and "FactoryReset"
// services on one port until the process is asked to end.
//
//   browser_service [--log-severity=<level>] [port]
//   browser_service --help
//
// The port is the argument, else "BROWSER_SERVICE_PORT", else 49585. A port
// must be a number from 1 to 65535 (else exit status 2); the service's own
// clients use the port it serves. An unknown option exits with status 2. "BROWSER_SERVICE_ENABLE_FACTORYRESET=false"
// serves "browser" alone. SIGTERM or SIGINT ends it at any time with status 0.
// The web engine's minimum log level is "verbose", "info" (the default),
// "warning", "error", "fatal" or "disable", from the switch, else from
// "CEF_LOG_SEVERITY".

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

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

const char kBrowserServiceUsage[] =
    "usage: browser_service [--log-severity=<level>] [port]\n"
    "       browser_service --help\n"
    "\n"
    "Serves the browser's resources (/browser/instances, /browser/engines,\n"
    "/browser/matchlists, /browser/spellers) and its factory reset\n"
    "(/FactoryReset/resets) over REST and WebSocket on 127.0.0.1 and ::1,\n"
    "and reads page state and process status from the named pipes\n"
    "/tmp/fifo_io and /tmp/fifo_io_bs. Ends with status 0 on SIGTERM or SIGINT.\n"
    "\n"
    "  port                   the port to serve (1 to 65535); without it\n"
    "                         BROWSER_SERVICE_PORT, else 49585. The service's\n"
    "                         own clients use the port it serves.\n"
    "  --log-severity=<level> verbose, info (default), warning, error, fatal\n"
    "                         or disable\n"
    "  --hox-threads=<n>      the server library's request threads (2 to 256)\n"
    "  -h, --help             this text\n"
    "\n"
    "Environment:\n"
    "  BROWSER_SERVICE_PORT                   the port when no argument names one\n"
    "  BROWSER_SERVICE_ENABLE_FACTORYRESET    \"false\": serve \"browser\" alone\n"
    "  CEF_LOG_SEVERITY                       the log level when no switch names one\n"
    "  DISPLAY_MGMT_PORT, INPUT_SERVICE_PORT, SERVICE_MGMT_PORT,\n"
    "  FACTORYRESETCONTROLLER_SERVICE_PORT    ports of the neighbour services\n"
    "  WEBENGINE_USER_STORAGE_PATH            the web engine's user storage\n";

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

// What the start-up waits for: the process being asked to end, and the
// result of the first try of the registry subscription.
class StartupEvents {
 public:
  // Waits for the termination request on a thread of its own, so that a
  // request is acted on whatever the start-up is doing. Made after
  // hox_init, whose signal mask the thread inherits.
  StartupEvents()
      : thread_([this] {
          ZIB::HoxServer::waitForTerminationRequest();
          std::lock_guard<std::mutex> lock(mutex_);
          terminate_ = true;
          changed_.notify_all();
        }) {}
  // Ends the waiting thread also when no request came (a start-up failure).
  ~StartupEvents() {
    bool requested;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested = terminate_;
    }
    if (!requested) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  void SetFirstResult(bool subscribed) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_known_ = true;
    first_subscribed_ = subscribed;
    changed_.notify_all();
  }
  // Waits for the first result or the termination request; true with the
  // result in *subscribed when the result came first.
  bool WaitForFirstResult(bool* subscribed) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return first_known_ || terminate_; });
    *subscribed = first_subscribed_;
    return first_known_;
  }
  void WaitForTermination() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return terminate_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool terminate_ = false;
  bool first_known_ = false;
  bool first_subscribed_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // The switch wins over the variable; an unknown name keeps the default.
  std::string severity;
  if (const char* variable = std::getenv(kLogSeverityVariable)) severity = variable;
  const char* port_argument = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kBrowserServiceUsage;
      return 0;
    }
    if (std::strncmp(argv[i], kLogSeveritySwitch, std::strlen(kLogSeveritySwitch)) == 0) {
      severity = argv[i] + std::strlen(kLogSeveritySwitch);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0' &&
               std::strncmp(argv[i], "--hox-", 6) != 0) {
      // The server library's own switches (--hox-threads=) pass.
      std::cerr << "browser_service: unknown option \"" << argv[i] << "\"\n" << kBrowserServiceUsage;
      return 2;
    } else if (port_argument == nullptr) {
      port_argument = argv[i];
    } else {
      std::cerr << "browser_service: more than one port given\n" << kBrowserServiceUsage;
      return 2;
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
  // The argument wins; the variable is only the default.
  unsigned short port = hox::ServicePort::kDefault;
  if (port_argument != nullptr) {
    if (!hox::ServicePort::Parse(port_argument, &port)) {
      std::cerr << "browser_service: the port argument \"" << port_argument
                << "\" is no port number from 1 to 65535\n";
      return 2;
    }
  } else if (const char* variable = std::getenv(hox::ServicePort::kVariable)) {
    if (!hox::ServicePort::Parse(variable, &port)) {
      std::cerr << "browser_service: BROWSER_SERVICE_PORT \"" << variable
                << "\" is no port number from 1 to 65535\n";
      return 2;
    }
  }
  // The service's own clients (the reset entry after a creation, the
  // registration at the controller, the reset flow) read this variable:
  // they must talk to this server, not to whatever serves the default port.
  setenv(hox::ServicePort::kVariable, std::to_string(port).c_str(), 1);

  LOG(INFO) << "================================";
  LOG(INFO) << "browser service port: " << port;
  LOG(INFO) << "================================";

  hox_log_id(0xA00, 0x300);
  hox_init(argc, argv);
  // From here on a termination request is noticed at once.
  StartupEvents events;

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
  // Tried in the background until the registry acknowledges it, and made
  // again after a lost connection: the registry may start after this
  // service or restart. The first try's result is logged as before.
  registry_listener->SubscribeInBackground(
      registry_query, [&events](bool subscribed) { events.SetFirstResult(subscribed); });
  bool subscribed = false;
  if (events.WaitForFirstResult(&subscribed)) {
    LOG(INFO) << "subscribe to ServiceRegistry " << (subscribed ? " successed" : " failed");
  }

  LOG(INFO) << "waitForTerminationRequest ";
  events.WaitForTermination();

  LOG(INFO) << "reset ServiceRegistry Listener ";
  registry_listener.reset();
  LOG(INFO) << "reset factoryresetcontroller listener ";
  controller_listener.reset();
  LOG(INFO) << "reset factoryreset listener ";
  // Also ends and joins a reset that still waits for the browser processes.
  factory_reset_listener.reset();
  // The listeners are gone: no reset can delete instances any more.
  if (instances != nullptr) instances->ClearElements();
  // The server's shutdown lets the cleared list reach the subscribers that
  // take it at once; it does not pause for a fixed time.
  LOG(INFO) << "server shutdown ";
  server->shutdown(true);
  LOG(INFO) << "hox_done ";
  hox_done(0);
  LOG(INFO) << "exit ";
  server.reset();
  return 0;
}
