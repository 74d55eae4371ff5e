// Fuzz target of the URLs an iAP1 device's front ends hand it: "ctx" paths,
// "fid", "itemflags", "artwork", the page and expansion parameters and the
// multimedia passes' "mmpass", "index", "count", "podcast", "pindex" and
// "uid", through Browse, Play, Select and GetTrackInfo. The device runs
// over a scripted device that never answers, its media engine switched off:
// every database command a URL leads to ends at once with 13, so the run
// walks the parsing and the decisions before and between the commands.
// The first byte picks the operation (and Select's entry), the rest is the
// query after the device URL. Seeds: dax_iap1_urls_fuzzer_seeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DaxIAP1Device.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap1_link_support.h"
#include "scripted_transport.h"
#include "transport/DaxIAPTransport.h"

namespace {

using dax_iap_test::Bytes;

class UrlFuzzErrors : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError) override {}
};

/// Made once: its Create ends at the identification's time-out with every
/// member made.
struct UrlDevice {
  std::shared_ptr<dax_iap_test::Wire> wire = std::make_shared<dax_iap_test::Wire>();
  dax_iap_test::WireHook hook{wire};
  DaxIAPTransport transport;
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  UrlFuzzErrors errors;
  DaxIAP1Device device;
  UrlDevice() {
    wire->reply = [](const Bytes&, int) { return std::vector<Bytes>{}; };
    ctli_create_params create{};
    create.url = "usb://1-1";
    transport.Create(&create, nullptr);
    DaxCreatePool(&pool);
    pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 5);
    params.SetPool(pool);
    params.media_engine_off = 1;
    DaxIAPSinks sinks{nullptr, nullptr, &errors};
    device.Create("usb://1-1", params, sinks, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  if (size < 1 || size > 4096) return 0;
  // Lives for the whole run: made once, torn down with the process.
  static UrlDevice* made = new UrlDevice();
  DaxIAP1Device& device = made->device;
  std::string query(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string folder = "iap://usb://1-1" + query;
  std::string track = "iaptrack://usb://1-1" + query;
  switch (data[0] % 4) {
    case 0: {
      IDaxPool* listing = nullptr;
      device.Browse(folder.c_str(), &listing, nullptr);
      if (listing) listing->Release();
      break;
    }
    case 1:
      device.Play(track.c_str(), nullptr);
      break;
    case 2: {
      VelmoraTrackSelection selection{};
      selection.index = data[0] >> 2;
      device.Select(folder.c_str(), data[0] & 0x80 ? nullptr : &selection, nullptr);
      break;
    }
    default: {
      IDaxPool* pool = nullptr;
      if (DaxCreatePool(&pool) != DAX_OK) break;
      DaxIAPTrackInfo info{};
      device.GetTrackInfo(track.c_str(), &info, pool, nullptr);
      pool->Release();
      break;
    }
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("0123459-=&?ctxfidpmsnuexa\xFF", 26);
  corpus.rounds = 200;
  return corpus;
}
