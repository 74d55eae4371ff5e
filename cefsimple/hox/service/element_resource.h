// The pattern the browser service's five resources share: elements kept in a
// map by id under a timed read/write lock, and the server library's request
// and publication operations over that map.
//
// Lock use: shared for reading, look-ups, references and publishing;
// exclusive for creating (from storing on), updating, deleting and clearing.
// An element's publication is written while the lock is held (subscribers
// get the element as it was at the change) and only queued; the library
// sends it on each subscriber's connection. List publications are written
// on the library's publisher thread, which takes the lock shared in
// onPublishList.
//
// The text of the whole list, unfiltered, is kept and made anew only after
// a change anywhere in the process (names of referenced elements appear in
// it): reads and list publications without query options share it and
// touch no element. A read that finds it current takes no lock, so list
// readers never hold up a writer; a writer whose change makes a text that
// is being read out of date writes it anew before it lets go of the lock.
//
// Element must derive from ZIB::HoxElement, be constructible from its parent
// object, and offer deleteAttributes(const std::set<std::string>&).

#ifndef CEFSIMPLE_HOX_SERVICE_ELEMENT_RESOURCE_H_
#define CEFSIMPLE_HOX_SERVICE_ELEMENT_RESOURCE_H_

#include <map>
#include <memory>
#include <mutex>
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
#include <hox/util/JsonWriter.h>
#include <hox/util/TimedReadWriteLock.h>

