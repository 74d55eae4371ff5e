/*
 * Serves one item of an iAP device as a stream: the device pushes audio, play status, metapools,
 * formats and errors in through the Write methods, and a reader pulls them out through the Read
 * methods. Both sides meet in a ring buffer and a few pending flags guarded by m_mutex, and m_cond
 * wakes a waiting reader. Create opens the device and loads the track info; AttachTrack must
 * succeed before EnableStreaming, and Delete detaches and closes. In track-by-track mode each
 * incoming status is also judged for the start, the end or a change of the item, and the verdict
 * reaches the reader through m_trackError.
 */
#include "DaxVfsIAPTrack.h"

#include <stdlib.h>
#include <string.h>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxVfsIAPRegistry.h"

namespace {

const DaxLogEx::Description kVfsIAPTrackLogDescription = {"Velmora/iAP/vfs/track", "DaxVfsIAPTrack", 0};
const DaxLogEx::Logger s_vfsIAPTrackLog(kVfsIAPTrackLogDescription);

// With this bit in the creation flags, Create opens the device with connector set to 1 and Delete
// also disconnects it through DestroyDevice. Without it the device is only closed.
const uint32_t kVfsIAPTrackLifecycleFlag = 0x4000;
// Compared with m_deviceType, which keeps just the top six bits of the type the device reports.
// The two values pick the rules WritePlayStatusImpl judges by.
const uint32_t kVfsIAPTrackDeviceIAP1 = 0x30000000;
const uint32_t kVfsIAPTrackDeviceIAP2 = 0x34000000;
const uint32_t kVfsIAPTrackNowPlayingType = 1;
const uint32_t kVfsIAPTrackAudiobookType = 3;
// Without a setting: how long a foreign track id must stay before it
// counts as another item, and how long an iAP2 device may stay silent.
const int32_t kVfsIAPTrackDefaultTrackByTrackMs = 3000;
const int32_t kVfsIAPTrackDefaultNowPlayingMs = 10000;

const char* const kVfsIAPTrackIids[] = {IDaxVfs::iid, IDaxVfsIAPTrack::iid, nullptr};
const DaxFactoryRule kVfsIAPTrackRule = {"iaptrack", kVfsIAPTrackIids, DAX_SOURCE_ABSENT,
                                         /*url_required=*/true,  /*flags_clear=*/0x200,
                                         /*flags_nonzero=*/false, /*pool_required=*/false};
const DaxFactoryNames kVfsIAPTrackNames = {"DaxCreateVfsIAPTrack", "DaxVfsIAPTrack",
                                           "%s: pvfs[0x%p]->Create() returned %e",
                                           "DaxCreateVfsIAPTrack: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

// Answers of CanNextTrack / CanPreviousTrack by iAP media type (0 available).
const VelmoraError kVfsIAPTrackCanNext[8] = {1, 0, 1, 1, 0, 0, 0, 0};
const VelmoraError kVfsIAPTrackCanPrevious[8] = {1, 0, 1, 1, 0, 1, 0, 0};

void VfsIAPTrackMonotonic(struct timespec* out) { clock_gettime(CLOCK_MONOTONIC, out); }

// One clock for all tracks of the process, not one per object. All deadlines and silence times
// here are read through it, so times taken before and after a SetClock call may not be comparable.
void (*s_vfsIAPTrackClock)(struct timespec*) = &VfsIAPTrackMonotonic;

void VfsIAPTrackNow(struct timespec* out) {
  // The acquire load pairs with the release store in SetClock, so a thread that sees a new clock
  // function also sees what was written before it was installed.
  void (*now)(struct timespec*) = __atomic_load_n(&s_vfsIAPTrackClock, __ATOMIC_ACQUIRE);
  now(out);
}

// (0, 0) stands for "not set" in m_lastData and m_nowPlayingDeadline. VfsIAPTrackPassed knows
// nothing of this, so a deadline that may be unset has to be tested here first.
bool VfsIAPTrackIsSet(const struct timespec& t) { return t.tv_sec != 0 || t.tv_nsec != 0; }

void VfsIAPTrackClear(struct timespec* t) {
  t->tv_sec = 0;
  t->tv_nsec = 0;
}

/// now + ms (negative: minus), carrying whole seconds; before 0 gives (0, 0).
struct timespec VfsIAPTrackDeadline(int32_t ms) {
  struct timespec t;
  VfsIAPTrackNow(&t);
  // Works in 64-bit nanoseconds so that the carry falls out of the division: 5 s 800000000 ns plus
  // 3500 ms is 9300000000 ns, which splits into 9 s 300000000 ns.
  int64_t ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + static_cast<int64_t>(ms) * 1000000;
  if (ns < 0) ns = 0;
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

/// Whether now is later than deadline.
bool VfsIAPTrackPassed(const struct timespec& deadline) {
  struct timespec now;
  VfsIAPTrackNow(&now);
  // Nanoseconds count only when the seconds are equal. A deadline of 8 s 500 ns has not passed at
  // exactly 8 s 500 ns, but it has at 8 s 501 ns and at 9 s 0 ns.
  if (now.tv_sec != deadline.tv_sec) return now.tv_sec > deadline.tv_sec;
  return now.tv_nsec > deadline.tv_nsec;
}

int64_t VfsIAPTrackMs(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Answers a request that is not handed on to the device. A caller may pass an empty response, in
// which case nobody is told.
void VfsIAPTrackComplete(const DaxIAPResponseRef& response, VelmoraError code) {
  if (response) response->OperationResult(code);
}

}  // namespace

// Null brings back the monotonic clock, so the stored pointer is callable at any time.
void DaxVfsIAPTrack::SetClock(void (*now)(struct timespec* out)) {
  __atomic_store_n(&s_vfsIAPTrackClock, now ? now : &VfsIAPTrackMonotonic, __ATOMIC_RELEASE);
}

// Makes no lock and takes no resource; that is left to Create, which can report a failure. The
// m_...Created flags record which primitives exist, so an object whose Create failed half-way can
// still be destroyed.
DaxVfsIAPTrack::DaxVfsIAPTrack()
    : m_deleteCount(0),
      m_progressLockCreated(false),
      m_progress(0),
      m_mutexCreated(false),
      m_condCreated(false),
      m_pdevice(nullptr),
      m_metapool(nullptr),
      m_pool(nullptr),
      m_trackInfo(),
      m_ring(nullptr),
      m_ringCapacity(0),
      m_bytesRead(0),
      m_bytesWritten(0),
      m_flags(0),
      m_readPos(0),
      m_writePos(0),
      m_fill(0),
      m_writeError(0),
      m_unblock(0),
      m_statusPending(0),
      m_formatChanged(0),
      m_deviceType(0),
      m_startState(0),
      m_trackError(0),
      m_attached(false),
      m_streaming(false),
      m_noDataYet(false),
      m_lastState(0),
      m_timerExpired(false),
      m_playingCount(0),
      m_timerTrackId(0),
      m_titleHash(0) {
  DaxIAPPlayStatusInit(&m_status);
  VfsIAPTrackClear(&m_lastData);
  VfsIAPTrackClear(&m_trackChangeDeadline);
  VfsIAPTrackClear(&m_nowPlayingDeadline);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// Delete has to come first because it still uses the locks and the device. What follows frees
// whatever Delete did not, such as m_metapool, which Delete keeps, and the locks go last.
DaxVfsIAPTrack::~DaxVfsIAPTrack() {
  Delete();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  free(m_ring);
  m_ring = nullptr;
  if (m_pool) m_pool->Release();
  if (m_metapool) m_metapool->Release();
  if (m_pdevice) m_pdevice->Release();
  if (m_condCreated) pthread_cond_destroy(&m_cond);
  if (m_mutexCreated) pthread_mutex_destroy(&m_mutex);
  if (m_progressLockCreated) pthread_mutex_destroy(&m_progressLock);
}

// Interface ids are compared by address, not by text, so a caller has to pass the interface's own
// iid constant. The two casts can yield different addresses, since each selects another base of
// the object. On success the caller owns one reference.
VelmoraError DaxVfsIAPTrack::QueryInterface(void** out, const char* iid) {
  void* view = nullptr;
  if (iid == IDaxVfs::iid || iid == IDaxVfsIAPTrack::iid)
    view = static_cast<IDaxVfsIAPTrack*>(this);
  else if (iid == IDaxVfsTrackSelector::iid)
    view = static_cast<IDaxVfsTrackSelector*>(this);
  else
    return DaxClass::QueryInterface(out, iid);
  if (!out) return DAXERR_INVALID_ARG;
  AddRef();
  *out = view;
  return DAX_OK;
}

// Does nothing while the mutex does not exist, which lets Delete run on an object whose Create
// failed early. The mutex has default attributes and must not be locked twice by one thread, so
// helpers marked "m_mutex held" do not call this.
void DaxVfsIAPTrack::Lock() {
  if (m_mutexCreated) pthread_mutex_lock(&m_mutex);
}

void DaxVfsIAPTrack::Unlock() {
  if (m_mutexCreated) pthread_mutex_unlock(&m_mutex);
}

// Wakes all waiters, because Read and ReadFormat wait on the same condition for different things
// and a single wake-up could reach the one that cannot use it. Waiters check their condition again
// afterwards.
void DaxVfsIAPTrack::Signal() {
  if (m_condCreated) pthread_cond_broadcast(&m_cond);
}

// Returns the device with a reference of its own, or null. Callers can then use the device without
// holding m_mutex even if Delete clears m_pdevice meanwhile, and they must release it on each
// path.
IDaxIAPDevice* DaxVfsIAPTrack::TakeDevice() {
  Lock();
  IDaxIAPDevice* device = m_pdevice;
  if (device) device->AddRef();
  Unlock();
  return device;
}

// A value that does not fit gives the fallback instead of being cut down: 2147483648 yields the
// fallback, 2147483647 is returned as it is. The fallback also serves when there are no options.
int32_t DaxVfsIAPTrack::OptionInt(const char* name, int32_t fallback) {
  IDaxOptions* options = ClassIO().options;
  if (!options) return fallback;
  int64_t value = options->GetOptionInt(name, fallback);
  if (value > 0x7FFFFFFF || value < -0x7FFFFFFF) return fallback;
  return static_cast<int32_t>(value);
}

// Just bit 0 of the option counts, so 1 and 3 switch title matching on and 2 leaves it off.
bool DaxVfsIAPTrack::TitleHashMatching() { return (OptionInt(DAXOPTION_IAP_TRACK_HASH, 0) & 1) != 0; }

// Goes from locks to device, open, track info, ring and device type, and returns at the first
// error. What was made up to then stays in the members, where Delete and the destructor find it.
VelmoraError DaxVfsIAPTrack::Create(DaxClassAttributes& attributes) {
  // Puts the count back to 0 so that the next Delete does its work instead of returning as
  // redundant.
  int32_t previous = DaxInterlockedExchange(&m_deleteCount, 0);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) count = %d", static_cast<void*>(this),
         attributes.flags, previous);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: DaxClass::Create() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  // The flag is tested before the init call because POSIX leaves initialising a live mutex
  // undefined. An object that already has this lock gets DAXERR_OUT_OF_MEMORY.
  if (m_progressLockCreated || pthread_mutex_init(&m_progressLock, nullptr) != 0) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: create cancel state tracker failed -> %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  m_progressLockCreated = true;
  bool primitives = !m_mutexCreated && !m_condCreated;
  if (primitives && pthread_mutex_init(&m_mutex, nullptr) == 0) {
    m_mutexCreated = true;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) == 0) {
      // If either call fails, m_condCreated stays false and the check below ends Create. The mutex
      // made just before is kept and is destroyed by the destructor.
      if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&m_cond, &attr) == 0)
        m_condCreated = true;
      pthread_condattr_destroy(&attr);
    }
  }
  if (!primitives || !m_condCreated) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: mutex or conditional create failed -> %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  err = m_responseManager.Create();
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_responseManager.Create() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = m_open.Create();
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_open.Create() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  if (m_szurl.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
  if (m_szurl.empty()) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_szurl.empty() -> %e", static_cast<void*>(this),
           DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }
  // The device name is the URL without its parameters and protocol. The whole URL stays in
  // m_szurl, since GetTrackInfo and Play need it to name the item.
  if (m_szdevice.assign(m_szurl) || m_szdevice.remove_url_parameters() || m_szdevice.remove_protocol())
    return DAXERR_OUT_OF_MEMORY;
  if (m_szdevice.empty()) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: szdevice.empty() -> %e",
           static_cast<void*>(this), DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }
  m_flags = attributes.flags;
  IDaxIAPDevice* old = nullptr;
  Lock();
  // The old device is taken out under the lock and released after it, because dropping a last
  // reference can run the device's own clean-up code.
  old = m_pdevice;
  m_pdevice = nullptr;
  Unlock();
  if (old) old->Release();

  // The track's attributes: the request's metapool, else one of its own.
  if (!m_metapool) {
    // A shared pool gets an extra reference and a new one arrives with its own, so in both cases
    // the destructor's single Release is the right balance.
    m_metapool = ClassIO().pool;
    if (m_metapool)
      m_metapool->AddRef();
    else if (DaxCreatePool(&m_metapool) != DAX_OK)
      return DAXERR_OUT_OF_MEMORY;
  }

  // Of the request's objects only the options are passed on to the device.
  DaxClassIO io = {};
  io.options = ClassIO().options;
  void* device = nullptr;
  err = g_class_factory.Devices().Create(&device, m_szdevice.c_str(), "DaxIAPDevice", IDaxIAPDevice::iid, io,
                                         m_flags, nullptr);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG,
         "[0x%p]->Create: device manager - CreateDevice(%s) returned %e, instance: 0x%p", static_cast<void*>(this),
         m_szdevice.c_str(), err, device);
  if (err) return err;
  Lock();
  m_pdevice = static_cast<IDaxIAPDevice*>(device);
  Unlock();

  DaxVfsIAPTaskAttachment task;
  // The task's state is asked again after the open, the track info, the ring and the device type.
  // A non-zero state then skips the steps that remain and becomes the result of Create.
  err = task.Attach(attributes.task_source, static_cast<IDaxVfsIAPTrack*>(this));
  if (err) return err;

  DaxIAPOpenParameters params;
  if (m_flags & kVfsIAPTrackLifecycleFlag) params.connector = 1;
  // This reference is held until the device type has been read, so each early return on the way
  // there has to release it.
  IDaxIAPDevice* open_device = TakeDevice();
  if (!open_device) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_progressLock);
  // Tells Cancel how far the open has come: 1 while the OpenIAP call is running, 2 once it has
  // returned. The value stays 2 afterwards. It has its own lock, so Cancel can read it without
  // taking m_mutex.
  m_progress = 1;
  pthread_mutex_unlock(&m_progressLock);
  err = open_device->OpenIAP(params, &m_open, nullptr);
  pthread_mutex_lock(&m_progressLock);
  m_progress = 2;
  pthread_mutex_unlock(&m_progressLock);
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_pdevice->OpenIAP() returned %e",
           static_cast<void*>(this), err);
    open_device->Release();
    return err;
  }
  // OpenIAP returning without an error means only that the request was taken; the outcome arrives
  // through m_open. Cancel sets DAXERR_CANCELLED on the same object.
  err = m_open.WaitToComplete();
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_open.WaitToComplete() returned %e",
           static_cast<void*>(this), err);
    open_device->Release();
    return err;
  }
  err = task.State();
  if (!err) {
    // Responses made by this factory belong to m_responseManager, which is what Cancel acts on.
    // The info is filled into a local and copied on success, so a failed call leaves m_trackInfo
    // as it was.
    DaxIAPResponseFactory factory(&m_responseManager);
    DaxIAPTrackInfo info = {};
    err = open_device->GetTrackInfo(m_szurl.c_str(), &info, m_metapool, &factory);
    if (err)
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_pdevice->GetTrackInfo(%s, ...) returned %e",
             static_cast<void*>(this), m_szurl.c_str(), err);
    else
      m_trackInfo = info;
  }
  if (!err) err = task.State();
  if (!err && m_ringCapacity < kRingCapacity) {
    // The result goes into a local first: when realloc fails the old block is still valid, and
    // m_ring must keep pointing to it so that it can be freed.
    uint8_t* ring = static_cast<uint8_t*>(realloc(m_ring, kRingCapacity));
    if (!ring) {
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: allocation of cache memory failed -> %e",
             static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
      err = DAXERR_OUT_OF_MEMORY;
    } else {
      m_ring = ring;
      m_ringCapacity = kRingCapacity;
    }
  }
  if (!err) err = task.State();
  uint32_t type = 0;
  if (!err) {
    err = open_device->GetType(&type);
    if (err)
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: m_pdevice->GetType() returned %e",
             static_cast<void*>(this), err);
  }
  open_device->Release();
  if (!err) err = task.State();
  if (err) return err;

  Lock();
  // Done last, so AttachTrack finds the state it demands once Create has succeeded. Clearing
  // m_unblock also drops an Unblock that came in earlier.
  ResetTrackState();
  m_status.speed = 0;
  m_attached = false;
  m_streaming = false;
  m_unblock = 0;
  m_lastState = 0;
  // Keeps the top six bits and drops the rest: a type of 0x34000012 becomes 0x34000000 and
  // compares equal to kVfsIAPTrackDeviceIAP2.
  m_deviceType = type & 0xFC000000;
  Unlock();
  // Called after Unlock because CreateTrackByTrack takes the lock itself. The deadlines and the
  // title hash it prepares are used by the track-by-track rules.
  if (!NowPlaying()) CreateTrackByTrack();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

