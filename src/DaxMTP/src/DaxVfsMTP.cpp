// The folder object of an MTP device.
#include "DaxVfsMTP.h"

#include <new>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxMTPMutexLock.h"
#include "IDaxEventSink.h"
#include "IDaxPool.h"

namespace {

const DaxLogEx::Description kVfsMtpLogDescription = {"Velmora/mtp/DaxVfsMTP", "DaxVfsMTP", 0};
const DaxLogEx::Logger s_vfsMtpLog(kVfsMtpLogDescription);

#define VFSMTP_LOG(level, ...)                                                                              \
  do {                                                                                                      \
    if (s_vfsMtpLog.Admits(level))                                                                          \
      DaxLogEx::Message(s_vfsMtpLog, (level), __LINE__, "src/DaxMTP/src/DaxVfsMTP", __func__, __VA_ARGS__); \
  } while (0)

// Bits of the creation flags, kept in m_flags: the first two are tested by the folder itself,
// kVfsMtpNotFolderFlag by the factory function.
constexpr uint32_t kVfsMtpOwnItemFlag = 0x10000;
constexpr uint32_t kVfsMtpDisconnectFlag = 0x4000;
constexpr uint32_t kVfsMtpNotFolderFlag = 0x200;
// A bit of the GetType() result, unrelated to kVfsMtpNotFolderFlag although both are 0x200: the
// two are tested against different masks.
constexpr uint32_t kVfsMtpEventsType = 0x200;
constexpr uint32_t kVfsMtpEcMetadata = 21;
constexpr uint32_t kVfsMtpEcParameters = 74;

// The value of key in a query text ("index=5&count=10"), "" when absent.
VelmoraError VfsMtpQueryValue(const char* query, const char* key, DaxString* value) {
  // Cleared first, so a null or empty query yields "" together with DAX_OK.
  value->clear();
  if (!query || !*query) return DAX_OK;
  DaxString text;
  VelmoraError e = text.format("x://q?%s", query);
  if (e != DAX_OK) return e;
  text.get_url_parameter(key, value);
  return DAX_OK;
}

}  // namespace

DaxVfsMTP::DaxVfsMTP()
    : m_pdevice(nullptr), m_flags(0), m_cancelled(false), m_mutexStatus(-1), m_subscribed(false) {}

// Undoes Create() in reverse. Release() comes last because the calls before it still go through
// m_pdevice.
DaxVfsMTP::~DaxVfsMTP() {
  VFSMTP_LOG(DaxLogEx::LEVEL_TRACE, "Delete(%s)", m_url.c_str());
  if (m_pdevice) {
    m_pdevice->Cancel(Requester());
    IDaxEventSink* sink = ClassIO().events;
    // m_subscribed is set only after AttachEvents succeeded, so a folder whose Create() failed
    // earlier does not detach a sink it never attached.
    if (sink && m_subscribed) m_pdevice->DetachEvents(sink);
    if (m_flags & kVfsMtpDisconnectFlag) m_pdevice->Disconnect();
    m_pdevice->DetachVfs(Requester());
    m_pdevice->Release();
    m_pdevice = nullptr;
  }
  // Destroying a mutex that was never initialised is undefined; the status stays -1 until Create()
  // and is non-zero after a failed init.
  if (m_mutexStatus == 0) pthread_mutex_destroy(&m_mutex);
}

VelmoraError DaxVfsMTP::QueryInterface(void** out, const char* iid) {
  if (!out) return DAXERR_INVALID_ARG;
  if (iid == IDaxVfs::iid || iid == IDaxVfsFolder::iid) {
    // The reference taken here belongs to the caller, who must release it.
    AddRef();
    *out = static_cast<IDaxVfsFolder*>(this);
    return DAX_OK;
  }
  if (iid == IDaxVfsParameters::iid) {
    AddRef();
    *out = static_cast<IDaxVfsParameters*>(this);
    return DAX_OK;
  }
  return DaxUnknown::QueryInterface(out, iid);
}

