// The track storage's inner working: one session per Open, the quota, the
// index of tracks, tracks and resources on disk, and the fetcher that fills
// resources from their remote URLs.
#ifndef DAX_TRACK_STORE_H
#define DAX_TRACK_STORE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxTrackStorage.h"

namespace trackstore {

class Session;
class ResourceImpl;
class TrackImpl;

/// Bytes charged for things other than resource bytes, so that the folder's
/// apparent size (du -b) stays within the quota: the folder itself, its
/// tracks folder and the database's shared-memory file; per track its
/// folder and record; per resource its range map (and the map's
/// replacement while it is written).
constexpr uint64_t kStoreOverhead = 64 * 1024;
constexpr uint64_t kTrackOverhead = 8 * 1024;
constexpr uint64_t kResourceOverhead = 8 * 1024;
/// A range map never takes more than this on disk.
constexpr size_t kMaxMapBytes = 4000;

/// The quota: granted and committed bytes below the limit.
class QuotaImpl : public dax::trackstorage::Quota {
 public:
  explicit QuotaImpl(uint64_t limit) : m_limit(limit) {}
  VelmoraError Request(uint64_t bytes, uint64_t* handle) override;
  VelmoraError Cancel(uint64_t handle) override;
  VelmoraError Commit(uint64_t handle) override;
  uint64_t Used() override;
  uint64_t Limit() override { return m_limit; }
  /// Charges bytes at once when they fit (request and commit): true.
  bool Take(uint64_t bytes);
  /// True when bytes would fit now; charges nothing.
  bool Fits(uint64_t bytes);
  /// Gives back committed bytes (a deleted track's).
  void Give(uint64_t bytes);
  /// Charges bytes whatever the limit (what is on disk at Open).
  void Force(uint64_t bytes);

 private:
  std::mutex m_mutex;
  const uint64_t m_limit;
  uint64_t m_used = 0;
  uint64_t m_next = 0;
  std::map<uint64_t, uint64_t> m_pending;
};

/// Metadata of a track or resource kept by the store: one file holding the
/// 16 bytes of its hash, then the serializer's bytes of the container.
class MetadataFile {
 public:
  explicit MetadataFile(std::string path) : m_path(std::move(path)) {}
  /// Notes the file found at Open: bytes on disk.
  uint64_t Load();
  /// The stored container (empty when there is none) into *out: 0; 38
  /// unreadable; 12; 30 gone.
  VelmoraError Read(dax::shared_ptr<dax::metadata::Container>* out);
  /// Replaces the file; growth is charged to the quota through session for
  /// uid first: 0; 11; 67; 12; 30 gone; 10 the file cannot be written.
  VelmoraError Store(Session& session, const std::string& uid, const dax::metadata::Container& container,
                     const dax::metadata::Hash& hash);
  /// Its owner is deleted: later stores answer 30. The bytes it held.
  uint64_t Gone();
  /// The bytes it holds on disk.
  uint64_t Bytes();
  const std::string& path() const { return m_path; }

 private:
  const std::string m_path;
  // Serialises stores; held while the quota is charged, whose provider
  // callback may delete the owner (Gone takes only m_state_mutex).
  std::mutex m_store_mutex;
  std::mutex m_state_mutex;  // guards the two below
  uint64_t m_bytes = 0;
  bool m_gone = false;
};

/// One fetch of bytes of a resource from its remote URL.
struct FetchJob {
  dax::shared_ptr<ResourceImpl> resource;
  std::string client;
  std::string tag;
  uint64_t first = 0;
  uint64_t last = dax::range::kMaxByteOffset;  // included; may lie past the end
  std::vector<std::string> headers;           // "Name: value"
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> position{0};  // next byte it will store
  std::mutex abort_mutex;
  void* active_session = nullptr;  // Poco session while one is open (guarded by abort_mutex)
  void Cancel();
};

/// Worker threads running fetch jobs; owned by the session.
class Fetcher {
 public:
  explicit Fetcher(Session* session) : m_session(session) {}
  ~Fetcher() { Stop(); }
  bool Start(unsigned workers);
  /// Ends every job (running ones are aborted) and joins the workers.
  void Stop();
  /// Queues a job (at the front when urgent): false once stopped.
  bool Submit(const std::shared_ptr<FetchJob>& job, bool urgent);
  /// Cancels the jobs matching (empty matches all).
  void Cancel(const std::string& client, const std::string& uid, const std::string& resource_id,
              const std::string& tag);
  /// A running or queued job of resource that will reach offset soon.
  std::shared_ptr<FetchJob> Covering(const ResourceImpl* resource, uint64_t offset);
  /// Number of worker threads running.
  size_t Workers() const { return m_threads.size(); }

 private:
  void Work();
  void Run(FetchJob& job);