// The reset state AttachTrack requires and DetachTrack restores. m_mutex held.
void DaxVfsIAPTrack::ResetTrackState() {
  // These fields have to match the ones AttachTrack tests. A field tested there but not reset here
  // would make the next attach fail. The format, m_unblock and a waiting m_pool are left alone.
  m_status.track_id = 0;
  m_status.position_ms = 0;
  m_status.state = 0;
  m_status.now_playing_index = -1;
  m_status.now_playing_count = 0;
  m_readPos = m_writePos = m_fill = 0;
  m_writeError = 0;
  m_statusPending = 0;
  m_formatChanged = 0;
  m_startState = 0;
  m_trackError = 0;
}

void DaxVfsIAPTrack::CreateTrackByTrack() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create_TBT()", static_cast<void*>(this));
  // Not armed for real until playback starts.
  struct timespec far = VfsIAPTrackDeadline(999 * 1000);
  uint64_t hash = 0;
  // The hash is worked out before the lock is taken, so the pool is not called with m_mutex held.
  // A missing title or album goes into the hash as null.
  bool matching = TitleHashMatching();
  if (matching && m_metapool) {
    DaxString title;
    DaxString album;
    bool has_title = m_metapool->GetString(DAXMETANAME_TITLE, 0, 0, &title) == DAX_OK;
    bool has_album = m_metapool->GetString(DAXMETANAME_ALBUM_TITLE, 0, 0, &album) == DAX_OK;
    hash = DaxIAPTitleHash(has_title ? title.c_str() : nullptr, has_album ? album.c_str() : nullptr);
  }
  Lock();
  m_trackChangeDeadline = far;
  m_timerExpired = false;
  // Starting from our own id means that a first status carrying it does not restart the
  // track-change timer.
  m_timerTrackId = m_trackInfo.track_id;
  VfsIAPTrackClear(&m_nowPlayingDeadline);
  if (matching) m_titleHash = hash;
  Unlock();
}