#include "hox/service/element_sorter.h"
#include "hox/service/text_pool.h"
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
    if (IsPlain(request.getQueryOption())) {
      // A text made since the last change needs no lock: readers then never
      // hold up a writer. Only a text out of date is made anew, under it.
      std::shared_ptr<const std::string> body = CurrentList().body;
      if (!body) {
        ZIB::Util::ScopedReadLock lock(lock_);
        body = WholeList().body;
      }
      // Sent without the lock: the text is shared and never changes.
      response.sendPrepared(200, std::move(body));
      return;
    }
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
    ChangeElements({element}, [&body](Element* changed) { changed->fromJSON(body.get()); });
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
    const std::vector<Element*> matching = Matching(request.getQueryOption());
    ChangeElements(matching, [&body](Element* changed) { changed->fromJSON(body.get()); });
    // The answer goes out first, its publications after it.
    response.sendOk();
    for (Element* element : matching) publishElement(element);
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
    KeepListCurrent();
  }

  void onDeleteElement(const std::string& id, ZIB::HoxRequest& request,
                       ZIB::HoxResponse& response) override {
    LOG(INFO) << "onDeleteElement";
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    ZIB::Util::ScopedWriteLock lock(lock_);
    Element* element = FindOrThrow(id);
    const std::set<std::string> fields = option.getFields();
    if (!fields.empty()) {
      ChangeElements({element}, [&fields](Element* changed) { changed->deleteAttributes(fields); });
      response.sendOk();
      publishElement(element);
      return;
    }
    elements_.erase(id);
    delete element;
    ZIB::HoxObject::noteChange();
    response.sendOk();
    publishList();
    KeepListCurrent();
  }

  void onDeleteElementList(ZIB::HoxRequest& request, ZIB::HoxResponse& response) override {
    LOG(INFO) << "onDeleteElementList";
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    const std::set<std::string> fields = option.getFields();
    ZIB::Util::ScopedWriteLock lock(lock_);
    std::vector<Element*> matching = Matching(option);
    if (!fields.empty()) {
      ChangeElements(matching, [&fields](Element* changed) { changed->deleteAttributes(fields); });
      response.sendOk();
      for (Element* element : matching) publishElement(element);
      return;
    }
    for (Element* element : matching) {
      elements_.erase(element->getId());
      delete element;
    }
    if (!matching.empty()) ZIB::HoxObject::noteChange();
    response.sendOk();
    if (!matching.empty()) {
      publishList();
      KeepListCurrent();
    }
  }

  // Publishes the element as it is now (the caller holds the lock
  // exclusively), then brings the kept list text up to date if it is read.
  void publishElement(const ZIB::HoxElement* element) override {
    publishElementSnapshot(element);
    KeepListCurrent();
  }

  bool refToText(const std::string& id, const std::string& uri, std::string& out,
                 const ZIB::HoxQueryOption& option, int level) override {
    ZIB::Util::ScopedReadLock lock(lock_);
    Element* element = Find(id);
    if (element == nullptr) return false;
    if (element->getURI() == uri) {
      element->writeJSON(out, option, level);
    } else {
      Poco::JSON::Object object;
      element->toJSON(object, option, level);
      object.set(KEY_URI, uri);
      ZIB::Util::appendJsonObject(out, object);
    }
    return true;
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
    if (IsPlain(option)) {
      subscription.sendPreparedData(WholeList().data);
      return;
    }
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
  // Counted as a change before any answer: the kept list text is then out
  // of date for every later read (CurrentList).
  void Store(Element* element) {
    Element*& slot = elements_[element->getId()];
    if (slot != nullptr && slot != element) delete slot;
    slot = element;
    ZIB::HoxObject::noteChange();
  }

  // Applies `change` to each element and counts it, once, as a change of
  // the process before the caller answers: a list read that follows the
  // answer never gets the kept list text from before it, whatever the
  // element's own setters count. Counted also when an element refuses the
  // change part way, since what it took before stays. Needs the lock held
  // exclusively.
  template <typename Change>
  void ChangeElements(const std::vector<Element*>& elements, Change change) {
    struct CountedOnLeave {
      ~CountedOnLeave() { ZIB::HoxObject::noteChange(); }
    } counted;
    for (Element* element : elements) change(element);
  }

  // Whether the option asks for nothing: no field, filter, search, sort,
  // page or nesting.
  static bool IsPlain(const ZIB::HoxQueryOption& option) {
    return !option.hasData() || option.data().params.empty();
  }

  // The text of the whole list at level 0 without options: the "data" array
  // and the answer {"data":[...],"status":"ok"}. Made anew after a change.
  // Needs the lock held (shared is enough).
  struct ListText {
    std::shared_ptr<const std::string> data;
    std::shared_ptr<const std::string> body;
  };
  ListText WholeList() const {
    std::lock_guard<std::mutex> guard(list_text_mutex_);
    // Read before writing: a change during the writing makes the next
    // reader write anew.
    const unsigned long long changes = ZIB::HoxObject::changeCount();
    list_text_used_ = true;
    if (list_text_.data && list_text_changes_ == changes) return list_text_;
    return WriteWholeList(changes);
  }

  // The kept text if no change came since it was made, else nothing. Needs
  // no lock: every change is counted (Store, ChangeElements, DeleteAll)
  // before it is answered, so a read that follows an answer never gets the text from
  // before that change; a read that overlaps a change may, as it would
  // had it come first.
  ListText CurrentList() const {
    std::lock_guard<std::mutex> guard(list_text_mutex_);
    list_text_used_ = true;
    if (list_text_.data && list_text_changes_ == ZIB::HoxObject::changeCount()) return list_text_;
    return ListText();
  }

  // After a change, with the lock held exclusively: a kept list text that
  // was read since it was made is made anew now, while readers wait for the
  // lock anyway, so that they find it current and do not take the lock
  // themselves to write it (a reader writing it under the shared lock holds
  // up the next writer). A text nobody reads is left to the next reader.
  void KeepListCurrent() {
    std::lock_guard<std::mutex> guard(list_text_mutex_);
    const unsigned long long changes = ZIB::HoxObject::changeCount();
    if (!list_text_used_ || (list_text_.data && list_text_changes_ == changes)) return;
    list_text_used_ = false;
    WriteWholeList(changes);
  }

  // Writes the list text anew, stamped with `changes`. Needs the lock
  // held (shared is enough) and list_text_mutex_.
  ListText WriteWholeList(unsigned long long changes) const {
    std::shared_ptr<std::string> data =
        list_texts_->Take(list_text_.data ? list_text_.data->size() + 512 : 512 * (elements_.size() + 1));
    *data += '[';
    bool first = true;
    for (const auto& entry : elements_) {
      if (!first) *data += ',';
      first = false;
      entry.second->writeJSON(*data, ZIB::HoxQueryOption::NO_FILTER, 0);
    }
    *data += ']';
    std::shared_ptr<std::string> body = list_texts_->Take(data->size() + 512);
    *body += "{\"data\":";
    *body += *data;
    *body += ",\"status\":\"ok\"}";
    list_text_.data = std::move(data);
    list_text_.body = std::move(body);
    list_text_changes_ = changes;
    return list_text_;
  }

  // Elements that pass the option's filters and search, in id order.
  std::vector<Element*> Matching(const ZIB::HoxQueryOption& option) const {
    std::vector<Element*> list;
    if (!option.hasData() || (option.data().filters.empty() && !option.hasTextSearch())) {
      // Nothing to test: no element is asked.
      list.reserve(elements_.size());
      for (const auto& entry : elements_) list.push_back(entry.second);
      return list;
    }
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
    ZIB::HoxObject::noteChange();
  }

  // Guards elements_ and the attribute values of the stored elements.
  mutable ZIB::Util::TimedReadWriteLock lock_;
  // The resource owns every element; iteration is in byte order of the ids.
  std::map<std::string, Element*> elements_;

 private:
  mutable std::mutex list_text_mutex_;  // guards the three below
  mutable ListText list_text_;
  mutable unsigned long long list_text_changes_ = 0;
  mutable bool list_text_used_ = false;  // read since it was last made
  // Buffers of list texts nobody holds any more, written anew after a change.
  const std::shared_ptr<TextPool> list_texts_ = TextPool::Make();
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
