/*
 * Keeps the list of factory-reset parties and fills it with one entry, the browser's own. The
 * constructor passes the resource name to the base class, calls MarkReady and then stores that
 * entry through CreateElement. GetResetElement finds entries again by id, and sorter supplies one
 * comparison per attribute.
 */
#include "hox/service/factoryreset/reset/reset_resource.h"

#include "hox/service/factoryreset/factoryreset_service.h"

namespace hox {

const std::string ResetResource::RESOURCE_NAME = "resets";
const std::string ResetResource::kBrowserResetName = "browser_reset";

ResetResource::ResetResource(ZIB::HoxObject* parent)
    : ElementResource<ResetElement>(RESOURCE_NAME, parent) {
  LOG(INFO) << "ResetResource" << " parent: " << static_cast<const void*>(parent)
            << " name: " << RESOURCE_NAME;
  MarkReady();
  CreateElement(kBrowserResetName);
}

ResetResource::~ResetResource() { LOG(INFO) << "~ResetResource"; }

void ResetResource::CreateElement(const std::string& name) {
  ResetElement* element = new ResetElement(name, this);
  element->setCategory(FactoryResetService::CATEGORY_NAME);
  // False sets no time stamp, so lastReset stays empty here; true would record a reset at the
  // moment of creation.
  element->setIsFactoryDefault(false);
  addElement(element);
  LOG(INFO) << "CreateElement" << " reset_element uri: " << element->getURI();
}

ResetElement* ResetResource::GetResetElement(const std::string& id) {
  // The unchecked downcast relies on the resource holding ResetElement objects, as CreateElement
  // adds them.
  return static_cast<ResetElement*>(lookupElement(id));
}

const ResetResource::Sorter& ResetResource::sorter() const {
  using E = ResetElement;
  // Built on the first call and shared afterwards. The keys are spelled with a trailing
  // underscore, unlike the JSON attribute names.
  static const Sorter kSorter = MakeElementSorter<E>({
      {"category_", [](const E& a, const E& b) { return a.category() < b.category(); }},
      {"is_factory_default_",
       [](const E& a, const E& b) { return a.is_factory_default() < b.is_factory_default(); }},
      {"last_reset_", [](const E& a, const E& b) { return a.last_reset() < b.last_reset(); }},
      {"restriction_reason_",
       [](const E& a, const E& b) { return a.restriction_reason() < b.restriction_reason(); }},
  });
  return kSorter;
}

}  // namespace hox
