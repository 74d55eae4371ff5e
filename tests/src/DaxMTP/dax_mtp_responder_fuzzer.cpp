// Fuzz target of the MTP plug-in's whole path in one process: the input
// scripts an in-process responder on a USB library (responder_usb_lib.h:
// one record per operation occurrence, the data phase, a response or raw
// containers), and the engine's side makes, through the device registry, a
// folder of the first storage's root and lists it, a folder of object 1, a
// file object of object 2 read twice, and resolves three playlist entries
// on it; then the device is disconnected. Every call returns, and what
// stays allocated after the teardown is bounded by the bytes the responder
// sent.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DaxClassDevices.h"
#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "IDaxPool.h"
#include "fuzz/fuzz_target.h"
#include "responder_usb_lib.h"

extern "C" VelmoraError DaxCreateVfsMTPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsMTP(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsMTPFile(void** out, DaxClassAttributes& attributes);

namespace {

MtpResponderScript g_responderScript;

VelmoraError MakeResponderLib(void*, IDaxUSBLib** out) {
  *out = new MtpResponderUsbLib(&g_responderScript);
  return DAX_OK;
}

void CheckResponderRun(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MTP responder run: %s\n", what);
    std::abort();
  }
}

void* MakeResponderObject(bool file, const char* url, IDaxPool* pool) {
  DaxClassAttributes a = {};
  a.iid = file ? IDaxVfsFile::iid : IDaxVfsFolder::iid;
  a.url = url;
  a.flags = file ? 1 : 0;
  a.io.pool = pool;
  void* out = nullptr;
  if (file)
    DaxCreateVfsMTPFile(&out, a);
  else
    DaxCreateVfsMTP(&out, a);
  return out;
}

size_t LiveHeapBytes() { return mallinfo2().uordblks; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // RESPONDER_DEBUG in the environment shows the plug-in's log up to level
  // 4, to follow what an input reaches.
  static bool installed = [] {
    DaxLogEx::SetThreshold("", getenv("RESPONDER_DEBUG") ? 4 : DaxLogEx::LEVEL_FATAL);
    DaxUSBLibFactory::SetCreateHook(&MakeResponderLib, nullptr);
    g_class_factory.Devices().RegisterBuiltIn("DaxMTPDevice", &DaxCreateVfsMTPDevice);
    return true;
  }();
  (void)installed;
  g_responderScript.Load(data, size);
  size_t before = LiveHeapBytes();
  IDaxPool* pool = nullptr;
  CheckResponderRun(DaxCreatePool(&pool) == DAX_OK, "pool");
  const char* const folders[] = {"mtp://1-2?mtp_storid=65537&mtp_objid=4294967295",
                                 "mtp://1-2?mtp_storid=65537&mtp_objid=1&np=/Music&count=20"};
  for (const char* url : folders) {
    IDaxVfsFolder* folder = static_cast<IDaxVfsFolder*>(MakeResponderObject(false, url, pool));
    if (folder) {
      folder->CreateMetadata();
      folder->Release();
    }
  }
  IDaxVfsFile* file = static_cast<IDaxVfsFile*>(
      MakeResponderObject(true, "mtpfile://1-2/list.m3u?mtp_storid=65537&mtp_objid=2&np=/Music/list.m3u", nullptr));
  if (file) {
    uint8_t buffer[4096];
    size_t got = 0;
    file->Read(buffer, 0, sizeof buffer, &got);
    CheckResponderRun(got <= sizeof buffer, "a read beyond its buffer");
    file->Read(buffer, 1000, 100, &got);
    CheckResponderRun(got <= 100, "a read beyond its count");
    IDaxVfsPathResolver* resolver = nullptr;
    if (file->QueryInterface(reinterpret_cast<void**>(&resolver), IDaxVfsPathResolver::iid) == DAX_OK && resolver) {
      DaxArray<DaxString> entries;
      if (entries.resize(3) == DAX_OK) {
        entries[0].assign("a.mp3");
        entries[1].assign("../x/b.mp3");
        entries[2].assign("/Music/c.mp3");
        resolver->ResolvePaths(entries);
      }
      resolver->Release();
    }
    file->Release();
  }
  pool->Release();
  void* device = nullptr;
  if (g_class_factory.Devices().Find(&device, "1-2", "DaxMTPDevice", IDaxDevice::iid) == DAX_OK) {
    g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
    static_cast<IDaxDevice*>(device)->Release();
  }
  size_t after = LiveHeapBytes();
  // Under the sanitizers' allocators the figures stay 0.
  CheckResponderRun(after <= before + g_responderScript.Sent() + (1u << 20), "memory kept beyond the bytes sent");
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x02\x03\x05\x07\x08\x10\x20\x30\x98\xFF\x01\x10\x1B\x05\x98", 17);
  corpus.rounds = 800;
  return corpus;
}
