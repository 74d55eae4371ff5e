// A medium's tags as a metapool: entry i (from 1) is the i-th tag.
#ifndef DAXSDK_SRC_METAPOOL_H
#define DAXSDK_SRC_METAPOOL_H

#include <string>
#include <utility>
#include <vector>

#include "unknown_impl.h"

namespace velmora {

using Tags = std::vector<std::pair<std::string, std::string>>;

IVelmoraMetapool* NewMetapool(Tags tags);

}  // namespace velmora

#endif  // DAXSDK_SRC_METAPOOL_H
