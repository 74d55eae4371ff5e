// The test plug-in's protocol stacks: the recording protocol devices,
// driven by the script behind the local socket that the engine options name
// (socket_script.h). Installed when the plug-in is loaded, in place of the
// stacks the plug-in would otherwise lack.

#include <new>

#include "recording_protocol_devices.h"
#include "socket_script.h"

namespace {

using dax_iap_test::RecordingIAP1Device;
using dax_iap_test::RecordingIAP2Device;
using dax_iap_test::SocketScript;

// The script lives from the plug-in's load to its unload; made in place so
// that its end is ours to order (after the stacks are taken back).
alignas(SocketScript) unsigned char g_script_storage[sizeof(SocketScript)];
SocketScript* g_script = nullptr;

VelmoraError MakeIAP1(DaxIAP1ProtocolDevice** out) {
  if (VelmoraError err = g_script->Allocation()) return err;
  *out = new (std::nothrow) RecordingIAP1Device(g_script);
  return *out ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError MakeIAP2(DaxIAP2ProtocolDevice** out) {
  if (VelmoraError err = g_script->Allocation()) return err;
  *out = new (std::nothrow) RecordingIAP2Device(g_script);
  return *out ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

const DaxIAPProtocolStacks kScriptedStacks = {&MakeIAP1, &MakeIAP2};

__attribute__((constructor)) void InstallScriptedStacks() {
  g_script = new (g_script_storage) SocketScript();
  DaxIAPInstallProtocolStacks(&kScriptedStacks);
}

__attribute__((destructor)) void RemoveScriptedStacks() {
  DaxIAPInstallProtocolStacks(nullptr);
  g_script->~SocketScript();
  g_script = nullptr;
}

}  // namespace
