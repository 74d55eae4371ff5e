/*
 * The offset is text because HoxQueryOption::findOffset accepts an item's id as well as an index.
 */
#include <hox/HoxPagingParam.h>

namespace ZIB {

HoxPagingParam::HoxPagingParam() : offset("0"), limit(0) {}
HoxPagingParam::HoxPagingParam(const std::string& offset_, int limit_) : offset(offset_), limit(limit_) {}

}  // namespace ZIB
