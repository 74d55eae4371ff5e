// Changes a simulated service makes by itself in answer to a request, as a
// neighbour reacts rather than a store keeps.
#ifndef HEADUNIT_SIM_REACTIONS_H
#define HEADUNIT_SIM_REACTIONS_H

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZIB {
class HoxServer;
}

namespace sim {

/// The reaction rules of one server:
///   {"when": {"uri": "<element URI>", "attribute": "<name>", "value": <value>},
///    "then": {"uri": "<element URI>", "set": {<attributes>}},
///    "delayMs": <n, default 10>}
/// When a REST request (POST or PUT) sets the attribute of the element to
/// the value (compared as text), the attributes of "then" are set on its
/// element `delayMs` later and published like any change, when they change
/// anything. A rule with "delayMs" 0 on the requested element itself is part
/// of the request's own change (one publication, as a service that mutes a
/// source in the same step as it idles it) and leaves alone what the
/// request sets itself (unless reactions are apart, see setApart). A
/// reaction's own change
/// triggers nothing, so rules cannot loop. Later changes run one at a time on
/// a thread of this object, in the order they fall due.
class Reactions {
 public:
  /// Takes the rules; throws std::runtime_error naming `where` for a rule
  /// that lacks a member.
  Reactions(ZIB::HoxServer& server, const Poco::JSON::Array::Ptr& rules, const std::string& where);
  /// Stops (see stop).
  ~Reactions();

  Reactions(const Reactions&) = delete;
  Reactions& operator=(const Reactions&) = delete;

  /// Called by a resource when a request changes `elementUri` with `body`,
  /// before it publishes the change: puts into `now` what belongs to the
  /// same change and schedules the reactions that come later.
  void requested(const std::string& elementUri, const Poco::JSON::Object& body, Poco::JSON::Object& now);
  /// Drops the reactions not yet due and joins the thread; idempotent.
  void stop();

  /// Reactions apart (headunit_sim --reactions-apart), for every server of
  /// the process: a rule with "delayMs" 0 on the requested element is no
  /// longer part of the request's change but a change of its own, published
  /// kApartDelay after it, as a real audio management publishes a post it
  /// took and then, separately, what it did about it.
  static void setApart(bool apart);
  static constexpr std::chrono::milliseconds kApartDelay{5};

 private:
  struct Rule {
    std::string whenUri;
    std::string attribute;
    std::string value;
    std::string thenUri;
    Poco::JSON::Object::Ptr set;
    std::chrono::milliseconds delay;
  };
  void run();
  void apply(const Rule& rule);

  ZIB::HoxServer& _server;
  std::vector<Rule> _rules;
  std::mutex _mutex;  // guards _due, _stopping
  std::condition_variable _changed;
  std::multimap<std::chrono::steady_clock::time_point, const Rule*> _due;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace sim

#endif