VelmoraError DaxVfsMTP::Create(DaxClassAttributes& attributes) {
  VFSMTP_LOG(DaxLogEx::LEVEL_TRACE, "Create(%p, %s)", static_cast<void*>(this), attributes.url ? attributes.url : "");
  VelmoraError e = DaxClass::Create(attributes);
  if (e != DAX_OK) return e;
  // A second Create() is refused, as it would initialise a live mutex again.
  if (m_mutexStatus == 0) return DAXERR_NOT_AVAILABLE;
  m_mutexStatus = pthread_mutex_init(&m_mutex, nullptr);
  if (m_mutexStatus != 0) return DAXERR_OUT_OF_MEMORY;
  if (m_url.assign(attributes.url ? attributes.url : "") != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The parameters' paging keys win over the URL's.
  const char* keys[2] = {"index", "count"};
  DaxString* targets[2] = {&m_index, &m_count};
  // With params "index=5" and a URL ending in "?index=0&count=10", m_index becomes "5" and m_count
  // "10": each key falls back to the URL separately.
  for (int i = 0; i < 2; ++i) {
    if ((e = VfsMtpQueryValue(attributes.params, keys[i], targets[i])) != DAX_OK) return e;
    if (targets[i]->empty()) m_url.get_url_parameter(keys[i], targets[i]);
  }
  int32_t scheme = m_url.find("://");
  if (scheme > 0) m_deviceUrl.assign(m_url.c_str() + scheme + 3);
  m_flags = attributes.flags;
  if (m_url.empty() || m_deviceUrl.empty()) {
    VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "invalid URL: %s", m_url.c_str());
    return DAXERR_NOT_MINE;
  }
  DaxString deviceUri;
  deviceUri.assign(m_deviceUrl);
  // Only this copy loses its query, so differing paging values still name the same device;
  // m_deviceUrl keeps the query for AttachEvents.
  deviceUri.remove_url_parameters();
  if (deviceUri.empty()) {
    VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "invalid device-uri: %s", m_url.c_str());
    return DAXERR_NOT_MINE;
  }
  if (m_pdevice) {
    m_pdevice->Release();
    m_pdevice = nullptr;
  }
  // Only the context is passed on; the device gets neither this folder's pool nor its event sink
  // here.
  DaxClassIO io = {};
  io.context = ClassIO().context;
  void* device = nullptr;
  e = g_class_factory.Devices().Create(&device, deviceUri.c_str(), "DaxMTPDevice", kDaxMTPDeviceIid, io, m_flags,
                                       nullptr);
  if (e != DAX_OK) {
    VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "CreateDevice(%s) failed %e", deviceUri.c_str(), e);
    return e;
  }
  // Stored before AttachVfs, so any failure from here on leaves the device to the destructor.
  m_pdevice = static_cast<IDaxMTPDevice*>(device);
  if ((e = m_pdevice->AttachVfs(Requester())) != DAX_OK) {
    VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "AttachVfs(%p) failed: %e", Requester(), e);
    return e;
  }
  IDaxTaskSource* task = attributes.task_source;
  if (task && (e = task->Attach(static_cast<IDaxVfsFolder*>(this))) != DAX_OK) return e;
  e = m_pdevice->Connect(Requester());
  if (e != DAX_OK) VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "Connect() failed: %e", e);
  if (e == DAX_OK) {
    // Taken only after Connect(), so that Cancel() from another thread can get through while
    // connecting. A cancel that came meanwhile is seen in m_cancelled; a later one waits until the
    // events are attached.
    DaxMTPMutexLock lock(&m_mutex);
    if (m_cancelled) {
      VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "Cancelled during Create()");
      e = DAXERR_CANCELLED;
    } else if (IDaxEventSink* sink = ClassIO().events) {
      e = m_pdevice->AttachEvents(m_deviceUrl.c_str(), sink);
      m_subscribed = e == DAX_OK;
      if (e == DAX_OK && (GetType() & kVfsMtpEventsType)) {
        DaxEvent event = {};
        event.code = kVfsMtpEcMetadata;
        sink->post(&event);
      }
    }
  }
  // Reached whether or not Connect() succeeded, so the task source does not keep the folder
  // attached.
  if (task) task->Detach(static_cast<IDaxVfsFolder*>(this));
  return e;
}

// 0 stands for no device and for a failed query alike. Takes no lock, so Create() can call it
// while holding m_mutex.
uint32_t DaxVfsMTP::GetType() {
  uint32_t type = 0;
  if (!m_pdevice || m_pdevice->GetTypeEx(m_url.c_str(), Requester(), &type) != DAX_OK) return 0;
  return type;
}

// Unlike Cancel(), leaves m_cancelled alone and needs no mutex.
VelmoraError DaxVfsMTP::Close() { return m_pdevice ? m_pdevice->Cancel(Requester()) : DAX_OK; }

