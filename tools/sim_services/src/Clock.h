// Elements of a simulated service that follow the machine's clock, as the
// head unit's time service publishes the current time.
#ifndef HEADUNIT_SIM_CLOCK_H
#define HEADUNIT_SIM_CLOCK_H

#include <Poco/JSON/Array.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZIB {
class HoxServer;
}

namespace sim {

/// The clock rules of one server: [{"uri": "<element URI>"}, ...]. Each
/// named element gets, now and then at every whole second of the machine's
/// clock, the attributes
///   "unix": <seconds since 1970-01-01 UTC>,
///   "date": "<year>-<month>-<day>"               (UTC, "2021-03-04"),
///   "time": "<hh>:<mm>:<ss>.<milliseconds>+00:00" (UTC, "05:06:07.000+00:00"),
/// published like any change. Outside changes in between (curl) stand until
/// the next second.
class Clock {
 public:
  /// Takes the rules; throws std::runtime_error naming `where` for a rule
  /// without "uri".
  Clock(ZIB::HoxServer& server, const Poco::JSON::Array::Ptr& rules, const std::string& where);
  /// Stops (see stop).
  ~Clock();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  /// Sets the elements once and starts the thread that sets them every
  /// second; throws std::runtime_error when an element does not exist.
  void start();
  /// Joins the thread; idempotent.
  void stop();

  /// The three attributes for one moment, as published.
  static std::string dateText(std::time_t seconds);
  static std::string timeText(std::time_t seconds, int milliseconds);

 private:
  void run();
  void tick(std::chrono::system_clock::time_point now);

  ZIB::HoxServer& _server;
  std::vector<std::string> _uris;
  std::mutex _mutex;  // guards _stopping
  std::condition_variable _wake;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace sim

#endif
