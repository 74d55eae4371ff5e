// cloudcache_try: one track cache storage on a folder, driven by commands
// on standard input (see docs/guides/track-cache.md); with --serve
// the whole cache server, published as a UPnP device over HTTP, until
// "quit", SIGINT or SIGTERM.
//
//   cloudcache_try --folder /tmp/cache --quota 64 --base http://127.0.0.1:49300/dev [-o options.txt]
//   cloudcache_try --serve --folder /tmp/cache --quota 64 -o tools/cloudcache_try/cloudcache.options

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxCloudCacheServer.h"
#include "DaxCloudCacheStorage.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"

namespace {

// Lets a std::string go where the storage takes a DaxString. It passes through c_str(), so text
// after an embedded NUL is not taken along.
struct Text : DaxString {
  explicit Text(const std::string& s) { assign(s.c_str()); }
};

// Log hook that sorts lines by content first, then by level: the start-up count goes to standard
// output from the word "found" on, whatever its level, and other lines at warning level or above
// go to standard error.
void PrintStartLines(void*, int32_t level, const char*, const char* line) {
  const char* found = strstr(line, "found ");
  if (found && strstr(line, "items in DB")) {
    printf("%s\n", found);
    fflush(stdout);
  } else if (level >= DaxLogEx::LEVEL_WARNING) {
    fprintf(stderr, "%s\n", line);
  }
}

// Completeness is asked of the whole track, but "empty" and "partial" are told apart by the
// "master" resource alone; a track without that resource counts as empty.
const char* StateName(DaxCloudCacheStorage& storage, const DaxString& uid) {
  dax::shared_ptr<dax::trackstorage::Track> track = storage.GetTrack(uid, false);
  if (!track) return "no track";
  if (track->IsComplete()) return "complete";
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  if (track->GetResource("master", &resource) != DAX_OK) return "empty";
  DaxResourceState state = {0, 0};
  resource->State(&state);
  return state.state == 0 ? "empty" : "partial";
}

// Adds up the byte ranges held for one resource. A missing track or resource gives 0, so Read can
// subtract two results without a special case for a first read.
uint64_t HeldBytes(DaxCloudCacheStorage& storage, const DaxString& uid, const char* resource_id) {
  dax::shared_ptr<dax::trackstorage::Track> track = storage.GetTrack(uid, false);
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  if (!track || track->GetResource(resource_id, &resource) != DAX_OK) return 0;
  dax::range::multi_byterange held;
  resource->CachedRanges(&held);
  return held.total();
}

// Deletes uid's track in the track storage, which tells the cache
// (OnDeleteTrack): item and row go with it.
void DeleteInTrackStorage(DaxCloudCacheStorage& storage, const DaxString& uid) {
  IDaxTrackStorage* track_storage = nullptr;
  if (storage.GetTrackStorage(&track_storage) != DAX_OK || !track_storage) return;
  void* view = nullptr;
  // The track index is reached through the internal components interface. That view is a reference
  // of its own, released before the track storage it came from.
  if (track_storage->QueryInterface(&view, IDaxTrackStorageInternalComponentsProvider::iid) == DAX_OK) {
    auto* components = static_cast<IDaxTrackStorageInternalComponentsProvider*>(view);
    dax::shared_ptr<dax::trackstorage::TrackIndex> index;
    dax::basic_string key;
    if (components->GetComponents(&index, nullptr) == DAX_OK && key.assign(uid) == DAX_OK) index->DeleteTrack(key);
    components->Release();
  }
  track_storage->Release();
}

// Runs the upsert and read steps shared by the typed commands and "stress". It keeps a reference
// to the storage, which must outlive it, and its own base and client strings, which go into the
// cache URLs it asks for.
class Try {
 public:
  Try(DaxCloudCacheStorage& storage, std::string base, std::string client)
      : m_storage(storage), m_base(std::move(base)), m_client(std::move(client)) {}