VelmoraError DaxVfsIAPTrack::Delete() {
  // The atomic count lets one caller through: the first sees 0 and cleans up, later or concurrent
  // ones see 1 or more and return at once. They do not wait for the first to finish.
  int32_t previous = DaxInterlockedExchangeAdd(&m_deleteCount, 1);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() : count = %d", static_cast<void*>(this), previous);
  if (previous != 0) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  Lock();
  if (m_streaming)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Delete: streaming still enabled!",
           static_cast<void*>(this));
  if (m_attached)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Delete: track still attached!",
           static_cast<void*>(this));
  Unlock();
  // These three still need m_pdevice, so they run before it is cleared below. They are called
  // without m_mutex because each of them takes it.
  DetachTrack();
  Close();
  DestroyDevice();

  IDaxIAPDevice* device = nullptr;
  IDaxPool* pool = nullptr;
  Lock();
  ResetTrackState();
  // Clears the status fields that ResetTrackState leaves, such as the speed. The index must then
  // go back to -1, since AttachTrack does not accept 0 as the reset value.
  memset(&m_status, 0, sizeof m_status);
  m_status.now_playing_index = -1;
  m_bytesRead = m_bytesWritten = 0;
  free(m_ring);
  m_ring = nullptr;
  m_ringCapacity = 0;
  m_trackInfo = DaxIAPTrackInfo();
  // Pool and device are only moved to locals here and released after Unlock, so their clean-up
  // does not run under the track's lock.
  pool = m_pool;
  m_pool = nullptr;
  device = m_pdevice;
  m_pdevice = nullptr;
  Unlock();
  m_szurl.clear();
  if (pool) pool->Release();
  if (device) device->Release();
  // Has to follow Close, which passes m_open to CloseIAP.
  m_open.Delete();
  m_responseManager.Delete();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() returned", static_cast<void*>(this));
  return DAX_OK;
}

void DaxVfsIAPTrack::DestroyDevice() {
  // A track created without the lifecycle flag leaves the connection of the device alone.
  if (!(m_flags & kVfsIAPTrackLifecycleFlag)) return;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return;
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DestroyDevice()", static_cast<void*>(this));
  DaxVfsIAPDisconnectDevice(device, m_szdevice.c_str(), s_vfsIAPTrackLog, this, "DestroyDevice");
  device->Release();
}

VelmoraError DaxVfsIAPTrack::GetStats(VelmoraVfsStats* stats) {
  if (!stats) return DAXERR_INVALID_ARG;
  memset(stats, 0, sizeof *stats);
  Lock();
  // Both numbers are running totals, not the present fill. After 4096 bytes written and 1024 read,
  // size is 1024 and available is 4096, though 3072 bytes wait in the ring. Bytes lost to an
  // overflow stay counted as written.
  stats->size = m_bytesRead;
  stats->available = m_bytesWritten;
  Unlock();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::Close() {
  IDaxIAPDevice* device = TakeDevice();
  // Having no device counts as closed. A CloseIAP error is logged and not returned, so callers can
  // go on with their clean-up.
  if (!device) return DAX_OK;
  DaxIAPOpenParameters params;
  VelmoraError err = device->CloseIAP(params, &m_open, nullptr);
  if (err)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Close: m_pdevice->CloseIAP() returned %e",
           static_cast<void*>(this), err);
  device->Release();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::Cancel() {
  // Stays 0 if the lock was not made, and then nothing is cancelled. At 1 the open itself is
  // answered with a close; at 2 the requests of m_responseManager are cancelled, which after
  // Create still covers those of Play and Stop.
  int32_t progress = 0;
  if (m_progressLockCreated) {
    pthread_mutex_lock(&m_progressLock);
    progress = m_progress;
    pthread_mutex_unlock(&m_progressLock);
  }
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Cancel(): progress = %d", static_cast<void*>(this),
         progress);
  if (progress == 1) {
    Close();
    m_open.SetResult(DAXERR_CANCELLED);
  } else if (progress == 2) {
    m_responseManager.Cancel();
    m_open.SetResult(DAXERR_CANCELLED);
  }
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::Enable() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Enable()", static_cast<void*>(this));
  // Acts on the response manager alone; a result that Cancel has set on m_open is not touched.
  m_responseManager.Enable();
  return DAX_OK;
}

