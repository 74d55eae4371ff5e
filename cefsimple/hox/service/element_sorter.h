// Multi-key ordering of an element list, shared by the element resources.
//
// A sort expression is a comma-separated list of keys. A key names an
// attribute by the element's member name ("cache_used_"), or is one of the
// common keys "name", "id" and "uri"; a "-" in front orders descending. The
// first key decides, the next breaks its ties, and elements equal in every
// key keep the order they came in (id order). A key that no comparator knows
// orders by name ascending.

#ifndef CEFSIMPLE_HOX_SERVICE_ELEMENT_SORTER_H_
#define CEFSIMPLE_HOX_SERVICE_ELEMENT_SORTER_H_

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hox {

template <typename Element>
class ElementSorter {
 public:
  // Strict "less than" of two elements for one ascending key.
  using Less = std::function<bool(const Element&, const Element&)>;

  // by_name and by_id order by the element's name and id; attribute_orders
  // maps each attribute key (without "-") to its ascending order.
  ElementSorter(Less by_name, Less by_id, std::map<std::string, Less> attribute_orders)
      : by_name_(std::move(by_name)),
        by_id_(std::move(by_id)),
        attribute_orders_(std::move(attribute_orders)) {}

  // Splits a sort expression at commas; blanks around a key are dropped and
  // empty keys are left out.
  static std::vector<std::string> SplitKeys(const std::string& expression) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= expression.size()) {
      std::size_t comma = expression.find(',', start);
      if (comma == std::string::npos) comma = expression.size();
      std::string key = expression.substr(start, comma - start);
      const auto first = key.find_first_not_of(" \t");
      const auto last = key.find_last_not_of(" \t");
      if (first != std::string::npos) keys.push_back(key.substr(first, last - first + 1));
      start = comma + 1;
    }
    return keys;
  }

  // Orders list by the keys of expression. Lists of fewer than two elements
  // are left as they are.
  void Sort(std::vector<Element*>& list, const std::string& expression) const {
    if (list.size() < 2) return;
    const std::vector<std::string> keys = SplitKeys(expression);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
      bool descending = false;
      const Less& less = OrderOf(*key, &descending);
      if (descending) {
        std::stable_sort(list.begin(), list.end(),
                         [&less](const Element* a, const Element* b) { return less(*b, *a); });
      } else {
        std::stable_sort(list.begin(), list.end(),
                         [&less](const Element* a, const Element* b) { return less(*a, *b); });
      }
    }
  }

 private:
  const Less& OrderOf(const std::string& key, bool* descending) const {
    *descending = false;
    if (key == "name") return by_name_;
    if (key == "-name") {
      *descending = true;
      return by_name_;
    }
    if (key == "id" || key == "uri") return by_id_;
    if (key == "-id" || key == "-uri") {
      *descending = true;
      return by_id_;
    }
    const bool minus = !key.empty() && key[0] == '-';
    auto found = attribute_orders_.find(minus ? key.substr(1) : key);
    if (found == attribute_orders_.end()) return by_name_;
    *descending = minus;
    return found->second;
  }

  Less by_name_;
  Less by_id_;
  std::map<std::string, Less> attribute_orders_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_ELEMENT_SORTER_H_
