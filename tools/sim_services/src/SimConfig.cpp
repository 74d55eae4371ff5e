/*
 * Builds a set of simulated servers from JSON text and runs them together with the threads that
 * change their elements. The constructor creates the log first, then for each server its optional
 * failure control, reactions and clocks, and finally its services with their seeded elements.
 * Entries to be registered late are set aside between construction and start(), which brings up
 * servers, clocks and the late thread in that order. stop() ends the threads before the servers
 * they work on.
 */
#include "SimConfig.h"

#include "FailureControl.h"
#include "SimResource.h"

#include <hox/WsService.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

Poco::JSON::Object::Ptr objectAt(const Poco::JSON::Array::Ptr& array, std::size_t index, const std::string& where) {
  Poco::JSON::Object::Ptr object = array->getObject(static_cast<unsigned>(index));
  if (object.isNull()) throw std::runtime_error(where + "[" + std::to_string(index) + "] is no object");
  return object;
}

Poco::JSON::Array::Ptr arrayOf(const Poco::JSON::Object::Ptr& object, const std::string& name, const std::string& where,
                               bool required) {
  // getArray gives null both for a missing member and for one that is no array, so an optional
  // member of the wrong type counts as absent.
  Poco::JSON::Array::Ptr array = object->getArray(name);
  if (array.isNull() && required) throw std::runtime_error(where + " needs an array \"" + name + "\"");
  return array;
}

}  // namespace

SimConfig::SimConfig(const std::string& text, const std::string& requestLogOverride) {
  Poco::JSON::Parser parser;
  Poco::Dynamic::Var parsed = parser.parse(text);
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) throw std::runtime_error("the configuration is no object");
  Poco::JSON::Object::Ptr root = parsed.extract<Poco::JSON::Object::Ptr>();
  std::string logPath = root->optValue<std::string>("requestLog", "");
  if (!requestLogOverride.empty()) logPath = requestLogOverride;
  // Created before any server because the observers, failure controls and resources below all
  // write to this one log.
  _log = std::make_unique<RequestLog>(logPath);

  Poco::JSON::Array::Ptr servers = arrayOf(root, "servers", "the configuration", true);
  for (std::size_t s = 0; s < servers->size(); ++s) {
    const std::string serverWhere = "servers[" + std::to_string(s) + "]";
    Poco::JSON::Object::Ptr serverConfig = objectAt(servers, s, "servers");
    const int port = serverConfig->optValue<int>("port", -1);
    if (port < 0 || port > 65535) throw std::runtime_error(serverWhere + " needs a \"port\" from 0 to 65535");
    auto server = std::make_unique<ZIB::HoxServer>("sim:" + std::to_string(port), static_cast<Poco::UInt16>(port));
    // A reference to the log object itself, which the observer can keep after this constructor has
    // returned.
    RequestLog& log = *_log;
    server->setMessageObserver(
        [&log, port](const std::string& type, const std::string& event, const std::string& text, int code) {
          log.record(static_cast<unsigned>(port), type == "subscribe" ? "SUBSCRIBE" : "UNSUBSCRIBE", event, text, code);
        });
    if (serverConfig->optValue<bool>("control", false)) {
      auto* control = new ZIB::WsService("headunit_sim", nullptr);
      server->addService(control);
      auto* failures = new FailureControl(control, static_cast<unsigned>(port), log);
      control->addResource(failures);
      server->setRequestFilter([failures](const ZIB::HoxRequest& request) { return failures->decide(request); });
    }
    // Stays null for a server without rules. Otherwise all resources of this server share the one
    // object, so a request to one resource can change an element of another.
    Reactions* reactions = nullptr;
    if (serverConfig->has("reactions")) {
      _reactions.push_back(
          std::make_unique<Reactions>(*server, arrayOf(serverConfig, "reactions", serverWhere, true), serverWhere + ".reactions"));
      reactions = _reactions.back().get();
    }
    // Only the rules are read here. The elements they name are seeded further down, so whether
    // they exist is checked in Clock::start().
    if (serverConfig->has("clocks"))
      _clocks.push_back(
          std::make_unique<Clock>(*server, arrayOf(serverConfig, "clocks", serverWhere, true), serverWhere + ".clocks"));
    Poco::JSON::Array::Ptr services = arrayOf(serverConfig, "services", serverWhere, true);
    for (std::size_t v = 0; v < services->size(); ++v) {
      const std::string serviceWhere = serverWhere + ".services[" + std::to_string(v) + "]";
      Poco::JSON::Object::Ptr serviceConfig = objectAt(services, v, serverWhere + ".services");
      auto* service = new ZIB::WsService(serviceConfig->optValue<std::string>("name", ""), nullptr);
      server->addService(service);
      Poco::JSON::Array::Ptr resources = arrayOf(serviceConfig, "resources", serviceWhere, true);
      for (std::size_t r = 0; r < resources->size(); ++r) {
        Poco::JSON::Object::Ptr resourceConfig = objectAt(resources, r, serviceWhere + ".resources");
        auto* resource = new SimResource(resourceConfig->optValue<std::string>("name", ""), service,
                                         static_cast<unsigned>(port), *_log, resourceConfig->getObject("defaults"));
        resource->setReactions(reactions);
        service->addResource(resource);
        Poco::JSON::Array::Ptr elements = arrayOf(resourceConfig, "elements", serviceWhere, false);
        if (elements.isNull()) continue;
        for (std::size_t e = 0; e < elements->size(); ++e)
          resource->seed(*objectAt(elements, e, serviceWhere + ".resources.elements"));
      }
    }
    // Moving the unique_ptr leaves the server at its address, so the references held by its
    // reactions and clocks stay valid.
    _servers.push_back(std::move(server));
  }
}

