// Fuzz target of the cache URLs the HTTP server hands to the storage: any
// text opens a proxy or is refused with a clear result; nothing crashes and
// the storage stays usable.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "DaxCloudCacheStorage.h"
#include "DaxPluginHost.h"
#include "fuzz/fuzz_target.h"

namespace {

// Feeds any text to OpenResourceFromURL on a single storage that serves the whole process and
// works in a temporary folder removed at exit. The storage holds one item, t1, so a text with the
// matching cacheuid can get past the lookup. Each input is held to one contract: success hands out
// an object, which is released at once, and a refusal hands out nothing.
char g_open_url_fuzz_folder[] = "/tmp/cloudcache_open_url_fuzz.XXXXXX";

void RemoveOpenUrlFuzzFolder() {
  std::string command = std::string("rm -rf '") + g_open_url_fuzz_folder + "'";
  if (system(command.c_str()) != 0) {
  }
}

// The lambda runs on the first call only, so whatever one input changes in the storage is still
// there for the next.
DaxCloudCacheStorage* FuzzStorage() {
  static DaxCloudCacheStorage* storage = [] {
    const DaxPluginModule* module = nullptr;
    if (DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module) != DAX_OK) abort();
    // mkdtemp replaces the X's in the array itself, so the array must be writable, and the exit
    // handler then finds the final name in it.
    const char* folder = mkdtemp(g_open_url_fuzz_folder);
    if (folder) atexit(RemoveOpenUrlFuzzFolder);
    auto* s = new DaxCloudCacheStorage;
    if (!folder || s->Create(nullptr, nullptr, folder, 64) != DAX_OK) abort();
    DaxString url;
    url.assign("http://h/x?cacheuid=t1&service=s&user=u&cacheinfo=online%2C60");
    CacheItemRef item = CacheItemRef::make();
    item->InitFromUrl(url);
    item->remoteurl.assign("http://127.0.0.1:9/t1");
    s->UpsertCacheItem(&item);
    return s;
  }();
  return storage;
}

void CheckOpenResourceFromUrl(const std::string& text) {
  DaxString url;
  if (url.assign(text.c_str()) != DAX_OK) return;
  void* out = nullptr;
  VelmoraError err = FuzzStorage()->OpenResourceFromURL(url, &out);
  if (err == DAX_OK) {
    if (!out) abort();
    static_cast<IDaxUnknown*>(out)->Release();
  } else if (out) {
    std::fprintf(stderr, "a refused URL handed out an object\n");
    abort();
  }
}

}  // namespace

HEADUNIT_TEXT_FUZZ_TARGET(CheckOpenResourceFromUrl)

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = "?&=%3A%2F cacheuid=t1 clientid=c remoteurl=http type=proxy cacheonly=1 resourceid ??";
  corpus.rounds = 3000;
  return corpus;
}