  Session* m_session;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::shared_ptr<FetchJob>> m_queue;
  std::vector<std::shared_ptr<FetchJob>> m_running;
  std::vector<std::thread> m_threads;
  bool m_stopping = false;
};

/// One resource: its bytes in a file, its held ranges in a map file beside.
class ResourceImpl : public dax::trackstorage::Resource {
 public:
  ResourceImpl(std::shared_ptr<Session> session, std::string uid, std::string id, std::string data_path,
               std::string map_path);
  VelmoraError State(DaxResourceState* out) override;
  VelmoraError CachedRanges(dax::range::multi_byterange* out) override;
  VelmoraError TotalSize(uint64_t* out) override;
  VelmoraError ReadData(uint32_t max_size, DaxArray<uint8_t>* out) override;
  VelmoraError WriteData(const void* data, size_t size) override;
  VelmoraError ReadAt(uint64_t offset, void* buffer, size_t size, size_t* read) override;
  VelmoraError WriteAt(uint64_t offset, const void* data, size_t size) override;
  VelmoraError SetInfo(uint64_t total_size, const char* content_type) override;
  VelmoraError ContentType(DaxString* out) override;
  VelmoraError RemoteURL(DaxString* out) override;
  VelmoraError LoadMetadata(dax::shared_ptr<dax::metadata::Container>* out) override;
  VelmoraError StoreMetadata(const dax::shared_ptr<dax::metadata::Container>& container,
                             const dax::metadata::Hash& hash) override;

  /// Loads the map file (ranges never past the data file's end): bytes on disk.
  uint64_t Load();
  /// Writes the map file by write-then-rename: 0 or 10.
  VelmoraError Persist();
  void SetRemote(const std::string& url);
  std::string Remote();
  bool Complete();
  /// Records a failed fetch and wakes the waiters; the notifiers hear a
  /// resource error and the track's event 4.
  void Fail(VelmoraError error, const std::string& message);
  /// Bytes the data file still has to grow by to hold everything up to
  /// end (excluded); 0 when end is unknown or the file is that long.
  uint64_t GrowthTo(uint64_t end);
  /// Drops every byte held (the resource did not fit): nothing of it is
  /// claimed afterwards, and its bytes go back to the quota.
  void Discard();
  /// Waits until the byte at offset is held, a fetch failed after
  /// failure_mark, the resource is gone, *cancelled or *fetch_cancelled
  /// (the fetch waited on) is set, or deadline (steady clock ms): 0 held;
  /// the failure; 24; 30; 14.
  VelmoraError WaitFor(uint64_t offset, uint64_t failure_mark, uint64_t deadline_ms,
                       const std::atomic<bool>* cancelled, const std::atomic<bool>* fetch_cancelled = nullptr);
  uint64_t FailureMark();
  /// The resource is deleted: its waiters wake and its writes answer 30.
  /// Answers the bytes its metadata held.
  uint64_t Gone();
  uint64_t ChargedBytes();
  /// The bytes its metadata holds on disk.
  uint64_t MetadataBytes() { return m_metadata.Bytes(); }
  const std::string& uid() const { return m_uid; }
  const std::string& id() const { return m_id; }
  const std::shared_ptr<Session>& session() const { return m_session; }

 private:
  VelmoraError PersistLocked();
  std::shared_ptr<Session> m_session;
  const std::string m_uid;
  const std::string m_id;
  const std::string m_data_path;
  const std::string m_map_path;
  MetadataFile m_metadata;
  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_arrived;
  dax::range::multi_byterange m_ranges;
  uint64_t m_size = DAX_TRACK_SIZE_UNKNOWN;
  uint64_t m_file_bytes = 0;  // charged to the quota
  std::string m_remote;
  std::string m_content_type;
  VelmoraError m_failure = 0;
  uint64_t m_failure_mark = 0;
  bool m_gone = false;
};

/// One track: a folder with its record and its resources.
class TrackImpl : public dax::trackstorage::Track {
 public:
  TrackImpl(std::shared_ptr<Session> session, std::string uid, std::string folder);
  VelmoraError Uid(DaxString* out) override;
  VelmoraError UpsertResources(const ResourceItem* const* items, uint32_t count) override;
  VelmoraError GetResource(const char* resource_id, dax::shared_ptr<dax::trackstorage::Resource>* out) override;
  VelmoraError RemoveResource(const char* resource_id) override;
  VelmoraError RemoveResources(const dax::basic_string* const* ids, uint32_t count) override;
  VelmoraError RequestResources(const ResourceRequest* const* requests, uint32_t count,
                                const char* client_id) override;
  bool IsComplete() override;
  VelmoraError QuotaFootprint(uint64_t* stored, uint64_t* missing) override;
  VelmoraError LoadMetadata(dax::shared_ptr<dax::metadata::Container>* out) override;
  VelmoraError StoreMetadata(const dax::shared_ptr<dax::metadata::Container>& container,
                             const dax::metadata::Hash& hash) override;

  /// Loads the resources under the folder: bytes on disk (overheads included).
  uint64_t Load();
  /// The resource of id, made (and persisted) when create is set.
  VelmoraError Resource(const std::string& id, bool create, dax::shared_ptr<ResourceImpl>* out);
  /// Marks the track and its resources gone: bytes they held.
  uint64_t Gone();
  const std::string& uid() const { return m_uid; }
  const std::string& folder() const { return m_folder; }