SimConfig::~SimConfig() { stop(); }

// Copies out the configuration of the servers on one port and gives them another, for example
// 49600 replaced by 49700. Only "servers" goes into the result, so a "requestLog" of the original
// text is not carried over.
std::string SimConfig::serverAlone(const std::string& text, unsigned port, unsigned newPort) {
  Poco::JSON::Parser parser;
  Poco::JSON::Object::Ptr config = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
  Poco::JSON::Array::Ptr servers = arrayOf(config, "servers", "the configuration", true);
  Poco::JSON::Array::Ptr kept = new Poco::JSON::Array;
  for (std::size_t s = 0; s < servers->size(); ++s) {
    Poco::JSON::Object::Ptr server = objectAt(servers, s, "servers");
    if (server->optValue<int>("port", -1) != static_cast<int>(port)) continue;
    server->set("port", static_cast<int>(newPort));
    kept->add(server);
  }
  if (kept->size() == 0) throw std::runtime_error("no server on port " + std::to_string(port));
  Poco::JSON::Object result;
  result.set("servers", kept);
  std::ostringstream out;
  result.stringify(out);
  return out.str();
}

// Call this before start(): the late thread is started only if something is set aside by then, and
// it sorts and reads _late without expecting additions. The registry is the resource with the
// empty name in the service with the empty name, and the first server whose registry lists the
// service is the only one affected.
void SimConfig::registerLate(const std::string& service, std::chrono::milliseconds delay) {
  for (const auto& server : _servers) {
    ZIB::WsService* root = server->getService("");
    auto* registry = root == nullptr ? nullptr : dynamic_cast<SimResource*>(root->getResource(""));
    if (registry == nullptr) continue;
    std::vector<Poco::JSON::Object::Ptr> entries = registry->withhold(service);
    if (!entries.empty()) {
      _late.push_back(LateEntries{registry, entries, delay});
      return;
    }
  }
  throw std::runtime_error("no service registry lists \"" + service + "\"");
}

void SimConfig::start() {
  // Servers come first, then the clocks, whose start() throws if one of their elements is missing.
  for (auto& server : _servers) server->start();
  for (auto& clock : _clocks) clock->start();
  if (!_late.empty()) _lateThread = std::thread([this] { registerLateEntries(); });
}

void SimConfig::registerLateEntries() {
  // All delays count from this one moment: 500 ms and 200 ms give registrations at 200 and 500,
  // not at 200 and 700. Sorting puts the shorter wait first, and equal delays keep the order of
  // the registerLate calls.
  const auto started = std::chrono::steady_clock::now();
  std::stable_sort(_late.begin(), _late.end(),
                   [](const LateEntries& a, const LateEntries& b) { return a.delay < b.delay; });
  std::unique_lock<std::mutex> lock(_lateMutex);
  for (const LateEntries& late : _late) {
    // True means that stop() was called; the entries still waiting are then not registered.
    if (_lateWake.wait_until(lock, started + late.delay, [this] { return _stopping; })) return;
    late.registry->restore(late.entries);
  }
}

// Also called by the destructor. A second call finds no joinable late thread and no servers left,
// so it does no harm.
void SimConfig::stop() {
  {
    std::lock_guard<std::mutex> lock(_lateMutex);
    _stopping = true;
  }
  _lateWake.notify_all();
  // Joined before the servers go, since the thread uses registry pointers that lead into them.
  if (_lateThread.joinable()) _lateThread.join();
  // Reactions and clocks change elements of the servers: they end first.
  for (auto& clock : _clocks) clock->stop();
  for (auto& reactions : _reactions) reactions->stop();
  for (auto& server : _servers) server->shutdown(true);
  // From here on servers() gives an empty list, and server pointers taken from it earlier are no
  // longer valid.
  _servers.clear();
}

const std::vector<std::unique_ptr<ZIB::HoxServer>>& SimConfig::servers() const { return _servers; }
const RequestLog& SimConfig::requestLog() const { return *_log; }

}  // namespace sim
