/*
 * Answers REST requests and WebSocket publications from one map of elements behind one read/write
 * lock. A request handler first sets up a RecordOnExit, then takes the lock, finds or filters
 * elements, logs the status, sends the answer and, after a change, publishes. Updates by request
 * pass through applyRequest, which merges in immediate reactions; change, seed, withhold and
 * restore alter elements without a request and trigger no reaction. Pointers into the map stay
 * valid only while the lock is held, so answers and publications are sent under it.
 */
#include "SimResource.h"

#include "Reactions.h"
#include "RequestLog.h"

#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/WsService.h>
#include <hox/WsSubscription.h>
#include <hox/util/StringUtil.h>

#include <Poco/NumberParser.h>

#include <algorithm>
#include <exception>

namespace sim {

namespace {

// Records a request before its answer goes out (the library writes an
// answer as soon as it is sent, so a client that has the answer finds its
// request in the log), or when its operation ends by an exception that the
// library answers afterwards (status 0 in the log).
class RecordOnExit {
 public:
  RecordOnExit(RequestLog& log, unsigned port, ZIB::HoxRequest& request, ZIB::HoxResponse& response)
      : _log(log), _port(port), _request(request), _response(response), _exceptions(std::uncaught_exceptions()) {}
  ~RecordOnExit() {
    // A request gets one log entry: once answering has recorded it, a later exception adds no
    // second one.
    if (_recorded) return;
    record(std::uncaught_exceptions() > _exceptions ? 0 : _response.getStatus());
  }
  /// Records now with the status of the answer about to be sent.
  void answering(int status) {
    if (_recorded) return;
    record(status);
  }

 private:
  RequestLog& _log;
  unsigned _port;
  ZIB::HoxRequest& _request;
  ZIB::HoxResponse& _response;
  // Exceptions in flight at construction. A higher count in the destructor, say 1 after 0, means
  // that this scope is being left by a throw; comparing counts also works when the handler itself
  // runs during another unwinding.
  int _exceptions;
  bool _recorded = false;

  void record(int status) {
    // Set before the attempt, so the destructor does not repeat a write that failed.
    _recorded = true;
    // The destructor may call this during unwinding, where an escaping exception would end the
    // process. A failed write costs the log entry, not the answer.
    try {
      _log.record(_port, _request.getMethod(), _request.getURI(), _request.getBody(), status,
                  {_request.get("Content-Type"), std::string()});
    } catch (...) {
    }
  }
};

// Orders by one sort key: numbers as numbers, other values as texts.
bool lessBy(const std::string& key, const ZIB::HoxElement* a, const ZIB::HoxElement* b) {
  std::string left;
  std::string right;
  if (key == "name") {
    left = a->getName();
    right = b->getName();
  } else if (key == "id" || key == "uri") {
    left = a->getId();
    right = b->getId();
  } else {
    // The casts rely on the list coming from matching, which takes its elements from _elements,
    // where each is a SimElement.
    left = static_cast<const SimElement*>(a)->attributeText(key);
    right = static_cast<const SimElement*>(b)->attributeText(key);
  }
  double leftNumber = 0;
  double rightNumber = 0;
  // With "9" and "10" both parse and 9 comes first; compared as texts, "10" would.
  if (Poco::NumberParser::tryParseFloat(left, leftNumber) && Poco::NumberParser::tryParseFloat(right, rightNumber))
    return leftNumber < rightNumber;
  return left < right;
}

void sortList(std::vector<const ZIB::HoxElement*>& list, const std::string& expression) {
  std::vector<std::string> keys;
  ZIB::Util::StringUtil::split(expression, ',', keys, true);
  // The first key decides: sort by the last key first, stably.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    const bool descending = !key->empty() && (*key)[0] == '-';
    const std::string name = descending ? key->substr(1) : *key;
    std::stable_sort(list.begin(), list.end(), [&](const ZIB::HoxElement* a, const ZIB::HoxElement* b) {
      // Descending swaps the arguments instead of negating the result: equal elements then still
      // compare as equal, which the sort requires and which keeps the order of earlier passes.
      return descending ? lessBy(name, b, a) : lessBy(name, a, b);
    });
  }
}

}  // namespace

SimResource::SimResource(const std::string& name, ZIB::HoxObject* parent, unsigned port, RequestLog& log,
                         const Poco::JSON::Object::Ptr& defaults)
    : ZIB::WsResource(name, parent), _port(port), _log(log), _defaults(defaults) {
  _ready = true;
}

SimResource::~SimResource() = default;

SimElement* SimResource::seed(const Poco::JSON::Object& attributes) {
  auto element = std::make_unique<SimElement>(this);
  // fromJSON skips "id", so a fixed id has to be set here, before getId supplies the map key.
  if (attributes.has(KEY_ID)) element->setUUID(attributes.get(KEY_ID).convert<std::string>());
  element->fromJSON(&attributes);
  element->clearChangedAttributes();
  SimElement* raw = element.get();
  ZIB::Util::ScopedWriteLock lock(_lock);
  // An element already stored under this id is destroyed and replaced. The map owns the new one,
  // so the returned pointer lasts only until it is erased or replaced.
  _elements[raw->getId()] = std::move(element);
  return raw;
}

