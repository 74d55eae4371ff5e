// The track storage module libDaxTrackStorage.so: the device class
// "DaxTrackStorage" (one object per folder) and the proxy VFS of
// track-cache URLs.

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "DaxClassAttributes.h"
#include "DaxDeviceClass.h"
#include "DaxLogEx.h"
#include "DaxModuleInfo.h"
#include "IDaxCallbackRegistry.h"
#include "TrackCacheUtils.h"
#include "TrackFetcher.h"
#include "TrackStore.h"

// C linkage keeps the names unmangled, so that a loader can look them up, and default visibility
// exports them even when the library is built with hidden symbols.
#define DAX_TRACK_STORAGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const DaxLogEx::Description kTrackStorageLogDescription = {"Velmora/engine/trackstorage", "DaxTrackStorage", 0};
const DaxLogEx::Logger s_trackStorageLog(kTrackStorageLogDescription);

// A plain object of this module: reference counted, answering IDaxUnknown.
class TrackStorageObject : public IDaxUnknown {
 public:
  int32_t AddRef() override { return ++m_references; }
  int32_t Release() override {
    // The count is kept in a local because the members are gone once delete has run.
    int32_t left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (!out) return DAXERR_INVALID_ARG;
    // Interface ids are compared as pointers, not as text: callers must pass the interface's own
    // constant. The factories at the end turn a text into it with DaxFindInterfaceId.
    if (iid != IDaxUnknown::iid) return DAXERR_NOT_MINE;
    AddRef();
    *out = this;
    return DAX_OK;
  }

 private:
  // Starts at 1: the creator owns the first reference and needs no AddRef.
  std::atomic<int32_t> m_references{1};
};

// Releases the subscription: the notifier hears nothing afterwards.
class TrackStorageSubscription : public TrackStorageObject {
 public:
  TrackStorageSubscription(std::shared_ptr<trackstore::Session> session, IDaxCloudCacheStorageNotifier* notifier)
      : m_session(std::move(session)), m_notifier(notifier) {}
  // The shared session makes this call valid even when the storage was closed or destroyed in the
  // meantime.
  ~TrackStorageSubscription() override { m_session->Unsubscribe(m_notifier); }

 private:
  std::shared_ptr<trackstore::Session> m_session;
  // A bare pointer: this object takes no reference of its own on the notifier.
  IDaxCloudCacheStorageNotifier* m_notifier;
};

// What Open hands out; holds nothing but a reference to the session.
class TrackStorageHandle : public TrackStorageObject {
 public:
  // Keeps the session object alive but not open: closing the storage closes the session while
  // handles still exist, and releasing a handle does not close the storage.
  explicit TrackStorageHandle(std::shared_ptr<trackstore::Session> session) : m_session(std::move(session)) {}

 private:
  std::shared_ptr<trackstore::Session> m_session;
};

