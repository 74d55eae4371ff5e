// Paging of a list: where it starts and how many items.
#ifndef HOX_HOX_PAGING_PARAM_H
#define HOX_HOX_PAGING_PARAM_H

#include <string>

namespace ZIB {

/// A page of a list: `offset` names the first item (a decimal index, or the
/// id, URI or value of an item, see HoxQueryOption::findOffset) and `limit`
/// the number of items. A negative limit takes the items that end with the
/// one at the offset.
struct HoxPagingParam {
  std::string offset;
  int limit;

  HoxPagingParam();
  HoxPagingParam(const std::string& offset, int limit);
};

}  // namespace ZIB

#endif
