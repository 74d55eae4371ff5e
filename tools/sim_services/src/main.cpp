// headunit_sim: the head unit's other services, simulated.
//
//   headunit_sim [--config <file>] [--request-log <file>] [--offer-browser-reset]
//                [--register-late <service>=<ms>]... [--reactions-apart]
//                [--print-default-config]
//
// Without --config the built-in configuration (headunit_sim.json) serves
// display management (49600), input (49611), audio information (49584), the
// audio management (49253, with reactions and the control resource of
// failures), the factory-reset controller (49602), the HMI integration's
// day/night (49270), the display-speed blockings ("DisplaySpeed", 49271),
// the time service ("Time", 29711, its "UTC" element following the
// machine's clock) and the service registry (80). Prints
// "headunit_sim ready" once every port serves, and ends on SIGINT or SIGTERM.
//
// --register-late DisplaySpeed=5000 keeps the registry's entry of that
// service out of the registry for the first 5000 ms, as a service that comes
// up late; the option may be given for several services.
//
// With --reactions-apart every reaction is a change of its own, published
// 5 ms (or its delay) after the request's change, also those configured
// with "delayMs" 0 that would otherwise be part of it (the audio
// management's source muted as it is idled): the order in which a real
// audio management publishes them.
//
// With --offer-browser-reset the factory-reset controller behaves as the
// head unit's does for the browser: once the registry lists the browser's
// "FactoryReset" service and it serves its reset element, the controller
// offers a resettable "browser_reset" naming that element, and prints each
// result the browser reports on it ("factoryresetcontroller: browser_reset
// reports ok").
#include "BrowserResetOffer.h"
#include "DefaultConfig.h"
#include "Reactions.h"
#include "SimConfig.h"

#include <hox/hox.h>

#include <Poco/Exception.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// "<service>=<ms>" with a whole number of milliseconds up to a day.
bool parseLate(const std::string& text, std::pair<std::string, std::chrono::milliseconds>& late) {
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
  const std::string number = text.substr(equals + 1);
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(number.c_str(), &end, 10);
  if (*end != '\0' || number[0] == '-' || ms > 86400000ULL) return false;
  late = {text.substr(0, equals), std::chrono::milliseconds(ms)};
  return true;
}

const char kHeadunitSimUsage[] =
    "usage: headunit_sim [--config <file>] [--request-log <file>] [--offer-browser-reset]\n"
    "                    [--register-late <service>=<ms>]... [--reactions-apart]\n"
    "                    [--print-default-config]\n"
    "       headunit_sim --help\n"
    "\n"
    "Plays the head unit's neighbour services over REST and WebSocket on 127.0.0.1\n"
    "and ::1: by default the display management (49600), the input service (49611),\n"
    "the audio information (49584), the audio management (49253), the factory-reset\n"
    "controller (49602), the HMI integration (49270), the display speed (49271), the\n"
    "time service (29711) and the service registry (80). Prints\n"
    "\"headunit_sim ready <ports>\" once it serves; ends on SIGINT or SIGTERM.\n"
    "\n"
    "  --config <file>          the services to play (the form --print-default-config\n"
    "                           prints)\n"
    "  --request-log <file>     where every request is logged, one JSON object a line\n"
    "                           (default /tmp/headunit_sim/requests.jsonl)\n"
    "  --offer-browser-reset    the factory-reset controller offers the browser its\n"
    "                           resettable \"browser_reset\"\n"
    "  --register-late <service>=<ms>\n"
    "                           keeps the service out of the registry for <ms> ms\n"
    "  --reactions-apart        the audio management publishes each of its reactions\n"
    "                           to a request as a change of its own\n"
    "  --print-default-config   prints the built-in configuration and ends\n"
    "  -h, --help               this text\n"
    "\n"
    "It reads no environment variable.\n";

// Unknown or incomplete options: the usage on stderr and status 2.
int usage(const std::string& argument) {
  std::cerr << "headunit_sim: unknown or incomplete option \"" << argument << "\"\n" << kHeadunitSimUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  std::string requestLog;
  bool offerBrowserReset = false;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> lateServices;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (argument == "--request-log" && i + 1 < argc) {
      requestLog = argv[++i];
    } else if (argument == "--reactions-apart") {
      sim::Reactions::setApart(true);
    } else if (argument == "--offer-browser-reset") {
      offerBrowserReset = true;
    } else if (argument == "--register-late" && i + 1 < argc) {
      std::pair<std::string, std::chrono::milliseconds> late;
      if (!parseLate(argv[++i], late)) {
        std::cerr << "headunit_sim: --register-late needs <service>=<ms>, not " << argv[i] << "\n";
        return 2;
      }
      lateServices.push_back(late);
    } else if (argument == "--help" || argument == "-h") {
      std::cout << kHeadunitSimUsage;
      return 0;
    } else if (argument == "--print-default-config") {
      std::cout << sim::defaultConfig();
      return 0;
    } else if (argument.rfind("--hox-", 0) == 0) {
      continue;  // for the server library (HoxServer::init)
    } else {
      return usage(argument);
    }
  }

  hox_log_id(0xA00, 0x310);
  hox_init(argc, argv);
  std::string text = sim::defaultConfig();
  if (!configPath.empty()) {
    std::ifstream file(configPath);
    if (!file) {
      std::cerr << "headunit_sim: cannot read " << configPath << "\n";
      return 1;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
  }

  try {
    sim::SimConfig config(text, requestLog);
    for (const auto& late : lateServices) config.registerLate(late.first, late.second);
    for (const auto& server : config.servers()) server->init(argc, argv);
    config.start();
    std::cout << "headunit_sim ready";
    for (const auto& server : config.servers()) std::cout << " " << server->getPort();
    std::cout << std::endl;
    std::unique_ptr<sim::BrowserResetOffer> offer;
    if (offerBrowserReset) {
      Poco::UInt16 controllerPort = 0;
      Poco::UInt16 registryPort = 0;
      for (const auto& server : config.servers()) {
        if (server->getService("factoryresetcontroller") != nullptr) controllerPort = server->getPort();
        if (server->getService("") != nullptr) registryPort = server->getPort();
      }
      if (controllerPort == 0 || registryPort == 0) {
        std::cerr << "headunit_sim: --offer-browser-reset needs a factory-reset controller and a registry\n";
      } else {
        offer = std::make_unique<sim::BrowserResetOffer>(registryPort, controllerPort, [](const std::string& line) {
          static std::mutex output;
          std::lock_guard<std::mutex> lock(output);
          std::cout << "factoryresetcontroller: " << line << std::endl;
        });
      }
    }
    ZIB::HoxServer::waitForTerminationRequest();
    offer.reset();
    config.stop();
  } catch (const Poco::Exception& error) {
    std::cerr << "headunit_sim: " << error.displayText() << "\n";
    hox_done(0);
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "headunit_sim: " << error.what() << "\n";
    hox_done(0);
    return 1;
  }
  hox_done(0);
  return 0;
}