/// The track storage of one folder.
class DaxTrackStorage final : public DaxDeviceClass,
                              public IDaxTrackStorage,
                              public IDaxTrackStorageInternalComponentsProvider {
 public:
  // The bases each declare AddRef and Release; these overrides lead them all to the one count in
  // DaxDeviceClass.
  int32_t AddRef() override { return DaxDeviceClass::AddRef(); }
  int32_t Release() override { return DaxDeviceClass::Release(); }
  // The casts matter: every interface base has its own address inside the object, and a void
  // pointer must hold exactly the one its receiver casts back to.
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (iid == IDaxTrackStorage::iid) {
      if (!out) return DAXERR_INVALID_ARG;
      AddRef();
      *out = static_cast<IDaxTrackStorage*>(this);
      return DAX_OK;
    }
    if (iid == IDaxTrackStorageInternalComponentsProvider::iid) {
      if (!out) return DAXERR_INVALID_ARG;
      AddRef();
      *out = static_cast<IDaxTrackStorageInternalComponentsProvider*>(this);
      return DAX_OK;
    }
    return DaxDeviceClass::QueryInterface(out, iid);
  }
  const char* GetClassName() override { return "DaxTrackStorage"; }

  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxDeviceClass::Create(attributes);
    if (err) return err;
    struct stat st;
    // The folder must be an absolute path and exist already; it is not created here.
    if (!attributes.url || attributes.url[0] != '/' || stat(attributes.url, &st) != 0 || !S_ISDIR(st.st_mode)) {
      DAXLOG(s_trackStorageLog, DaxLogEx::LEVEL_ERROR, "Create(%s): not a folder: %e",
             attributes.url ? attributes.url : "", DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    m_folder = attributes.url;
    return DAX_OK;
  }

  VelmoraError Delete() override {
    // The session is closed before the base class takes the device down.
    Close();
    return DaxDeviceClass::Delete();
  }

  VelmoraError Open(uint64_t quota_bytes, IDaxTrackStorageProviderCallback* callback, IDaxUnknown** handle) override {
    if (!handle) return DAXERR_INVALID_ARG;
    // Held through loading, so that two callers cannot build sessions on the same folder;
    // Subscribe, GetComponents and Close wait meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    // One session at a time: a second Open is refused until Close has run.
    if (m_session) return DAXERR_NOT_AVAILABLE;
    std::shared_ptr<trackstore::Session> session;
    try {
      session = std::make_shared<trackstore::Session>(m_folder, quota_bytes, callback);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    // The session becomes visible to the other methods only after loading and the handle have both
    // succeeded. On failure it is closed here, and the caller's handle is left untouched.
    VelmoraError err = session->Load();
    if (err) {
      session->Close();
      return err;
    }
    TrackStorageHandle* h = new (std::nothrow) TrackStorageHandle(session);
    if (!h) {
      session->Close();
      return DAXERR_OUT_OF_MEMORY;
    }
    m_session = session;
    *handle = h;
    DAXLOG(s_trackStorageLog, DaxLogEx::LEVEL_INFO, "Open(%s): quota %llu, %llu in use", m_folder.c_str(),
           static_cast<unsigned long long>(quota_bytes), static_cast<unsigned long long>(session->quota()->Used()));
    return DAX_OK;
  }

  VelmoraError Subscribe(IDaxCloudCacheStorageNotifier* notifier, IDaxUnknown** subscription) override {
    if (!notifier || !subscription) return DAXERR_INVALID_ARG;
    // A copy of the shared pointer, so the session outlives a Close running at the same time and
    // no lock is held during the calls below.
    std::shared_ptr<trackstore::Session> session = Current();
    if (!session) return DAXERR_NOT_CONNECTED;
    // Allocated before the notifier is added, so running out of memory leaves nothing registered
    // that nobody would remove.
    TrackStorageSubscription* s = new (std::nothrow) TrackStorageSubscription(session, notifier);
    if (!s) return DAXERR_OUT_OF_MEMORY;
    session->AddNotifier(notifier);
    *subscription = s;
    return DAX_OK;
  }

  VelmoraError Close() override {
    std::shared_ptr<trackstore::Session> session;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Taken out under the lock but closed outside it: other callers find no session at once and
      // need not wait for the closing. A repeated Close finds null and does nothing, which Delete
      // followed by the destructor relies on.
      session.swap(m_session);
    }
    if (session) session->Close();
    return DAX_OK;
  }

  VelmoraError GetComponents(dax::shared_ptr<dax::trackstorage::TrackIndex>* index,
                             dax::shared_ptr<IDaxUnknown>* second) override {
    if (!index) return DAXERR_INVALID_ARG;
    std::shared_ptr<trackstore::Session> session = Current();
    // Closed is asked as well, because another thread may have closed the session after Current
    // copied the pointer.
    if (!session || session->Closed()) return DAXERR_NOT_CONNECTED;
    *index = session->index();
    // The second component is optional and comes back empty.
    if (second) second->reset();
    return DAX_OK;
  }

 protected:
  // Protected, so that users end the object through Release and not with delete.
  ~DaxTrackStorage() override { Close(); }

 private:
  std::shared_ptr<trackstore::Session> Current() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_session;
  }

  std::mutex m_mutex;  // guards m_session
  std::string m_folder;
  std::shared_ptr<trackstore::Session> m_session;
};

uint64_t ProxySteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string ProxyParameter(const DaxString& url, const char* key) {
  DaxString value;
  // A parameter that is missing and one that is empty look the same to the callers: both give "".
  return url.get_url_parameter(key, &value) == DAX_OK ? std::string(value.c_str()) : std::string();
}

