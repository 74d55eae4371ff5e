#include "DaxIAPProtocolDevices.h"

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kProtocolDevicesLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_protocolDevicesLog(kProtocolDevicesLogDescription);

// The plug-in carries no protocol stack yet: a connection that classified
// its Apple device ends here, with a line that says which stack is missing.
VelmoraError NoIAP1Stack(DaxIAP1ProtocolDevice** out) {
  *out = nullptr;
  DAXLOG(s_protocolDevicesLog, DaxLogEx::LEVEL_ERROR, "DaxIAPCreateIAP1Device: this build has no iAP1 protocol stack -> %e",
         DAXERR_NOT_IMPLEMENTED);
  return DAXERR_NOT_IMPLEMENTED;
}

VelmoraError NoIAP2Stack(DaxIAP2ProtocolDevice** out) {
  *out = nullptr;
  DAXLOG(s_protocolDevicesLog, DaxLogEx::LEVEL_ERROR, "DaxIAPCreateIAP2Device: this build has no iAP2 protocol stack -> %e",
         DAXERR_NOT_IMPLEMENTED);
  return DAXERR_NOT_IMPLEMENTED;
}

const DaxIAPProtocolStacks kBuiltInStacks = {&NoIAP1Stack, &NoIAP2Stack};
const DaxIAPProtocolStacks* s_stacks = &kBuiltInStacks;

const DaxIAPProtocolStacks* Installed() { return __atomic_load_n(&s_stacks, __ATOMIC_ACQUIRE); }

}  // namespace

void DaxIAPInstallProtocolStacks(const DaxIAPProtocolStacks* stacks) {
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
