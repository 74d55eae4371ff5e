// Builds the simulated services from a configuration.
#ifndef HEADUNIT_SIM_SIM_CONFIG_H
#define HEADUNIT_SIM_SIM_CONFIG_H

#include "Clock.h"
#include "Reactions.h"
#include "RequestLog.h"

#include <hox/HoxServer.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class SimResource;

/// The servers of one configuration:
/// {"requestLog": "<file>",
///  "servers": [{"port": <n>, "control": <bool>, "reactions": [...], "clocks": [...],
///               "services": [{"name": "<service>", "resources": [
///      {"name": "<resource>", "defaults": {...}, "elements": [{"id": "...", ...}]}]}]}]}
/// A service or resource with the empty name is served at "/" (the
/// service registry lists its entries there); a service name may have
/// several segments ("api/v1/audiomanagement"), and several services may
/// share a port. With "control" the server also serves the control resource
/// "/headunit_sim/failures" (FailureControl); "reactions" are the rules of
/// Reactions over the elements of that server, "clocks" those of Clock
/// (elements that follow the machine's clock). Every server records
/// WebSocket subscribe and unsubscribe messages in the request log.
class SimConfig {
 public:
  /// Parses the text; throws Poco::Exception (syntax) or std::runtime_error
  /// (a missing or wrong member) with a message naming the place.
  /// `requestLogOverride`, when not empty, replaces "requestLog".
  SimConfig(const std::string& text, const std::string& requestLogOverride);
  ~SimConfig();

  /// The configuration text of one server of `text` (the one on `port`),
  /// moved to `newPort` (0: a free port), for tests and benchmarks that run
  /// one simulated service in their own process.
  static std::string serverAlone(const std::string& text, unsigned port, unsigned newPort);

  /// Withholds the service registry's entries named `service` until
  /// `delay` after start (a service that comes up late); call before
  /// start. Throws std::runtime_error when no registry lists it.
  void registerLate(const std::string& service, std::chrono::milliseconds delay);

  /// Starts every server and clock; throws when a port cannot be opened.
  void start();
  /// Stops and deletes every server.
  void stop();

  const std::vector<std::unique_ptr<ZIB::HoxServer>>& servers() const;
  const RequestLog& requestLog() const;

 private:
  std::unique_ptr<RequestLog> _log;
  std::vector<std::unique_ptr<Reactions>> _reactions;
  std::vector<std::unique_ptr<Clock>> _clocks;
  std::vector<std::unique_ptr<ZIB::HoxServer>> _servers;

  struct LateEntries {
    SimResource* registry;
    std::vector<Poco::JSON::Object::Ptr> entries;
    std::chrono::milliseconds delay;
  };
  void registerLateEntries();
  std::vector<LateEntries> _late;
  std::mutex _lateMutex;  // guards _stopping
  std::condition_variable _lateWake;
  bool _stopping = false;
  std::thread _lateThread;  // adds the withheld entries when they fall due
};

}  // namespace sim

#endif