/// The proxy VFS of a track-cache URL: serves the resource's cached bytes
/// from the track storage and fetches the missing ones from the remote URL
/// through the storage's fetcher (storing them); without a cache uid it
/// only passes the remote server's bytes on.
class TrackCacheProxy final : public IDaxVfsHttpClient {
 public:
  int32_t AddRef() override { return ++m_references; }
  int32_t Release() override {
    int32_t left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (!out) return DAXERR_INVALID_ARG;
    if (iid != IDaxUnknown::iid && iid != IDaxVfs::iid && iid != IDaxVfsHttpClient::iid) return DAXERR_NOT_MINE;
    AddRef();
    *out = static_cast<IDaxVfsHttpClient*>(this);
    return DAX_OK;
  }

  // Collects the settings from the URL and the options text, checks them, and picks one of two
  // modes. With a uid, m_resource is attached and reads go through the cache; without one it stays
  // null and ReadAt asks the remote server directly. The other methods tell the modes apart by
  // m_resource.
  VelmoraError Create(const DaxClassAttributes& attributes) {
    DaxString url, options;
    if (url.assign(attributes.url) || options.assign(attributes.params ? attributes.params : "")) {
      return DAXERR_OUT_OF_MEMORY;
    }
    m_url = attributes.url;
    m_cache_only = (attributes.flags & DAX_TRACKCACHE_CACHE_ONLY) != 0;
    m_uid = ProxyParameter(url, "uid");
    m_resource_id = ProxyParameter(url, "resourceid");
    m_remote = ProxyParameter(url, "remoteurl");
    m_client = ProxyParameter(url, "clientid");
    // The options text: "cache_uid" names the cached track, "resourceid" its
    // resource, "wait_for_open" makes Open learn size and type from the
    // remote server when the cache does not know them, "http-header" goes
    // to the remote server with every request, "http-context-id" names the
    // requests in the log, "http-getinfo-mode" 2 never asks the remote
    // server for size and type alone.
    std::string cache_uid = ProxyParameter(options, "cache_uid");
    // The options win over the URL: uid=a in the URL with cache_uid=b in the options reads track
    // b.
    if (!cache_uid.empty()) m_uid = cache_uid;
    std::string rid = ProxyParameter(options, "resourceid");
    if (!rid.empty()) m_resource_id = rid;
    if (m_resource_id.empty()) m_resource_id = "master";
    // Only the text "0" turns waiting off; a missing parameter leaves it on.
    m_wait_for_open = ProxyParameter(options, "wait_for_open") != "0";
    m_context = ProxyParameter(options, "http-context-id");
    m_getinfo_mode = ProxyParameter(options, "http-getinfo-mode");
    std::string header = ProxyParameter(options, "http-header");
    if (!header.empty()) {
      // One header line "Name: value"; a line break would let the text add
      // requests of its own.
      if (header.find_first_of("\r\n") != std::string::npos || header.find(':') == std::string::npos ||
          header[0] == ':') {
        DAXLOG(s_trackStorageLog, DaxLogEx::LEVEL_WARNING, "proxy %s: unusable http-header refused: %e",
               m_context.c_str(), DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      m_headers.push_back(header);
    }
    if (!m_remote.empty() && trackstore::CheckRemoteUrl(m_remote) != DAX_OK) return DAXERR_INVALID_ARG;
    // Without a remote URL missing bytes could not be fetched, so only a cache-only reader may
    // leave it out.
    if (m_remote.empty() && !m_cache_only) return DAXERR_INVALID_ARG;
    // With no uid there is no cache to read, so the remote URL becomes mandatory, for cache-only
    // readers too.
    if (m_uid.empty()) return m_remote.empty() ? DAXERR_INVALID_ARG : DAX_OK;  // a plain proxy
    return AttachResource(attributes.io.callback_registry);
  }

  const char* GetURL() override { return m_url.c_str(); }
  // The pointer stays valid as long as the proxy does, because SetContentTypeOnce writes the
  // string a single time, before it raises m_info_known. Null means not known yet or empty.
  const char* GetContentType() override {
    return m_info_known.load() && !m_content_type.empty() ? m_content_type.c_str() : nullptr;
  }
  uint32_t GetCaps() override { return 1; }
  uint32_t GetType() override { return 1; }
  VelmoraError GetStats(VelmoraVfsStats* stats) override {
    if (!stats) return DAXERR_INVALID_ARG;
    memset(stats, 0, sizeof(*stats));
    uint64_t size = GetSize();
    stats->size = size == DAX_HTTP_SIZE_UNKNOWN ? 0 : size;
    return DAX_OK;
  }
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override {
    // Set before the abort, so that the request it breaks off is reported as cancelled and not as
    // a network error. The flag stays up, refusing opens and reads, until Enable clears it.
    m_cancelled = true;
    // The lock keeps the request alive during Abort: Open and ReadDirect clear m_direct under it
    // before their local request goes away.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_direct) m_direct->Abort();
    return DAX_OK;
  }
  VelmoraError Enable() override {
    m_cancelled = false;
    return DAX_OK;
  }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_IMPLEMENTED; }

  // With a resource the cache is asked each time. A plain proxy knows the size only after an
  // answer from the remote server has given it.
  uint64_t GetSize() override {
    if (m_resource) {
      uint64_t size = DAX_TRACK_SIZE_UNKNOWN;
      m_resource->TotalSize(&size);
      return size;
    }
    return m_direct_size.load();
  }

  // Settles size and content type before the first read, from the cache when that is enough and
  // otherwise with a HEAD request, and makes room in the quota for a resource that is to be
  // fetched.
  VelmoraError Open(uint32_t timeout_ms) override {
    if (m_cancelled) return DAXERR_CANCELLED;
    if (m_resource) {
      DaxString type;
      m_resource->ContentType(&type);
      uint64_t size = GetSize();
      // No request is made when the size is known, when none is allowed (cache only), or when the
      // options say not to wait or not to ask.
      if (size != DAX_TRACK_SIZE_UNKNOWN || m_cache_only || !m_wait_for_open || m_getinfo_mode == "2") {
        // A cache-only reader has nowhere else to learn the size, so an unknown one counts as not
        // found. Others go on with it open, and MakeRoomFor lets it pass.
        if (size == DAX_TRACK_SIZE_UNKNOWN && m_cache_only) return DAXERR_NOT_FOUND;
        VelmoraError err = MakeRoomFor(size);
        if (err) return err;
        SetContentTypeOnce(type.c_str());
        return DAX_OK;
      }
    }
    trackstore::RemoteRequest request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Published so that Cancel can break off the request from another thread; withdrawn again
      // right after Send.
      m_direct = &request;
    }
    VelmoraError err = request.Send(m_remote, "HEAD", 0, dax::range::kMaxByteOffset, m_headers, timeout_ms);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_direct = nullptr;
    }
    m_status = request.status;
    // An abort by Cancel surfaces as some error of the request; the flag tells it apart from a
    // real one.
    if (err) return m_cancelled ? DAXERR_CANCELLED : err;
    if (m_resource) {
      m_resource->SetInfo(request.total, request.content_type.c_str());
      err = MakeRoomFor(request.total);
      if (err) return err;
    } else {
      m_direct_size = request.total;
    }
    SetContentTypeOnce(request.content_type);
    return DAX_OK;
  }

  VelmoraError ReadAt(void* buffer, uint64_t offset, size_t size, size_t* read, uint32_t timeout_ms) override {
    if (!buffer || !read) return DAXERR_INVALID_ARG;
    *read = 0;
    if (m_cancelled) return DAXERR_CANCELLED;
    if (size == 0) return DAX_OK;
    // One deadline for the whole call: with 5000 ms, a first wait of 3000 leaves 2000 for the next
    // round.
    uint64_t deadline = ProxySteadyMs() + timeout_ms;
    if (!m_resource) return ReadDirect(buffer, offset, size, read, timeout_ms);
    // Each round tries the cache, finds or starts a fetch that will bring offset, and waits for
    // it. A successful wait returns no data itself; the next round reads it.
    for (;;) {
      VelmoraError err = m_resource->ReadAt(offset, buffer, size, read);
      // Only missing bytes lead to a fetch. Success, end of file and other errors go straight to
      // the caller.
      if (err != DAXERR_NOT_FOUND) return err;
      if (m_cache_only) return DAXERR_NOT_FOUND;
      // Taken before a fetch is looked up or submitted, and handed to WaitFor, so that a failure
      // in between is not mistaken for an old one.
      uint64_t mark = m_resource->FailureMark();
      trackstore::Fetcher& fetcher = m_resource->session()->fetcher();
      // A fetch already on its way to offset is shared, whichever reader started it.
      std::shared_ptr<trackstore::FetchJob> covering = fetcher.Covering(m_resource.get(), offset);
      std::shared_ptr<trackstore::FetchJob> waited_on = covering;
      if (covering) {
        Adopt(covering);
      } else {
        // The client's requests were cancelled (CancelRequests): its reads
        // end, rather than fetch again what was just cancelled.
        if (ClientFetchCancelled()) return DAXERR_CANCELLED;
        // The job storing offset may have passed it, or ended, since the
        // read above: read once more rather than fetch those bytes twice.
        err = m_resource->ReadAt(offset, buffer, size, read);
        if (err != DAXERR_NOT_FOUND) return err;
        auto job = std::make_shared<trackstore::FetchJob>();
        job->resource = m_resource;
        // Named by the reader's client id, so that the client's requests
        // can be cancelled (CancelRequests) as a whole.
        job->client = m_client.empty() ? "proxy" : m_client;
        job->tag = m_context;
        // Nothing is stored yet, so the position begins at the first byte wanted. No end is set:
        // the job is not limited to the size of this read.
        job->first = offset;
        job->position = offset;
        job->headers = m_headers;
        // Noted before it is submitted, so ClientFetchCancelled can see a cancellation however
        // early it comes.
        Adopt(job);
        waited_on = job;
        if (!fetcher.Submit(job, true)) return DAXERR_NOT_CONNECTED;
      }
      // A cancelled fetch ends this wait only when it belongs to this reader's client; for another
      // client's fetch the wait gets a null pointer instead of the flag.
      bool own_client = waited_on->client == m_client;
      err = m_resource->WaitFor(offset, mark, deadline, &m_cancelled, own_client ? &waited_on->cancelled : nullptr);
      if (err) return err;
    }
  }

  uint32_t GetRemoteStatus() override { return static_cast<uint32_t>(m_status.load()); }

 private:
  // Private, so that Release is the way the object ends.
  ~TrackCacheProxy() override = default;

  bool ClientFetchCancelled() const {
    for (const auto& job : m_jobs)
      if (job->cancelled && job->client == m_client) return true;
    return false;
  }

  // Notes a fetch this reader waits on, once (the reading thread only). A
  // reader that goes away leaves its fetch running: the rest of the track
  // is cached all the same, unless its client's requests are cancelled.
  void Adopt(const std::shared_ptr<trackstore::FetchJob>& job) {
    // Drops finished fetches while looking for this one, which keeps the list short over a long
    // playback.
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
      if (*it == job) return;
      // A cancelled fetch of this client stays: ClientFetchCancelled asks.
      if ((*it)->done && !((*it)->cancelled && (*it)->client == m_client))
        it = m_jobs.erase(it);
      else
        ++it;
    }
    m_jobs.push_back(job);
  }

  // A resource of known size that is to be fetched gets room for all of it
  // before its first byte is stored, or is refused (67) with nothing
  // evicted: the answer's status then tells the reader, before any body.
  VelmoraError MakeRoomFor(uint64_t size) {
    if (m_cache_only || size == DAX_TRACK_SIZE_UNKNOWN) return DAX_OK;
    // Only what the resource still has to grow counts against the quota; zero means no room is
    // needed.
    uint64_t growth = m_resource->GrowthTo(size);
    if (!growth || m_resource->session()->MakeRoom(m_resource->uid(), growth) == DAX_OK) return DAX_OK;
    DAXLOG(s_trackStorageLog, DaxLogEx::LEVEL_WARNING, "proxy %s/%s: %llu bytes do not fit in the quota: %e",
           m_resource->uid().c_str(), m_resource->id().c_str(), static_cast<unsigned long long>(size), 67);
    // The refusal is recorded on the resource as well as returned to this caller.
    m_resource->Fail(67, "the resource does not fit in the quota");
    return 67;
  }

  void SetContentTypeOnce(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call decides, even with an empty type. Later ones must not touch the string, since
    // GetContentType hands out its pointer without a lock.
    if (m_info_known) return;
    m_content_type = type;
    m_info_known = true;
  }

  // Walks from the callback registry to the storage provider, the storage, its track index, the
  // track and at last the resource. Any missing link makes Create fail, so a proxy with a uid does
  // not quietly turn into a plain one.
  VelmoraError AttachResource(IDaxUnknown* registry_object) {
    if (!registry_object) return DAXERR_INVALID_ARG;
    void* view = nullptr;
    VelmoraError err = registry_object->QueryInterface(&view, IDaxCallbackRegistry::iid);
    if (err) return err;
    IDaxCallbackRegistry* registry = static_cast<IDaxCallbackRegistry*>(view);
    void* provider = nullptr;
    err = registry->Lookup(DaxCallbackRegistryIds::DaxTrackStorageProvider, IDaxTrackStorageProviderCallback::iid,
                           &provider);
    // Released before the error is looked at, so that both outcomes give the reference back.
    registry->Release();
    if (err) return err;
    IDaxTrackStorage* storage = nullptr;
    err = static_cast<IDaxTrackStorageProvider*>(provider)->GetTrackStorage(&storage);
    // A provider may succeed and still have no storage; that is reported as not connected.
    if (err || !storage) return err ? err : DAXERR_NOT_CONNECTED;
    void* components = nullptr;
    err = storage->QueryInterface(&components, IDaxTrackStorageInternalComponentsProvider::iid);
    // QueryInterface took a reference of its own, so the components view keeps the storage alive
    // after this.
    storage->Release();
    if (err) return err;
    dax::shared_ptr<dax::trackstorage::TrackIndex> index;
    err = static_cast<IDaxTrackStorageInternalComponentsProvider*>(components)->GetComponents(&index, nullptr);
    static_cast<IDaxTrackStorageInternalComponentsProvider*>(components)->Release();
    if (err) return err;
    dax::basic_string uid;
    if (uid.assign(m_uid.c_str())) return DAXERR_OUT_OF_MEMORY;
    dax::shared_ptr<dax::trackstorage::Track> track;
    // A cache-only reader must not create tracks: an unknown uid ends here with the index's error.
    err = m_cache_only ? index->GetTrack(uid, &track) : index->GetOrCreateTrack(uid, &track);
    if (err) return err;
    // Every track and resource of this module is ours.
    trackstore::TrackImpl* impl = static_cast<trackstore::TrackImpl*>(track.get());
    // Registering the resource fetches nothing: cache-only readers get one too.
    err = impl->Resource(m_resource_id, true, &m_resource);
    if (err) return err;
    // The first remote URL given is kept with the resource; a later proxy with a different one
    // does not replace it.
    if (m_resource->Remote().empty() && !m_remote.empty()) {
      m_resource->SetRemote(m_remote);
      m_resource->Persist();
    }
    // A cache-only proxy may come without a URL and then takes the stored one.
    if (m_remote.empty()) m_remote = m_resource->Remote();
    return DAX_OK;
  }

  // Reads one range from the remote server with a request of its own and stores nothing. ReadAt
  // has already ruled out a size of 0, which the range computation needs.
  VelmoraError ReadDirect(void* buffer, uint64_t offset, size_t size, size_t* read, uint32_t timeout_ms) {
    uint64_t known = m_direct_size.load();
    // Reading at or past a known end costs no request.
    if (known != DAX_TRACK_SIZE_UNKNOWN && offset >= known) return DAXERR_END_OF_FILE;
    trackstore::RemoteRequest request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_direct = &request;
    }
    // The last byte is inclusive: offset 100 with size 50 asks for 100 to 149.
    VelmoraError err = request.Send(m_remote, "GET", offset, offset + size - 1, m_headers, timeout_ms);
    m_status = request.status;
    // An answer that begins earlier means the server did not honour the range, which is reported
    // as not supported; one that begins later leaves a gap and counts as corrupt.
    if (!err && request.start != offset) err = request.start < offset ? DAXERR_NOT_SUPPORTED : DAXERR_CORRUPT;
    if (!err && request.total != DAX_TRACK_SIZE_UNKNOWN) m_direct_size = request.total;
    size_t got = 0;
    // A single Read may bring less than asked, so the loop goes on until the buffer is full, the
    // body ends or an error comes.
    while (!err && got < size) {
      size_t n = 0;
      err = request.Read(static_cast<char*>(buffer) + got, size - got, &n);
      if (n == 0) break;
      got += n;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_direct = nullptr;
    }
    // Cancelling wins over bytes that have already arrived: read stays 0.
    if (m_cancelled) return DAXERR_CANCELLED;
    if (got == 0 && !err) return DAXERR_END_OF_FILE;
    *read = got;
    // Bytes received before an error are still delivered as a success; the reader's next call
    // continues after them and meets the error then, if it persists.
    return got ? DAX_OK : err;
  }

  std::atomic<int32_t> m_references{1};
  std::string m_url;
  std::string m_uid;
  std::string m_resource_id;
  std::string m_remote;
  std::string m_client;
  std::string m_context;
  std::string m_getinfo_mode;
  std::vector<std::string> m_headers;
  bool m_cache_only = false;
  bool m_wait_for_open = true;
  // Null for a plain proxy; set once in Create and not changed afterwards.
  dax::shared_ptr<trackstore::ResourceImpl> m_resource;
  std::atomic<bool> m_cancelled{false};
  std::atomic<int> m_status{0};
  std::atomic<uint64_t> m_direct_size{DAX_TRACK_SIZE_UNKNOWN};
  std::mutex m_mutex;  // guards m_direct, m_content_type
  // Points to a local of Open or ReadDirect and is null when neither has a request running.
  trackstore::RemoteRequest* m_direct = nullptr;
  // The fetches this reader waits or waited on (ReadAt's thread only).
  std::vector<std::shared_ptr<trackstore::FetchJob>> m_jobs;
  std::string m_content_type;
  std::atomic<bool> m_info_known{false};
};

