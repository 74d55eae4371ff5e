// A tiny application of the SDK, built against the public header and the
// engine's headers only: loads the plug-in, creates the facade through the
// engine's class factory and calls it where no device is needed. Prints one
// line per step; exits 0 when every answer was the documented one.
#include <stdio.h>

#include "DaxClassFactory.h"
#include "DaxPluginHost.h"
#include "VelmoraIAPSDK.h"

namespace {

int g_failures = 0;

void Expect(const char* step, VelmoraError got, VelmoraError wanted) {
  printf("%s: %d%s\n", step, got, got == wanted ? "" : " (unexpected)");
  if (got != wanted) ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <libDaxIAP.so>\n", argv[0]);
    return 2;
  }
  const DaxPluginModule* module = nullptr;
  Expect("load", DaxPluginHost::Load(argv[1], &module), DAX_OK);
  void* out = nullptr;
  Expect("create", g_class_factory.CreateInstance(&out, nullptr, "VelmoraIAP", IDaxIAP::iid, DaxClassIO(), 0), DAX_OK);
  if (!out) return 1;
  IVelmoraIAP* iap = static_cast<IVelmoraIAP*>(out);
  VelmoraIAPOpenResult result = {};
  Expect("open mtp", iap->Open("mtp://phone", 0, nullptr, &result), DAXERR_INVALID_ARG);
  Expect("reopen while closed", iap->Open("iap://phone", VELMORA_IAP_OPEN_REOPEN, nullptr, &result),
         DAXERR_NOT_AVAILABLE);
  Expect("StartHID", iap->StartHID("kbd"), DAXERR_NOT_AVAILABLE);
  Expect("EAPSessionStatus 2", iap->EAPSessionStatus(1, 2), DAXERR_INVALID_ARG);
  Expect("close", iap->Close(), DAXERR_NOT_AVAILABLE);
  printf("release: %d\n", iap->Release());
  return g_failures == 0 ? 0 : 1;
}
