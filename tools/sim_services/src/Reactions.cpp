/*
 * Turns matching requests into further element changes, either merged into the request's own
 * change or queued by due time for one worker thread. requested() runs on the caller's thread and
 * only fills the queue; run() takes out entries as they fall due and apply() carries them out. The
 * rules are fixed after construction, which lets the queue hold plain pointers to them. The mutex
 * guards the queue and the stop flag, and is not held while a change is applied.
 */
#include "Reactions.h"

#include "SimResource.h"

#include <hox/HoxServer.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <stdexcept>

namespace sim {

namespace {

// Comparing as text lets the number 5 in a rule match "5" in a request, and null match the empty
// text.
std::string textOf(const Poco::Dynamic::Var& value) { return value.isEmpty() ? std::string() : value.toString(); }

std::string requiredText(const Poco::JSON::Object::Ptr& object, const std::string& name, const std::string& where) {
  if (object.isNull() || !object->has(name)) throw std::runtime_error(where + " needs \"" + name + "\"");
  return textOf(object->get(name));
}

std::atomic<bool> g_reactionsApart{false};

}  // namespace

void Reactions::setApart(bool apart) { g_reactionsApart.store(apart); }

Reactions::Reactions(ZIB::HoxServer& server, const Poco::JSON::Array::Ptr& rules, const std::string& where)
    : _server(server) {
  for (unsigned i = 0; rules && i < rules->size(); ++i) {
    const std::string ruleWhere = where + "[" + std::to_string(i) + "]";
    Poco::JSON::Object::Ptr rule = rules->getObject(i);
    if (rule.isNull()) throw std::runtime_error(ruleWhere + " is no object");
    Poco::JSON::Object::Ptr when = rule->getObject("when");
    Poco::JSON::Object::Ptr then = rule->getObject("then");
    Rule parsed;
    parsed.whenUri = requiredText(when, "uri", ruleWhere + ".when");
    parsed.attribute = requiredText(when, "attribute", ruleWhere + ".when");
    parsed.value = requiredText(when, "value", ruleWhere + ".when");
    parsed.thenUri = requiredText(then, "uri", ruleWhere + ".then");
    parsed.set = then->getObject("set");
    if (parsed.set.isNull()) throw std::runtime_error(ruleWhere + ".then needs an object \"set\"");
    const int delay = rule->optValue<int>("delayMs", 10);
    if (delay < 0) throw std::runtime_error(ruleWhere + ".delayMs must not be negative");
    parsed.delay = std::chrono::milliseconds(delay);
    _rules.push_back(parsed);
  }
  // Started last: a rule that throws above leaves no running thread behind, and _rules no longer
  // grows, so pointers into it stay valid.
  _thread = std::thread([this] { run(); });
}

Reactions::~Reactions() { stop(); }

void Reactions::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    // Pending reactions are dropped, but one already being applied finishes before the join
    // returns.
    _due.clear();
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Reactions::requested(const std::string& elementUri, const Poco::JSON::Object& body, Poco::JSON::Object& now) {
  // Taken before the lock, so waiting for the mutex does not push the due times back.
  const auto start = std::chrono::steady_clock::now();
  bool scheduled = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping) return;
    for (const Rule& rule : _rules) {
      if (rule.whenUri != elementUri || !body.has(rule.attribute)) continue;
      if (textOf(body.get(rule.attribute)) != rule.value) continue;
      const bool apart = g_reactionsApart.load();
      // Only a rule without delay on the requested element itself can join the request's change;
      // without delay on another element it is still queued, due at once.
      if (rule.delay.count() == 0 && rule.thenUri == elementUri && !apart) {
        // What the request sets itself stands.
        for (const auto& member : *rule.set)
          if (!body.has(member.first)) now.set(member.first, member.second);
        continue;
      }
      // Apart, a reaction never comes before the request's own change.
      _due.emplace(start + (apart ? std::max(rule.delay, std::chrono::milliseconds(kApartDelay)) : rule.delay), &rule);
      scheduled = true;
    }
  }
  if (scheduled) _changed.notify_all();
}

void Reactions::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    if (_due.empty()) {
      _changed.wait(lock);
      continue;
    }
    const auto when = _due.begin()->first;
    // After each wake the loop looks at the front again, because a reaction added meanwhile may be
    // due earlier than the one it waited for.
    if (std::chrono::steady_clock::now() < when) {
      _changed.wait_until(lock, when);
      continue;
    }
    const Rule* rule = _due.begin()->second;
    _due.erase(_due.begin());
    // Released so that requested() can go on queueing while the change is made and published.
    lock.unlock();
    apply(*rule);
    lock.lock();
  }
}

void Reactions::apply(const Rule& rule) {
  std::string elementId;
  auto* resource = dynamic_cast<SimResource*>(_server.resolve(rule.thenUri, elementId));
  if (resource == nullptr || elementId.empty()) {
    std::cerr << "headunit_sim: reaction on " << rule.thenUri << ": no such element\n";
    return;
  }
  try {
    resource->change(elementId, *rule.set);
  } catch (const std::exception& error) {
    std::cerr << "headunit_sim: reaction on " << rule.thenUri << ": " << error.what() << "\n";
  }
}

}  // namespace sim
