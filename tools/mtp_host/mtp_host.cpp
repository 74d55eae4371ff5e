// mtp_host: the media engine's part for MTP devices, as a console. It loads
// the MTP plug-in with the plug-in host, follows USB devices with the
// engine's watcher and makes folder and file objects through the class
// factory, as the engine does (docs/guides/mtp.md, "An MTP device on a desk").
//
//   mtp_host --plugin build/src/DaxMTP/libDaxMTP.so --usb-dir usb-sim
//
// Commands (one a line): ls <url> [<index> <count>], ls -R <url>,
// info <url>, get <mtpfile url> <file> [<page>],
// resolve <mtpfile url> <entry>..., watch <url>, unwatch <url>,
// params <url> <parameters>, cancel <url>, enable <url> (the last three on
// a watched folder), devices, quit (closes every device, as unplugging
// would). Options: --plugin, --usb-dir,
// -o/--option name=value, -v <log level>.

#include <openssl/evp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxInterfaces.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "DaxUsbDeviceWatcher.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

namespace {

// Held for one Print call, so a line from a callback cannot cut into another. A listing takes
// several calls, and event lines can still land between its rows.
std::mutex g_printLock;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_printLock);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  // A piped stdout is fully buffered; without the flush a program driving this console would wait
  // for answers still sitting in the buffer.
  fflush(stdout);
}

// Guards g_devices, which the watcher's callback writes and the command loop reads. The devices
// command calls Print with this lock held, so the order is g_devicesLock before g_printLock, and
// Print must not take this one.
std::mutex g_devicesLock;
std::set<std::string> g_devices;

// Any event other than kArrived counts as leaving. A repeated arrival leaves one entry in the set,
// and an unknown name that leaves changes nothing. The inner block gives the lock back before
// printing.
void OnUsbDevice(void*, int32_t event, const char* name) {
  {
    std::lock_guard<std::mutex> lock(g_devicesLock);
    if (event == DaxUsbDeviceWatcher::kArrived)
      g_devices.insert(name);
    else
      g_devices.erase(name);
  }
  Print("device %s %s\n", name, event == DaxUsbDeviceWatcher::kArrived ? "arrived" : "left");
}

// A watched folder's sink: prints each event with the ms since the watch.
class PrintingSink final : public IDaxEventSink {
 public:
  // The clock starts here, before StartWatch creates the folder, so the printed times include that
  // work.
  explicit PrintingSink(const std::string& url) : m_url(url), m_start(std::chrono::steady_clock::now()) {}
  // No count is kept: StartWatch and StopWatch delete the sink themselves, and a Release from
  // elsewhere frees nothing. The sink therefore has to outlive the folder it was given to.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override { return Show("event", &event); }
  VelmoraError post(const DaxEvent* event) override { return Show("post", event); }
  VelmoraError fire(const DaxEvent* event) override { return Show("fire", event); }

 private:
  VelmoraError Show(const char* how, const DaxEvent* event) {
    // OnEvent passes the address of a reference, but post and fire hand on a caller's pointer,
    // which may be null.
    if (!event) return DAXERR_INVALID_ARG;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
                       .count();
    Print("event %s %s %u %u %lld\n", m_url.c_str(), how, event->code, event->param[0], ms);
    return DAX_OK;
  }
  std::string m_url;
  std::chrono::steady_clock::time_point m_start;
};

// Holds one reference each on the folder and the pool, and owns the sink outright; StopWatch gives
// up all three.
struct Watch {
  PrintingSink* sink;
  IDaxVfsFolder* folder;
  IDaxPool* pool;  ///< the folder's metapool (params lists into it)
};
// Keyed by the URL as typed, so two spellings of one folder make two watches. The sinks and the
// USB callback do not touch the map; only the command loop does, hence no lock.
std::map<std::string, Watch> g_watches;

// The text is copied into the returned std::string before value is destroyed. A failed read gives
// "-", so a printed row has no empty column.
std::string PoolString(IDaxPool* pool, const char* key, uint32_t item) {
  DaxString value;
  return pool->GetString(key, 0, item, &value) == DAX_OK ? value.c_str() : "-";
}