// ---- writer side -----------------------------------------------------------

VelmoraError DaxVfsIAPTrack::Write(const void* data, size_t size) {
  if (size == 0) return DAX_OK;
  if (!data) return DAXERR_INVALID_ARG;
  Lock();
  // Audio is dropped, yet reported as taken, until our item plays, a format is known and the ring
  // exists. Dropped bytes do not enter m_bytesWritten.
  if (m_startState == 1 || m_media.GetMediaType()->subtype == 0 || !m_ring) {
    Unlock();
    return DAX_OK;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t left = size;
  while (left) {
    // At most up to the end of the ring, so one memcpy does not run past it; the rest goes to the
    // start in the next round. As m_writePos stays below the capacity, each round moves at least
    // one byte.
    size_t chunk = m_ringCapacity - m_writePos;
    if (chunk > left) chunk = left;
    memcpy(m_ring + m_writePos, bytes, chunk);
    m_writePos = (m_writePos + chunk) % m_ringCapacity;
    m_fill += chunk;
    m_bytesWritten += chunk;
    bytes += chunk;
    left -= chunk;
    Signal();
    // The writer does not wait for a reader; the oldest bytes give way. With a capacity of 8,
    // m_readPos 0 and m_fill 6, a write of 5 stores 2 and then 3 bytes. The fill becomes 11, so 3
    // are skipped: m_fill is 8 and m_readPos 3, the same as m_writePos.
    if (m_fill > m_ringCapacity) {
      size_t skipped = m_fill - m_ringCapacity;
      m_fill = m_ringCapacity;
      m_readPos = (m_readPos + skipped) % m_ringCapacity;
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Write: AUDIO OVERFLOW! skipped = %zu, available = %zu",
             static_cast<void*>(this), skipped, m_fill);
    }
  }
  Unlock();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::WritePlayStatus(const DaxIAPPlayStatus& status) {
  Lock();
  bool now_playing = NowPlaying();
  if (now_playing)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WritePlayStatus_NP() status: state=%d, index=%d, count=%u, speed=%u",
           static_cast<void*>(this), static_cast<int>(status.state), static_cast<int>(status.now_playing_index),
           status.now_playing_count, static_cast<unsigned>(status.speed));
  else
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->WritePlayStatus_TBT() status: state=%d, index=%d, count=%u, speed=%u, seek=%u",
           static_cast<void*>(this), static_cast<int>(status.state), static_cast<int>(status.now_playing_index),
           status.now_playing_count, static_cast<unsigned>(status.speed), status.seek);
  // Once m_trackError is set no further status is judged, so a later one cannot replace the
  // verdict. The status itself is still stored for ReadPlayStatus.
  bool judge = !now_playing && m_trackError == 0;
  memcpy(&m_status, &status, sizeof m_status);
  // Makes Read answer DAXERR_NOT_AVAILABLE until ReadPlayStatus has fetched the status. There is
  // one slot, so a newer status overwrites one that was not read.
  m_statusPending = 1;
  if (judge) WritePlayStatusImpl(m_status);
  Unlock();
  Signal();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::WritePool(IDaxPool* pool) {
  // A track-by-track item keeps the attributes GetTrackInfo loaded in Create, so pools from the
  // device are ignored in this mode.
  if (!NowPlaying()) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WritePool_TBT()", static_cast<void*>(this));
    return DAX_OK;
  }
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WritePool_NP()", static_cast<void*>(this));
  if (pool) pool->AddRef();
  Lock();
  // One slot again: a pool that nobody has read is replaced by the new one, and a null pool just
  // empties the slot.
  IDaxPool* old = m_pool;
  m_pool = pool;
  Signal();
  Unlock();
  // The last reference may free the pool: never under the track's lock.
  if (old) old->Release();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::WriteFormat(const VelmoraMediaType* type) {
  if (!type) return DAXERR_INVALID_ARG;
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_INFO, "[0x%p]->WriteFormat() media type: %d:%d", static_cast<void*>(this),
         static_cast<int>(type->major_type), static_cast<int>(type->subtype));
  Lock();
  MediaTypeCopy(m_media.GetMediaType(), type);
  // From now on Read answers 106 until ReadFormat has taken the new format, so the reader does not
  // take the bytes that follow for the old one.
  m_formatChanged = 1;
  Signal();
  Unlock();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::WriteError(VelmoraError error) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->WriteError() -> %e", static_cast<void*>(this), error);
  Lock();
  // Kept until Read or ReadFormat reports it. Read clears a DAXERR_DISCONTINUITY once reported;
  // other errors stay until another WriteError, for instance with 0, or a reset.
  m_writeError = static_cast<uint32_t>(error);
  // After a break the time of the last data means nothing, so the silence warnings in Read pause
  // until the next successful read sets it again.
  if (error == DAXERR_DISCONTINUITY) VfsIAPTrackClear(&m_lastData);
  Signal();
  Unlock();
  return DAX_OK;
}

// ---- attachment and streaming ----------------------------------------------

VelmoraError DaxVfsIAPTrack::AttachTrack() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->AttachTrack()", static_cast<void*>(this));
  Lock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->AttachTrack: %s attached", static_cast<void*>(this),
         m_attached ? "" : "not ");
  // A track is attached only from the state ResetTrackState leaves. Anything left over from an
  // earlier run, even a pending status, makes the attach fail.
  bool reset = m_status.track_id == 0 && m_status.position_ms == 0 && m_status.state == 0 &&
               m_status.now_playing_index == -1 && m_status.now_playing_count == 0 && m_readPos == 0 &&
               m_writePos == 0 && m_fill == 0 && m_writeError == 0 && m_statusPending == 0 &&
               m_formatChanged == 0 && m_startState == 0 && m_trackError == 0;
  if (!reset || m_attached) {
    Unlock();
    if (!reset)
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachTrack: Invalid state: %e",
             static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    else
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachTrack: Track already attached: %e",
             static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  IDaxIAPDevice* device = m_pdevice;
  if (device) device->AddRef();
  Unlock();
  if (!device) return DAXERR_NOT_AVAILABLE;
  // Called without m_mutex: the device receives this track as its player, and a call back into one
  // of the Write methods would block on the lock.
  VelmoraError err = device->AttachPlayer(static_cast<IDaxVfsIAPTrack*>(this));
  if (err)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachTrack: m_pdevice[0x%p]->AttachPlayer() returned %e",
           static_cast<void*>(this), static_cast<void*>(device), err);
  device->Release();
  if (!err) {
    Lock();
    // Set only after the device has accepted the track, because EnableStreaming takes it as leave
    // to go on.
    m_attached = true;
    Unlock();
  }
  return err;
}

