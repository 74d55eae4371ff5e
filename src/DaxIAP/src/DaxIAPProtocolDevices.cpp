/*
 * Creates the iAP1 and iAP2 protocol devices through a table of two functions that can be swapped
 * at run time. The built-in table allocates the plug-in's own devices. Installing another changes
 * one shared pointer, which the create calls load afresh, so a swap affects later creations only.
 */
#include "DaxIAPProtocolDevices.h"

#include <new>

#include "DaxIAP1Device.h"
#include "DaxIAP2Device.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kProtocolDevicesLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_protocolDevicesLog(kProtocolDevicesLogDescription);

// The plug-in's own iAP1 stack: the device object, created by the device core.
VelmoraError OwnIAP1Stack(DaxIAP1ProtocolDevice** out) {
  *out = new (std::nothrow) DaxIAP1Device;
  if (!*out) {
    DAXLOG(s_protocolDevicesLog, DaxLogEx::LEVEL_ERROR, "DaxIAPCreateIAP1Device: no memory for the iAP1 device -> %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// The plug-in's own iAP2 stack: the device object, created by the device core.
VelmoraError OwnIAP2Stack(DaxIAP2ProtocolDevice** out) {
  *out = new (std::nothrow) DaxIAP2Device;
  if (!*out) {
    DAXLOG(s_protocolDevicesLog, DaxLogEx::LEVEL_ERROR, "DaxIAPCreateIAP2Device: no memory for the iAP2 device -> %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

const DaxIAPProtocolStacks kBuiltInStacks = {&OwnIAP1Stack, &OwnIAP2Stack};
const DaxIAPProtocolStacks* s_stacks = &kBuiltInStacks;

const DaxIAPProtocolStacks* Installed() { return __atomic_load_n(&s_stacks, __ATOMIC_ACQUIRE); }

}  // namespace

void DaxIAPInstallProtocolStacks(const DaxIAPProtocolStacks* stacks) {
  // Only the address is kept, so an installed table must stay valid while creations can still use
  // it. The release store pairs with the acquire load in Installed, so a thread that sees the new
  // pointer also sees the functions written before it.
  __atomic_store_n(&s_stacks, stacks ? stacks : &kBuiltInStacks, __ATOMIC_RELEASE);
}

VelmoraError DaxIAPCreateIAP1Device(DaxIAP1ProtocolDevice** out) {
  if (!out) return DAXERR_INVALID_ARG;
  return Installed()->create_iap1(out);
}

VelmoraError DaxIAPCreateIAP2Device(DaxIAP2ProtocolDevice** out) {
  if (!out) return DAXERR_INVALID_ARG;
  return Installed()->create_iap2(out);
}