// Tries a 32-bit read first, then a 64-bit one, so callers need not know which of the two a key
// answers to. -1 means that neither worked.
long long PoolNumber(IDaxPool* pool, const char* key, uint32_t item) {
  uint32_t v32 = 0;
  if (pool->GetUint32(key, 0, item, &v32) == DAX_OK) return v32;
  uint64_t v64 = 0;
  if (pool->GetUint64(key, 0, item, &v64) == DAX_OK) return static_cast<long long>(v64);
  return -1;
}

const char* TypeWord(const std::string& path) {
  if (path.rfind("mtpfile://", 0) == 0) return "file";
  if (path.rfind("mtpplaylist://", 0) == 0) return "playlist";
  if (path.rfind("mtpzombie://", 0) == 0) return "zombie";
  return "folder";
}

void PrintItem(IDaxPool* pool, uint32_t item) {
  std::string path = PoolString(pool, DAXMETANAME_VFS_PATH, item);
  Print("  %u %s %s %lld %lld %s\n", item, PoolString(pool, DAXMETANAME_VFS_NAME, item).c_str(), TypeWord(path),
        PoolNumber(pool, DAXMETANAME_VFS_SIZE, item), PoolNumber(pool, DAXMETANAME_VFS_TIME, item), path.c_str());
}

// Empty params reach the factory as a null pointer, and sink may be null when no events are
// wanted. The result stays null unless the factory fills it, so callers test it before use and
// release it when done; error takes the factory's code either way.
IDaxVfsFolder* MakeFolder(const std::string& url, const std::string& params, uint32_t flags, IDaxPool* pool,
                          IDaxEventSink* sink, VelmoraError* error) {
  DaxClassIO io = {};
  io.pool = pool;
  io.events = sink;
  io.options = g_class_factory.Options();
  void* out = nullptr;
  *error = g_class_factory.CreateVfsEx(&out, url.c_str(), params.empty() ? nullptr : params.c_str(), nullptr, flags,
                                       IDaxVfsFolder::iid, io, nullptr);
  // The cast from a void pointer holds only because IDaxVfsFolder::iid was asked for; the id and
  // the type must change together.
  return static_cast<IDaxVfsFolder*>(out);
}

// Unlike MakeFolder it takes no sink, so io.events stays null from the empty initializer. Resolve
// passes a null pool, since it reads no metadata.
IDaxVfsFile* MakeFile(const std::string& url, IDaxPool* pool, VelmoraError* error) {
  DaxClassIO io = {};
  io.pool = pool;
  io.options = g_class_factory.Options();
  void* out = nullptr;
  *error = g_class_factory.CreateVfs(&out, url.c_str(), nullptr, 1, IDaxVfsFile::iid, io, nullptr);
  return static_cast<IDaxVfsFile*>(out);
}

// Prints a listing the folder made into pool: item 0, the range line and
// the items; collects the URLs of listed folders and playlists when asked.
void PrintListing(IDaxPool* pool, bool items, std::vector<std::string>* containers) {
  PrintItem(pool, 0);
  if (!items) return;
  long long index = PoolNumber(pool, DAXMETANAME_VFS_INDEX, 0), count = PoolNumber(pool, DAXMETANAME_VFS_COUNT, 0);
  Print("  index %lld count %lld total %lld total_objects %lld\n", index, count,
        PoolNumber(pool, DAXMETANAME_VFS_TOTAL, 0), PoolNumber(pool, DAXMETANAME_VFS_TOTAL_OBJECTS, 0));
  // Both numbers come from item 0 and are -1 when absent, in which case the count test skips the
  // loop. With index 11 and count 10 it prints items 11 to 20.
  for (long long i = index; count > 0 && i < index + count; ++i) {
    PrintItem(pool, static_cast<uint32_t>(i));
    if (!containers) continue;
    std::string path = PoolString(pool, DAXMETANAME_VFS_PATH, static_cast<uint32_t>(i));
    const char* type = TypeWord(path);
    if (strcmp(type, "folder") == 0 || strcmp(type, "playlist") == 0) containers->push_back(path);
  }
}

