// Reference counting and QueryInterface for the engine's own small objects
// that offer exactly one interface (blob, options, metapool).
#ifndef DAX_SINGLE_INTERFACE_OBJECT_H
#define DAX_SINGLE_INTERFACE_OBJECT_H

#include "DaxAtomic.h"
#include "IDaxUnknown.h"

// Starts with one reference, owned by whoever created the object; the last
// Release deletes it. QueryInterface answers `Interface` and IDaxUnknown.
template <class Interface>
class DaxSingleInterfaceObject : public Interface {
 public:
  int32_t AddRef() override { return DaxInterlockedIncrement(&m_references); }
  int32_t Release() override {
    int32_t left = DaxInterlockedDecrement(&m_references);
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid != Interface::iid && iid != IDaxUnknown::iid) return DAXERR_NOT_MINE;
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<Interface*>(this);
    return DAX_OK;
  }

 private:
  volatile int32_t m_references = 1;
};

#endif
