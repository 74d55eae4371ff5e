/*
 * Runs the typed "folder" and "selector" commands on objects made by the class factory. Execute
 * checks the words, and FolderOf finds or creates the folder for a URL and keeps it with its pool,
 * so that later commands on that URL reach the same object. List fills and prints the pool and
 * keeps a copy in m_listing, which Select needs: a selector command works only after a listing.
 */
#include "folder_console.h"

#include "DaxClassFactory.h"
#include "DaxDumpMetapool.h"
#include "DaxInterfaces.h"
#include "IDaxEventSink.h"
#include "IDaxPool.h"
#include "checked_number.h"
#include "host_block.h"
#include "host_print.h"

namespace {

// The folders' notification target: prints each event ("folder event 74").
class FolderEventPrinter final : public IDaxEventSink {
 public:
  // The one instance is a static object, so references are not counted and Release must never
  // delete it.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    HostPrint("folder event %u\n", event.code);
    return DAX_OK;
  }
};

FolderEventPrinter g_folderEvents;

// Asks the folder for another of its interfaces, null when it has none. Callers release a view
// they get, apart from the folder's own reference.
template <class I>
I* FolderView(IDaxVfsFolder* folder) {
  void* out = nullptr;
  if (folder->QueryInterface(&out, I::iid) != DAX_OK) return nullptr;
  return static_cast<I*>(out);
}

}  // namespace

// Folders go before pools, because each folder was created with its pool in io.pool.
FolderConsole::~FolderConsole() {
  for (auto& folder : m_folders) folder.second->Release();
  for (auto& pool : m_pools) pool.second->Release();
  if (m_listing) m_listing->Release();
}

// The URL alone is the key, so params reach the factory only when the folder is first made; for a
// known URL, List passes new ones through SetParameters. The returned pointer is borrowed: the
// console keeps the reference until its destructor.
IDaxVfsFolder* FolderConsole::FolderOf(const std::string& verb, const std::string& url, const char* params) {
  auto it = m_folders.find(url);
  if (it != m_folders.end()) return it->second;
  IDaxPool* pool = nullptr;
  if (DaxCreatePool(&pool) != DAX_OK) {
    HostPrint("folder %s %s: no memory\n", verb.c_str(), url.c_str());
    return nullptr;
  }
  DaxClassIO io = {};
  io.pool = pool;
  io.events = &g_folderEvents;
  void* out = nullptr;
  VelmoraError err =
      g_class_factory.CreateVfsEx(&out, url.c_str(), params, nullptr, 0, IDaxVfsFolder::iid, io, nullptr);
  // Nothing is stored on failure, so the next command for this URL tries the creation again.
  if (err) {
    pool->Release();
    HostPrint("folder %s %s: %s\n", verb.c_str(), url.c_str(), HostErrorText(err).c_str());
    return nullptr;
  }
  // Both maps get their entry together; List relies on this when it looks up m_pools[url] after
  // FolderOf succeeded.
  m_pools[url] = pool;
  return m_folders[url] = static_cast<IDaxVfsFolder*>(out);
}