 private:
  std::shared_ptr<Session> m_session;
  const std::string m_uid;
  const std::string m_folder;
  MetadataFile m_metadata;
  std::mutex m_mutex;  // guards m_resources and m_gone
  std::map<std::string, dax::shared_ptr<ResourceImpl>> m_resources;
  bool m_gone = false;
};

/// The index of tracks, as users see it.
class IndexImpl : public dax::trackstorage::TrackIndex {
 public:
  explicit IndexImpl(std::shared_ptr<Session> session) : m_session(std::move(session)) {}
  VelmoraError GetQuota(dax::shared_ptr<dax::trackstorage::Quota>* out) override;
  VelmoraError GetTrack(const dax::basic_string& uid, dax::shared_ptr<dax::trackstorage::Track>* out) override;
  VelmoraError GetOrCreateTrack(const dax::basic_string& uid,
                                dax::shared_ptr<dax::trackstorage::Track>* out) override;
  VelmoraError DeleteTrack(const dax::basic_string& uid) override;
  VelmoraError CancelRequests(const dax::basic_string& client_id, const dax::basic_string& uid,
                              const dax::basic_string& resource_id, const dax::basic_string& tag) override;
  VelmoraError ListTracks(DaxArray<DaxString*>* out) override;

 private:
  std::shared_ptr<Session> m_session;
};

/// Everything between one Open and its Close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string folder, uint64_t quota, IDaxTrackStorageProviderCallback* callback);
  /// Reads the tracks on disk, asking KeepTrack for each: 0 or 10.
  VelmoraError Load();
  /// Ends fetching, forgets callback and notifiers; later calls answer 30.
  void Close();
  bool Closed() const { return m_closed.load(); }

  VelmoraError GetTrack(const std::string& uid, bool create, dax::shared_ptr<TrackImpl>* out);
  VelmoraError DeleteTrack(const std::string& uid);
  /// Charges growth of a resource of uid, asking the provider for room:
  /// 0 or 67.
  VelmoraError Charge(const std::string& uid, uint64_t bytes);
  /// Makes room for bytes of uid the way Charge does, charging nothing:
  /// 0, or 67 when the provider gives nothing (more) up.
  VelmoraError MakeRoom(const std::string& uid, uint64_t bytes);
  void Uncharge(uint64_t bytes) { m_quota->Give(bytes); }
  /// Tells the notifiers "complete" (event 3) when uid's track is.
  void TrackMayBeComplete(const std::string& uid);

  // Notifications and callbacks, made without any lock of the storage held.
  void NotifyState(const std::string& uid, const std::string& rid, const dax::range::multi_byterange& ranges,
                   uint64_t size);
  void NotifyError(const std::string& uid, const std::string& rid, VelmoraError error, const std::string& message);
  void NotifyTrack(const std::string& uid, int32_t code, int32_t done, VelmoraError error);
  void NotifyMetadataWritten(const std::string& uid);
  void AddNotifier(IDaxCloudCacheStorageNotifier* notifier);
  /// Removes notifier once no notification is calling it.
  void Unsubscribe(IDaxCloudCacheStorageNotifier* notifier);
  /// Appends a new DaxString per track uid (the caller deletes them).
  VelmoraError ListInto(DaxArray<DaxString*>* out);

  const std::string& folder() const { return m_folder; }
  dax::shared_ptr<QuotaImpl>& quota() { return m_quota; }
  Fetcher& fetcher() { return m_fetcher; }
  dax::shared_ptr<IndexImpl>& index() { return m_index; }

 private:
  // Charge and MakeRoom: take the bytes, or only see that they fit.
  VelmoraError ObtainRoom(const std::string& uid, uint64_t bytes, bool take);
  // Holds a callback in use: Close waits until none is.
  bool EnterCallback();
  void LeaveCallback();

  const std::string m_folder;
  dax::shared_ptr<QuotaImpl> m_quota;
  dax::shared_ptr<IndexImpl> m_index;
  std::atomic<bool> m_closed{false};
  std::mutex m_mutex;  // guards m_tracks, m_deletions and the track folders' names
  std::map<std::string, dax::shared_ptr<TrackImpl>> m_tracks;
  uint64_t m_deletions = 0;  // names the folders of deleted tracks on their way out
  std::mutex m_callback_mutex;  // guards the three below
  std::condition_variable m_callback_idle;
  IDaxTrackStorageProviderCallback* m_callback;
  std::vector<IDaxCloudCacheStorageNotifier*> m_notifiers;
  int m_callbacks_in_use = 0;
  Fetcher m_fetcher;
};

/// Folder-safe form of a uid or resource id: "%XX" for every byte but
/// A-Z a-z 0-9 - _ and a '.' that does not lead; "" when too long.
std::string EscapeName(const std::string& name);
std::string UnescapeName(const std::string& name);
/// Writes text to path by writing a neighbour and renaming it over path.
bool WriteFileAtomically(const std::string& path, const std::string& text);
bool ReadWholeFile(const std::string& path, std::string* text);
void RemoveTree(const std::string& path);

}  // namespace trackstore

#endif  // DAX_TRACK_STORE_H
