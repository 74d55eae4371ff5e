// A resource of a simulated service.
#ifndef HEADUNIT_SIM_SIM_RESOURCE_H
#define HEADUNIT_SIM_SIM_RESOURCE_H

#include "SimElement.h"

#include <hox/HoxElementRefResolver.h>
#include <hox/WsResource.h>
#include <hox/util/TimedReadWriteLock.h>

#include <Poco/JSON/Object.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Reactions;
class RequestLog;

/// Stores what clients create, answers reads with filters, sorting and
/// paging, applies updates and deletes, and publishes every change: an
/// update publishes the element and the list, a creation or deletion the
/// list. Every request is recorded in the request log with its body as
/// received.
///
/// `defaults` are attributes that every created element starts with (the
/// request body comes on top). A default of the form {"$create":"<resource>"}
/// makes a new element in that resource of the same service and stands for
/// {"uri":"<its URI>"}, as the input service's input targets name their
/// input-state class.
class SimResource : public ZIB::WsResource, public ZIB::HoxElementRefResolver {
 public:
  SimResource(const std::string& name, ZIB::HoxObject* parent, unsigned port, RequestLog& log,
              const Poco::JSON::Object::Ptr& defaults);
  ~SimResource() override;

  /// Adds an element built from `attributes` ("id" fixes its id); no publication.
  SimElement* seed(const Poco::JSON::Object& attributes);
  /// The reactions that requests changing elements here may trigger (not
  /// owned; null: none). Set before the server starts.
  void setReactions(Reactions* reactions);
  /// Sets attributes of an element and, when that changed any, publishes it
  /// and the list; triggers no reaction. Throws HoxNotFoundException.
  void change(const std::string& id, const Poco::JSON::Object& attributes);
  /// Removes the elements named `name` and answers their attributes (with
  /// "id"), for `restore` later; no publication.
  std::vector<Poco::JSON::Object::Ptr> withhold(const std::string& name);
  /// Adds elements `withhold` answered and publishes the list.
  void restore(const std::vector<Poco::JSON::Object::Ptr>& elements);

  void addElement(ZIB::HoxElement* element) override;
  ZIB::HoxElement* lookupElement(const std::string& id) override;
  void onReadElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onReadElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onUpdateElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onDeleteElement(const std::string& id, ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onUpdateElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  void onDeleteElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override;
  bool refToJSON(const std::string& id, Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                 int level) override;
  void onPublishElement(ZIB::WsSubscription& subscription) override;
  void onPublishList(ZIB::WsSubscription& subscription, bool initial) override;

 private:
  std::vector<const ZIB::HoxElement*> matching(const ZIB::HoxQueryOption& option) const;
  void applyDefaults(SimElement& element);
  /// Applies a request's body to the element with the reactions that belong
  /// to the same change (the caller holds the write lock).
  void applyRequest(SimElement& element, const Poco::JSON::Object::Ptr& body);

  unsigned _port;
  RequestLog& _log;
  Poco::JSON::Object::Ptr _defaults;
  Reactions* _reactions = nullptr;
  ZIB::Util::TimedReadWriteLock _lock;  // guards _elements and their attributes
  std::map<std::string, std::unique_ptr<SimElement>> _elements;
};

}  // namespace sim

#endif
