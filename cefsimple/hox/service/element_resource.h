// The pattern the browser service's five resources share: elements kept in a
// map by id under a timed read/write lock, and the server library's request
// and publication operations over that map.
//
// Lock use: shared for reading, look-ups, references and publishing;
// exclusive for creating (from storing on), updating, deleting and clearing.
// Publications are only queued by the library, so they may be made while the
// lock is held; the library delivers them on its publisher thread, which
// takes the lock shared in onPublishElement and onPublishList.
//
// Element must derive from ZIB::HoxElement, be constructible from its parent
// object, and offer deleteAttributes(const std::set<std::string>&).

#ifndef CEFSIMPLE_HOX_SERVICE_ELEMENT_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_ELEMENT_RESOURCE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include <hox/HoxElement.h>
#include <hox/HoxElementRefResolver.h>
#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/WsResource.h>
#include <hox/WsSubscription.h>
#include <hox/util/TimedReadWriteLock.h>

#include "hox/service/element_sorter.h"
#include "include/base/cef_logging.h"

namespace hox {

template <typename Element>
class ElementResource : public ZIB::WsResource, public ZIB::HoxElementRefResolver {
 public:
  using Sorter = ElementSorter<Element>;

  // Deletes every element that is left.
  ~ElementResource() override { DeleteAll(); }

  // Stores an element under its id; an element stored under the same id
  // before is deleted. Publishes nothing. Any thread.
  void addElement(ZIB::HoxElement* element) override {
    LOG(INFO) << "addElement";
    ZIB::Util::ScopedWriteLock lock(lock_);
    Store(static_cast<Element*>(element));
  }

  // The element with that id, or null. The pointer stays valid only while
  // the caller holds the lock or the element is otherwise known to stay.
  ZIB::HoxElement* lookupElement(const std::string& id) override {
    ZIB::Util::ScopedReadLock lock(lock_);
    return Find(id);
  }

  void onReadElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    LOG(INFO) << "onReadElementList";
    ZIB::Util::ScopedReadLock lock(lock_);
    std::vector<Element*> list = Matching(request.getQueryOption());
    if (list.size() > 1) sorter().Sort(list, request.getQueryOption().getSort());
    response.sendOk(list, nullptr);
  }

  void onReadElement(const std::string& id, ZIB::HoxRequest& request,
                     ZIB::HoxResponse& response) override {
    LOG(INFO) << "onReadElement" << " id: " << id;
    (void)request;
    ZIB::Util::ScopedReadLock lock(lock_);
    Element* element = FindOrThrow(id);
    response.sendOk(element);
  }

  void onUpdateElement(const std::string& id, ZIB::HoxRequest& request,
                       ZIB::HoxResponse& response) override {
    LOG(INFO) << "onUpdateElement";
    Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
    ZIB::Util::ScopedWriteLock lock(lock_);
    Element* element = FindOrThrow(id);
    element->fromJSON(body.get());
    response.sendOk();
    publishElement(element);
  }