void List(const std::string& url, const std::string& params, uint32_t flags, bool items,
          std::vector<std::string>* containers = nullptr) {
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  VelmoraError e = DAX_OK;
  IDaxVfsFolder* folder = MakeFolder(url, params, flags, pool, nullptr, &e);
  // CreateMetadata writes into the pool given to MakeFolder, and PrintListing reads the same pool.
  // Without a folder e still holds the creation error, so the line below shows the code of the
  // step that failed.
  if (folder) e = folder->CreateMetadata();
  Print("%s %s: %d\n", items ? "ls" : "info", url.c_str(), e);
  if (folder && e == DAX_OK) PrintListing(pool, items, containers);
  if (folder) folder->Release();
  pool->Release();
}

// Lists url and, depth first, every folder and playlist below it; each
// container once, so that a device answering with a loop still ends.
void ListTree(const std::string& url) {
  std::vector<std::string> pending(1, url);
  std::set<std::string> seen;
  while (!pending.empty()) {
    // Taking from the back makes pending a stack. A URL may be queued more than once; the set is
    // checked on removal, so only its first turn is listed.
    std::string next = pending.back();
    pending.pop_back();
    if (!seen.insert(next).second) continue;
    std::vector<std::string> found;
    List(next, "", 0, true, &found);
    // Pushed in reverse so that the first child ends on top: children A and B are stacked as B, A,
    // and A with everything below it is listed before B.
    pending.insert(pending.end(), found.rbegin(), found.rend());
  }
  Print("ls -R %s: done\n", url.c_str());
}

void Get(const std::string& url, const std::string& file, size_t page) {
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  VelmoraError e = DAX_OK;
  IDaxVfsFile* vfs = MakeFile(url, pool, &e);
  // Nothing here reads the pool once the file is made, so this reference goes at once, which also
  // covers the early return.
  pool->Release();
  if (!vfs) {
    Print("get %s: %d\n", url.c_str(), e);
    return;
  }
  FILE* out = fopen(file.c_str(), "wb");
  std::vector<unsigned char> buffer(page);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  uint64_t offset = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    size_t got = 0;
    // Each read starts where the last one ended: if 32768 bytes are asked for at offset 0 and 1000
    // arrive, the next read starts at 1000. An error or zero bytes ends the loop.
    e = vfs->Read(buffer.data(), offset, page, &got);
    if (e != DAX_OK || got == 0) break;
    // When the target could not be opened, the bytes are still read, counted and hashed.
    if (out) fwrite(buffer.data(), 1, got, out);
    EVP_DigestUpdate(sha, buffer.data(), got);
    offset += got;
  }
  // The time covers hashing and file writes as well as reads, so the rate is that of the whole
  // copy, in units of 1,000,000 bytes.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_MD_CTX_free(sha);
  if (out) fclose(out);
  std::string hex;
  // Two hex digits and the terminator; the 32 digest bytes become 64 characters.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  if (e == 50) e = DAX_OK;  // the end of the file
  Print("get %s: %d, %llu bytes, sha256 %s, %.1f MB/s\n", url.c_str(), e, static_cast<unsigned long long>(offset),
        hex.c_str(), seconds > 0 ? static_cast<double>(offset) / 1e6 / seconds : 0.0);
  vfs->Release();
}

void Resolve(const std::string& url, const std::vector<std::string>& entries) {
  VelmoraError e = DAX_OK;
  IDaxVfsFile* vfs = MakeFile(url, nullptr, &e);
  IDaxVfsPathResolver* resolver = nullptr;
  if (vfs) e = vfs->QueryInterface(reinterpret_cast<void**>(&resolver), IDaxVfsPathResolver::iid);
  DaxArray<DaxString> list;
  list.resize(static_cast<uint32_t>(entries.size()));
  // Entry i goes to slot i, and the answers are read back from the same array, so the printed
  // pairs rely on that order staying as it is.
  for (size_t i = 0; i < entries.size(); ++i) list[static_cast<uint32_t>(i)].assign(entries[i].c_str());
  if (resolver) e = resolver->ResolvePaths(list);
  Print("resolve %s: %d\n", url.c_str(), e);
  for (uint32_t i = 0; resolver && i < list.length(); ++i) Print("  %s -> %s\n", entries[i].c_str(), list[i].c_str());
  if (resolver) resolver->Release();
  if (vfs) vfs->Release();
}

