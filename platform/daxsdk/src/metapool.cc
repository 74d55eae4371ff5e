/*
 * Serves a fixed list of name and value pairs by number, where the number of an entry is also the
 * key its data is read with. A caller takes the count, asks for the attributes of 1 up to that
 * count, then reads the value in pieces by key, offset and size.
 */
#include "metapool.h"

#include <cstring>

namespace velmora {
namespace {

class Metapool : public UnknownImpl<IVelmoraMetapool> {
 public:
  explicit Metapool(Tags tags) : tags_(std::move(tags)) {}

  VelmoraError GetCount(uint64_t* count) override {
    if (count == nullptr) return DAXERR_INVALID_ARG;
    *count = tags_.size();
    return DAX_OK;
  }

  VelmoraError GetAttributes(uint64_t index, VelmoraMetaAttributes* attributes) override {
    if (attributes == nullptr) return DAXERR_INVALID_ARG;
    if (index == 0 || index > tags_.size()) return DAXERR_NOT_FOUND;
    const auto& tag = tags_[index - 1];
    std::memset(attributes, 0, sizeof *attributes);
    std::strncpy(attributes->name, tag.first.c_str(), sizeof attributes->name - 1);
    attributes->key = static_cast<uint32_t>(index);
    attributes->type = 1;
    attributes->size = tag.second.size();
    return DAX_OK;
  }

  VelmoraError GetData(void* buffer, uint32_t key, uint64_t offset, uint64_t size) override {
    if (buffer == nullptr && size != 0) return DAXERR_INVALID_ARG;
    if (key == 0 || key > tags_.size()) return DAXERR_NOT_FOUND;
    const std::string& value = tags_[key - 1].second;
    // Comparing size with what is left after offset avoids a sum that could wrap. Of a 5-byte
    // value, offset 3 with size 2 passes and size 3 is refused.
    if (offset > value.size() || size > value.size() - offset) return DAXERR_INVALID_REQUEST;
    if (size != 0) std::memcpy(buffer, value.data() + offset, size);
    return DAX_OK;
  }

 private:
  const Tags tags_;
};

}  // namespace

IVelmoraMetapool* NewMetapool(Tags tags) { return new Metapool(std::move(tags)); }

}  // namespace velmora
