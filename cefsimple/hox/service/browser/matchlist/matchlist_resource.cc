/*
 * Builds the collection of MatchlistElement objects on top of ElementResource and supplies the
 * comparisons for sorting it by either list.
 */
#include "hox/service/browser/matchlist/matchlist_resource.h"

#include <algorithm>

namespace hox {

const std::string MatchlistResource::RESOURCE_NAME = "matchlists";

MatchlistResource::MatchlistResource(ZIB::HoxObject* parent)
    : ElementResource<MatchlistElement>(RESOURCE_NAME, parent) {
  LOG(INFO) << "MatchlistResource" << " parent: " << static_cast<const void*>(parent)
            << " name: " << RESOURCE_NAME;
  MarkReady();
}

MatchlistResource::~MatchlistResource() { LOG(INFO) << "~MatchlistResource"; }

// The sort keys are the member names with their trailing underscore, not the JSON names. The table
// is built once, on the first call; {1, 2} sorts before {1, 2, 0}, and that before {1, 3}.
const MatchlistResource::Sorter& MatchlistResource::sorter() const {
  using E = MatchlistElement;
  // Lists compare item by item; a proper prefix comes first.
  static const Sorter kSorter = MakeElementSorter<E>({
      {"match_texts_", [](const E& a, const E& b) { return a.match_texts() < b.match_texts(); }},
      {"text_ids_hmi_", [](const E& a, const E& b) { return a.text_ids_hmi() < b.text_ids_hmi(); }},
  });
  return kSorter;
}

}  // namespace hox
