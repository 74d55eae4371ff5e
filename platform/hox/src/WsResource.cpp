/*
 * Gives a resource its base behaviour: publications are handed to the server's core, while element
 * and list requests are answered with a refusal. Each publish call notes the change first and then
 * queues work in the core, so nothing is sent to subscribers from here directly. When no server
 * can be reached, a publish call ends after noting the change.
 */
#include <hox/WsResource.h>

#include <hox/HoxElement.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsService.h>

#include "HoxServerCore.h"

#include <Poco/Exception.h>

namespace ZIB {

WsResource::WsResource(const std::string& name, HoxObject* parent) : HoxObject(name, parent), _ready(false) {}
// The core is handed plain pointers to this resource when publications are queued, so it has to
// forget the resource before the object is gone.
WsResource::~WsResource() {
  HoxServer* server = getServer();
  if (server != nullptr) server->core().forgetResource(this);
}

void WsResource::addElement(HoxElement* /*element*/) {
  throw Poco::NotImplementedException("resource keeps no elements", getURI());
}

HoxElement* WsResource::lookupElement(const std::string& /*id*/) { return nullptr; }

// The cast drops the changed marks on the caller's own element, so that element must not be an
// object defined const. Only its id goes into the queue, whereas publishElementSnapshot passes the
// element itself.
void WsResource::publishElement(const HoxElement* element) {
  if (element == nullptr) return;
  const_cast<HoxElement*>(element)->clearChangedAttributes();
  noteChange();
  HoxServer* server = getServer();
  if (server != nullptr) server->core().queueElementPublication(this, element->getId());
}

void WsResource::publishElementSnapshot(const HoxElement* element) {
  if (element == nullptr) return;
  const_cast<HoxElement*>(element)->clearChangedAttributes();
  noteChange();
  HoxServer* server = getServer();
  if (server != nullptr) server->core().queueElementSnapshot(this, *element);
}

void WsResource::publishList() {
  noteChange();
  HoxServer* server = getServer();
  if (server != nullptr) server->core().queueListPublication(this);
}

namespace {
// Builds the whole refusal from the action: "reading the list" becomes "reading the list is not
// offered by this resource".
void notAllowed(HoxResponse& response, const std::string& what) {
  response.sendErr(HOX_ERROR_METHOD_NOT_ALLOWED, what + " is not offered by this resource");
}
}  // namespace

void WsResource::onReadElement(const std::string&, HoxRequest&, HoxResponse& response) {
  notAllowed(response, "reading an element");
}
void WsResource::onReadElementList(HoxRequest&, HoxResponse& response) { notAllowed(response, "reading the list"); }
void WsResource::onUpdateElement(const std::string&, HoxRequest&, HoxResponse& response) {
  notAllowed(response, "updating an element");
}
void WsResource::onCreateElement(HoxRequest&, HoxResponse& response) { notAllowed(response, "creating an element"); }
void WsResource::onDeleteElement(const std::string&, HoxRequest&, HoxResponse& response) {
  notAllowed(response, "deleting an element");
}
void WsResource::onUpdateElementList(HoxRequest&, HoxResponse& response) { notAllowed(response, "updating the list"); }
void WsResource::onDeleteElementList(HoxRequest&, HoxResponse& response) { notAllowed(response, "deleting the list"); }

void WsResource::onPublishElement(WsSubscription&) {}
void WsResource::onPublishList(WsSubscription&, bool) {}

// Null when there is no parent or the parent is not a WsService.
WsService* WsResource::getService() const { return dynamic_cast<WsService*>(getParent()); }
bool WsResource::isReady() const { return _ready; }
void WsResource::setReady(bool ready) { _ready = ready; }

}  // namespace ZIB
