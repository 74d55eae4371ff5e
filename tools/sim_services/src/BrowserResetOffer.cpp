/*
 * Polls from its own thread: each pass makes short REST exchanges in which a failure simply ends
 * the pass early or skips a step, so that the next pass tries again. A pass first reads back the
 * state of what was offered, then goes from the registry to the browser's port, from there to the
 * reset element's URI, and finally posts that URI to the controller. The URIs and the last state
 * shown carry over between passes and belong to the polling thread alone, so they need no lock;
 * the mutex covers just the stop flag.
 */
#include "BrowserResetOffer.h"

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <exception>

namespace sim {

namespace {

const char kBrowserReset[] = "browser_reset";
const char kResettables[] = "/factoryresetcontroller/resettables";

// One REST exchange with a service on the local host; the answer's JSON body,
// or null when it could not be had (nothing serves there yet, an error).
Poco::JSON::Object::Ptr exchange(Poco::UInt16 port, const std::string& method, const std::string& uri,
                                 const Poco::JSON::Object* body = nullptr, std::string* location = nullptr) {
  // Every failure becomes null here, including a status outside 200 to 299, so callers treat a
  // service that is not up yet and one that refuses alike. The two-second timeout keeps a silent
  // peer from holding up the polling for long.
  try {
    ZIB::HoxClient client(ZIB::HoxClientConnectOption(port, "127.0.0.1"));
    client.setTimeout(Poco::Timespan(2, 0));
    ZIB::HoxClientRequest request(method, uri);
    if (body != nullptr) request.setBody(*body);
    ZIB::HoxServerResponse response(request);
    client.send(request, response);
    if (response.getStatus() < 200 || response.getStatus() > 299) return nullptr;
    if (location != nullptr) *location = response.get("Location");
    return response.getBodyAsJSON();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The attribute of an object as text, or "".
std::string text(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  if (object.isNull() || !object->has(key)) return std::string();
  try {
    return object->get(key).convert<std::string>();
  } catch (const Poco::Exception&) {
    return std::string();
  }
}

}  // namespace

// The thread starts in the initializer list and calls run() at once. This works because _thread is
// the last member declared: members are initialized in declaration order, so all that run() and
// look() use exists by then. Keep it last.
BrowserResetOffer::BrowserResetOffer(Poco::UInt16 registryPort, Poco::UInt16 controllerPort, Output output,
                                     long pollMillis)
    : _registryPort(registryPort), _controllerPort(controllerPort), _output(std::move(output)),
      _pollMillis(pollMillis), _thread([this] { run(); }) {}

BrowserResetOffer::~BrowserResetOffer() {
  {
    // Setting the flag under the mutex keeps run() from checking it, finding it false and then
    // missing the notification before it waits.
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _stop.notify_all();
  _thread.join();
}

void BrowserResetOffer::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    // The exchanges run unlocked, so the destructor can set the flag meanwhile. Its join still
    // waits for the look() in progress.
    lock.unlock();
    look();
    lock.lock();
    _stop.wait_for(lock, std::chrono::milliseconds(_pollMillis), [this] { return _stopping; });
  }
}

void BrowserResetOffer::look() {
  // The result the browser reported on the offered resettable, shown once.
  if (!_offered.empty()) {
    Poco::JSON::Object::Ptr answer = exchange(_controllerPort, "GET", _offered);
    const std::string state = answer.isNull() ? std::string() : text(answer->getObject("data"), "state");
    // Only a change of state is shown: "ok" seen on two passes gives one line, while "ok", "idle",
    // "ok" gives two, because "idle" is remembered as well. A failed read leaves the remembered
    // state as it was.
    if ((state == "ok" || state == "failed") && state != _shownState) _output("browser_reset reports " + state);
    if (!state.empty()) _shownState = state;
  }

  // Where the registry lists the browser's "FactoryReset" service.
  Poco::JSON::Object::Ptr registry = exchange(_registryPort, "GET", "/?name=FactoryReset");
  Poco::JSON::Array::Ptr entries = registry.isNull() ? nullptr : registry->getArray("data");
  if (entries.isNull() || entries->size() == 0) return;
  Poco::UInt16 port = 0;
  try {
    // Only the first entry counts. An entry that is no object, or whose port is missing or no
    // number, makes Poco throw, and the pass ends.
    port = static_cast<Poco::UInt16>(entries->getObject(0)->get("port").convert<int>());
  } catch (const Poco::Exception&) {
    return;
  }

  // The browser's reset element, once its service serves it.
  Poco::JSON::Object::Ptr resets = exchange(port, "GET", "/FactoryReset/resets");
  Poco::JSON::Array::Ptr list = resets.isNull() ? nullptr : resets->getArray("data");
  if (list.isNull()) return;
  std::string resetUri;
  for (std::size_t i = 0; i < list->size(); ++i) {
    Poco::JSON::Object::Ptr reset = list->getObject(static_cast<unsigned>(i));
    if (text(reset, "name") == kBrowserReset) resetUri = text(reset, "uri");
  }
  // An unchanged URI means the controller already has this element, so nothing is posted again.
  if (resetUri.empty() || resetUri == _resetUri) return;

  Poco::JSON::Object body;
  body.set("resettableClientsResets", resetUri);
  // The first offer, or one the controller no longer answers for, is created with all its
  // attributes. Otherwise the body holds just the new element URI, which leaves the resettable's
  // other attributes out of the update.
  if (_offered.empty() || exchange(_controllerPort, "GET", _offered).isNull()) {
    body.set("name", kBrowserReset);
    body.set("category", "webApps");
    body.set("isFactoryDefault", false);
    body.set("state", "idle");
    std::string location;
    if (exchange(_controllerPort, "POST", kResettables, &body, &location).isNull() || location.empty()) return;
    _offered = location;
  } else if (exchange(_controllerPort, "POST", _offered, &body).isNull()) {
    return;
  }
  // Remembered only after the controller accepted the post; after a failure the URI still differs
  // on the next pass, which posts again.
  _resetUri = resetUri;
  _output("offers " + std::string(kBrowserReset) + " " + _offered + " for " + resetUri);
}

}  // namespace sim