void SimResource::setReactions(Reactions* reactions) { _reactions = reactions; }

void SimResource::change(const std::string& id, const Poco::JSON::Object& attributes) {
  ZIB::Util::ScopedWriteLock lock(_lock);
  auto found = _elements.find(id);
  if (found == _elements.end()) throw ZIB::HoxNotFoundException("no such element", id);
  bool changed = false;
  for (const auto& member : attributes) {
    const Poco::Dynamic::Var old = found->second->attribute(member.first);
    bool same = false;
    try {
      // The types must agree as well as the texts: a stored number 5 and a new text "5" count as a
      // change. So does a null on either side.
      same = !old.isEmpty() && !member.second.isEmpty() && old.type() == member.second.type() &&
             old.toString() == member.second.toString();
    } catch (const Poco::Exception&) {
      same = false;  // objects and lists count as changed
    }
    if (!same) changed = true;
  }
  // Setting the values an element already has stays silent: neither the element nor the list is
  // published.
  if (!changed) return;
  found->second->fromJSON(&attributes);
  publishElement(found->second.get());
  publishList();
}

std::vector<Poco::JSON::Object::Ptr> SimResource::withhold(const std::string& name) {
  std::vector<Poco::JSON::Object::Ptr> taken;
  ZIB::Util::ScopedWriteLock lock(_lock);
  for (auto it = _elements.begin(); it != _elements.end();) {
    if (it->second->getName() != name) {
      ++it;
      continue;
    }
    Poco::JSON::Object::Ptr attributes = new Poco::JSON::Object;
    // The copy is made before the erase destroys the element, and it carries the id so that seed
    // can give the restored element the same one.
    it->second->toJSON(*attributes, ZIB::HoxQueryOption::fromQuery(""), 0);
    taken.push_back(attributes);
    it = _elements.erase(it);
  }
  return taken;
}

void SimResource::restore(const std::vector<Poco::JSON::Object::Ptr>& elements) {
  // seed takes the write lock for each element, so none is held here, and readers may see part of
  // the set in between. The list is published once, after the last.
  for (const auto& attributes : elements) seed(*attributes);
  publishList();
}

void SimResource::applyRequest(SimElement& element, const Poco::JSON::Object::Ptr& body) {
  element.fromJSON(body);
  if (_reactions == nullptr) return;
  Poco::JSON::Object now;
  // Runs under the caller's write lock and collects in now what belongs to this change. Merging it
  // before the caller publishes lets subscribers see the request and these effects as one state.
  _reactions->requested(element.getURI(), *body, now);
  if (now.size() > 0) element.fromJSON(&now);
}

void SimResource::addElement(ZIB::HoxElement* element) {
  SimElement* simElement = dynamic_cast<SimElement*>(element);
  // Thrown before the map takes ownership, so a refused element still belongs to the caller.
  if (simElement == nullptr) throw Poco::InvalidArgumentException("not an element of a simulated service");
  ZIB::Util::ScopedWriteLock lock(_lock);
  _elements[simElement->getId()].reset(simElement);
}

ZIB::HoxElement* SimResource::lookupElement(const std::string& id) {
  ZIB::Util::ScopedReadLock lock(_lock);
  auto found = _elements.find(id);
  // The lock ends with this call. A caller that goes on using the pointer must hold the lock
  // itself, as onReadElement and onPublishElement do.
  return found == _elements.end() ? nullptr : found->second.get();
}

// The caller holds the lock, since the result points into _elements. The map is walked in id
// order, so elements that tie on every sort key stay ordered by id as text, "10" before "9".
std::vector<const ZIB::HoxElement*> SimResource::matching(const ZIB::HoxQueryOption& option) const {
  std::vector<const ZIB::HoxElement*> list;
  for (const auto& entry : _elements) {
    if (entry.second->match(option) && entry.second->textSearch(option)) list.push_back(entry.second.get());
  }
  if (list.size() > 1) sortList(list, option.getSort());
  return list;
}

void SimResource::applyDefaults(SimElement& element) {
  if (_defaults.isNull()) return;
  Poco::JSON::Object attributes;
  for (const auto& member : *_defaults) {
    // A copy, so that replacing a "$create" rule by its reference leaves the rule in _defaults for
    // the next element.
    Poco::Dynamic::Var value = member.second;
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
      Poco::JSON::Object::Ptr rule = value.extract<Poco::JSON::Object::Ptr>();
      if (rule->has("$create")) {
        ZIB::WsService* service = getService();
        SimResource* target =
            service == nullptr ? nullptr
                               : dynamic_cast<SimResource*>(service->getResource(rule->getValue<std::string>("$create")));
        // Without such a resource in the service the attribute is left out of the new element.
        if (target == nullptr) continue;
        Poco::JSON::Object empty;
        SimElement* made = target->seed(empty);
        // seed does not publish, so the target's subscribers are told here, before the element
        // that refers to the new one is stored.
        target->publishList();
        Poco::JSON::Object::Ptr reference = new Poco::JSON::Object;
        reference->set(KEY_URI, made->getURI());
        value = reference;
      }
    }
    attributes.set(member.first, value);
  }
  element.fromJSON(&attributes);
}

