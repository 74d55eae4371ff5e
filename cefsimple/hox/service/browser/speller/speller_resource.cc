/*
 * Supplies what the generic element resource needs to serve spellers: a factory for new elements
 * and a table of sort orders. On a create request the base calls NewElement, which leads to
 * ceateElement, fills the result from the body and only then stores it under the exclusive lock.
 * For a list read with query options it orders the matching elements through sorter() while it
 * holds the lock shared.
 */
#include "hox/service/browser/speller/speller_resource.h"

namespace hox {

const std::string SpellerResource::RESOURCE_NAME = "spellers";

SpellerResource::SpellerResource(ZIB::HoxObject* parent)
    : ElementResource<SpellerElement>(RESOURCE_NAME, parent) {
  LOG(INFO) << "SpellerResource" << " parent: " << static_cast<const void*>(parent)
            << " name: " << RESOURCE_NAME;
  // Runs last, so the resource reports ready only once its lock and element map are built.
  MarkReady();
}

SpellerResource::~SpellerResource() { LOG(INFO) << "~SpellerResource"; }

SpellerElement* SpellerResource::ceateElement() {
  SpellerElement* element = new SpellerElement(this);
  LOG(INFO) << "ceateElement" << " new uuid: " << element->getId();
  return element;
}

const SpellerResource::Sorter& SpellerResource::sorter() const {
  using E = SpellerElement;
  using Less = Sorter::Less;
  // std::less gives a total order even for pointers to unrelated objects, which a plain < does not
  // promise, and it accepts null.
  auto by_ref = [](const ZIB::HoxElementRef* a, const ZIB::HoxElementRef* b) {
    return std::less<const void*>()(a, b);
  };
  // Built once, on the first call, and shared from then on. Keys carry the trailing underscore:
  // "-title_" finds "title_" and sorts descending, while "title" is unknown and falls back to name
  // ascending.
  static const Sorter kSorter = MakeElementSorter<E>({
      {"enabled_characters_",
       Less([](const E& a, const E& b) { return a.enabled_characters() < b.enabled_characters(); })},
      // References compare by identity: a fixed order that only separates
      // spellers with a reference from those without.
      {"instance_", Less([by_ref](const E& a, const E& b) { return by_ref(a.instance(), b.instance()); })},
      {"matchlist_",
       Less([by_ref](const E& a, const E& b) { return by_ref(a.matchlist(), b.matchlist()); })},
      {"place_holder_", Less([](const E& a, const E& b) { return a.place_holder() < b.place_holder(); })},
      {"place_holder_id_hmi_",
       Less([](const E& a, const E& b) { return a.place_holder_id_hmi() < b.place_holder_id_hmi(); })},
      {"selected_match_text_id_", Less([](const E& a, const E& b) {
         return a.selected_match_text_id() < b.selected_match_text_id();
       })},
      {"state_", Less([](const E& a, const E& b) { return a.state() < b.state(); })},
      {"title_", Less([](const E& a, const E& b) { return a.title() < b.title(); })},
      {"title_id_hmi_", Less([](const E& a, const E& b) { return a.title_id_hmi() < b.title_id_hmi(); })},
      {"type_", Less([](const E& a, const E& b) { return a.type() < b.type(); })},
      {"use_enabled_characters_", Less([](const E& a, const E& b) {
         return a.use_enabled_characters() < b.use_enabled_characters();
       })},
      {"use_match_list_",
       Less([](const E& a, const E& b) { return a.use_match_list() < b.use_match_list(); })},
      {"value_", Less([](const E& a, const E& b) { return a.value() < b.value(); })},
  });
  return kSorter;
}

}  // namespace hox
