// cloudcache_host: the track cache plug-in as the media engine hosts it.
// Loads libDaxCloudCache.so with the track storage and the DLNA module,
// makes the component by class name and drives it with typed commands
// (docs/guides/track-cache.md, "Prefetching from a track provider").
//
//   cloudcache_host [-o options.txt] [--folder /tmp/cache --quota 256]
//                   [--log <level>] [--test-clock]
//
// Commands: url | pause 1|0 | reset <service> <user> all|incomplete |
// server <folder> <quota> | connect <url> | quit, and with --test-clock
// clock <seconds>: both engine clocks jump that far ahead, so that a
// track's lifetime runs out and the purge timer's period passes at once.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <iostream>
#include <sstream>
#include <string>

#include "DaxClassAttributes.h"
#include "DaxClock.h"
#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxPluginHost.h"

namespace {

// How far the test clock runs ahead of the real clocks, in seconds.
uint64_t g_hostClockAhead = 0;

uint64_t HostRealTimeSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) + __atomic_load_n(&g_hostClockAhead, __ATOMIC_ACQUIRE);
}

uint64_t HostMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + __atomic_load_n(&g_hostClockAhead, __ATOMIC_ACQUIRE)) * 1000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool ParseHostQuota(const std::string& text, uint32_t* quota) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *quota = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
  return *quota > 0;
}

int Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: cloudcache_host [-o options.txt] [--folder <folder> --quota <MiB>] [--log <level>] "
          "[--test-clock] [--help]\n");
  return 2;
}

void PrintServerUrl(IDaxCloudCache* cache) {
  DaxString url;
  VelmoraError err = cache->GetServerURL(&url);
  if (err) printf("error %d\n", static_cast<int>(err));
  else printf("url %s\n", url.c_str());
  fflush(stdout);
}

void PrintResult(const char* what, VelmoraError err) {
  printf("%s %s (%d)\n", what, err ? "failed" : "ok", static_cast<int>(err));
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  std::string options_path, folder;
  uint32_t quota = 0;
  bool test_clock = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) options_path = argv[++i];
    else if (a == "--test-clock") test_clock = true;
    else if (a == "--log" && i + 1 < argc) {
      char* end = nullptr;
      long level = strtol(argv[++i], &end, 10);
      if (*end || level < -1 || level > 5) return Usage();
      DaxLogEx::SetThreshold("", static_cast<int32_t>(level));
    }
    else if (a == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (a == "--quota" && i + 1 < argc) {
      if (!ParseHostQuota(argv[++i], &quota)) return Usage();
    } else {
      return Usage();
    }
  }
  if (folder.empty() != (quota == 0)) return Usage();
  // Installed before anything measures a period on them.
  if (test_clock) {
    DaxSetRealTimeSource(HostRealTimeSeconds);
    DaxSetMonotonicSource(HostMonotonicMs);
  }
  IDaxOptions* options = g_class_factory.Options();
  if (!options) return 1;
  if (!options_path.empty() && g_class_factory.LoadOptions(options_path.c_str()) != DAX_OK) {
    fprintf(stderr, "cannot read the options in %s\n", options_path.c_str());
    return 1;
  }
  DaxString value;
  if (options->GetOption("cloudcache.base_url", &value) != DAX_OK)
    options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
  if (options->GetOption("engine.resource_folder", &value) != DAX_OK)
    options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  // Without these the queue would look at no track ahead.
  if (options->GetOption("cloudcache.max_lookahead", &value) != DAX_OK)
    options->SetOption("cloudcache.max_lookahead", "10");
  if (options->GetOption("cloudcache.prefetch_limit", &value) != DAX_OK)
    options->SetOption("cloudcache.prefetch_limit", "3");
  for (const char* module : {DAX_TRACK_STORAGE_MODULE, DAX_NET_MODULE, DAX_CLOUD_CACHE_MODULE}) {
    const DaxPluginModule* loaded = nullptr;
    if (DaxPluginHost::Load(module, &loaded) != DAX_OK) {
      fprintf(stderr, "cannot load %s\n", module);
      return 1;
    }
  }
  void* out = nullptr;
  DaxClassIO io;
  memset(&io, 0, sizeof(io));
  VelmoraError err = g_class_factory.CreateInstance(&out, "", "DaxCloudCache", IDaxCloudCache::iid, io, 0);
  if (err) {
    fprintf(stderr, "CreateInstance(DaxCloudCache) failed: %d\n", static_cast<int>(err));
    return 1;
  }
  IDaxCloudCache* cache = static_cast<IDaxCloudCache*>(out);
  if (!folder.empty()) {
    err = cache->CreateServer(folder.c_str(), quota);
    if (err) PrintResult("server", err);
    else PrintServerUrl(cache);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, a, b, c;
    words >> command >> a >> b >> c;
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "url") {
      PrintServerUrl(cache);
    } else if (command == "pause" && (a == "1" || a == "0")) {
      PrintResult("pause", cache->PausePrefetching(a == "1" ? 1 : 0));
    } else if (command == "reset" && !b.empty() && (c == "all" || c == "incomplete")) {
      PrintResult("reset", cache->Reset(a.c_str(), b.c_str(), c == "incomplete" ? 1 : 0));
    } else if (command == "server" && ParseHostQuota(b, &quota)) {
      err = cache->CreateServer(a.c_str(), quota);
      if (err) PrintResult("server", err);
      else PrintServerUrl(cache);
    } else if (command == "clock" && test_clock && !a.empty() && a.size() < 10 &&
               a.find_first_not_of("0123456789") == std::string::npos) {
      __atomic_add_fetch(&g_hostClockAhead, strtoull(a.c_str(), nullptr, 10), __ATOMIC_ACQ_REL);
      printf("clock %llu\n", static_cast<unsigned long long>(HostRealTimeSeconds()));
      fflush(stdout);
    } else if (command == "connect" && !a.empty()) {
      PrintResult("connect", cache->ConnectToServer(a.c_str()));
    } else {
      printf("commands: url | pause 1|0 | reset <service> <user> all|incomplete | server <folder> <quota> | "
             "connect <url> | quit%s\n",
             test_clock ? " | clock <seconds>" : "");
      fflush(stdout);
    }
  }
  cache->Release();
  return 0;
}