void SimResource::onReadElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  // Held until the answer is sent, so that no other request can erase the element meanwhile.
  // lookupElement takes the read lock again on this thread, so the lock has to allow nested reads.
  ZIB::Util::ScopedReadLock lock(_lock);
  ZIB::HoxElement* element = lookupElement(id);
  if (element == nullptr) throw ZIB::HoxNotFoundException("no such element", id);
  recorder.answering(200);
  response.sendOk(element);
}

void SimResource::onReadElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  ZIB::Util::ScopedReadLock lock(_lock);
  recorder.answering(200);
  response.sendOk(matching(request.getQueryOption()), nullptr);
}

void SimResource::onUpdateElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  // Read before locking: a body that fails to parse throws with nothing changed, and the recorder
  // logs status 0.
  Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
  ZIB::Util::ScopedWriteLock lock(_lock);
  auto found = _elements.find(id);
  if (found == _elements.end()) throw ZIB::HoxNotFoundException("no such element", id);
  applyRequest(*found->second, body);
  recorder.answering(200);
  response.sendOk();
  publishElement(found->second.get());
  publishList();
}

void SimResource::onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
  auto element = std::make_unique<SimElement>(this);
  // Done before the write lock is taken, because a "$create" default locks and publishes another
  // resource. The element is not in the map yet, so no other thread can see it.
  applyDefaults(*element);
  element->fromJSON(body);
  element->clearChangedAttributes();
  SimElement* raw = element.get();
  ZIB::Util::ScopedWriteLock lock(_lock);
  _elements[raw->getId()] = std::move(element);
  recorder.answering(201);
  // Still under the lock, because another request could delete the element behind raw once it is
  // stored.
  response.sendCreated(raw);
  publishList();
}

void SimResource::onDeleteElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  ZIB::Util::ScopedWriteLock lock(_lock);
  auto found = _elements.find(id);
  if (found == _elements.end()) throw ZIB::HoxNotFoundException("no such element", id);
  const std::set<std::string>& fields = request.getQueryOption().getFields();
  // Fields in the query select attributes to remove and the element stays: with the field "a" it
  // only loses a. Without fields the whole element goes, and only the list is left to publish.
  if (!fields.empty()) {
    found->second->deleteAttributes(fields);
    recorder.answering(200);
    response.sendOk();
    publishElement(found->second.get());
    publishList();
    return;
  }
  _elements.erase(found);
  recorder.answering(200);
  response.sendOk();
  publishList();
}

void SimResource::onUpdateElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
  ZIB::Util::ScopedWriteLock lock(_lock);
  for (auto& entry : _elements) {
    // Each element is tested once, just before its own update, so a body that alters the filtered
    // attribute does not affect which others match. No match at all still answers 200 and
    // publishes the list.
    if (!entry.second->match(request.getQueryOption()) || !entry.second->textSearch(request.getQueryOption())) continue;
    applyRequest(*entry.second, body);
    publishElement(entry.second.get());
  }
  recorder.answering(200);
  response.sendOk();
  publishList();
}

void SimResource::onDeleteElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) {
  RecordOnExit recorder(_log, _port, request, response);
  const ZIB::HoxQueryOption& option = request.getQueryOption();
  ZIB::Util::ScopedWriteLock lock(_lock);
  bool erased = false;
  for (auto it = _elements.begin(); it != _elements.end();) {
    if (!it->second->match(option) || !it->second->textSearch(option)) {
      ++it;
      continue;
    }
    if (!option.getFields().empty()) {
      it->second->deleteAttributes(option.getFields());
      publishElement(it->second.get());
      ++it;
    } else {
      // erase returns the next position; advancing the old iterator would use a destroyed entry.
      it = _elements.erase(it);
      erased = true;
    }
  }
  recorder.answering(200);
  response.sendOk();
  // A deletion without fields that matched nothing leaves the list unpublished; one with fields
  // publishes it even then.
  if (erased || !option.getFields().empty()) publishList();
}

bool SimResource::refToJSON(const std::string& id, Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                            int level) {
  ZIB::Util::ScopedReadLock lock(_lock);
  auto found = _elements.find(id);
  // An unknown id leaves object untouched, and false tells the caller that the reference was not
  // resolved.
  if (found == _elements.end()) return false;
  found->second->toJSON(object, option, level);
  return true;
}

void SimResource::onPublishElement(ZIB::WsSubscription& subscription) {
  ZIB::Util::ScopedReadLock lock(_lock);
  ZIB::HoxElement* element = lookupElement(subscription.getElementId());
  // The element may have been deleted by the time its publication is due; nothing is sent then.
  if (element != nullptr) subscription.sendElement(element);
}

void SimResource::onPublishList(ZIB::WsSubscription& subscription, bool /*initial*/) {
  ZIB::Util::ScopedReadLock lock(_lock);
  // Filter and sorting come from the subscription's own query, so two subscribers of this resource
  // can receive different lists.
  subscription.sendElementList(matching(subscription.getQueryOption()), nullptr);
}

}  // namespace sim
