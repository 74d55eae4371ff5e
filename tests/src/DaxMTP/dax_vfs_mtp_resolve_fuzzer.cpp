// Fuzz target of the path resolver: the input is a playlist's text, its
// lines the entries handed to ResolvePaths of a playlist file on a small
// fixed tree served by the fake MTP device (one process for the whole
// run). Every call returns; each entry comes back as itself, as an "mtp"
// URL or as an "mtpfile" URL of the device (resolved, or with both "z"
// markers); only the results a front end may see.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DaxClassDevices.h"
#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "fake_mtp_process.h"
#include "fuzz/fuzz_target.h"

extern "C" VelmoraError DaxCreateVfsMTPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsMTPFile(void** out, DaxClassAttributes& attributes);

namespace {

void CheckResolvedEntry(bool ok, const char* what, const std::string& detail) {
  if (!ok) {
    std::fprintf(stderr, "ResolvePaths: %s: %s\n", what, detail.c_str());
    std::abort();
  }
}

// The tree, the fake and the playlist's resolver, made on the first input
// and kept: the resolver lists folders anew on every call.
struct ResolveRig {
  ResolveRig() {
    char pattern[] = "/tmp/mtp_resolve_fuzz_XXXXXX";
    if (!mkdtemp(pattern)) return;
    tree = pattern;
    mkdir((tree + "/Music").c_str(), 0755);
    mkdir((tree + "/Music/Album").c_str(), 0755);
    mkdir((tree + "/x").c_str(), 0755);
    std::ofstream(tree + "/top.mp3") << "t";
    std::ofstream(tree + "/Music/a.mp3") << "a";
    std::ofstream(tree + "/Music/Album/c.mp3") << "c";
    std::ofstream(tree + "/Music/list.m3u") << "a.mp3\n";
    std::ofstream(tree + "/x/b.mp3") << "b";
    fake.reset(new FakeMtpProcess({"--storage", "Card=" + tree}));
    if (!fake->Ready()) return;
    g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, fake->UsbDir().c_str());
    g_class_factory.Devices().RegisterBuiltIn("DaxMTPDevice", &DaxCreateVfsMTPDevice);
    // Handles in the fake's walk: Music 1, x 2, top.mp3 3, Album 4, a.mp3 5, list.m3u 6.
    DaxClassAttributes a = {};
    a.iid = IDaxVfsFile::iid;
    a.url = "mtpfile://1-2/list.m3u?mtp_storid=65537&mtp_objid=6&np=/Music/list.m3u";
    a.flags = 1;
    void* out = nullptr;
    if (DaxCreateVfsMTPFile(&out, a) != DAX_OK || !out) return;
    file = static_cast<IDaxVfsFile*>(out);
    void* r = nullptr;
    if (file->QueryInterface(&r, IDaxVfsPathResolver::iid) == DAX_OK) resolver = static_cast<IDaxVfsPathResolver*>(r);
  }
  std::string tree;
  std::unique_ptr<FakeMtpProcess> fake;
  IDaxVfsFile* file = nullptr;
  IDaxVfsPathResolver* resolver = nullptr;
};

ResolveRig& Rig() {
  // Never destroyed: the fake's process ends with the fuzzer's.
  static ResolveRig* rig = new ResolveRig;
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  ResolveRig& rig = Rig();
  CheckResolvedEntry(rig.resolver != nullptr, "no resolver", rig.tree);
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char*>(data), size), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\0') {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  if (lines.size() > 64) lines.resize(64);
  DaxArray<DaxString> entries;
  if (entries.resize(static_cast<uint32_t>(lines.size())) != DAX_OK) return 0;
  for (uint32_t i = 0; i < entries.length(); ++i) entries[i].assign(lines[i].c_str());
  VelmoraError e = rig.resolver->ResolvePaths(entries);
  rig.fake->Discard();
  CheckResolvedEntry(e == DAX_OK || e == DAXERR_INVALID_ARG || e == DAXERR_NOT_FOUND || e == DAXERR_NOT_FOUND_OBJECT,
                     "result", std::to_string(e));
  CheckResolvedEntry(entries.length() == lines.size(), "entries lost", text);
  for (uint32_t i = 0; i < entries.length(); ++i) {
    std::string got = entries[i].c_str();
    bool device = got.rfind("mtpfile://1-2/", 0) == 0;
    CheckResolvedEntry(got == lines[i] || got.rfind("mtp", 0) == 0, "entry", lines[i] + " -> " + got);
    if (device && got != lines[i])
      CheckResolvedEntry(got.find("mtp_objid=") != std::string::npos, "no handle", lines[i] + " -> " + got);
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "./\\:\nDaxmpMusic3Album?&=%";
  corpus.rounds = 600;
  return corpus;
}