const DaxModuleInfoEntry kTrackStorageModuleInfo[] = {
    {"Name", "DaxTrackStorage"},
    {"Version", "1.0.0"},
    {nullptr, nullptr},
};

}  // namespace

DAX_TRACK_STORAGE_EXPORT const DaxModuleInfoEntry* DaxModuleInfo() { return kTrackStorageModuleInfo; }

/// The registry's factory of class "DaxTrackStorage".
DAX_TRACK_STORAGE_EXPORT VelmoraError DaxCreateTrackStorage(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxTrackStorage* storage = new (std::nothrow) DaxTrackStorage;
  if (!storage) return DAXERR_OUT_OF_MEMORY;
  // A reference for the length of this call, given back by the Release below; the caller's own
  // comes from QueryInterface.
  storage->AddRef();
  VelmoraError err = storage->Create(attributes);
  // QueryInterface compares pointers, so the requested text is first turned into the known
  // constant. An unknown id gives null and is refused; none at all means IDaxTrackStorage.
  const char* iid = attributes.iid ? DaxFindInterfaceId(attributes.iid) : IDaxTrackStorage::iid;
  if (err == DAX_OK) err = iid ? storage->QueryInterface(out, iid) : DAXERR_NOT_MINE;
  storage->Release();
  return err;
}

/// The VFS factory of track-cache URLs ("trackcache://"); 23 for others.
DAX_TRACK_STORAGE_EXPORT VelmoraError DaxCreateVfsTrackCache(void** out, DaxClassAttributes& attributes) {
  if (!attributes.url || strncmp(attributes.url, "trackcache://", 13) != 0) return DAXERR_NOT_MINE;
  if (!out) return DAXERR_INVALID_ARG;
  TrackCacheProxy* proxy = new (std::nothrow) TrackCacheProxy;
  if (!proxy) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = proxy->Create(attributes);
  if (err) {
    DAXLOG(s_trackStorageLog, DaxLogEx::LEVEL_WARNING, "DaxCreateVfsTrackCache(%s): %e", attributes.url, err);
  } else {
    const char* iid = attributes.iid ? DaxFindInterfaceId(attributes.iid) : IDaxVfsHttpClient::iid;
    err = iid ? proxy->QueryInterface(out, iid) : DAXERR_NOT_MINE;
  }
  // The proxy starts with one reference, owned by this function. Dropping it leaves the caller's
  // reference after a success and destroys the proxy after a failure.
  proxy->Release();
  return err;
}

#undef DAX_TRACK_STORAGE_EXPORT
