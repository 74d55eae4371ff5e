// Base of the resources of a service.
#ifndef HOX_WS_RESOURCE_H
#define HOX_WS_RESOURCE_H

#include <hox/HoxObject.h>

#include <string>

namespace ZIB {

class HoxElement;
class HoxRequest;
class HoxResponse;
class WsService;
class WsSubscription;

/// A resource ("/<service>/<resource>") with its elements
/// ("/<service>/<resource>/<id>"). The server calls its operations on its
/// request threads, several at a time, and its publication operations on its
/// publisher thread:
///
///   GET    resource  -> onReadElementList     GET    element -> onReadElement
///   POST   resource  -> onCreateElement       POST   element -> onUpdateElement
///   PUT    resource  -> onUpdateElementList   PUT    element -> onUpdateElement
///   DELETE resource  -> onDeleteElementList   DELETE element -> onDeleteElement
///
/// An operation answers through the response. Exceptions leaving it are
/// answered by the server: HoxNotFoundException 404, HoxBadRequestException
/// and the JSON library's conversion and syntax errors 400, a lock time-out
/// 503, anything else 500. The defaults answer 405 (no such operation).
///
/// A resource is served only once `_ready` is true; each resource sets it at
/// the end of its constructor.
class WsResource : public HoxObject {
 public:
  /// Builds a resource named `name` below `parent` (its service).
  WsResource(const std::string& name, HoxObject* parent);
  ~WsResource() override;

  /// Stores the element (resources that keep elements override it); the
  /// default throws Poco::NotImplementedException.
  virtual void addElement(HoxElement* element);
  /// The element with that id, or null. The default knows none.
  virtual HoxElement* lookupElement(const std::string& id);

  /// Queues the element's publication: onPublishElement is called once per
  /// subscription to this element, on the publisher thread, after the caller
  /// has released its locks. Empties the element's changed set. Returns at
  /// once; safe to call while holding the resource's lock.
  virtual void publishElement(const HoxElement* element);
  /// Queues the list's publication: onPublishList is called once per list
  /// subscription of this resource, on the publisher thread; element
  /// subscriptions whose element no longer exists (lookupElement gives null)
  /// get a failure with code 410 and end. Returns at once.
  virtual void publishList();
  /// Queues the element's publication with its JSON written now, once for
  /// each query its subscribers asked with: they get the element as it was
  /// at this change, even when later changes come before they take it
  /// (onPublishElement is not called). The caller holds the lock that
  /// guards the element's values. Empties the element's changed set.
  void publishElementSnapshot(const HoxElement* element);

  virtual void onReadElement(const std::string& id, HoxRequest& request, HoxResponse& response);
  virtual void onReadElementList(HoxRequest& request, HoxResponse& response);
  virtual void onUpdateElement(const std::string& id, HoxRequest& request, HoxResponse& response);
  virtual void onCreateElement(HoxRequest& request, HoxResponse& response);
  virtual void onDeleteElement(const std::string& id, HoxRequest& request, HoxResponse& response);
  virtual void onUpdateElementList(HoxRequest& request, HoxResponse& response);
  virtual void onDeleteElementList(HoxRequest& request, HoxResponse& response);

  /// Sends the subscribed element to this subscriber (publisher thread; also
  /// right after a new element subscription was acknowledged). Default: nothing.
  virtual void onPublishElement(WsSubscription& subscription);
  /// Sends the list to this subscriber (publisher thread; also right after a
  /// new list subscription was acknowledged, then with `initial` true).
  /// Default: nothing.
  virtual void onPublishList(WsSubscription& subscription, bool initial);

  /// The service the resource belongs to (its parent), or null.
  WsService* getService() const;
  bool isReady() const;
  void setReady(bool ready);

 protected:
  /// True once the resource is fully built and may be served.
  bool _ready;
};

}  // namespace ZIB

#endif