VelmoraError DaxVfsIAPTrack::DetachTrack() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetachTrack()", static_cast<void*>(this));
  Lock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetachTrack: %s attached", static_cast<void*>(this),
         m_attached ? "" : "not ");
  if (m_streaming)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DetachTrack: while streaming", static_cast<void*>(this));
  // The lock is given up around DetachPlayer for the same reason as in AttachTrack, with an own
  // reference keeping the device alive in between.
  if (m_attached && m_pdevice) {
    IDaxIAPDevice* device = m_pdevice;
    device->AddRef();
    Unlock();
    VelmoraError err = device->DetachPlayer(static_cast<IDaxVfsIAPTrack*>(this));
    if (err)
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->DetachTrack: m_pdevice[0x%p]->DetachPlayer() returned %e", static_cast<void*>(this),
             static_cast<void*>(device), err);
    device->Release();
    Lock();
  }
  // Done whether or not the device reported an error, so the track can be attached again. Waiting
  // readers are then woken to look at the reset state.
  m_attached = false;
  ResetTrackState();
  Signal();
  Unlock();
  return DAX_OK;
}

void DaxVfsIAPTrack::EnableStreaming(const DaxIAPResponseRef& response) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->EnableStreaming()", static_cast<void*>(this));
  Lock();
  // Left-over state is only logged here and streaming goes on. A missing attachment, by contrast,
  // is refused below.
  if (m_readPos || m_writePos || m_fill || m_startState || m_trackError)
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->EnableStreaming: Tainted state: (%zu,%zu,%zu,%u,%e)",
           static_cast<void*>(this), m_readPos, m_writePos, m_fill, m_startState,
           static_cast<VelmoraError>(m_trackError));
  if (!m_attached) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->EnableStreaming: no track attached: %e",
           static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    Unlock();
    VfsIAPTrackComplete(response, DAXERR_NOT_AVAILABLE);
    return;
  }
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->EnableStreaming: while %sstreaming",
         static_cast<void*>(this), m_streaming ? "" : "not ");
  if (m_streaming) {
    Unlock();
    // Already streaming counts as success and the device is not asked again. Each path gives the
    // response one destination: it is answered here or handed to the device.
    VfsIAPTrackComplete(response, DAX_OK);
    return;
  }
  m_noDataYet = true;
  // The start time serves as the first reference for the silence warnings, and m_noDataYet selects
  // their wording until a Read has succeeded.
  VfsIAPTrackNow(&m_lastData);
  m_streaming = true;
  // Track by track: audio counts only once the device plays our item.
  if (!NowPlaying()) m_startState = 1;
  IDaxIAPDevice* device = m_pdevice;
  if (device) device->AddRef();
  Unlock();
  if (!device) {
    VfsIAPTrackComplete(response, DAXERR_NOT_AVAILABLE);
    return;
  }
  device->EnableStreaming(static_cast<IDaxVfsIAPTrack*>(this), response);
  device->Release();
}

void DaxVfsIAPTrack::DisableStreaming(const DaxIAPResponseRef& response) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DisableStreaming()", static_cast<void*>(this));
  Lock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DisableStreaming: while %sstreaming",
         static_cast<void*>(this), m_streaming ? "" : "not ");
  IDaxIAPDevice* device = nullptr;
  if (m_streaming) {
    // Cleared before the device is asked, so the time-out check and the status rules stop acting
    // at once. If the track was not streaming, the device is not called and the response gets
    // DAX_OK.
    m_streaming = false;
    device = m_pdevice;
    if (device) device->AddRef();
  }
  Unlock();
  if (!device) {
    VfsIAPTrackComplete(response, DAX_OK);
    return;
  }
  device->DisableStreaming(static_cast<IDaxVfsIAPTrack*>(this), response);
  device->Release();
}

VelmoraError DaxVfsIAPTrack::ChangeDevicePlayback(bool start) {
  // Only a track-by-track item is started and stopped from here. In now-playing mode the call
  // succeeds without sending the device anything.
  if (!NowPlaying()) return ChangeDevicePlaybackTrackByTrack(start);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ChangeDevicePlayback_NP()", static_cast<void*>(this));
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::Unblock() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->Unblock =>", static_cast<void*>(this));
  Lock();
  // The request is remembered: if no reader is waiting, the next Read or ReadFormat picks it up.
  // The first one to report it clears it, so one Unblock releases one call.
  m_unblock = 1;
  Signal();
  Unlock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->Unblock <=: %e", static_cast<void*>(this), DAX_OK);
  return DAX_OK;
}

// ---- what the device can do, and commands passed to it ---------------------

VelmoraError DaxVfsIAPTrack::CanSeek() {
  if (!NowPlaying()) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CanSeek_TBT()", static_cast<void*>(this));
    Lock();
    // State 2 means a status has shown that our item plays. Before that a seek could hit whatever
    // the device is still playing, so 27 is returned without asking it.
    bool started = m_startState == 2;
    Unlock();
    if (!started) return 27;
  } else {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CanSeek_NP()", static_cast<void*>(this));
  }
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = device->CanSeek();
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPTrack::CanNextTrack() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CanNextTrack()", static_cast<void*>(this));
  // The bound is the length of the table; a type of 8 or more gives DAXERR_NOT_IMPLEMENTED instead
  // of reading past its end.
  return m_trackInfo.media_type < 8 ? kVfsIAPTrackCanNext[m_trackInfo.media_type] : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxVfsIAPTrack::CanPreviousTrack() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CanPreviousTrack()", static_cast<void*>(this));
  return m_trackInfo.media_type < 8 ? kVfsIAPTrackCanPrevious[m_trackInfo.media_type] : DAXERR_NOT_IMPLEMENTED;
}

VelmoraError DaxVfsIAPTrack::GetIAPMediaType(uint32_t* type) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetIAPMediaType()", static_cast<void*>(this));
  if (!type) return DAXERR_INVALID_ARG;
  *type = m_trackInfo.media_type;
  return DAX_OK;
}

// The forwarded commands neither check nor change the track's state: the
// device answers for itself (30 when it is not open). Without a device the
// response gets 13.
#define DAX_VFS_IAP_TRACK_FORWARD_VOID(level, call, ...)                              \
  DAXLOG(s_vfsIAPTrackLog, level, __VA_ARGS__);                                        \
  IDaxIAPDevice* device = TakeDevice();                                               \
  if (!device) {                                                                      \
    VfsIAPTrackComplete(response, DAXERR_NOT_AVAILABLE);                              \
    return;                                                                           \
  }                                                                                   \
  device->call;                                                                       \
  device->Release();

// The variant for commands that return a code. Both macros declare locals and this one ends with a
// return, so each has to be the whole body of its method. The own reference keeps the device alive
// during the call, which runs without m_mutex.
#define DAX_VFS_IAP_TRACK_FORWARD(level, call, ...)                                   \
  DAXLOG(s_vfsIAPTrackLog, level, __VA_ARGS__);                                        \
  IDaxIAPDevice* device = TakeDevice();                                               \
  if (!device) return DAXERR_NOT_AVAILABLE;                                           \
  VelmoraError err = device->call;                                                    \
  device->Release();                                                                  \
  return err;

VelmoraError DaxVfsIAPTrack::HasChapters() {
  DAX_VFS_IAP_TRACK_FORWARD(DaxLogEx::LEVEL_DEBUG, HasChapters(), "[0x%p]->HasChapters()", static_cast<void*>(this))
}

void DaxVfsIAPTrack::SetSpeed(int32_t speed, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, SetSpeed(speed, response), "[0x%p]->SetSpeed()",
                                 static_cast<void*>(this))
}

void DaxVfsIAPTrack::Seek(uint32_t position_ms, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, Seek(position_ms, response), "[0x%p]->Seek(%u)",
                                 static_cast<void*>(this), position_ms)
}

