#include "hox/service/element_sorter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Row {
  std::string name;
  std::string id;
  int size;
  std::string label;
};

hox::ElementSorter<Row> MakeSorter() {
  return hox::ElementSorter<Row>(
      [](const Row& a, const Row& b) { return a.name < b.name; },
      [](const Row& a, const Row& b) { return a.id < b.id; },
      {{"size_", [](const Row& a, const Row& b) { return a.size < b.size; }},
       {"label_", [](const Row& a, const Row& b) { return a.label < b.label; }}});
}

std::string Ids(const std::vector<Row*>& list) {
  std::string ids;
  for (const Row* row : list) ids += row->id;
  return ids;
}

TEST(ElementSorterTest, OrdersByKeys) {
  // In id order, as the resources hand them over.
  std::vector<Row> rows = {{"b", "1", 3, "x"}, {"a", "2", 1, "y"}, {"b", "3", 1, "x"},
                           {"a", "4", 2, ""}, {"c", "5", 3, "xa"}};
  struct Case {
    const char* expression;
    const char* ids;
  };
  const Case cases[] = {
      {"", "12345"},                // no key: id order stays
      {"name", "24135"},
      {"-name", "51324"},
      {"id", "12345"},
      {"-id", "54321"},
      {"-uri", "54321"},
      {"name,-id", "42315"},        // the second key breaks the first's ties
      {"size_", "23415"},
      {"-size_", "15423"},          // equal sizes keep id order
      {"-size_,-name", "51432"},
      {"label_,-size_", "41352"},   // "" < "x" < "xa" < "y"
      {"size", "24135"},            // the JSON name is no key: name order
      {"unknown", "24135"},
      {"-unknown", "24135"},
      {" size_ , -name ", "32451"}, // blanks around keys are dropped
      {",,", "12345"},
  };
  const hox::ElementSorter<Row> sorter = MakeSorter();
  for (const Case& c : cases) {
    std::vector<Row*> list;
    for (Row& row : rows) list.push_back(&row);
    sorter.Sort(list, c.expression);
    EXPECT_EQ(c.ids, Ids(list)) << "sort expression \"" << c.expression << "\"";
  }
}

TEST(ElementSorterTest, ShortListsAreLeftAlone) {
  std::vector<Row> rows = {{"b", "1", 3, ""}};
  std::vector<Row*> list = {&rows[0]};
  MakeSorter().Sort(list, "-name");
  EXPECT_EQ("1", Ids(list));
  std::vector<Row*> empty;
  MakeSorter().Sort(empty, "-name");
  EXPECT_TRUE(empty.empty());
}

}  // namespace
