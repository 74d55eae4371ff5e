/*
 * Writes the current UTC time into a fixed list of elements, once from the caller of start() and
 * then from a thread that wakes at each whole second. The constructor only collects the URIs, and
 * they are resolved anew on each tick, so the elements need not exist until start(). The mutex
 * protects the stop flag and is released during a tick.
 */
#include "Clock.h"

#include "SimResource.h"

#include <hox/HoxServer.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace sim {

namespace {

// Gives null unless the URI leads to a SimResource and names an element in it; a URI of the
// resource itself leaves elementId empty.
SimResource* resourceOf(ZIB::HoxServer& server, const std::string& uri, std::string& elementId) {
  auto* resource = dynamic_cast<SimResource*>(server.resolve(uri, elementId));
  return elementId.empty() ? nullptr : resource;
}

}  // namespace

Clock::Clock(ZIB::HoxServer& server, const Poco::JSON::Array::Ptr& rules, const std::string& where) : _server(server) {
  for (unsigned i = 0; rules && i < rules->size(); ++i) {
    Poco::JSON::Object::Ptr rule = rules->getObject(i);
    const std::string ruleWhere = where + "[" + std::to_string(i) + "]";
    if (rule.isNull() || !rule->has("uri")) throw std::runtime_error(ruleWhere + " needs \"uri\"");
    _uris.push_back(rule->getValue<std::string>("uri"));
  }
}

Clock::~Clock() { stop(); }

std::string Clock::dateText(std::time_t seconds) {
  // tm_year counts from 1900 and tm_mon from 0, so 1614834367 seconds give 121, 2 and 4, printed
  // as "2021-03-04".
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return text;
}

std::string Clock::timeText(std::time_t seconds, int milliseconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d+00:00", utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
  return text;
}

void Clock::start() {
  // All URIs are checked before the first tick, so a wrong one throws before any element is
  // changed or the thread exists.
  for (const std::string& uri : _uris) {
    std::string elementId;
    if (resourceOf(_server, uri, elementId) == nullptr) throw std::runtime_error("clock: no element " + uri);
  }
  tick(std::chrono::system_clock::now());
  _thread = std::thread([this] { run(); });
}

void Clock::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  // Not joinable when start() was not called or an earlier stop() has joined already, which makes
  // repeated calls harmless.
  if (_thread.joinable()) _thread.join();
}

void Clock::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    // Wake just after the next whole second of the machine's clock; the
    // wait runs on the system clock, so a clock that is set moves it too.
    const auto now = std::chrono::system_clock::now();
    // Cutting off the fraction and adding one second turns 05:06:07.250 into 05:06:08.000.
    // Computing it afresh each round keeps the time a tick takes from adding up as drift.
    const auto next = std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(1);
    if (_wake.wait_until(lock, next, [this] { return _stopping; })) break;
    lock.unlock();
    tick(std::chrono::system_clock::now());
    lock.lock();
  }
}

void Clock::tick(std::chrono::system_clock::time_point now) {
  const auto sinceEpoch = now.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
  // The remainder within the second: 1614834367007 ms gives 7, which timeText prints as ".007".
  const int milliseconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  Poco::JSON::Object attributes;
  attributes.set("unix", static_cast<Poco::Int64>(seconds));
  attributes.set("date", dateText(seconds));
  attributes.set("time", timeText(seconds, milliseconds));
  for (const std::string& uri : _uris) {
    std::string elementId;
    SimResource* resource = resourceOf(_server, uri, elementId);
    // An element that no longer resolves is skipped, and the remaining ones still get the time.
    if (resource == nullptr) continue;
    try {
      resource->change(elementId, attributes);
    } catch (const std::exception& error) {
      // Deleted from outside (curl): the clock goes on with the others.
      std::cerr << "headunit_sim: clock on " << uri << ": " << error.what() << "\n";
    }
  }
}

}  // namespace sim