void DaxVfsIAPTrack::SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, SeekChapter(chapter, response), "[0x%p]->SeekChapter(%u)",
                                 static_cast<void*>(this), chapter)
}

void DaxVfsIAPTrack::NextTrack(const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, NextTrack(response), "[0x%p]->NextTrack()",
                                 static_cast<void*>(this))
}

void DaxVfsIAPTrack::PreviousTrack(const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, PreviousTrack(response), "[0x%p]->PreviousTrack()",
                                 static_cast<void*>(this))
}

void DaxVfsIAPTrack::PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, PlayNowPlayingIndex(index, response),
                                 "[0x%p]->PlayNowPlayingIndex(%u)", static_cast<void*>(this), index)
}

void DaxVfsIAPTrack::KeyUserEvent(uint32_t event, uint32_t key, int32_t value, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, KeyUserEvent(event, key, static_cast<uint32_t>(value), response),
                                 "[0x%p]->KeyUserEvent(%d, %d, %d)", static_cast<void*>(this),
                                 static_cast<int>(event), static_cast<int>(key), static_cast<int>(value))
}

void DaxVfsIAPTrack::RefreshKeyUserEvents(const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_FINEST, RefreshKeyUserEvents(response),
                                 "[0x%p]->RefreshKeyUserEvents()", static_cast<void*>(this))
}

VelmoraError DaxVfsIAPTrack::GetAudiobookSpeed(int32_t* permille) {
  DAX_VFS_IAP_TRACK_FORWARD(DaxLogEx::LEVEL_INFO, GetAudiobookSpeed(permille), "[0x%p]->GetAudiobookSpeed()",
                            static_cast<void*>(this))
}

void DaxVfsIAPTrack::SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, SetAudiobookSpeed(permille, response),
                                 "[0x%p]->SetAudiobookSpeed()", static_cast<void*>(this))
}

void DaxVfsIAPTrack::ScanForward(const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, ScanForward(response), "[0x%p]->ScanForward()",
                                 static_cast<void*>(this))
}

void DaxVfsIAPTrack::ScanBackwards(const DaxIAPResponseRef& response) {
  DAX_VFS_IAP_TRACK_FORWARD_VOID(DaxLogEx::LEVEL_INFO, ScanBackwards(response), "[0x%p]->ScanBackwards()",
                                 static_cast<void*>(this))
}

#undef DAX_VFS_IAP_TRACK_FORWARD_VOID
#undef DAX_VFS_IAP_TRACK_FORWARD

VelmoraError DaxVfsIAPTrack::Select(const VelmoraTrackSelection*) {
  // Selections are refused whatever they contain, so the caller learns that this class does not
  // handle them.
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Select()", static_cast<void*>(this));
  return DAXERR_NOT_MINE;
}

// ---- reader side -----------------------------------------------------------

// The checks before every chunk of a Read, in their order. m_mutex held.
// Nothing is consumed here: the caller consumes 31 and the unblock only when
// it reports them (*consumed_unblock tells which one it was).
VelmoraError DaxVfsIAPTrack::ReadCheck(bool* unblock) {
  *unblock = false;
  // The order decides what the reader hears first. With a write error and an Unblock both pending,
  // the error is reported and the Unblock stays for a later call.
  if (m_writeError) return static_cast<VelmoraError>(m_writeError);
  if (m_unblock) {
    *unblock = true;
    return DAXERR_UNBLOCKED;
  }
  // Holds 44 for a changed item, 50 for the end or 86 for a silent device. Because this check
  // comes before the copying, bytes still in the ring are not handed out after a verdict.
  if (m_trackError) return static_cast<VelmoraError>(m_trackError);
  // Audio is held back until the reader has called ReadPool or ReadPlayStatus. A reader that
  // simply repeats Read gets the same answer again.
  if (m_pool || m_statusPending) return DAXERR_NOT_AVAILABLE;
  if (m_formatChanged) return 106;
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::Read(void* buffer, size_t size, size_t* read) {
  // The read pointer also selects the mode. With it, 60 bytes in the ring satisfy a request for
  // 100 and *read becomes 60. Without it the caller cannot learn of a short read, so Read waits
  // for the other 40 or returns a code.
  if (read) *read = 0;
  if (size == 0) return DAX_OK;
  if (!buffer) return DAXERR_INVALID_ARG;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t copied = 0;
  Lock();
  for (;;) {
    bool unblock = false;
    VelmoraError code = ReadCheck(&unblock);
    if (code) {
      // With a count the bytes already taken go out now and the code
      // waits for the next Read: they have left the ring.
      if (read && copied) break;
      if (unblock) m_unblock = 0;
      // A discontinuity is reported once and then reading goes on. Other write errors stay set and
      // are returned by each following Read.
      if (code == DAXERR_DISCONTINUITY && !unblock) m_writeError = 0;
      Unlock();
      return code;
    }
    // Takes one unbroken piece at a time. With a capacity of 8, m_readPos 6 and m_fill 5, a
    // request for 5 bytes copies 2 from the end and 3 from the start in the next round.
    size_t available = m_ringCapacity - m_readPos;
    if (available > m_fill) available = m_fill;
    if (available > size - copied) available = size - copied;
    // The request is not yet filled at this point, so 0 means an empty ring. That also keeps the
    // division by m_ringCapacity below from being reached when there is no ring.
    if (available == 0) {
      if (read && copied) break;
      // Gives up m_mutex while waiting, so any state may have changed on return. The continue
      // below therefore goes back through ReadCheck instead of straight to the ring.
      pthread_cond_wait(&m_cond, &m_mutex);
      if (m_streaming && VfsIAPTrackIsSet(m_lastData)) {
        struct timespec now;
        VfsIAPTrackNow(&now);
        int64_t silent = VfsIAPTrackMs(now) - VfsIAPTrackMs(m_lastData);
        // Only writes a log line and does not end the Read. It is looked at after a wake-up, so a
        // device that sends nothing at all is left to CheckUpdateTimeout.
        if (silent > 1000) {
          if (m_noDataYet)
            DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Read(): No audio data received for %lld ms!",
                   static_cast<void*>(this), static_cast<long long>(silent));
          else
            DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Read(): Last audio data received %lld ms ago!",
                   static_cast<void*>(this), static_cast<long long>(silent));
        }
      }
      continue;
    }
    memcpy(out + copied, m_ring + m_readPos, available);
    m_fill -= available;
    m_bytesRead += available;
    m_readPos = (m_readPos + available) % m_ringCapacity;
    copied += available;
    if (copied == size) break;
  }
  if (read) *read = copied;
  // Asked beforehand so that the sum over the first 128 bytes costs nothing when the level is off.
  // The sum wraps at 256.
  if (s_vfsIAPTrackLog.Admits(DaxLogEx::LEVEL_FINEST)) {
    uint8_t sum = 0;
    for (size_t i = 0; i < copied && i < 128; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->Read(): %u bytes (chksum = %u)",
           static_cast<void*>(this), static_cast<unsigned>(copied), static_cast<unsigned>(sum));
  }
  if (m_streaming) {
    // The silence time runs from the last successful Read, not from the last Write.
    m_noDataYet = false;
    VfsIAPTrackNow(&m_lastData);
  }
  Unlock();
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::ReadPlayStatus(DaxIAPPlayStatus* status) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadPlayStatus =>", static_cast<void*>(this));
  if (!status) return DAXERR_INVALID_ARG;
  Lock();
  memcpy(status, &m_status, sizeof *status);
  // Until our item plays, the device's position belongs to another one.
  if (m_startState == 1) {
    // The length then comes from the track info loaded in Create, for the same reason.
    status->position_ms = 0;
    status->track_length_ms = m_trackInfo.duration_ms;
  }
  // Lets Read go on to the audio, provided no pool is waiting as well.
  m_statusPending = 0;
  Unlock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadPlayStatus <=: %e", static_cast<void*>(this), DAX_OK);
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::ReadPool(IDaxPool** pool) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadPool =>", static_cast<void*>(this));
  if (!pool) return DAXERR_INVALID_ARG;
  Lock();
  // The reference WritePool took passes to the caller, who must release it. Emptying the slot lets
  // Read continue. With no pool waiting, *pool is left as it was.
  IDaxPool* pending = m_pool;
  m_pool = nullptr;
  Unlock();
  if (!pending) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadPool <=: no metapool available",
           static_cast<void*>(this));
    return DAXERR_NOT_MINE;
  }
  *pool = pending;
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadPool <=: %e", static_cast<void*>(this), DAX_OK);
  return DAX_OK;
}