// words must hold at least the command's name, since words[0] is read unchecked.
void FolderConsole::Execute(const std::vector<std::string>& words) {
  if (words[0] == "selector") {
    uint32_t index = 0;
    if (words.size() != 2 || !iap_host_numbers::ParseChecked(words[1], &index))
      return HostPrint("usage: selector <index> (0 for none)\n");
    return Select(index);
  }
  const std::string verb = words.size() > 1 ? words[1] : "";
  if (words.size() < 3) {
    return HostPrint("usage: folder ls <iap url> [params] | folder select|repeat|shuffle <iap url> [value] | "
                     "folder cancel|enable <iap url>\n");
  }
  const std::string& url = words[2];
  if (verb == "ls") return List(url, words.size() > 3 ? words[3].c_str() : nullptr);
  IDaxVfsFolder* folder = FolderOf(verb, url, nullptr);
  if (!folder) return;
  uint32_t value = 0;
  bool has_value = words.size() > 3;
  if (has_value && !iap_host_numbers::ParseChecked(words[3], &value))
    return HostPrint("folder %s: %s is not a number\n", verb.c_str(), words[3].c_str());
  VelmoraError err = DAXERR_INVALID_ARG;
  if (verb == "cancel") {
    err = folder->Cancel();
  } else if (verb == "enable") {
    err = folder->Enable();
  } else if (verb == "select") {
    // Without a value the index is 0. A folder that offers no selector is reported as
    // DAXERR_NOT_MINE on the common line at the end.
    IDaxVfsTrackSelector* selector = FolderView<IDaxVfsTrackSelector>(folder);
    VelmoraTrackSelection selection{};
    selection.index = value;
    err = selector ? selector->Select(&selection) : DAXERR_NOT_MINE;
    if (selector) selector->Release();
  } else if (verb == "repeat" || verb == "shuffle") {
    IDaxVfsRemoteControl* control = FolderView<IDaxVfsRemoteControl>(folder);
    if (!control) return HostPrint("folder %s %s: not a remote control\n", verb.c_str(), url.c_str());
    // The value decides between writing and reading: "folder repeat <url> 2" calls SetRepeat(2),
    // while "folder repeat <url>" calls GetRepeat and prints the mode.
    uint32_t mode = value;
    if (verb == "repeat")
      err = has_value ? control->SetRepeat(value) : control->GetRepeat(&mode);
    else
      err = has_value ? control->SetShuffle(value) : control->GetShuffle(&mode);
    control->Release();
    // Only a successful read prints the mode; a failed one falls through to the common line with
    // just the error.
    if (!has_value && !err)
      return HostPrint("folder %s %s: %s, mode %u\n", verb.c_str(), url.c_str(), HostErrorText(err).c_str(), mode);
  } else {
    return HostPrint("unknown folder command %s (help lists them)\n", verb.c_str());
  }
  HostPrint("folder %s %s: %s\n", verb.c_str(), url.c_str(), HostErrorText(err).c_str());
}

void FolderConsole::List(const std::string& url, const char* params) {
  IDaxVfsFolder* folder = FolderOf("ls", url, params);
  if (!folder) return;
  if (params) {
    IDaxVfsParameters* parameters = FolderView<IDaxVfsParameters>(folder);
    if (parameters) {
      parameters->SetParameters(params);
      parameters->Release();
    }
  }
  // The pool is dumped whatever the result, with the error text in the heading, so items gathered
  // before a failure can still be seen.
  VelmoraError err = folder->CreateMetadata();
  IDaxPool* pool = m_pools[url];
  HostBlock block("folder ls " + url + ": " + HostErrorText(err) + "\n");
  DaxDumpMetapool(pool, &block);
  block.Print();
  // The selector reads the listing as it was: a copy, so that a later
  // listing of the same folder does not change it.
  IDaxPool* copy = nullptr;
  // The old listing is released only once the new copy is complete; if the merge fails, the
  // partial copy is dropped and the old listing stays selectable.
  if (DaxCreatePool(&copy) == DAX_OK && copy->Merge(pool) == DAX_OK) {
    if (m_listing) m_listing->Release();
    m_listing = copy;
  } else if (copy) {
    copy->Release();
  }
}

void FolderConsole::Select(uint32_t index) {
  if (!m_listing) return HostPrint("selector %u: no listing (folder ls first)\n", index);
  // The selector is made for this one command and works on the saved copy, not on the folder's own
  // pool.
  DaxClassIO io = {};
  io.pool = m_listing;
  void* out = nullptr;
  VelmoraError err = g_class_factory.CreateInstance(&out, nullptr, "DaxIAPPlaylistSelector",
                                                    IDaxVfsTrackSelector::iid, io, 0);
  if (err) return HostPrint("selector %u: %s\n", index, HostErrorText(err).c_str());
  IDaxVfsTrackSelector* selector = static_cast<IDaxVfsTrackSelector*>(out);
  VelmoraTrackSelection selection{};
  selection.index = index;
  err = selector->Select(&selection);
  selector->Release();
  HostPrint("selector %u: %s\n", index, HostErrorText(err).c_str());
}
