// Reference counting shared by every SDK object, and the live-object count
// the test header reports.
#ifndef DAXSDK_SRC_UNKNOWN_IMPL_H
#define DAXSDK_SRC_UNKNOWN_IMPL_H

#include <atomic>

#include "sdk_state.h"

namespace velmora {

// Adds AddRef/Release to `Interface`; the object starts with one reference
// (its creator's). QueryInterface answers only the object's own interface
// unless a subclass knows more.
template <class Interface>
class UnknownImpl : public Interface {
 public:
  UnknownImpl() { ++SdkState::Get().live_objects; }

  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(const VelmoraIID& /*iid*/, void** out) override {
    if (out != nullptr) *out = nullptr;
    return DAXERR_NOT_MINE;
  }

 protected:
  ~UnknownImpl() override { --SdkState::Get().live_objects; }

 private:
  std::atomic<uint32_t> references_{1};
};

// QueryInterface of an object that is its own option interface: `option`
// with one reference more for IVelmoraOption::iid, DAXERR_NOT_MINE otherwise.
inline VelmoraError AnswerOptionInterface(IVelmoraUnknown* self, IVelmoraOption* option,
                                          const VelmoraIID& iid, void** out) {
  if (out == nullptr) return DAXERR_INVALID_ARG;
  *out = nullptr;
  if (iid.value != IVelmoraOption::iid.value) return DAXERR_NOT_MINE;
  self->AddRef();
  *out = option;
  return DAX_OK;
}

// Whether `name` is one of the SDK's option names.
bool IsKnownOption(const char* name);

// A text value handed out by GetOption.
IVelmoraText* NewText(const std::string& text);

}  // namespace velmora

#endif  // DAXSDK_SRC_UNKNOWN_IMPL_H