VelmoraError DaxVfsMTP::Cancel() {
  VFSMTP_LOG(DaxLogEx::LEVEL_TRACE, "Cancel(%p, %s)", static_cast<void*>(this), m_url.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxMTPMutexLock lock(&m_mutex);
  // Stays set until Enable(), so a cancel during Connect() still makes Create() fail.
  m_cancelled = true;
  return m_pdevice ? m_pdevice->Cancel(Requester()) : DAX_OK;
}

VelmoraError DaxVfsMTP::Enable() {
  VFSMTP_LOG(DaxLogEx::LEVEL_TRACE, "Enable(%s)", m_url.c_str());
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  DaxMTPMutexLock lock(&m_mutex);
  m_cancelled = false;
  return DAX_OK;
}

VelmoraError DaxVfsMTP::GetSource(void** out, const char* iid) {
  return m_pdevice ? m_pdevice->QueryInterface(out, iid) : DAXERR_NOT_MINE;
}

// Replaces both paging values: "count=10" alone also empties m_index, and the next
// CreateMetadata() then sends no index.
VelmoraError DaxVfsMTP::SetParameters(const char* parameters) {
  VFSMTP_LOG(DaxLogEx::LEVEL_DEBUG, "SetParameters(%s)", parameters ? parameters : "");
  if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  {
    DaxMTPMutexLock lock(&m_mutex);
    VelmoraError e = VfsMtpQueryValue(parameters, "index", &m_index);
    if (e == DAX_OK) e = VfsMtpQueryValue(parameters, "count", &m_count);
    if (e != DAX_OK) return e;
  }
  // Fired after the lock is released, because a sink that calls back into CreateMetadata() or
  // Cancel() would need the same mutex.
  if (IDaxEventSink* sink = ClassIO().events) {
    DaxEvent event = {};
    event.code = kVfsMtpEcParameters;
    sink->fire(&event);
  }
  return DAX_OK;
}

VelmoraError DaxVfsMTP::CreateMetadata() {
  DaxString url;
  VelmoraError e = url.assign(m_url);
  if (e == DAX_OK) {
    // The paging of the original URL is dropped before the current values are set; otherwise a
    // value emptied by SetParameters() would survive in the URL.
    url.remove_url_parameter("index");
    url.remove_url_parameter("count");
    if (m_mutexStatus != 0) return DAXERR_NOT_AVAILABLE;
    // Covers only the reading of m_index and m_count and ends with this block, so Cancel() is not
    // held up during the device call below.
    DaxMTPMutexLock lock(&m_mutex);
    if (!m_index.empty()) e = url.set_url_parameter("index", m_index.c_str());
    if (e == DAX_OK && !m_count.empty()) e = url.set_url_parameter("count", m_count.c_str());
  }
  if (e != DAX_OK) return e;
  IDaxPool* pool = ClassIO().pool;
  if (!pool) return DAXERR_INVALID_ARG;
  if (!m_pdevice) return DAXERR_NOT_AVAILABLE;
  // Held from the reset to the end of filling. After a failed call the earlier items are already
  // gone.
  pool->Lock();
  pool->ResetItems();
  uint32_t handle = 0;
  // With this flag the pool receives the item's own information instead of the listing below it.
  if (m_flags & kVfsMtpOwnItemFlag) {
    e = m_pdevice->GetFileInfo(url.c_str(), Requester(), pool, &handle);
    if (e != DAX_OK) VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "GetFileInfo(%s) failed: %e", url.c_str(), e);
  } else {
    e = m_pdevice->BrowseEx(url.c_str(), Requester(), pool, &handle);
    if (e != DAX_OK) VFSMTP_LOG(DaxLogEx::LEVEL_ERROR, "BrowseEx(%s) failed: %e", url.c_str(), e);
  }
  pool->Unlock();
  return e;
}

// -- factory ------------------------------------------------------------------

extern "C" DAX_API VelmoraError DaxCreateVfsMTP(void** out, DaxClassAttributes& attributes) {
  if (!out) return DAXERR_INVALID_ARG;
  if (attributes.source || !attributes.url || !attributes.iid) return DAXERR_NOT_MINE;
  DaxString iid, url;
  if (iid.assign(attributes.iid) != DAX_OK || url.assign(attributes.url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  if (iid.cmp("IDaxVfs") != 0 && iid.cmp("IDaxVfsFolder") != 0) return DAXERR_NOT_MINE;
  if (attributes.flags & kVfsMtpNotFolderFlag) return DAXERR_NOT_MINE;
  if (url.cmpn("mtp://", 6) != 0 && url.cmpn("mtpplaylist://", 14) != 0) return DAXERR_NOT_MINE;
  DaxVfsMTP* folder = new (std::nothrow) DaxVfsMTP;
  if (!folder) return DAXERR_OUT_OF_MEMORY;
  // Keeps the object alive through Create(). On success QueryInterface adds the caller's reference
  // before Release() drops this one; on failure nothing is handed out and Release() gives the
  // folder up.
  folder->AddRef();
  VelmoraError e = folder->Create(attributes);
  if (e == DAX_OK) e = folder->QueryInterface(out, attributes.iid);
  folder->Release();
  return e;
}