void StartWatch(const std::string& url) {
  // A second entry for the URL would overwrite the first, leaving its folder, pool and sink with
  // nobody to release them.
  if (g_watches.count(url)) {
    Print("watch %s: already\n", url.c_str());
    return;
  }
  PrintingSink* sink = new PrintingSink(url);
  IDaxPool* pool = nullptr;
  DaxCreatePool(&pool);
  VelmoraError e = DAX_OK;
  IDaxVfsFolder* folder = MakeFolder(url, "", 0, pool, sink, &e);
  Print("watch %s: %d\n", url.c_str(), e);
  // Nothing has reached g_watches yet, so StopWatch would not see the pool and the sink; they are
  // given up here.
  if (!folder) {
    pool->Release();
    delete sink;
    return;
  }
  g_watches[url] = {sink, folder, pool};
}

// The pointer leads into the map and is good until StopWatch erases that entry. The command serves
// only the message.
Watch* FindWatch(const std::string& command, const std::string& url) {
  auto it = g_watches.find(url);
  if (it != g_watches.end()) return &it->second;
  Print("%s %s: not watched\n", command.c_str(), url.c_str());
  return nullptr;
}

// New paging parameters for a watched folder (its sink hears event 74),
// then its listing with them.
void SetWatchParameters(const std::string& url, const std::string& parameters) {
  Watch* watch = FindWatch("params", url);
  if (!watch) return;
  IDaxVfsParameters* settable = nullptr;
  VelmoraError e = watch->folder->QueryInterface(reinterpret_cast<void**>(&settable), IDaxVfsParameters::iid);
  if (settable) {
    e = settable->SetParameters(parameters.c_str());
    settable->Release();
  }
  // Runs only if the parameters were accepted. The listing goes to the watch's own pool, the one
  // the folder was made with, so that is the pool printed below.
  if (e == DAX_OK) e = watch->folder->CreateMetadata();
  Print("params %s: %d\n", url.c_str(), e);
  if (e == DAX_OK) PrintListing(watch->pool, true, nullptr);
}

void CancelOrEnable(const std::string& command, const std::string& url) {
  Watch* watch = FindWatch(command, url);
  if (!watch) return;
  // Any word but cancel enables; main lets only these two through.
  VelmoraError e = command == "cancel" ? watch->folder->Cancel() : watch->folder->Enable();
  Print("%s %s: %d\n", command.c_str(), url.c_str(), e);
}

// By value: the last watches are stopped by their own map key.
void StopWatch(const std::string url) {
  auto it = g_watches.find(url);
  if (it == g_watches.end()) {
    Print("unwatch %s: not watched\n", url.c_str());
    return;
  }
  // The folder goes first, because it was given both the pool and the sink. The erase comes last,
  // as the lines before it still read through the iterator.
  it->second.folder->Release();
  it->second.pool->Release();
  delete it->second.sink;
  g_watches.erase(it);
  Print("unwatch %s: 0\n", url.c_str());
}

// Closes every device still here as its unplugging would: the registry
// lets its device object go, whose close ends the session (CloseSession)
// and shuts the interface down.
void CloseDevices() {
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> lock(g_devicesLock);
    // Working on a copy keeps the lock free during the registry calls, and a callback erasing a
    // name cannot upset the loop below.
    names = g_devices;
  }
  for (const std::string& name : names) {
    void* device = nullptr;
    // A name the registry cannot find as an MTP device is passed over without a message. A found
    // device comes with a reference, released after Disconnect.
    if (g_class_factory.Devices().Find(&device, name.c_str(), "DaxMTPDevice", IDaxDevice::iid) != DAX_OK) continue;
    VelmoraError e = g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(device), nullptr);
    static_cast<IDaxDevice*>(device)->Release();
    Print("closed %s: %d\n", name.c_str(), e);
  }
}

void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: mtp_host --plugin <libDaxMTP.so> [--usb-dir <dir>] [-o|--option name=value]... "
          "[-v <log level -1..5>] [--help]\n");
}

}  // namespace

