/*
 * Holds one engine's settings and turns them into query matches, JSON output and updates from a
 * JSON body. Updates and deletions go through the same setters, which store the value and record
 * the attribute as changed. The reset attribute is a URI paired with a remote reference object;
 * both are set or cleared together under reset_mutex_, because they can be replaced while another
 * thread writes the element. The two plain attributes have no lock here and rely on the caller's.
 */
#include "hox/service/browser/engine/engine_element.h"

#include <hox/HoxException.h>
#include <hox/HoxQueryOption.h>
#include <hox/util/JsonWriter.h>
#include <hox/util/StringUtil.h>
#include <hoxc/HoxClientConnectOption.h>

#include "hox/service/json_attribute.h"
#include "hox/service/service_port.h"
#include "include/base/cef_logging.h"

namespace hox {

const char EngineElement::kAcceptLanguages[] = "acceptLanguages";
const char EngineElement::kCacheUsed[] = "cacheUsed";
const char EngineElement::kReset[] = "reset";

EngineElement::EngineElement(ZIB::HoxObject* parent) : ZIB::HoxElement(parent) {
  LOG(INFO) << "EngineElement";
}

EngineElement::EngineElement(const std::string& name, ZIB::HoxObject* parent)
    : ZIB::HoxElement(name, parent) {
  LOG(INFO) << "EngineElement " << name;
}

EngineElement::~EngineElement() { LOG(INFO) << "~EngineElement"; }

// Every attribute has to satisfy the query, whereas textSearch accepts a hit in a single one. The
// cache number is compared in its text form, so 1 is matched as "1".
bool EngineElement::match(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "match";
  return ZIB::HoxObject::match(option) && option.match(kAcceptLanguages, accept_languages_) &&
         option.match(kCacheUsed, ZIB::Util::StringUtil::toString(cache_used_)) &&
         option.match(kReset, reset_uri());
}

bool EngineElement::textSearch(const ZIB::HoxQueryOption& option) const {
  LOG(INFO) << "textSearch";
  return ZIB::HoxObject::textSearch(option) || option.textSearch(accept_languages_) ||
         option.textSearch(ZIB::Util::StringUtil::toString(cache_used_)) ||
         option.textSearch(reset_uri());
}

Poco::JSON::Object& EngineElement::toJSON(Poco::JSON::Object& object,
                                          const ZIB::HoxQueryOption& option, int level) const {
  ZIB::HoxObject::toJSON(object, option, level);
  // With a negative level the object keeps only what the base class has put in; the attributes of
  // this class are left out.
  if (level < 0) return object;
  if (option.includeField(kAcceptLanguages)) object.set(kAcceptLanguages, accept_languages_);
  if (option.includeField(kCacheUsed)) object.set(kCacheUsed, cache_used_);
  if (option.includeField(kReset)) {
    // Held while the reference writes itself: it may resolve the reset
    // element at the resets resource (whose lock is never held while this
    // one is taken), and SetReset must not free it meanwhile.
    std::lock_guard<std::mutex> lock(reset_mutex_);
    if (reset_obj_) {
      Poco::JSON::Object::Ptr nested = new Poco::JSON::Object;
      // Naming reset in the nested option fixes the level at 0 whatever the caller's level is.
      // Otherwise the reference gets one level less: 2 becomes 1, and 0 becomes -1.
      const int nested_level = option.getNested().count(kReset) ? 0 : level - 1;
      reset_obj_->refToJSON(*nested, ZIB::HoxQueryOption::NO_FILTER, nested_level);
      object.set(kReset, nested);
    }
  }
  LOG(INFO) << "toJSON" << " : " << JsonAttribute::Stringify(object);
  return object;
}

void EngineElement::writeJSON(std::string& out, const ZIB::HoxQueryOption& option,
                              int level) const {
  // Keep the conditions and level arithmetic here in step with toJSON, since both must yield the
  // same content. Id, name and URI are written even at a negative level and without asking the
  // field filter.
  ZIB::Util::JsonObjectWriter json(out);
  if (level >= 0 && option.includeField(kAcceptLanguages)) json.text(kAcceptLanguages, accept_languages_);
  if (level >= 0 && option.includeField(kCacheUsed)) json.integer(kCacheUsed, cache_used_);
  json.text(KEY_ID.c_str(), getId());
  json.text(KEY_NAME.c_str(), getName());
  if (level >= 0 && option.includeField(kReset)) {
    std::lock_guard<std::mutex> lock(reset_mutex_);
    if (reset_obj_) {
      const int nested_level = option.getNested().count(kReset) ? 0 : level - 1;
      reset_obj_->refToText(json.member(kReset), ZIB::HoxQueryOption::NO_FILTER, nested_level);
    }
  }
  json.text(KEY_URI.c_str(), getURI());
  json.end();
}

ZIB::HoxElement* EngineElement::fromJSON(const Poco::JSON::Object* json) {
  LOG(INFO) << "fromJSON" << " : " << JsonAttribute::Stringify(*json);
  // The values go into locals first, and the flags remember which keys the body held, so a partial
  // body leaves the other attributes as they are.
  std::string languages;
  int cache_used = 0;
  std::string reset;
  const bool has_languages = JsonAttribute::ReadText(*json, kAcceptLanguages, &languages);
  const bool has_cache_used = JsonAttribute::ReadInt(*json, kCacheUsed, &cache_used);
  const bool has_reset = JsonAttribute::ReadText(*json, kReset, &reset);
  std::string name;
  // The text is not used afterwards; reading it here lets an unacceptable name be refused before
  // anything has been changed.
  JsonAttribute::ReadText(*json, KEY_NAME, &name);

  // This is the first step that may alter the element, so a new attribute's read belongs above it.
  ZIB::HoxElement::fromJSON(json);
  if (has_languages) {
    SetAcceptLanguages(languages);
    LOG(INFO) << "AcceptLanguages: " << accept_languages_;
  }
  if (has_cache_used) {
    SetCacheUsed(cache_used);
    LOG(INFO) << "CacheUsed: " << cache_used_;
  }
  if (has_reset) {
    SetReset(reset);
    LOG(INFO) << "Reset: " << reset_uri();
  }
  return this;
}

void EngineElement::deleteAttributes(const std::set<std::string>& names) {
  LOG(INFO) << "deleteAttributes";
  // Going through the setters also records each deletion as a change. A reset that is already
  // empty is the exception, as SetReset then returns early.
  if (names.count(kAcceptLanguages)) SetAcceptLanguages(std::string());
  if (names.count(kCacheUsed)) SetCacheUsed(0);
  if (names.count(kReset)) SetReset(std::string());
}

void EngineElement::SetAcceptLanguages(const std::string& languages) {
  LOG(INFO) << "EngineElement::" << "SetAcceptLanguages";
  accept_languages_ = languages;
  // Recorded even when the new value equals the old one, unlike in SetReset.
  markChanged(kAcceptLanguages);
}

void EngineElement::SetCacheUsed(int cache_used) {
  LOG(INFO) << "EngineElement::" << "SetCacheUsed";
  cache_used_ = cache_used;
  markChanged(kCacheUsed);
}

void EngineElement::SetReset(const std::string& uri) {
  // reset_uri() releases the mutex before it returns, so the blocks below can lock it again;
  // std::mutex is not recursive.
  if (uri == reset_uri()) return;
  LOG(INFO) << "SetReset " << uri;
  if (uri.empty()) {
    // Deleting the attribute: no reference and no URI, so that the same
    // reset element can be set again later.
    {
      std::lock_guard<std::mutex> lock(reset_mutex_);
      reset_obj_.reset();
      reset_uri_.clear();
    }
    // Called after the block has released reset_mutex_, so the two locks are not nested here.
    markChanged(kReset);
    return;
  }
  // The reference always points at this service's own server, on the port
  // start-up serves (it has already refused a variable that holds no port).
  const unsigned short port = ServicePort::FromEnvironment(kDefaultServicePort);
  // Built before the mutex is taken, so readers do not wait for the construction, and a
  // constructor that throws has not touched the members yet.
  std::unique_ptr<ZIB::HoxElementRemoteRef> reference;
  try {
    reference.reset(new ZIB::HoxElementRemoteRef(uri, port, "localhost",
                                                 ZIB::HoxClientConnectOption::DEFAULT_USER,
                                                 nullptr));
  } catch (const ZIB::InvalidElementReferenceException& e) {
    LOG(ERROR) << "SetReset" << " InvalidElementReferenceException : " << e.displayText();
    // URI and reference go together: without a reference the old URI would
    // make a later SetReset with it a no-op.
    bool had_reference = false;
    {
      std::lock_guard<std::mutex> lock(reset_mutex_);
      reset_obj_.reset();
      // Noted before the URI is cleared: a refused URI on an element that had none changes
      // nothing, so no change is recorded.
      had_reference = !reset_uri_.empty();
      reset_uri_.clear();
    }
    if (had_reference) markChanged(kReset);
    return;
  }
  // The old reference goes only once no reader holds it.
  std::unique_ptr<ZIB::HoxElementRemoteRef> old_reference;
  {
    std::lock_guard<std::mutex> lock(reset_mutex_);
    // Reference and URI are exchanged under one lock, so no reader sees a new URI beside an old
    // reference. The old object is destroyed when the function returns, after this lock is
    // released.
    old_reference = std::move(reset_obj_);
    reset_obj_ = std::move(reference);
    reset_uri_ = uri;
  }
  LOG(INFO) << "SetReset" << "reset_uri_: " << uri;
  markChanged(kReset);
}

std::string EngineElement::reset_uri() const {
  std::lock_guard<std::mutex> lock(reset_mutex_);
  // The copy is made while the guard still holds the mutex.
  return reset_uri_;
}

const ZIB::HoxElementRemoteRef* EngineElement::reset_obj() const {
  std::lock_guard<std::mutex> lock(reset_mutex_);
  // The lock covers only the reading of the pointer and does not keep the object alive for the
  // caller.
  return reset_obj_.get();
}

}  // namespace hox