  // Stores an item for the uid, then asks for the cache URL of its "master" resource. *url is
  // written on success and left alone on an error.
  VelmoraError Upsert(const std::string& uid, const std::string& remote, const std::string& info,
                      const std::string& service, const std::string& user, std::string* url) {
    CacheItemRef item = CacheItemRef::make();
    VelmoraError err = item->InitFromRow(uid.c_str(), remote.c_str(), 0, 0, service.c_str(), user.c_str(), "",
                                         info.c_str(), "");
    if (err) return err;
    item->atime = DaxRealTimeSeconds();
    item->SetExpiryFromLifetime();
    err = m_storage.UpsertCacheItem(&item);
    if (err) return err;
    DaxString out;
    err = m_storage.GetItemCacheURL(item->uid, Text(m_base), Text(""), Text("master"), 0, Text(m_client), false,
                                    &out);
    if (!err) *url = out.c_str();
    return err;
  }

  // Reads a resource from offset 0 to its end through its cache URL. *fetched is the growth of the
  // held bytes: 100000 held before and 300000 after gives 200000, and a resource already held in
  // full gives 0. An error before the open leaves both counters unwritten, so callers set them to
  // 0 first.
  VelmoraError Read(const std::string& uid, const std::string& resource, const std::string& path, uint64_t* bytes,
                    uint64_t* fetched) {
    DaxString cache_url;
    VelmoraError err = m_storage.GetItemCacheURL(Text(uid), Text(m_base), Text(""), Text(resource), 0,
                                                 Text(m_client), false, &cache_url);
    if (err) return err;
    // Must be taken before the reading starts, since reading is what fills the cache.
    uint64_t held_before = HeldBytes(m_storage, Text(uid), resource.c_str());
    void* out = nullptr;
    err = m_storage.OpenResourceFromURL(cache_url, &out);
    if (err) return err;
    IDaxVfsHttpClient* vfs = static_cast<IDaxVfsHttpClient*>(out);
    err = vfs->Open(10000);
    std::ofstream file;
    // An empty path writes no file; the bytes are still read and counted, which is how "stress"
    // uses it.
    if (!path.empty()) file.open(path, std::ios::binary | std::ios::trunc);
    *bytes = 0;
    std::vector<char> buffer(256 * 1024);
    while (!err) {
      size_t got = 0;
      // The count so far is also the next offset, so a short read goes on exactly where it
      // stopped.
      err = vfs->ReadAt(buffer.data(), *bytes, buffer.size(), &got, 10000);
      if (err) break;
      if (file.is_open()) file.write(buffer.data(), static_cast<std::streamsize>(got));
      *bytes += got;
    }
    // Reached after a failed Open too, because the loop is then skipped rather than the function
    // left.
    vfs->Release();
    // The loop ends through an error code, and the end of the file is the expected one, so it
    // becomes success here; other codes go back to the caller.
    if (err == DAXERR_END_OF_FILE) err = DAX_OK;
    uint64_t held_after = HeldBytes(m_storage, Text(uid), resource.c_str());
    *fetched = held_after > held_before ? held_after - held_before : 0;
    return err;
  }

