// A match list: the candidate texts a speller may offer, and beside them text
// identifiers for the HMI. Both lists are paged on output.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_H_

#include <set>
#include <string>
#include <vector>

#include <hox/HoxElement.h>

namespace hox {

// The lists are read and written only under the matchlists resource's lock.
class MatchlistElement : public ZIB::HoxElement {
 public:
  static const std::string kMatchTexts;  // "matchTexts"
  static const std::string kTextIdsHmi;  // "textIdsHmi"

  explicit MatchlistElement(ZIB::HoxObject* parent);
  MatchlistElement(const std::string& name, ZIB::HoxObject* parent);
  ~MatchlistElement() override;

  // The lists take no part in filtering or text search.
  bool match(const ZIB::HoxQueryOption& option) const override;
  bool textSearch(const ZIB::HoxQueryOption& option) const override;
  using ZIB::HoxObject::toJSON;
  // Writes each admitted list as the page that the option's per-attribute
  // paging ($offset.<name>, $limit.<name>) selects.
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const ZIB::HoxQueryOption& option,
                             int level) const override;
  // A list given in the body replaces the whole list; a refused body
  // changes nothing.
  ZIB::HoxElement* fromJSON(const Poco::JSON::Object* json) override;

  // Empties the named lists.
  void deleteAttributes(const std::set<std::string>& names);

  const std::vector<std::string>& match_texts() const { return match_texts_; }
  const std::vector<int>& text_ids_hmi() const { return text_ids_hmi_; }

 private:
  std::vector<std::string> match_texts_;
  std::vector<int> text_ids_hmi_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_ELEMENT_H_
