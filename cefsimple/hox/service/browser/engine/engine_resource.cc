/*
 * Holds the engine elements of a browser service and fills in the standard one while it is built.
 * Later users reach an element by its id under the lock inherited from the base, because a client
 * can delete it between two uses. Deleting and sorting are handed to the base, with a query log
 * before the delete and a table of comparators for the sort.
 */
#include "hox/service/browser/engine/engine_resource.h"

#include <limits>

namespace hox {

const std::string EngineResource::RESOURCE_NAME = "engines";
const std::string EngineResource::kWebappEngineName = "webApps_engine";

EngineResource::EngineResource(ZIB::HoxObject* parent)
    : ElementResource<EngineElement>(RESOURCE_NAME, parent) {
  LOG(INFO) << "EngineResource";
  MarkReady();
  CreateElement(kWebappEngineName);
}

EngineResource::~EngineResource() { LOG(INFO) << "~EngineResource"; }

void EngineResource::CreateElement(const std::string& name) {
  EngineElement* element = new EngineElement(name, this);
  element->SetAcceptLanguages(std::string());
  element->SetCacheUsed(std::numeric_limits<int>::max());
  addElement(element);
}

// The element is looked up and changed under one hold of the lock, so the pointer from Find stays
// valid until SetReset has returned.
bool EngineResource::SetResetOf(const std::string& engine_id, const std::string& reset_uri) {
  // Shared: a delete, which takes the lock exclusively, cannot free the
  // element meanwhile; SetReset guards the reference with its own lock.
  ZIB::Util::ScopedReadLock lock(lock_);
  EngineElement* engine = Find(engine_id);
  if (engine == nullptr) {
    LOG(ERROR) << "SetResetOf engine element " << engine_id << " is gone; reset " << reset_uri
               << " not set";
    return false;
  }
  engine->SetReset(reset_uri);
  return true;
}

// The block around FindOrThrow ends the shared lock before the base delete runs, which takes the
// same lock exclusively and would otherwise wait for this thread. An unknown id leaves here by
// exception, so nothing is logged for it.
void EngineResource::onDeleteElement(const std::string& id, ZIB::HoxRequest& request,
                                     ZIB::HoxResponse& response) {
  {
    ZIB::Util::ScopedReadLock lock(lock_);
    FindOrThrow(id);
  }
  // The query is read for the log alone; none of these values changes what is deleted.
  if (LOG_IS_ON(INFO)) {
    const ZIB::HoxQueryOption& option = request.getQueryOption();
    const std::set<std::string>& fields = option.getFields();
    std::string value;
    const bool has_param = option.getParam(EngineElement::kCacheUsed, value);
    LOG(INFO) << "Query hasfield: " << (fields.empty() ? 0 : 1);
    LOG(INFO) << "Query getParam: " << has_param << " value: " << value;
    LOG(INFO) << "Query match: " << option.match(EngineElement::kCacheUsed, "300");
    LOG(INFO) << "FIELDS  size: " << fields.size();
    for (const std::string& field : fields) LOG(INFO) << field << " ";
    LOG(INFO) << "\n";
  }
  ElementResource<EngineElement>::onDeleteElement(id, request, response);
}

const EngineResource::Sorter& EngineResource::sorter() const {
  using E = EngineElement;
  // Built on the first call and shared by every instance, so the returned reference stays valid.
  // The comparators must therefore capture nothing from one resource.
  static const Sorter kSorter = MakeElementSorter<E>({
      {"accept_languages_",
       [](const E& a, const E& b) { return a.accept_languages() < b.accept_languages(); }},
      {"cache_used_", [](const E& a, const E& b) { return a.cache_used() < b.cache_used(); }},
      // Reference objects compare by identity: a fixed order that only
      // separates elements with a reference from those without.
      {"reset_obj_",
       [](const E& a, const E& b) { return std::less<const void*>()(a.reset_obj(), b.reset_obj()); }},
  });
  return kSorter;
}

}  // namespace hox