  void onUpdateElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    LOG(INFO) << "onUpdateElementList";
    Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
    ZIB::Util::ScopedWriteLock lock(lock_);
    // Elements read the whole body before they change, and every element
    // gets the same body: a refused body stops at the first element with
    // nothing changed.
    for (Element* element : Matching(request.getQueryOption())) {
      element->fromJSON(body.get());
      publishElement(element);
    }
    response.sendOk();
  }

  void onCreateElement(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    LOG(INFO) << "onCreateElement";
    Poco::JSON::Object::Ptr body = request.getBodyAsJSON();
    std::unique_ptr<Element> element(NewElement());
    LOG(INFO) << "onCreateElement" << " new uuid: " << element->getId();
    // Filled before it is stored: no other thread can reach it yet.
    element->fromJSON(body.get());
    ZIB::Util::ScopedWriteLock lock(lock_);
    Element* stored = element.release();
    Store(stored);
    response.sendCreated(stored);
    publishList();
  }

  void onDeleteElement(const std::string& id, ZIB::HoxRequest& request,
                       ZIB::HoxResponse& response) override {
    LOG(INFO) << "onDeleteElement";
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    ZIB::Util::ScopedWriteLock lock(lock_);
    Element* element = FindOrThrow(id);
    const std::set<std::string> fields = option.getFields();
    if (!fields.empty()) {
      element->deleteAttributes(fields);
      response.sendOk();
      publishElement(element);
      return;
    }
    elements_.erase(id);
    delete element;
    response.sendOk();
    publishList();
  }

  void onDeleteElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    LOG(INFO) << "onDeleteElementList";
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    const std::set<std::string> fields = option.getFields();
    ZIB::Util::ScopedWriteLock lock(lock_);
    std::vector<Element*> matching = Matching(option);
    if (!fields.empty()) {
      for (Element* element : matching) {
        element->deleteAttributes(fields);
        publishElement(element);
      }
    } else {
      for (Element* element : matching) {
        elements_.erase(element->getId());
        delete element;
      }
      if (!matching.empty()) publishList();
    }
    response.sendOk();
  }

  bool refToJSON(const std::string& id, Poco::JSON::Object& object,
                 const ZIB::HoxQueryOption& option, int level) override {
    LOG(INFO) << "refToJSON";
    ZIB::Util::ScopedReadLock lock(lock_);
    Element* element = Find(id);
    if (element == nullptr) return false;
    element->toJSON(object, option, level);
    return true;
  }

  void onPublishElement(ZIB::WsSubscription& subscription) override {
    ZIB::Util::ScopedReadLock lock(lock_);
    const std::string& id = subscription.getElementId();
    LOG(INFO) << "onPublishElement" << " element id: " << id;
    Element* element = Find(id);
    if (element == nullptr) return;
    LOG(INFO) << "onPublishElement" << " publish!";
    subscription.sendElement(element);
  }

  void onPublishList(ZIB::WsSubscription& subscription, bool initial) override {
    (void)initial;
    ZIB::Util::ScopedReadLock lock(lock_);
    const ZIB::HoxQueryOption option = subscription.getQueryOption();
    LOG(INFO) << "onPublishList" << "elements_.size: " << elements_.size();
    std::vector<Element*> list = Matching(option);
    if (list.size() > 1) sorter().Sort(list, option.getSort());
    subscription.sendElementList(list, nullptr);
  }

  // Deletes every element and empties the map. Publishes nothing.
  virtual void ClearElements() {
    LOG(INFO) << "ClearElements";
    ZIB::Util::ScopedWriteLock lock(lock_);
    DeleteAll();
  }

  // The first element in id order whose name is `name`, or null. Takes no
  // lock: meant for start-up, before the server serves.
  Element* GetElementByName(const std::string& name) const {
    for (const auto& entry : elements_) {
      if (entry.second->getName() == name) return entry.second;
    }
    return nullptr;
  }

  // Number of elements; for tests and diagnostics.
  std::size_t ElementCount() const {
    ZIB::Util::ScopedReadLock lock(lock_);
    return elements_.size();
  }

 protected:
  ElementResource(const std::string& name, ZIB::HoxObject* parent)
      : ZIB::WsResource(name, parent), lock_(ZIB::Util::TimedReadWriteLock::DEFAULT_TIME_MILLIS) {}

  // The orders of this resource's sort keys.
  virtual const Sorter& sorter() const = 0;

  // A new, unstored element with this resource as parent, for creation
  // through REST; the caller owns it.
  virtual Element* NewElement() { return new Element(this); }

  // Marks the resource as ready to be served; the last step of a derived
  // constructor.
  void MarkReady() { _ready = true; }

  // The following need the lock held by the caller.

  Element* Find(const std::string& id) const {
    auto found = elements_.find(id);
    return found == elements_.end() ? nullptr : found->second;
  }

  Element* FindOrThrow(const std::string& id) const {
    Element* element = Find(id);
    if (element == nullptr) throw ZIB::HoxNotFoundException(getURI() + "/" + id);
    return element;
  }

  // Stores element under its id, deleting another element stored there.
  void Store(Element* element) {
    Element*& slot = elements_[element->getId()];
    if (slot != nullptr && slot != element) delete slot;
    slot = element;
  }

  // Elements that pass the option's filters and search, in id order.
  std::vector<Element*> Matching(const ZIB::HoxQueryOption& option) const {
    std::vector<Element*> list;
    for (const auto& entry : elements_) {
      if (entry.second->match(option) && entry.second->textSearch(option)) {
        list.push_back(entry.second);
      }
    }
    return list;
  }

  void DeleteAll() {
    for (auto& entry : elements_) delete entry.second;
    elements_.clear();
  }

  // Guards elements_ and the attribute values of the stored elements.
  mutable ZIB::Util::TimedReadWriteLock lock_;
  // The resource owns every element; iteration is in byte order of the ids.
  std::map<std::string, Element*> elements_;
};

// Orders by the name and the id of an element, for ElementSorter.
template <typename Element>
ElementSorter<Element> MakeElementSorter(
    std::map<std::string, typename ElementSorter<Element>::Less> attribute_orders) {
  return ElementSorter<Element>(
      [](const Element& a, const Element& b) { return a.getName() < b.getName(); },
      [](const Element& a, const Element& b) { return a.getId() < b.getId(); },
      std::move(attribute_orders));
}

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_ELEMENT_RESOURCE_H_