VelmoraError DaxVfsIAPTrack::ReadFormat(DaxMedia* media) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadFormat =>", static_cast<void*>(this));
  if (!media) return DAXERR_INVALID_ARG;
  VelmoraError err = DAX_OK;
  Lock();
  for (;;) {
    // The order differs from ReadCheck: the track's verdict comes first, and any write error is
    // reported as DAXERR_NOT_CONNECTED without being cleared, so Read can still return the real
    // code.
    if (m_trackError) {
      err = static_cast<VelmoraError>(m_trackError);
    } else if (m_writeError) {
      err = DAXERR_NOT_CONNECTED;
    } else if (m_unblock) {
      m_unblock = 0;
      err = DAXERR_UNBLOCKED;
    } else if (m_pool || m_statusPending) {
      err = DAXERR_NOT_AVAILABLE;
    } else if (m_media.GetMediaType()->subtype == 0) {
      // Waits only while no format has been written at all. A format that was already fetched is
      // returned again at once.
      pthread_cond_wait(&m_cond, &m_mutex);
      continue;
    }
    break;
  }
  if (!err) {
    media->SetMediaType(m_media.GetMediaType());
    // Ends the 106 answers of Read.
    m_formatChanged = 0;
  }
  Unlock();
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ReadFormat <=: %e", static_cast<void*>(this), err);
  return err;
}

// ---- track by track --------------------------------------------------------

VelmoraError DaxVfsIAPTrack::ChangeDevicePlaybackTrackByTrack(bool start) {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ChangeDevicePlayback_TBT(): start=%d",
         static_cast<void*>(this), start ? 1 : 0);
  if (start) {
    IDaxIAPDevice* device = TakeDevice();
    if (!device) return DAXERR_NOT_AVAILABLE;
    VelmoraError err;
    {
      // The inner block ends the factory's life as soon as Play has returned. Its responses go
      // through m_responseManager, so Cancel can reach them.
      DaxIAPResponseFactory factory(&m_responseManager);
      err = device->Play(m_szurl.c_str(), &factory);
    }
    device->Release();
    if (err) {
      DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ChangeDevicePlayback_TBT(): Play('%s') returned %e",
             static_cast<void*>(this), m_szurl.c_str(), err);
      return err;
    }
    int32_t track_by_track = OptionInt(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, kVfsIAPTrackDefaultTrackByTrackMs);
    int32_t now_playing = OptionInt(DAXOPTION_IAP_NOW_PLAYING_TIMEOUT_MS, kVfsIAPTrackDefaultNowPlayingMs);
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_INFO,
           "[0x%p]->ChangeDevicePlayback_TBT(): TrackByTrackTimeout = %d, NowPlayingTimeout = %d",
           static_cast<void*>(this), track_by_track, now_playing);
    Lock();
    // Both deadlines run from here, after Play has succeeded; until now Create's far deadline was
    // in force. Clearing m_timerExpired gives the device the full time-out again to switch to our
    // item.
    m_trackChangeDeadline = VfsIAPTrackDeadline(track_by_track);
    m_timerExpired = false;
    // Only iAP2 devices are watched for silence, and a setting of 0 or less turns that off. With
    // the default of 10000 ms, CheckUpdateTimeout reports error 86 once more than 10 s go by
    // without a new status.
    if (m_deviceType == kVfsIAPTrackDeviceIAP2 && now_playing > 0)
      m_nowPlayingDeadline = VfsIAPTrackDeadline(now_playing);
    else if (m_deviceType == kVfsIAPTrackDeviceIAP2)
      VfsIAPTrackClear(&m_nowPlayingDeadline);
    Unlock();
    return DAX_OK;
  }
  Lock();
  // The device has moved on to another item: stopping would stop that one.
  bool skip = m_streaming && m_trackError == 44;
  // With no device to stop, or none that should be stopped, the call counts as done.
  IDaxIAPDevice* device = skip ? nullptr : m_pdevice;
  if (device) device->AddRef();
  Unlock();
  if (!device) return DAX_OK;
  VelmoraError err;
  {
    DaxIAPResponseFactory factory(&m_responseManager);
    err = device->Stop(&factory);
  }
  device->Release();
  if (err) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->ChangeDevicePlayback_TBT(): Stop() returned %e",
           static_cast<void*>(this), err);
    return err;
  }
  return DAX_OK;
}

void DaxVfsIAPTrack::CheckUpdateTimeout() {
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_FINEST, "[0x%p]->CheckUpdateTimeout()", static_cast<void*>(this));
  Lock();
  // Does not wait by itself, so it has to be called from time to time. Each playing or stopped
  // status moves the deadline on in WritePlayStatusImpl, so it passes only when the device has
  // gone quiet.
  if (m_deviceType == kVfsIAPTrackDeviceIAP2 && m_streaming && VfsIAPTrackIsSet(m_nowPlayingDeadline) &&
      VfsIAPTrackPassed(m_nowPlayingDeadline)) {
    // Cleared so that one silence raises the error once.
    VfsIAPTrackClear(&m_nowPlayingDeadline);
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->CheckNowPlayingUpdateTimeout(): TBT: NowPlayingUpdate timeout",
           static_cast<void*>(this));
    m_trackError = 86;
    Signal();
  }
  Unlock();
}

// m_mutex held.
void DaxVfsIAPTrack::ResetTrackByTrackTimeout() {
  int32_t timeout = OptionInt(DAXOPTION_IAP_TRACK_BY_TRACK_TIMEOUT_MS, kVfsIAPTrackDefaultTrackByTrackMs);
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_INFO,
         "[0x%p]->ResetTrackByTrackTimeout: TBT: Resetting track change timer (%d ms)", static_cast<void*>(this),
         timeout);
  // The new period starts now, not at the old deadline. m_timerExpired is not touched, because the
  // callers come here only while it is false.
  m_trackChangeDeadline = VfsIAPTrackDeadline(timeout);
}

// m_mutex held.
void DaxVfsIAPTrack::SetTrackChangedError(uint64_t track_id) {
  // Read returns this code from now on, and ChangeDevicePlaybackTrackByTrack takes it as the sign
  // not to send Stop. WritePlayStatus wakes the reader afterwards.
  m_trackError = 44;
  DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_ERROR,
         "[0x%p]->SetTrackChangedError(): TBT: Unexpected track change: trackID = %llu (expected %llu) -> %e",
         static_cast<void*>(this), static_cast<unsigned long long>(track_id),
         static_cast<unsigned long long>(m_trackInfo.track_id), static_cast<VelmoraError>(44));
}

