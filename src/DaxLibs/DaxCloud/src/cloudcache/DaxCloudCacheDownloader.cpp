// The track queue's downloader: one track at a time, played into the cache
// by a hidden engine player.

#include "DaxCloudCacheDownloader.h"

#include <string.h>
#include <time.h>

#include "DaxLogEx.h"

namespace {

// Caches a track by playing it: a worker thread takes the current track, has a hidden player open
// its URL together with the cache server's, plays until an end or error event and then tells the
// listener. Callers hand a track over through m_current, its URL and its provider, all guarded by
// m_mutex, and wake the worker through m_wakeUp. The worker lets go of the mutex while the player
// works, so a new track, a pause or a shutdown can come in meanwhile and cancel the play. Create
// must come first, and Delete joins the worker before it frees the player and the mutex.
const DaxLogEx::Description kDownloaderLogDescription = {"Velmora/Cloud/Cache/TrackQueue", "Downloader", 0};
const DaxLogEx::Logger s_downloaderLog(kDownloaderLogDescription);

#define DOWNLOADER_LOG(level, ...) DAXLOG(s_downloaderLog, level, __VA_ARGS__)

const char kDownloaderClientName[] = "shadow-player-cloudcache";

// Releases the mutex on each early return of the methods below. Run does without it, because it
// has to let go of the mutex and take it again within one pass of its loop.
class DownloaderLock {
 public:
  explicit DownloaderLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~DownloaderLock() { pthread_mutex_unlock(m_mutex); }
  DownloaderLock(const DownloaderLock&) = delete;
  DownloaderLock& operator=(const DownloaderLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

bool IsDownloaderIdle(const HeldTrack& track) { return track.cursor.empty() || track.uid.empty(); }

}  // namespace

DaxCloudCacheDownloader::DaxCloudCacheDownloader()
    : m_defaultPrefetchLimit(0),
      m_maxLookAhead(0),
      m_playerCreated(false),
      m_listener(nullptr),
      m_mutexStatus(-1),
      m_stopRequested(false),
      m_paused(false) {}

DaxCloudCacheDownloader::~DaxCloudCacheDownloader() { Delete(); }

// Starts the thread last, because Run uses the mutex, the condition, the player and the listener.
// A failure after the mutex exists leaves the parts made so far in place with m_mutexStatus at 0,
// so another Create is refused until Delete has run.
VelmoraError DaxCloudCacheDownloader::Create(const TrackQueueConfig& config, IDaxCloudCacheDownloadListener* listener,
                                             int32_t priority) {
  if (m_mutexStatus == 0) return DAXERR_NOT_AVAILABLE;
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) {
    m_mutexStatus = -1;
    return DAXERR_OUT_OF_MEMORY;
  }
  if (m_wakeUp.Create() != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = m_player.Create(0);
  if (err) return err;
  m_playerCreated = true;
  if (m_cacheUrl.assign(config.serverUrl)) return DAXERR_OUT_OF_MEMORY;
  m_defaultPrefetchLimit = config.defaultPrefetchLimit;
  m_maxLookAhead = config.maxLookAhead;
  m_listener = listener;
  m_stopRequested = false;
  if (m_thread.init(&DaxCloudCacheDownloader::ThreadProc, this, "Downloader::ThreadProc", priority) != DAX_OK) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->Create() Failed to create thread", static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// Without a mutex there is nothing to undo, which makes a second call harmless. It also clears up
// after a Create that stopped half way, so the condition, the player and the thread are each
// checked before use.
VelmoraError DaxCloudCacheDownloader::Delete() {
  if (m_mutexStatus != 0) return DAX_OK;
  {
    // This scope ends before the join: the worker needs m_mutex to leave its wait and see the
    // flag, so holding it across wait_thread would block both threads for good.
    DownloaderLock lock(&m_mutex);
    m_stopRequested = true;
    if (m_wakeUp.status() == 0) m_wakeUp.Broadcast();
  }
  // The flag alone does not reach a worker that is reading player events, so the player is
  // cancelled too. The join has to precede m_player.Delete, as the worker may use the player until
  // it returns.
  if (m_playerCreated) ClientCancel();
  if (m_thread.running()) m_thread.wait_thread();
  if (m_playerCreated) {
    m_player.Delete();
    m_playerCreated = false;
  }
  pthread_mutex_destroy(&m_mutex);
  m_mutexStatus = -1;
  m_wakeUp.Destroy();
  return DAX_OK;
}

VelmoraError DaxCloudCacheDownloader::DownloadInit(const HeldTrack& track, const DaxString& url,
                                                   const DaxString& provider_id) {
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->DownloadInit(providerid: %s, cursor: %s, uid: %s, url: %s)",
                 static_cast<void*>(this), provider_id.c_str(), track.cursor.c_str(), track.uid.c_str(), url.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DownloaderLock lock(&m_mutex);
  // With track A current, a call for A returns here and keeps the URL and provider it has, while a
  // call for B cancels A's play and overwrites the fields below. The worker plays from its own
  // copies, so the overwrite does not disturb it.
  if (!IsDownloaderIdle(m_current)) {
    if (m_current.uid.cmp(track.uid) == 0) return DAX_OK;
    ClientCancel();
  }
  if (m_current.cursor.assign(track.cursor) || m_current.uid.assign(track.uid) ||
      m_currentProvider.assign(provider_id) || m_currentUrl.assign(url)) {
    // A copy that failed part way could pair one track's cursor with another's uid; emptying both
    // turns the downloader idle instead.
    m_current.cursor.clear();
    m_current.uid.clear();
    return DAXERR_OUT_OF_MEMORY;
  }
  m_wakeUp.Signal();
  return DAX_OK;
}

void DaxCloudCacheDownloader::DownloadCancel() {
  if (m_mutexStatus != 0) return;
  DownloaderLock lock(&m_mutex);
  DownloadCancelLocked();
}

// Expects m_mutex to be held. That mutex has default attributes and must not be locked twice by
// one thread, so Pause calls this form and not DownloadCancel.
void DaxCloudCacheDownloader::DownloadCancelLocked() {
  if (IsDownloaderIdle(m_current)) return;
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->DownloadCancel(): Cancelling cacheing of track (cursor: %s, uid:%s)",
                 static_cast<void*>(this), m_current.cursor.c_str(), m_current.uid.c_str());
  ClientCancel();
}

const char* DaxCloudCacheDownloader::ClientId() { return kDownloaderClientName; }

VelmoraError DaxCloudCacheDownloader::Pause(bool pause) {
  if (m_mutexStatus != 0) return DAX_OK;
  DownloaderLock lock(&m_mutex);
  if (pause) DownloadCancelLocked();
  m_paused = pause;
  m_wakeUp.Signal();
  return DAX_OK;
}

VelmoraError DaxCloudCacheDownloader::ClientCancel() {
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientCancel()", static_cast<void*>(this));
  VelmoraError err = m_player.Devctl(DAXCTL_CANCEL, nullptr, 0, nullptr, 0);
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientCancel() -> %e", static_cast<void*>(this), err);
  return err;
}

int32_t DaxCloudCacheDownloader::ThreadProc(void* self) { return static_cast<DaxCloudCacheDownloader*>(self)->Run(); }

int32_t DaxCloudCacheDownloader::Run() {
  pthread_mutex_lock(&m_mutex);
  while (!m_stopRequested) {
    if (m_paused || IsDownloaderIdle(m_current)) {
      m_wakeUp.Wait(&m_mutex);
      continue;
    }
    // Copies, because DownloadInit may replace the current track while the mutex is free. The uid
    // copy also tells at the end whether this track is still the current one.
    HeldTrack track;
    DaxString url, provider;
    if (track.cursor.assign(m_current.cursor) || track.uid.assign(m_current.uid) || url.assign(m_currentUrl) ||
        provider.assign(m_currentProvider)) {
      // No memory to copy the track: wait for a change rather than spin.
      m_wakeUp.Wait(&m_mutex);
      continue;
    }
    DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->Download(url: %s)", static_cast<void*>(this), url.c_str());
    pthread_mutex_unlock(&m_mutex);
    VelmoraError err = ClientPrepare();
    if (err) {
      DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->Download() -> ClientPrepare() error %e", static_cast<void*>(this),
                     err);
      pthread_mutex_lock(&m_mutex);
      // A cancelled preparation is not reported to the listener. The mutex is held again, as the
      // loop head needs, and m_current is left alone, so the next pass takes whatever track is
      // current by then.
      if (err == DAXERR_CANCELLED) continue;
      // The player refused to get ready for this track. The thread stays:
      // the track's provider hears that its download ended (the queue finds
      // the track uncached) and the next track given is tried afresh.
      DOWNLOADER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->Download() -> player not ready for %s: %e",
                     static_cast<void*>(this), track.uid.c_str(), err);
    } else {
      if ((err = ClientPlay(url)))
        DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->Download() -> ClientPlay() error %e", static_cast<void*>(this),
                       err);
      m_player.Devctl(DAXCTL_CLOSE, nullptr, 0, nullptr, 0);
      pthread_mutex_lock(&m_mutex);
    }
    // The queue hears of the end before this track stops being current:
    // a prefetcher pass that finds the downloader idle then also finds the
    // provider due for processing, and never hands out the same track again
    // before it has looked at its state.
    pthread_mutex_unlock(&m_mutex);
    // DownloadInit is called with the queue's mutex held and then takes m_mutex. A listener that
    // locked the queue while m_mutex was still held here would reverse that order and could
    // deadlock.
    if (m_listener) m_listener->OnTrackDownloadFinished(provider);
    pthread_mutex_lock(&m_mutex);
    // If A was played and DownloadInit has made B current meanwhile, the uids differ, B stays and
    // the next pass plays it. If A is still current, it is cleared and the loop goes back to
    // waiting.
    if (m_current.uid.cmp(track.uid) == 0) {
      m_current.cursor.clear();
      m_current.uid.clear();
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

VelmoraError DaxCloudCacheDownloader::ClientPrepare() {
  VelmoraError err = m_player.Devctl(DAXCTL_SET_LOCAL_OPTIONS, nullptr, 0, nullptr, 0);
  if (err) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->ClientPrepare() -> DAXCTL_SET_LOCAL_OPTIONS error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  unsigned char record[588];
  uint32_t one = 1;
  memset(record, 0, sizeof(record));
  // One buffer serves both calls: the 1 fills bytes 260 to 263, inside the 552 bytes sent first
  // and the 588 sent second.
  memcpy(record + 260, &one, sizeof(one));
  if ((err = m_player.Devctl(DAXCTL_SET_AUDIO_PARAMS, record, 552, nullptr, 0))) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->ClientPrepare() -> DAXCTL_SET_AUDIO_PARAMS error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  if ((err = m_player.Devctl(DAXCTL_SET_VIDEO_PARAMS, record, 588, nullptr, 0))) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->ClientPrepare() -> DAXCTL_SET_VIDEO_PARAMS error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  // The 264 bytes sent next would still cover bytes 260 to 263 with the earlier 1, so the buffer
  // is zeroed before bytes 256 to 259 are set.
  memset(record, 0, sizeof(record));
  memcpy(record + 256, &one, sizeof(one));
  if ((err = m_player.Devctl(DAXCTL_SET_OUTPUT, record, 264, nullptr, 0))) return err;
  uint32_t flags = 0x200008;
  if ((err = m_player.Devctl(DAXCTL_SET_ACCESS_FLAGS, &flags, sizeof(flags), nullptr, 0))) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->ClientPrepare() -> DAXCTL_SET_ACCESS_FLAGS error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  return DAX_OK;
}

VelmoraError DaxCloudCacheDownloader::ReadEvent(DaxClientEvent* event) {
  VelmoraError err = m_player.Read(event, sizeof(*event), -1);
  if (err) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> read error %e", static_cast<void*>(this), err);
    return err;
  }
  DOWNLOADER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->ClientDownload() -> event 0x%x", static_cast<void*>(this), event->code);
  return DAX_OK;
}

VelmoraError DaxCloudCacheDownloader::ClientPlay(const DaxString& url) {
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientPlay() -> Opening %s, for cache %s", static_cast<void*>(this),
                 url.c_str(), m_cacheUrl.c_str());
  DaxOpenCloudCacheRecord open;
  // The record carries bare addresses, so the strings must outlive the call. The URL is Run's own
  // copy and m_cacheUrl is set before the thread starts, so a DownloadInit in between changes
  // neither.
  open.trackUrl = reinterpret_cast<uintptr_t>(url.c_str());
  open.reserved = 0;
  open.cacheUrl = reinterpret_cast<uintptr_t>(m_cacheUrl.c_str());
  open.clientName = reinterpret_cast<uintptr_t>(kDownloaderClientName);
  VelmoraError err = m_player.Devctl(DAXCTL_OPEN_CLOUDCACHE, &open, sizeof(open), nullptr, 0);
  if (err) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientPlay() -> DAXCTL_OPEN_CLOUDCACHE error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  DaxClientEvent event;
  // Events that arrive before the outcome of the open are read and dropped.
  do {
    if ((err = ReadEvent(&event))) return err;
  } while (event.code != DAXEVENT_OPENED && event.code != DAXEVENT_ERROR);
  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> opened with %e", static_cast<void*>(this),
                 static_cast<VelmoraError>(event.result));
  if (event.result) return static_cast<VelmoraError>(event.result);

  DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> start stream", static_cast<void*>(this));
  uint32_t init[5] = {1, 0, 0, 0, 0};
  if ((err = m_player.Devctl(DAXCTL_INIT_PLAYBACK, init, sizeof(init), nullptr, 0))) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> DAXCTL_INIT_PLAYBACK error %e",
                   static_cast<void*>(this), err);
    return err;
  }
  uint32_t start_ms = 1000;
  if ((err = m_player.Devctl(DAXCTL_PLAY_START_MS, &start_ms, sizeof(start_ms), nullptr, 0)) ||
      (err = m_player.Devctl(DAXCTL_PLAY, nullptr, 0, nullptr, 0))) {
    DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> DAXCTL_PLAY error %e", static_cast<void*>(this),
                   err);
    return err;
  }
  for (;;) {
    if ((err = ReadEvent(&event))) return err;
    // Any of these three codes ends the play as a success. The result of the control call that
    // follows is ignored, so it cannot turn a finished track into a failed one.
    if (event.code == DAXEVENT_END_OF_STREAM || event.code == 20 || event.code == 26) {
      DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> finished", static_cast<void*>(this));
      m_player.Devctl(DAXCTL_STREAM_END, nullptr, 0, nullptr, 0);
      DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> done", static_cast<void*>(this));
      return DAX_OK;
    }
    if (event.code == DAXEVENT_ERROR) {
      DOWNLOADER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->ClientDownload() -> error %e", static_cast<void*>(this),
                     static_cast<VelmoraError>(event.result));
      return static_cast<VelmoraError>(event.result);
    }
  }
}
