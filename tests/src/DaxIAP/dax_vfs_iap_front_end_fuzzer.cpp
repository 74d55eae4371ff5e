// Fuzz target of what the front ends take from outside as text, over a
// recording device in the engine's registry. The first byte picks:
// 0: a URL for the device view, folder and track factories (the device
//    name is cut from it; whatever it is, the factory makes the object or
//    declines, and a made object reports the URL it was given);
// 1: a parameter text for a folder's SetParameters, then a listing (the
//    paging the device is asked for comes from it);
// 2: a listing for the playlist selector: byte 1 the chosen index, byte 2
//    the count, then one VFS_PATH per line (host, device, collection and
//    identifiers are cut from them; no plug-in is loaded, so a Select that
//    gets as far as its folder is answered 23 there).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "IDaxVfsIAPDevice.h"
#include "fuzz/fuzz_target.h"
#include "recording_iap_device.h"

extern "C" VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsIAP(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsIAPTrack(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateIAPPlaylistSelector(void** out, DaxClassAttributes& attributes);

namespace {

void FrontEndCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "front ends: %s\n", what);
    std::abort();
  }
}

void FuzzUrl(const std::string& url) {
  struct FrontEnd {
    VelmoraError (*factory)(void**, DaxClassAttributes&);
    const char* iid;
  } front_ends[] = {{&DaxCreateVfsIAPDevice, IDaxVfsIAPDevice::iid},
                    {&DaxCreateVfsIAP, IDaxVfsFolder::iid},
                    {&DaxCreateVfsIAPTrack, IDaxVfsIAPTrack::iid}};
  const uint32_t registered = g_class_factory.Devices().Count();
  for (const FrontEnd& f : front_ends) {
    DaxClassAttributes attributes{};
    attributes.url = url.c_str();
    attributes.iid = f.iid;
    // The lifecycle flag: the device of each name leaves the registry with
    // its object, so that a long run does not collect devices.
    attributes.flags = 0x4000;
    void* out = nullptr;
    VelmoraError err = f.factory(&out, attributes);
    FrontEndCheck((err == DAX_OK) == (out != nullptr), "an object exactly when the factory succeeds");
    if (!out) continue;
    IDaxVfs* object = static_cast<IDaxVfs*>(out);
    FrontEndCheck(url.compare(0, std::string::npos, object->GetURL(), strlen(object->GetURL())) == 0 ||
                      url.find('\0') != std::string::npos,
                  "the object keeps its URL");
    object->Release();
  }
  FrontEndCheck(g_class_factory.Devices().Count() <= registered, "no device is left registered");
}

void FuzzParameters(const std::string& text) {
  DaxClassAttributes attributes{};
  attributes.url = "iap://phone?pid=0&index=1&count=10";
  attributes.iid = IDaxVfsFolder::iid;
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  attributes.io.pool = pool;
  void* out = nullptr;
  FrontEndCheck(DaxCreateVfsIAP(&out, attributes) == DAX_OK, "the folder is made");
  IDaxVfsFolder* folder = static_cast<IDaxVfsFolder*>(out);
  void* parameters = nullptr;
  folder->QueryInterface(&parameters, IDaxVfsParameters::iid);
  FrontEndCheck(static_cast<IDaxVfsParameters*>(parameters)->SetParameters(text.c_str()) == DAX_OK,
                "SetParameters takes any text");
  static_cast<IDaxVfsParameters*>(parameters)->Release();
  FrontEndCheck(folder->CreateMetadata() == DAX_OK, "the folder still lists");
  folder->Release();
  pool->Release();
}

void FuzzSelection(const uint8_t* data, size_t size) {
  if (size < 2) return;
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  uint32_t entries = 0;
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\n', at);
    if (end == std::string::npos) end = rest.size();
    pool->AddString(DAXMETANAME_VFS_PATH, ++entries, rest.substr(at, end - at).c_str());
    at = end + 1;
  }
  pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, 1);
  pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, data[1]);
  DaxClassAttributes attributes{};
  attributes.iid = IDaxVfsTrackSelector::iid;
  attributes.io.pool = pool;
  void* out = nullptr;
  FrontEndCheck(DaxCreateIAPPlaylistSelector(&out, attributes) == DAX_OK, "the selector is made");
  IDaxVfsTrackSelector* selector = static_cast<IDaxVfsTrackSelector*>(out);
  VelmoraTrackSelection selection{};
  selection.index = data[0] >> 2;
  selector->Select(&selection);
  selector->Select(&selection);  // a second Select starts from an empty list again
  selector->Release();
  pool->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
    return dax_iap_test::RecordingIAPDevice::Install() == DAX_OK;
  }();
  FrontEndCheck(installed, "the recording device is installed");
  if (size == 0) return 0;
  dax_iap_test::RecordingIAPDeviceScript::Get().quiet = true;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      FuzzUrl(text);
      break;
    case 1:
      FuzzParameters(text);
      break;
    default:
      FuzzSelection(data, size);
      break;
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "iaptrckdev:/?&=%.\n0123456789pidulbrcxgmsny";
  corpus.rounds = 3000;
  return corpus;
}
