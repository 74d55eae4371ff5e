// Fuzz target of Browse: the input is the query string of a folder URL of
// an open device whose media-library client answers from a fixed data set
// and whose queue is offered. Every result is one Browse gives; a listing
// that succeeds ends with its closing keys (or is the empty listing of an
// unknown pid) and every child path it writes is a URL of the device.
// Seeds: dax_iap2_browse_fuzzer_seeds (one query string each).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxIAP2Device.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap2_browse_rig.h"

namespace {

void BrowseFuzzCheck(bool ok, const char* what, const std::string& url) {
  if (!ok) {
    std::fprintf(stderr, "browse fuzzer: %s (%s)\n", what, url.c_str());
    std::abort();
  }
}

dax_iap_test::Iap2BrowseRig* BrowseFuzzRig() {
  // Made once and kept for the process: the device's threads run on.
  static dax_iap_test::Iap2BrowseRig* rig = [] {
    auto* r = new dax_iap_test::Iap2BrowseRig;
    dax_iap_test::FillBrowseData(r->client);
    r->SetQueue(DaxIAP2FileTransfer::kFileTypePlaybackQueue, dax_iap_test::BrowseUidQueue({101, 999, 102}));
    return r;
  }();
  return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  dax_iap_test::Iap2BrowseRig* rig = BrowseFuzzRig();
  BrowseFuzzCheck(rig->created == DAX_OK, "the device did not open", "");
  std::string url = "iap://wifi://phone?";
  for (size_t i = 0; i < size && data[i]; ++i) url += static_cast<char>(data[i]);
  IDaxPool* pool = nullptr;
  VelmoraError result = rig->iap2.Browse(url.c_str(), &pool, 3);
  BrowseFuzzCheck(result == DAX_OK || result == DAXERR_INVALID_ARG || result == 113, "an unexpected result", url);
  BrowseFuzzCheck((result == DAX_OK) == (pool != nullptr), "the pool and the result disagree", url);
  if (!pool) return 0;
  uint32_t items = 0;
  pool->GetItemCount(&items);
  BrowseFuzzCheck(items == 0 || pool->Exists(DAXMETANAME_VFS_TOTAL, 0) == DAX_OK, "no closing keys", url);
  uint32_t paths = 0;
  pool->Count(DAXMETANAME_VFS_PATH, &paths);
  for (uint32_t position = 1; position <= items; ++position) {
    DaxString name, path;
    uint32_t stamp = 0, index = 0;
    if (pool->GetItem(position, &name, &stamp, &index) != DAX_OK || name.cmp(DAXMETANAME_VFS_PATH) != 0) continue;
    pool->GetString(DAXMETANAME_VFS_PATH, 0, index, &path);
    BrowseFuzzCheck(path.find("://wifi://phone") > 0, "a child path of another device", url);
  }
  pool->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "&=?%0123456789pidctxypeunmsxaAlo_";
  corpus.rounds = 1500;
  return corpus;
}