// Judges one status of a track-by-track track; m_mutex held. The device
// never says that an item ended, so the end is read from the position
// nearing the duration, a pause right at the start after playing, an empty
// now-playing list or a stop with no item; and another item from a foreign
// track id that stays longer than the track-change time-out.
void DaxVfsIAPTrack::WritePlayStatusImpl(const DaxIAPPlayStatus& s) {
  const uint64_t expected = m_trackInfo.track_id;
  const bool matching = TitleHashMatching();
  // For devices whose ids differ from ours: an equal title hash also counts as our item, provided
  // the option is on.
  const bool hash_matches = matching && s.title_hash == m_titleHash;
  void* self = static_cast<void*>(this);
// Returns from the whole method, so the checks after a use do not run. The first rule that finds
// the end decides.
#define DAX_VFS_IAP_TRACK_EOF(why)                                                                  \
  do {                                                                                             \
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->WritePlayStatusImpl(): TBT: setting EOF state due to " why, \
           self);                                                                                  \
    m_trackError = 50;                                                                             \
    return;                                                                                        \
  } while (0)

  // Opens the gate for audio in Write by going from 1 to 2. The count of playing statuses is
  // raised further down, so the last iAP2 case, id 0 with a position, needs three earlier playing
  // statuses.
  if (m_startState == 1) {
    bool started = false;
    if (m_deviceType == kVfsIAPTrackDeviceIAP1)
      started = expected == 0 || s.track_id == expected || s.position_ms != 0;
    else if (m_deviceType == kVfsIAPTrackDeviceIAP2)
      started = expected == 0 || s.track_id == expected || hash_matches ||
                (s.track_id == 0 && s.position_ms != 0 && m_playingCount > 2);
    if (started) m_startState = 2;
  }
  if (s.state == kDaxIAPPlayPlaying) ++m_playingCount;
  // A paused or scanning device may stay quiet, so the silence watch is off then. A stopped or
  // playing status starts the period anew.
  if (m_deviceType == kVfsIAPTrackDeviceIAP2) {
    if (s.state == kDaxIAPPlayFastForward || s.state == kDaxIAPPlayRewind || s.state == kDaxIAPPlayPaused) {
      VfsIAPTrackClear(&m_nowPlayingDeadline);
    } else if (s.state == kDaxIAPPlayStopped || s.state == kDaxIAPPlayPlaying) {
      int32_t now_playing = OptionInt(DAXOPTION_IAP_NOW_PLAYING_TIMEOUT_MS, kVfsIAPTrackDefaultNowPlayingMs);
      if (now_playing > 0)
        m_nowPlayingDeadline = VfsIAPTrackDeadline(now_playing);
      else
        VfsIAPTrackClear(&m_nowPlayingDeadline);
    }
  }

  if (m_deviceType == kVfsIAPTrackDeviceIAP1) {
    if (!m_streaming || m_startState != 2) return;
    const uint32_t duration = m_trackInfo.duration_ms;
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->WritePlayStatusImpl(): TBT: iAP1: duration=%u", self,
           duration);
    // Without a duration the position cannot show the end, so a foreign id is taken as the end,
    // 50, and not as an unexpected change, 44.
    if (duration == 0) {
      if (s.track_id != expected) DAX_VFS_IAP_TRACK_EOF("track ID");
      return;
    }
    // Testing for >= first keeps the unsigned subtraction from wrapping. With a duration of
    // 200000, position 199400 leaves 600 and is not the end; 199401 leaves 599 and is.
    if (s.position_ms >= duration || duration - s.position_ms < 600) DAX_VFS_IAP_TRACK_EOF("duration");
    // Until the deadline first passes, a new id only restarts the timer. With 3000 ms, a switch
    // from our id 7 to 9 gives 3 s more; the first status after that still showing 9 sets 44. Once
    // expired, the timer stays so until the next start, and a foreign id counts at once.
    if (m_timerExpired) {
      if (s.track_id != expected) SetTrackChangedError(s.track_id);
    } else if (!VfsIAPTrackPassed(m_trackChangeDeadline)) {
      if (s.track_id != m_timerTrackId) {
        m_timerTrackId = s.track_id;
        ResetTrackByTrackTimeout();
      }
    } else {
      m_timerExpired = true;
      if (s.track_id != expected) SetTrackChangedError(s.track_id);
    }
    return;
  }
  if (m_deviceType != kVfsIAPTrackDeviceIAP2 || !m_streaming) return;

  if (m_startState != 2) {
    DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_TRACE,
           "[0x%p]->WritePlayStatusImpl(): TBT: playback is skipping due to cue state", self);
  } else if (s.state == kDaxIAPPlayPaused) {
    // The last state has to be playing or fast forward, because a pause at the start before any
    // playback is not an end. A second paused status is not one either, as m_lastState is then
    // already paused.
    if ((s.position_ms == 0 || s.position_ms == 600) &&
        (m_lastState == kDaxIAPPlayPlaying || m_lastState == kDaxIAPPlayFastForward))
      DAX_VFS_IAP_TRACK_EOF("the missed track end");
    m_lastState = kDaxIAPPlayPaused;
  } else {
    m_lastState = s.state;
    if (s.state == kDaxIAPPlayPlaying && s.track_length_ms != 0) {
      const uint32_t duration = s.track_length_ms;
      // Here the length comes from the status itself, not from the track info as for iAP1, and the
      // margin is 700: with 180000, position 179300 is not yet the end and 179301 is.
      bool at_end = s.position_ms >= duration || duration - s.position_ms < 700;
      if (m_trackInfo.media_type == kVfsIAPTrackAudiobookType) {
        DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_TRACE,
               "[0x%p]->WritePlayStatusImpl(): TBT: iAP2: duration=%u, chapter=%u count=%u", self, duration,
               static_cast<unsigned>(s.chapter_index), static_cast<unsigned>(s.chapter_count));
        // Nearing the end of the length is not enough for an audiobook, since more chapters may
        // follow. With a count of 12, chapter index 11 goes on and index 12 ends the book.
        if (s.chapter_count <= s.chapter_index && at_end) DAX_VFS_IAP_TRACK_EOF("the end of audiobook");
      } else {
        DAXLOG(s_vfsIAPTrackLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->WritePlayStatusImpl(): TBT: iAP2: duration=%u", self,
               duration);
        if (at_end) DAX_VFS_IAP_TRACK_EOF("duration");
      }
    }
  }
  // Before the timer expires a new id only restarts it.
  if (!m_timerExpired) {
    // While the timer runs, the rules below are not reached, so the unsettled statuses right after
    // a start are not taken for an end or a foreign item.
    if (!VfsIAPTrackPassed(m_trackChangeDeadline)) {
      if (s.track_id != m_timerTrackId) {
        m_timerTrackId = s.track_id;
        ResetTrackByTrackTimeout();
      }
      return;
    }
    m_timerExpired = true;
  }
  if (s.state != kDaxIAPPlayStopped && s.now_playing_index == 0 && s.now_playing_count == 0 && s.position_ms == 0)
    DAX_VFS_IAP_TRACK_EOF("condition 1");
  // The count keeps a stop without an item from ending a track that has hardly played: more than
  // two playing statuses must have come before it.
  if (s.state == kDaxIAPPlayStopped && m_playingCount > 2 && s.track_id == 0) DAX_VFS_IAP_TRACK_EOF("condition 2");
  // Reached only when no rule has found the end, so an id that is not ours now means the device
  // has moved to another item.
  if (s.track_id == expected || hash_matches) return;
  SetTrackChangedError(s.track_id);
#undef DAX_VFS_IAP_TRACK_EOF
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsIAPTrack(void** out, DaxClassAttributes& attributes) {
  // Hands the shared factory template this class together with its rule, its names and its log, so
  // creation conditions are changed in kVfsIAPTrackRule and not here.
  return DaxFactory<DaxVfsIAPTrack>(out, attributes, kVfsIAPTrackRule, kVfsIAPTrackNames, s_vfsIAPTrackLog);
}