// Exits with 2 for bad arguments and 1 when the plug-in or the watcher cannot start. Options take
// effect while the arguments are parsed, so they are all in place before the plug-in is loaded.
int main(int argc, char** argv) {
  // --help anywhere: the usage on standard output and nothing started.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) return Usage(stdout), 0;
  }
  std::string plugin;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last with no value fails the i + 1 < argc test and ends in the usage
    // message.
    if (arg == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (arg == "--usb-dir" && i + 1 < argc) {
      g_class_factory.Options()->SetOption(DAXOPTION_USB_DEVICE_DIR, argv[++i]);
    } else if ((arg == "-o" || arg == "--option") && i + 1 < argc) {
      std::string setting = argv[++i];
      size_t eq = setting.find('=');
      if (eq == std::string::npos) {
        fprintf(stderr, "mtp_host: %s: expected name=value\n", setting.c_str());
        return 2;
      }
      // Only the first equals sign splits: a=b=c sets a to b=c.
      g_class_factory.Options()->SetOption(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str());
    } else if (arg == "-v" && i + 1 < argc) {
      char* end = nullptr;
      long level = strtol(argv[++i], &end, 10);
      // strtol stops quietly at the first odd character, so *end refuses 3x, and the first test
      // refuses an empty argument.
      if (!*argv[i] || *end || level < -1 || level > 5) {
        fprintf(stderr, "mtp_host: -v %s is not a log level from -1 to 5\n", argv[i]);
        return 2;
      }
      DaxLogEx::SetThreshold("", static_cast<int>(level));
    } else {
      Usage();
      return 2;
    }
  }
  const DaxPluginModule* module = nullptr;
  if (plugin.empty() || DaxPluginHost::Load(plugin.c_str(), &module) != DAX_OK) {
    fprintf(stderr, "mtp_host: cannot load the plug-in %s\n", plugin.c_str());
    return 1;
  }
  DaxUsbDeviceWatcher watcher;
  if (watcher.Start(&OnUsbDevice, nullptr) != DAX_OK) {
    fprintf(stderr, "mtp_host: cannot watch the USB device folder\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    // Words are split at white space, so a URL or file name containing a space cannot be typed
    // here.
    std::string command, url;
    words >> command >> url;
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "devices") {
      std::lock_guard<std::mutex> lock(g_devicesLock);
      std::string all;
      for (const std::string& d : g_devices) all += " " + d;
      Print("devices:%s\n", all.c_str());
    } else if (command == "ls" && url == "-R") {
      words >> url;
      if (url.empty())
        Print("unknown command: %s\n", line.c_str());
      else
        ListTree(url);
    } else if (command == "ls" && !url.empty()) {
      std::string index, count;
      words >> index >> count;
      // Index 11 and count 10 become "index=11&count=10"; without an index the folder is made with
      // no parameters.
      List(url, index.empty() ? "" : "index=" + index + "&count=" + count, 0, true);
    } else if (command == "params" && !url.empty()) {
      std::string parameters;
      words >> parameters;
      SetWatchParameters(url, parameters);
    } else if ((command == "cancel" || command == "enable") && !url.empty()) {
      CancelOrEnable(command, url);
    } else if (command == "info" && !url.empty()) {
      List(url, "", 0x10000, false);
    } else if (command == "get" && !url.empty()) {
      std::string file;
      size_t page = 32768;
      words >> file >> page;
      // With no page given the default stays, and text that is not a number turns page into 0,
      // which is replaced here; a zero page would read nothing.
      Get(url, file, page ? page : 32768);
    } else if (command == "resolve" && !url.empty()) {
      std::vector<std::string> entries;
      for (std::string entry; words >> entry;) entries.push_back(entry);
      Resolve(url, entries);
    } else if (command == "watch" && !url.empty()) {
      StartWatch(url);
    } else if (command == "unwatch" && !url.empty()) {
      StopWatch(url);
    } else {
      Print("unknown command: %s\n", line.c_str());
    }
  }
  while (!g_watches.empty()) StopWatch(g_watches.begin()->first);
  // The watches are already gone by now, so their folders are released before the devices close.
  // CloseDevices then works from the names the watcher reported.
  watcher.Stop();
  CloseDevices();
  return 0;
}
