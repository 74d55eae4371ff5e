// Fuzz target of the facade's URL road: any text, with or without a DDP
// part, handed to Open. The class factory behind it records the device URL
// it is asked for and declines; Open must answer 11 without asking, or ask
// for exactly one "iapdevice://" or "ddpiapdevice://" view, never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "VelmoraIAP.h"
#include "fuzz/fuzz_target.h"

extern "C" VelmoraError DaxCreateIAP(void** out, DaxClassAttributes& attributes);

namespace {

std::vector<std::string> g_fuzz_requests;

VelmoraError FuzzViewFactory(void**, DaxClassAttributes& attributes) {
  g_fuzz_requests.push_back(attributes.url ? attributes.url : "<null>");
  return DAXERR_NOT_MINE;
}

void Fail(const std::string& text, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

bool Starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void CheckOpen(const std::string& input) {
  static bool installed = [] {
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
    const DaxPluginModule* module = nullptr;
    if (DaxPluginHost::Load(DAX_SDK_VIEW_MODULE, &module) != DAX_OK) return false;
    char address[32];
    std::snprintf(address, sizeof address, "%p", reinterpret_cast<void*>(&FuzzViewFactory));
    return g_class_factory.Options()->SetOption("test.sdk.view_factory", address) == DAX_OK;
  }();
  if (!installed) Fail(input, "the view module is not installed");
  std::string url(input.c_str());  // the text up to its first zero byte
  g_fuzz_requests.clear();
  DaxClassAttributes attributes{};
  attributes.iid = IDaxIAP::iid;
  void* out = nullptr;
  if (DaxCreateIAP(&out, attributes) != DAX_OK) Fail(input, "no facade");
  pub::IVelmoraIAP* facade = static_cast<pub::IVelmoraIAP*>(out);
  pub::VelmoraIAPOpenResult result{};
  VelmoraError err = facade->Open(url.c_str(), 0, nullptr, &result);
  if (err == DAXERR_INVALID_ARG) {
    if (!g_fuzz_requests.empty()) Fail(input, "11 after asking for a view");
  } else if (err == DAXERR_NOT_MINE) {
    if (g_fuzz_requests.size() != 1) Fail(input, "not exactly one view asked for");
    if (!Starts(g_fuzz_requests[0], "iapdevice://") && !Starts(g_fuzz_requests[0], "ddpiapdevice://"))
      Fail(g_fuzz_requests[0], "a view of another scheme");
  } else if (err != DAXERR_OUT_OF_MEMORY) {
    Fail(input, "an answer that is neither 11 nor the factory's");
  }
  if (facade->Close() != DAXERR_NOT_AVAILABLE) Fail(input, "the facade is not closed");
  facade->Release();
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOpen)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = ":/?=%&PATHiapdtrckIAPTRK3A2F0.x";
  corpus.rounds = 5000;
  return corpus;
}