 private:
  DaxCloudCacheStorage& m_storage;
  std::string m_base;
  std::string m_client;
};

// SIGINT and SIGTERM end a serving run through this pipe (the handler may
// run on any thread).
int g_stopPipe[2] = {-1, -1};

// Does nothing but write one byte, as write() is among the few calls allowed in a signal handler.
// Next() then wakes from its poll and the normal shutdown runs in main.
void OnStopSignal(int) {
  int saved = errno;
  if (write(g_stopPipe[1], "x", 1) < 0) {
  }
  // The signal may land between a failed call and its check of errno, so the interrupted code must
  // find its value unchanged.
  errno = saved;
}

/// Lines of standard input; waits for the next one, or for a stop signal.
class CommandLines {
 public:
  /// The next line into *line: false at a stop signal, or at the end of
  /// the input unless keep_after_end (a server keeps serving).
  bool Next(std::string* line, bool keep_after_end) {
    // Each round hands out a complete line if one is buffered, and otherwise waits for more. Lines
    // already buffered are therefore returned before a stop signal is noticed.
    for (;;) {
      // Input arrives in arbitrary pieces: after "list\nqu" the line "list" is returned and "qu"
      // stays in m_pending until its line end comes.
      size_t eol = m_pending.find('\n');
      if (eol != std::string::npos) {
        *line = m_pending.substr(0, eol);
        m_pending.erase(0, eol + 1);
        return true;
      }
      if (m_ended && !keep_after_end) return false;
      // poll() ignores a negative descriptor. Once the input has ended, standard input would
      // report ready at once every time and the loop would spin; with -1 a server sleeps until the
      // stop pipe has something.
      struct pollfd fds[2] = {{g_stopPipe[0], POLLIN, 0}, {m_ended ? -1 : 0, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        // A stop signal interrupts poll() itself; the next round then finds the byte the handler
        // wrote.
        if (errno == EINTR) continue;
        return false;
      }
      // The byte is not taken out of the pipe, so a stop stays in force for later calls as well.
      if (fds[0].revents) return false;
      if (!fds[1].revents) continue;
      char buffer[4096];
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_ended = true;
        // A last line without a line end gets one here, so the next round returns it before
        // m_ended is looked at. A read error counts as the end of the input too.
        if (!m_pending.empty()) m_pending += '\n';
        continue;
      }
      m_pending.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  std::string m_pending;
  bool m_ended = false;
};

// Returns 2 so that main can end with "return Usage()"; for --help the comma expression replaces
// it with 0.
int Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: cloudcache_try --folder <dir> [--quota <MiB>] [--base <url>] [--client <id>] [-o <options file>]\n"
          "       cloudcache_try --serve --folder <dir> [--quota <MiB>] [--client <id>] [-o <options file>]\n"
          "       cloudcache_try --help\n"
          "  --module <file>   the track storage module (default: the build's)\n"
          "commands on standard input:\n"
          "  upsert <uid> <remote url> <cache-info> <service> <user>\n"
          "  read <uid> <resource> <file>      list      purge      evict\n"
          "  reset <service> <user> [incomplete|all]\n"
          "  function put <uid> <function> <input> <output text> | function get <uid> <function> <input>\n"
          "  stress <remote url> <count> [first number]       quit\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  std::string folder, base = "http://127.0.0.1:49300/dev", client = "try", options_file,
                      module = DAX_TRACK_STORAGE_MODULE;
  uint32_t quota = 64;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it. For an option that stands last it
    // returns false, the remaining tests do not match, and the loop ends in Usage().
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string q;
    if (a == "--folder" && value(&folder)) continue;
    if (a == "--base" && value(&base)) continue;
    if (a == "--client" && value(&client)) continue;
    if (a == "-o" && value(&options_file)) continue;
    if (a == "--module" && value(&module)) continue;
    if (a == "--serve") {
      serve = true;
      continue;
    }
    if (a == "--quota" && value(&q)) {
      char* end = nullptr;
      unsigned long v = strtoul(q.c_str(), &end, 10);
      // "64x" is refused because end stops at the x. The upper limit matters because the cast
      // would turn 4294967296 into 0.
      if (!end || *end || v > 0xFFFFFFFFul) return Usage();
      quota = static_cast<uint32_t>(v);
      continue;
    }
    return Usage();
  }
  if (folder.empty()) return Usage();
  // The cache folder is made when missing, as the head unit's start-up does.
  std::string make = "mkdir -p '" + folder + "'";
  // The folder stands between single quotes in the shell command, and a quote inside it would end
  // them early. The test comes first, so such a command is never run.
  if (folder.find('\'') != std::string::npos || system(make.c_str()) != 0) {
    fprintf(stderr, "cannot make the folder %s\n", folder.c_str());
    return 1;
  }
  const DaxPluginModule* loaded = nullptr;
  if (DaxPluginHost::Load(module.c_str(), &loaded) != DAX_OK) {
    fprintf(stderr, "cannot load the track storage module %s\n", module.c_str());
    return 1;
  }
  // Loaded before the defaults further down, which fill in just what the file left unset or empty.
  if (!options_file.empty() && g_class_factory.LoadOptions(options_file.c_str()) != DAX_OK) {
    fprintf(stderr, "cannot read the options file %s\n", options_file.c_str());
    return 1;
  }
  // Needed without --serve as well, since Next() polls the read end in both modes. It has to exist
  // before the handlers are installed, because they write to it.
  if (pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
  if (serve) {
    // A server ends cleanly on a stop signal; the storage alone keeps the
    // default (a signal ends it at once, also inside a long command).
    struct sigaction stop = {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A client that closes its connection in the middle of an answer would otherwise end the
    // process; now the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
  }
  // Higher levels are more severe, so 0 lets the storage's low-level start lines through to the
  // hook while Create runs. The threshold goes to 3 right after it.
  DaxLogEx::SetThreshold("Velmora/Cloud/Cache/Storage", 0);
  DaxLogEx::SetCaptureHook(PrintStartLines, nullptr);
  // Without --serve a storage of its own; with it the server's, whose HTTP
  // base the cache URLs then name.
  DaxCloudCacheStorage own_storage;
  // Stays null without --serve. With it, own_storage is constructed but Create is not called on
  // it.
  std::unique_ptr<DaxCloudCacheServer> server;
  IDaxOptions* options = g_class_factory.Options();
  VelmoraError err;
  if (serve) {
    DaxString unset;
    if (options->GetOption(DAXOPTION_CLOUD_SERVER_BASE_URL, &unset) != DAX_OK || unset.empty())
      options->SetOption(DAXOPTION_CLOUD_SERVER_BASE_URL, "http://127.0.0.1:49300");
    if (options->GetOption(DAXOPTION_ENGINE_RESOURCE_FOLDER, &unset) != DAX_OK || unset.empty())
      options->SetOption(DAXOPTION_ENGINE_RESOURCE_FOLDER, CLOUDCACHE_RESOURCE_FOLDER);
    if (DaxPluginHost::Load(DAX_NET_MODULE, &loaded) != DAX_OK) {
      fprintf(stderr, "cannot load the DLNA module %s\n", DAX_NET_MODULE);
      return 1;
    }
    server.reset(new DaxCloudCacheServer);
    err = server->Create(options, folder.c_str(), quota);
  } else {
    err = own_storage.Create(options, nullptr, folder.c_str(), quota);
  }
  DaxLogEx::SetThreshold("Velmora/Cloud/Cache/Storage", 3);
  if (err) {
    fprintf(stderr, "the cache %s did not start: %d\n", serve ? "server" : "storage", err);
    return 1;
  }
  // From here on the commands work on this reference and need not know which mode is running.
  DaxCloudCacheStorage& storage = serve ? server->Storage() : own_storage;
  if (serve) {
    DaxString url;
    if (server->GetServerURL(&url) != DAX_OK) {
      fprintf(stderr, "the cache server has no device (see the log above)\n");
      return 1;
    }
    // Replaces a --base given on the command line, and must happen before the Try below takes its
    // copy.
    base = server->GetHttpBaseURL();
    printf("server %s\nhttp %s\n", url.c_str(), base.c_str());
    fflush(stdout);
  }
  Try tryer(storage, base, client);
  CommandLines commands;
  std::string line;
  // Passing serve as keep_after_end lets a server started without an open standard input run until
  // a signal, while the storage alone ends with its input.
  while (commands.Next(&line, serve)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "upsert") {
      // Words are split at white space, and those missing from the line stay empty strings.
      std::string uid, remote, info, service, user, url;
      in >> uid >> remote >> info >> service >> user;
      err = tryer.Upsert(uid, remote, info, service, user, &url);
      if (err)
        printf("error %d\n", err);
      else
        printf("%s\n", url.c_str());
    } else if (command == "read") {
      std::string uid, resource, path;
      in >> uid >> resource >> path;
      uint64_t bytes = 0, fetched = 0;
      err = tryer.Read(uid, resource, path, &bytes, &fetched);
      // On an error the count tells how far the read got; it is 0 when the URL or the open already
      // failed.
      if (err)
        printf("error %d after %llu bytes\n", err, static_cast<unsigned long long>(bytes));
      else
        printf("%llu bytes, %llu from the origin\n", static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(fetched));
    } else if (command == "list") {
      DaxArray<DaxString> uids;
      storage.ListItems(&uids);
      for (uint32_t i = 0; i < uids.length(); ++i) printf("%s %s\n", uids[i].c_str(), StateName(storage, uids[i]));
      printf("%u items\n", uids.length());
    } else if (command == "purge") {
      storage.PurgeCacheLocked();
      DaxArray<DaxString> uids;
      storage.ListItems(&uids);
      printf("purged: %u items left\n", uids.length());
    } else if (command == "evict") {
      dax::basic_string asking, give_up;
      asking.assign("try");
      // This call names the track to give up; the deletion follows separately below. Any result
      // but DAX_OK is reported as nothing to evict.
      if (storage.OnQuotaExceeded(asking, &give_up) != DAX_OK) {
        printf("nothing to evict\n");
      } else {
        // The track storage deletes it and tells the cache, as under a full quota.
        DeleteInTrackStorage(storage, give_up);
        printf("evicted %s\n", give_up.c_str());
      }
    } else if (command == "reset") {
      std::string service, user, mode;
      in >> service >> user >> mode;
      // Just the exact word "incomplete" limits the reset; another word, or none, resets with the
      // flag false.
      err = storage.ResetItems(Text(service), Text(user), mode == "incomplete");
      printf("reset: %d\n", err);
    } else if (command == "function") {
      std::string op, uid, function, input, output;
      in >> op >> uid >> function >> input;
      if (op == "put") {
        // The output text is the rest of the line, so it may contain spaces: "function put u1 f in
        // hello world" stores the 11 bytes of "hello world" without a terminator.
        std::getline(in >> std::ws, output);
        DaxArray<uint8_t> bytes;
        bytes.append(reinterpret_cast<const uint8_t*>(output.data()), static_cast<uint32_t>(output.size()));
        printf("put: %d\n", storage.UpsertFunction(Text(uid), Text(function), Text(input), bytes));
      } else {
        DaxArray<uint8_t> bytes;
        err = storage.GetFunction(Text(uid), Text(function), Text(input), &bytes);
        // The result 1 is kept apart from the errors and means that no output was found.
        if (err == 1)
          printf("none\n");
        else if (err)
          printf("error %d\n", err);
        else
          printf("%.*s\n", static_cast<int>(bytes.length()), reinterpret_cast<const char*>(bytes.data()));
      }
    } else if (command == "stress") {
      std::string remote;
      int count = 0, first = 0;
      in >> remote >> count >> first;
      // Makes tracks named by number. With count 8 and first 0 these are s0 to s7, and s1 is
      // deleted after s3, and s5 after s7.
      for (int i = first; i < first + count; ++i) {
        std::string uid = "s" + std::to_string(i), url;
        uint64_t bytes = 0, fetched = 0;
        err = tryer.Upsert(uid, remote, "online,60", "svc", "alice", &url);
        if (!err) err = tryer.Read(uid, "master", "", &bytes, &fetched);
        DaxArray<uint8_t> output;
        output.append(reinterpret_cast<const uint8_t*>(uid.data()), static_cast<uint32_t>(uid.size()));
        if (!err) err = storage.UpsertFunction(Text(uid), Text("f"), Text("in"), output);
        // The first failure skips the steps after it, so "ack" means that the item was stored, its
        // resource read to the end and the function output saved.
        if (err) {
          printf("error %s %d\n", uid.c_str(), err);
        } else {
          printf("ack %s\n", uid.c_str());
        }
        // Output into a pipe is buffered in blocks; flushing per track lets a reader see which
        // ones were acknowledged even if the process is killed in mid-command.
        fflush(stdout);
        if (i % 4 == 3) {
          // Some tracks go again: "removing" comes before, "removed" after.
          std::string gone = "s" + std::to_string(i - 2);
          printf("removing %s\n", gone.c_str());
          fflush(stdout);
          DeleteInTrackStorage(storage, Text(gone));
          printf("removed %s\n", gone.c_str());
          fflush(stdout);
        }
      }
    } else {
      printf("unknown command %s\n", command.c_str());
    }
    fflush(stdout);
  }
  // Both "quit" and a stop signal leave the loop and come through here, so the server is taken
  // down before its object is destroyed.
  if (server) server->Delete();
  return 0;
}
