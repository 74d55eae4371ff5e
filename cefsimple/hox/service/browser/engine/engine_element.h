// One engine setting set of the browser: accept-languages, the cache use and
// the reference to the browser's reset element of the "FactoryReset" service.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_ELEMENT_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_ELEMENT_H_

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <hox/HoxElement.h>
#include <hox/HoxElementRemoteRef.h>

namespace hox {

// Attribute values are guarded by the engines resource's lock; setters take
// only the element's own lock, to record the changed attribute. The reset
// reference has a guard of its own, since it is also set outside the
// resource's operations.
class EngineElement : public ZIB::HoxElement {
 public:
  static const char kAcceptLanguages[];  // "acceptLanguages"
  static const char kCacheUsed[];        // "cacheUsed"
  static const char kReset[];            // "reset"
  // Port of the browser service when "BROWSER_SERVICE_PORT" is not set.
  static const unsigned short kDefaultServicePort = 49585;

  explicit EngineElement(ZIB::HoxObject* parent);
  EngineElement(const std::string& name, ZIB::HoxObject* parent);
  ~EngineElement() override;

  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;
  using ZIB::HoxObject::toJSON;
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  // The same JSON as toJSON, written straight to text.
  void writeJSON(std::string& out, const ZIB::HoxQueryOption& option, int level) const override;
  // Reads every attribute of the body first; a refused value
  // (ZIB::HoxBadRequestException) leaves the element unchanged.
  ZIB::HoxElement* fromJSON(const Poco::JSON::Object* json) override;

  // Puts the named attributes back to empty / 0 / no reference.
  void deleteAttributes(const std::set<std::string>& names);

  void SetAcceptLanguages(const std::string& languages);
  void SetCacheUsed(int cache_used);
  // Points "reset" at the reset element `uri` of the browser service's own
  // server on the local host. The same URI again does nothing; a URI the
  // reference refuses leaves the element without reference (logged). Any
  // thread: the reference is replaced under reset_mutex_, also while the
  // element is written as JSON.
  void SetReset(const std::string& uri);

  const std::string& accept_languages() const { return accept_languages_; }
  int cache_used() const { return cache_used_; }
  // A copy: SetReset may replace the URI on another thread.
  std::string reset_uri() const;
  // For identity comparisons only; the object may be replaced at any time.
  const ZIB::HoxElementRemoteRef* reset_obj() const;

 private:
  std::string accept_languages_;
  int cache_used_ = 0;
  // Guards reset_uri_ and reset_obj_. The factory-reset controller
  // registration calls SetReset from its delivery thread, outside any
  // operation of the resource, while the server's threads may be writing the
  // element as JSON under the resource's lock.
  mutable std::mutex reset_mutex_;
  std::string reset_uri_;
  std::unique_ptr<ZIB::HoxElementRemoteRef> reset_obj_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_ENGINE_ENGINE_ELEMENT_H_
