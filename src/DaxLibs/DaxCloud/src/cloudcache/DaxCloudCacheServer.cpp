// The cache server: its object, the DLNA device, action dispatch, the track
// and function actions, and the events.

#include "DaxCloudCacheServer.h"

#include <stdio.h>
#include <string.h>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxClock.h"
#include "DaxHTTPServer.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"

namespace {

// The first text is the log category and the second the component name. Every SERVER_LOG call in
// these functions writes through the one logger built from this record.
const DaxLogEx::Description kCacheServerLogDescription = {"Velmora/Cloud/Cache/Server", "DaxCloudCacheServer", 0};
const DaxLogEx::Logger s_cacheServerLog(kCacheServerLogDescription);

#define SERVER_LOG(level, ...) DAXLOG(s_cacheServerLog, level, __VA_ARGS__)

// The maker's domain in URN form, and its web address.
#define CACHE_SERVER_DOMAIN "example-com"
const char kCacheServerMakerUrl[] = "http://example.com/";
// Adjacent string literals are joined at compile time, so this reads
// "urn:schemas-example-com:device:CloudCacheServer:1". The domain is written once in the macro,
// and the device type, service type and service id change together with it.
const char kCacheServerDeviceType[] = "urn:schemas-" CACHE_SERVER_DOMAIN ":device:CloudCacheServer:1";
const char kCacheServerServiceType[] = "urn:schemas-" CACHE_SERVER_DOMAIN ":service:CloudCacheService:2";
const char kCacheServerServiceId[] = "urn:" CACHE_SERVER_DOMAIN ":serviceId:CloudCacheService";
// Responses name the service without "schemas-"; three answer in version 1.
const char kCacheServerResponseNs[] = "urn:" CACHE_SERVER_DOMAIN ":service:CloudCacheService:%d";
const char kCacheServerDescriptionFile[] = "velmora_cloudcache_services_description.xml";
const char kCacheServerDefaultName[] = "Velmora Cloud Cache";
/// The service description is read whole; a larger file is not one.
constexpr long kCacheServerMaxDescriptionBytes = 1024 * 1024;

// Holds a mutex for the length of a scope, so that each early return in the methods below unlocks
// it. Declare it as a named variable: an unnamed temporary would unlock again at the end of its
// own statement.
class CacheServerLock {
 public:
  explicit CacheServerLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
  ~CacheServerLock() { pthread_mutex_unlock(m_mutex); }

 private:
  pthread_mutex_t* m_mutex;
};

// Makes a non-recursive mutex and returns the pthread status, 0 on success. A thread that locks it
// twice hangs, so code running under one of the server's locks must not call a method that takes
// the same lock. Error codes are positive, which keeps them apart from the -1 the constructor
// stores for a mutex not yet made.
int CreatePlainMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  int status = pthread_mutexattr_init(&attributes);
  if (status == 0) status = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  if (status == 0) status = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return status;
}

}  // namespace

/// An argument of the action as text ("" when absent).
void DaxCloudCacheReadArgument(IDaxPool* args, const char* name, DaxString* out) {
  // The handlers get no error for a missing argument: absent and empty look alike to them. A
  // handler that needs the difference has to ask the pool itself.
  if (args->GetString(name, 0, 0, out) != DAX_OK) out->assign("");
}

namespace {

void ReadArgument(IDaxPool* args, const char* name, DaxString* out) { DaxCloudCacheReadArgument(args, name, out); }

/// A short fingerprint of bytes for log lines that must not show them
/// (function inputs and results may be keys or tokens): FNV-1a, 32 bits.
uint32_t LogFingerprint(const void* data, size_t size) {
  // Each byte is mixed in with the exclusive or before the multiplication, and the product wraps
  // modulo 2^32. Empty input returns the start value, logged as 811c9dc5, and the single byte "a"
  // gives e40c292c. Equal inputs give equal fingerprints, so log lines can be matched with each
  // other without showing the data.
  uint32_t h = 2166136261u;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// One row of the translation from an engine error to the UPnP error a control point sees. The code
// is kept as text because it is only ever put into the response as text.
struct UPnPErrorOf {
  VelmoraError error;
  const char* code;
  const char* description;
};
// OnAction searches this table after a handler has failed. DAXERR_BUSY, for example, is answered
// as 801 "Service busy". An error with no row here goes out as 720 "Cannot process the request",
// so a new row is needed only where clients should be able to tell a case apart.
const UPnPErrorOf kCacheServerErrors[] = {
    {DAXERR_INVALID_ARG, "402", "Invalid arguments"},    {DAXERR_CANCELLED, "803", "Server shutdown"},
    {DAXERR_TIMEOUT, "504", "Request timed out"},         {DAXERR_BUSY, "801", "Service busy"},
    {113, "802", "Connection to service failed"},         {DAXERR_NOT_FOUND, "701", "No such object"},
    {121, "800", "Authentication failed"},
};

}  // namespace

// Makes no locks and starts nothing; that is left to Create. A status of -1 means the mutex was
// never made, and the methods test the status before they lock. Without a queue from the caller
// the built-in null queue steps in, so m_queue is never null. A queue passed in must outlive the
// server, because the destructor still calls its Delete.
DaxCloudCacheServer::DaxCloudCacheServer(IDaxCloudCacheTrackQueue* queue)
    : m_storageSubscription(nullptr),
      m_deleteCount(0),
      m_updateIdMutexStatus(-1),
      m_updateId(1),
      m_eventMutexStatus(-1),
      m_closing(false),
      m_queue(queue ? queue : &m_nullQueue),
      m_queueReady(0),
      m_timers(&m_storage),
      m_handlerAdded(false),
      m_created(false) {}

// Delete has to come first, since it locks both mutexes. It does nothing more if the owner already
// called it. Only mutexes whose status is 0 were made, and only those are destroyed.
DaxCloudCacheServer::~DaxCloudCacheServer() {
  Delete();
  if (m_updateIdMutexStatus == 0) pthread_mutex_destroy(&m_updateIdMutex);
  if (m_eventMutexStatus == 0) pthread_mutex_destroy(&m_eventMutex);
}

// Brings the parts up in the order they depend on each other: locks, storage, service, DLNA
// device, queue, timers, subscription. The steps that return early undo nothing themselves; Delete
// takes down whatever was reached.
VelmoraError DaxCloudCacheServer::Create(IDaxOptions* options, const char* folder, uint32_t quota_mib) {
  // Setting the count back to 0 arms Delete again. This happens before anything can fail, so a
  // Delete after a failed Create does the full clean-up instead of being taken for a redundant
  // call.
  int32_t old = DaxInterlockedExchange(&m_deleteCount, 0);
  SERVER_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Create(%s, %u, %d)", static_cast<void*>(this), folder ? folder : "",
             quota_mib, old);
  // The locks live as long as the server (made at the first Create,
  // destroyed with the object): a notification racing Delete finds the
  // closing flag under a live lock, never a destroyed one.
  if (m_created || (m_updateIdMutexStatus == -1 && (m_updateIdMutexStatus = CreatePlainMutex(&m_updateIdMutex)) != 0) ||
      (m_eventMutexStatus == -1 && (m_eventMutexStatus = CreatePlainMutex(&m_eventMutex)) != 0) ||
      m_updateIdMutexStatus != 0 || m_eventMutexStatus != 0) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error allocating synchronization resources: %e",
               static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Set before the steps that can fail. After a failed Create the owner must therefore call Delete
  // before trying again, or the check above turns the next attempt away.
  m_created = true;
  {
    // The notifiers read the flag under this lock. A server that was deleted before still has it
    // set, and would go on dropping events if it were not cleared here.
    CacheServerLock lock(&m_eventMutex);
    m_closing = false;
  }
  DaxString base_url;
  // The base URL is the one option the server cannot do without. The null check on options sits
  // here as well, so the calls further down can use the pointer freely.
  if (!options || options->GetOption(DAXOPTION_CLOUD_SERVER_BASE_URL, &base_url) != DAX_OK || base_url.empty()) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Invalid Url", static_cast<void*>(this));
    return DAXERR_INVALID_ARG;
  }
  VelmoraError err = m_storage.Create(options, this, folder, quota_mib);
  if (err) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating DaxCloudCacheStorage: %e",
               static_cast<void*>(this), err);
    return err;
  }
  if ((err = DaxDLNAService::Create())) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating DaxDLNAService base class: %e",
               static_cast<void*>(this), err);
    return err;
  }
  if ((err = CreateDLNAServer(options, base_url)))
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error creating DLNA server: %e", static_cast<void*>(this),
               err);
  // The queue is configured only after CreateDLNAServer, because that is where m_serverUrl gets
  // its value. Both limits pass 0 as the default for an option that is not set.
  TrackQueueConfig config;
  config.serverUrl.assign(m_serverUrl);
  config.defaultPrefetchLimit = static_cast<uint32_t>(options->GetOptionInt(DAXOPTION_CLOUD_SERVER_PREFETCH_LIMIT, 0));
  config.maxLookAhead = static_cast<uint32_t>(options->GetOptionInt(DAXOPTION_CLOUD_SERVER_MAX_LOOKAHEAD, 0));
  if ((err = m_queue->Create(&m_storage, config))) return err;
  // The device may already be taking requests at this point, so handlers running on other threads
  // ask QueueReady before they touch the queue. The flag goes up only once the queue's Create has
  // succeeded, and it is exchanged atomically because those threads read it without a lock.
  DaxInterlockedExchange(&m_queueReady, 1);
  if ((err = m_timers.Create())) return err;
  // A subscription left over from earlier is released first, since the next call overwrites the
  // pointer and the reference would be lost.
  DaxSafeRelease(m_storageSubscription);
  if ((err = m_storage.SubscribeNotifier(this, &m_storageSubscription))) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Error subscribing DaxCloudCacheStorage: %e",
               static_cast<void*>(this), err);
    return err;
  }
  return DAX_OK;
}

// Reads the XML description from the resource folder into the service record. The two failures
// differ: DAXERR_NOT_FOUND means the folder option is missing or empty, DAXERR_NOT_FOUND_OBJECT
// that the file could not be opened or read.
VelmoraError DaxCloudCacheServer::LoadServiceDescription(IDaxOptions* options) {
  // "res://" names the engine's resource folder.
  DaxString path;
  if (options->GetOption(DAXOPTION_ENGINE_RESOURCE_FOLDER, &path) != DAX_OK || path.empty()) return DAXERR_NOT_FOUND;
  if (path.append("/") || path.append(kCacheServerDescriptionFile)) return DAXERR_OUT_OF_MEMORY;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return DAXERR_NOT_FOUND_OBJECT;
  VelmoraError err = DAX_OK;
  char buffer[4096];
  size_t n;
  DaxString text;
  // The size is checked after each block, so the text exceeds the limit by at most one 4096-byte
  // block before the loop stops. A file of exactly 1048576 bytes, 256 full blocks, is accepted;
  // one byte more ends in DAXERR_CORRUPT.
  while (!err && (n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    err = text.append(buffer, n);
    if (!err && text.length() > kCacheServerMaxDescriptionBytes) err = DAXERR_CORRUPT;
  }
  // fread returns 0 both at the end of the file and on a read error. Without this test a file that
  // broke off halfway would pass as a complete description.
  if (!err && ferror(file)) err = DAXERR_NOT_FOUND_OBJECT;
  fclose(file);
  // The record changes only after a complete read, so a failure leaves the earlier description as
  // it was.
  if (!err) m_serviceRecord.description.swap(text);
  return err;
}

// Creates the DLNA instance, fills the device and service records, starts the device, hooks the
// HTTP handler in under the device's root path and finally publishes the two URLs. After the
// instance exists, errors do not return early: each step runs only while err is still 0, so that
// control always reaches the Release at the end.
VelmoraError DaxCloudCacheServer::CreateDLNAServer(IDaxOptions* options, const DaxString& base_url) {
  DaxString settings, settings_url;
  options->GetOption(DAXOPTION_CLOUD_SERVER_DLNA_SETTINGS, &settings);
  VelmoraError err =
      DaxDLNA::CreateSettingsUrl(&settings_url, 0, "", base_url.c_str(), "", "", 0, settings.c_str(), "cloudcache");
  void* out = nullptr;
  if (!err) err = g_class_factory.CreateInstance(&out, settings_url.c_str(), DaxDLNA::class_id, DaxDLNA::iid,
                                                 DaxClassIO{}, 0);
  if (err) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateDLNAServer() Error creating instance: %e",
               static_cast<void*>(this), err);
    return err;
  }
  DaxDLNA* dlna = static_cast<DaxDLNA*>(out);
  DaxString uuid, name;
  if (options->GetOption(DAXOPTION_CLOUD_SERVER_DEVICE_NAME, &name) != DAX_OK || name.empty())
    name.assign(kCacheServerDefaultName);
  // The UUID is drawn anew on each call, so the device has a different UDN after every Delete and
  // Create. The UDN is also part of the server URL, which means that a URL kept from before no
  // longer matches this device.
  err = upnp_generate_random_uuid(&uuid);
  if (!err) err = m_deviceRecord.device_type.assign(kCacheServerDeviceType);
  if (!err) err = m_deviceRecord.friendly_name.assign(name);
  if (!err) err = m_deviceRecord.model_description.assign("Velmora Distributed Cloud Cache Server");
  if (!err) err = m_deviceRecord.model_name.assign("Velmora Distributed Cloud Cache Server");
  if (!err) err = m_deviceRecord.manufacturer.assign("Velmora GmbH");
  if (!err) err = m_deviceRecord.manufacturer_url.assign(kCacheServerMakerUrl);
  if (!err) err = m_deviceRecord.udn.format("uuid:%s", uuid.c_str());
  if (!err) err = m_deviceRecord.path_name.assign("/CloudCacheServer");
  if (!err) err = m_serviceRecord.service_type.assign(kCacheServerServiceType);
  if (!err) err = m_serviceRecord.service_id.assign(kCacheServerServiceId);
  if (!err) err = m_serviceRecord.control_path.assign("/ctl/CloudCache");
  if (!err) err = m_serviceRecord.event_path.assign("/evt/CloudCache");
  if (!err) err = m_serviceRecord.description_path.assign("/DeviceDesc.xml");
  m_serviceRecord.max_failed_sends = 3;
  m_serviceRecord.max_queued_messages = 2000;
  // The records must be complete, description included, before the device is created from them in
  // the next step.
  if (!err && (err = LoadServiceDescription(options)))
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateDLNAServer() Error reading DLNA service description: %e",
               static_cast<void*>(this), err);
  if (!err && (err = DaxDLNADevice::Create(dlna, this, true)))
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateDLNAServer() Error creating DLNA device: %e",
               static_cast<void*>(this), err);
  if (!err && (err = DaxDLNA::GetDeviceRootURL(this, &m_rootPath)))
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateDLNAServer() Error getting DLNA device root URL: %e",
               static_cast<void*>(this), err);
  DaxString ip, address;
  uint16_t port = 0;
  if (!err) err = dlna->GetHTTPServerAddress(&ip, &port);
  // A server on every address is reached here on loopback.
  if (!err && ip.empty()) err = ip.assign("127.0.0.1");
  if (!err) err = address.format(strchr(ip.c_str(), ':') ? "[%s]:%u" : "%s:%u", ip.c_str(), port);
  if (!err && (err = DaxHTTPServer::AppendHTTPClientHandler(m_rootPath.c_str(), this, &OnHttpClientCallback,
                                                           DAX_HTTP_MATCH_PREFIX)))
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->CreateDLNAServer() Error adding HTTPClient handler to server: %e",
               static_cast<void*>(this), err);
  // Delete removes the handler only when this is set, so a start that failed earlier does not try
  // to remove one that was never added.
  if (!err) m_handlerAdded = true;
  // The device takes requests already: the URLs are set under the lock
  // its actions read them with.
  DaxString server_url, base;
  if (!err) err = server_url.format("cloudcache://%s%s/DeviceDesc.xml?velmora_udn=%s", address.c_str(),
                                    m_rootPath.c_str(), m_deviceRecord.udn.c_str());
  if (!err) err = base.format("http://%s%s", address.c_str(), m_rootPath.c_str());
  if (!err) {
    // Both texts were formatted into locals beforehand. The lock covers just two swaps, and
    // readers see either both old URLs or both new ones.
    CacheServerLock lock(&m_updateIdMutex);
    m_serverUrl.swap(server_url);
    m_httpBaseUrl.swap(base);
  }
  if (!err) SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->CreateDLNAServer(%s) -> OK", static_cast<void*>(this),
                       m_httpBaseUrl.c_str());
  // Gives up the reference CreateInstance returned. This runs on success and on failure alike,
  // which is why none of the steps above may return directly.
  dlna->Release();
  return err;
}

// Copies the cloudcache URL out under the lock, because Delete may clear it at the same moment.
// DAXERR_NOT_AVAILABLE covers a server that was never created, one that has been deleted and one
// whose URLs were never set.
VelmoraError DaxCloudCacheServer::GetServerURL(DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_updateIdMutexStatus != 0) return DAXERR_NOT_AVAILABLE;
  CacheServerLock lock(&m_updateIdMutex);
  if (m_serverUrl.empty()) return DAXERR_NOT_AVAILABLE;
  return out->assign(m_serverUrl);
}

// Unlike GetServerURL this reports no error when there is no URL yet: the caller gets an empty
// base, and only a failed assignment is returned.
VelmoraError DaxCloudCacheServer::CopyHttpBaseURL(DaxString* out) {
  if (m_updateIdMutexStatus != 0) return out->assign("");
  CacheServerLock lock(&m_updateIdMutex);
  return out->assign(m_httpBaseUrl);
}

VelmoraError DaxCloudCacheServer::Delete() {
  // The exchange returns the count before the addition: 0 for the first call since Create, 1 for
  // the next. Only the caller that sees 0 does the work. A second caller on another thread returns
  // at once and does not wait for the first to finish.
  int32_t old = DaxInterlockedExchangeAdd(&m_deleteCount, 1);
  SERVER_LOG(DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", static_cast<void*>(this), old);
  if (old > 0) {
    SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  DaxSafeRelease(m_storageSubscription);
  // Requests stop first, and the running ones end, before the queue, the
  // timer and the track storage go: an action or a stream still running
  // would otherwise pause a deleted downloader or read a closed storage.
  if (m_handlerAdded) {
    // The handler is looked up by its root path, so m_rootPath must keep its value up to here and
    // is cleared further down.
    VelmoraError err = DaxHTTPServer::RemoveHTTPClientHandler(m_rootPath.c_str());
    if (err)
      SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->Delete() Error removing HTTPClient handler from server: %e",
                 static_cast<void*>(this), err);
    m_handlerAdded = false;
  }
  DaxDLNADevice::Delete();
  // Lowered before the queue is deleted, so that code asking QueueReady from now on leaves the
  // queue alone.
  DaxInterlockedExchange(&m_queueReady, 0);
  m_queue->Delete();
  m_timers.Delete();
  m_storage.CloseTrackStorage();
  DaxDLNAService::Delete();
  if (m_eventMutexStatus == 0) {
    // Flag and list change under one lock. A notifier either added its event before this point,
    // and the event is dropped with the list, or it finds the flag set and adds nothing. No event
    // can slip into the list after it has been cleared.
    CacheServerLock lock(&m_eventMutex);
    m_closing = true;
    m_pendingEvents.Clear();
  }
  m_rootPath.clear();
  if (m_updateIdMutexStatus == 0) {
    // With the URLs empty, GetServerURL answers that none is available. Update ids start again
    // from 1 for the next Create.
    CacheServerLock lock(&m_updateIdMutex);
    m_serverUrl.clear();
    m_httpBaseUrl.clear();
    m_updateId = 1;
  }
  m_created = false;
  return DAX_OK;
}

// Called by the HTTP server for URLs below the root path; context is the server that
// CreateDLNAServer registered. The storage turns the URL into a client object, or into none, which
// is reported as DAXERR_NOT_MINE.
VelmoraError DaxCloudCacheServer::OnHttpClientCallback(void* context, const char* url, const char* method,
                                                       IDaxVfsHttpClient** out, bool* handled) {
  DaxCloudCacheServer* self = static_cast<DaxCloudCacheServer*>(context);
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnHttpClientCallback(%s: %s)", context, method, url);
  *handled = true;
  DaxString text;
  if (text.assign(url)) return DAXERR_OUT_OF_MEMORY;
  void* object = nullptr;
  VelmoraError err = self->m_storage.OpenResourceFromURL(text, &object);
  if (err) return err;
  if (!object) return DAXERR_NOT_MINE;
  // The object arrives as a void pointer, and this cast adjusts nothing, so the storage has to
  // hand out exactly an IDaxVfsHttpClient pointer. QueryInterface gives the caller a reference of
  // its own, after which the one from the storage is released.
  IDaxVfsHttpClient* client = static_cast<IDaxVfsHttpClient*>(object);
  err = client->QueryInterface(reinterpret_cast<void**>(out), IDaxVfsHttpClient::iid);
  client->Release();
  return err;
}

// Appends the cache uids of the tracks the queue holds; entries already in out stay. It works on a
// copy of the queue's list, so the queue may move on while the uids are being copied.
VelmoraError DaxCloudCacheServer::GetHeldTracks(DaxArray<DaxString>* out) {
  DaxArray<HeldTrack> held;
  if (!QueueReady()) return DAX_OK;  // nothing is held before the queue runs
  VelmoraError err = m_queue->CopyHeldTracks(&held);
  if (err) return err;
  for (uint32_t i = 0; i < held.length(); ++i) {
    uint32_t at = out->length();
    if (out->resize(at + 1) || (*out)[at].assign(held[i].uid)) return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

// --- Actions --------------------------------------------------------------

VelmoraError DaxCloudCacheServer::Respond(DaxHTTPHeaders* headers, DaxCharArray* body, const char* response,
                                          const char* results, bool version1) {
  // Wraps the results in the response element and its namespace, then in a SOAP envelope. For
  // version 2 the namespace reads "urn:example-com:service:CloudCacheService:2". The results are
  // inserted as they are, so callers must have XML-escaped the values. They pass through %s, and a
  // percent sign in a URL is therefore harmless to the formatting.
  DaxString ns;
  DaxCharArray fragment(256);
  if (ns.format(kCacheServerResponseNs, version1 ? 1 : 2) ||
      fragment.write("<u:%s xmlns:u=\"%s\">%s</u:%s>", response, ns.c_str(), results, response))
    return DAXERR_OUT_OF_MEMORY;
  return DaxDLNA::FormatSoapBody(headers, body, fragment.data(), nullptr);
}

// Finds the handler by action name and turns a failure into a UPnP error response. The caller gets
// DAX_OK even then, because the error travels to the client in the body and not as a return value.
VelmoraError DaxCloudCacheServer::OnAction(DaxDLNAAction* action, DaxHTTPHeaders* headers, DaxCharArray* body) {
  typedef VelmoraError (DaxCloudCacheServer::*Handler)(IDaxPool*, DaxHTTPHeaders*, DaxCharArray*);
  struct Dispatch {
    const char* name;
    Handler handler;
  };
  // A new action needs a row here and a handler with the common signature. The names are what
  // clients send and must match exactly.
  static const Dispatch kActions[] = {
      {"GetTrack", &DaxCloudCacheServer::OnGetTrack},
      {"UpsertTrack", &DaxCloudCacheServer::OnUpsertTrack},
      {"DirectStreamingUrls", &DaxCloudCacheServer::OnDirectStreamingUrls},
      {"UpsertResources", &DaxCloudCacheServer::OnUpsertResources},
      {"RequestData", &DaxCloudCacheServer::OnRequestData},
      {"CancelRequests", &DaxCloudCacheServer::OnCancelRequests},
      {"RemoveResources", &DaxCloudCacheServer::OnRemoveResources},
      {"GetResourceData", &DaxCloudCacheServer::OnGetResourceData},
      {"UpdateResourceData", &DaxCloudCacheServer::OnUpdateResourceData},
      {"GetResourceTransferState", &DaxCloudCacheServer::OnGetResourceTransferState},
      {"Reset", &DaxCloudCacheServer::OnReset},
      {"PausePrefetching", &DaxCloudCacheServer::OnPausePrefetching},
      {"RegisterTrackProvider", &DaxCloudCacheServer::OnRegisterTrackProvider},
      {"UnRegisterTrackProvider", &DaxCloudCacheServer::OnUnRegisterTrackProvider},
      {"UpdateTrackProvider", &DaxCloudCacheServer::OnUpdateTrackProvider},
      {"GetFunction", &DaxCloudCacheServer::OnGetFunction},
      {"UpsertFunction", &DaxCloudCacheServer::OnUpsertFunction},
      {"LoadTrackMetadata", &DaxCloudCacheServer::OnLoadTrackMetadata},
      {"StoreTrackMetadata", &DaxCloudCacheServer::OnStoreTrackMetadata},
      {"LoadResourceMetadata", &DaxCloudCacheServer::OnLoadResourceMetadata},
      {"StoreResourceMetadata", &DaxCloudCacheServer::OnStoreResourceMetadata},
  };
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnAction(\"%s\")", static_cast<void*>(this), action->name.c_str());
  // This value stands when no row matches, so an unknown action is answered with 402 "Invalid
  // arguments".
  VelmoraError err = DAXERR_INVALID_ARG;
  for (const Dispatch& d : kActions) {
    if (action->name.cmp(d.name) != 0) continue;
    err = (this->*d.handler)(action->arguments, headers, body);
    break;
  }
  if (err == DAX_OK) return DAX_OK;
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnAction() \"%s\" -> %e", static_cast<void*>(this),
             action->name.c_str(), err);
  const char* code = "720";
  const char* description = "Cannot process the request";
  for (const UPnPErrorOf& e : kCacheServerErrors)
    if (e.error == err) {
      code = e.code;
      description = e.description;
    }
  // A handler may have written part of its answer before it failed. Both outputs are emptied so
  // that the error response does not follow on from those remains. The engine's own error number
  // is passed along beside the UPnP code.
  headers->RemoveAll();
  body->clear();
  VelmoraError format_err = DaxDLNA::FormatUPnPErrorResponse(code, description, err, headers, body);
  if (format_err)
    SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnAction() FormatUPnPErrorResponse(%s, %s) failed: %e",
               static_cast<void*>(this), code, description, format_err);
  return DAX_OK;
}

// Looks up a track that is already known and answers with its cache URL and stored details. The
// remote URL and the name after it are passed empty to GetItemCacheURL, where OnUpsertTrack has
// real values to give.
VelmoraError DaxCloudCacheServer::OnGetTrack(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString adapter, cache_only, uid, url, remote, params, info, options, empty;
  ReadArgument(args, "AdapterID", &adapter);
  ReadArgument(args, "CacheOnly", &cache_only);
  ReadArgument(args, "CacheUID", &uid);
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnGetTrack(%s, %s)", static_cast<void*>(this), uid.c_str(),
             adapter.c_str());
  DaxString base;
  VelmoraError err = CopyHttpBaseURL(&base);
  if (!err) err = m_storage.GetItemCacheURL(uid, base, empty, empty, 0, adapter, cache_only.atou32() != 0, &url);
  if (err) {
    SERVER_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->OnGetTrack(uid: %s) GetCacheURL error %e", static_cast<void*>(this),
               uid.c_str(), err);
    return err;
  }
  if ((err = m_storage.GetItemCacheInfo(uid, &remote, &params, &info, &options))) {
    SERVER_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->OnGetTrack(uid: %s) GetItemCacheInfo error %e",
               static_cast<void*>(this), uid.c_str(), err);
    return err;
  }
  DaxCharArray results(512);
  // Escaping changes the strings in place, so it has to be the last thing done with them before
  // they are written. An "&" in a URL becomes "&amp;", without which the response would not be
  // well-formed XML.
  if (remote.xml_escape() || params.xml_escape() || info.xml_escape() || url.xml_escape() || options.xml_escape() ||
      results.write("<RemoteUrl>%s</RemoteUrl><PlayerParams>%s</PlayerParams><CacheInfo>%s</CacheInfo>"
                    "<CacheUrl>%s</CacheUrl><Options>%s</Options>",
                    remote.c_str(), params.c_str(), info.c_str(), url.c_str(), options.c_str()))
    return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, "GetTrackResponse", results.data());
}

// Stores the track described by the request, or updates it, and answers with the URL under which
// the cache serves it. The item is filled completely before it goes to the storage.
VelmoraError DaxCloudCacheServer::OnUpsertTrack(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString adapter, cache_only, uid, remote, info_text, service, user, params, options, url, master;
  ReadArgument(args, "AdapterID", &adapter);
  ReadArgument(args, "CacheOnly", &cache_only);
  ReadArgument(args, "CacheUID", &uid);
  ReadArgument(args, "RemoteURL", &remote);
  ReadArgument(args, "CacheInfo", &info_text);
  ReadArgument(args, "ServiceID", &service);
  ReadArgument(args, "UserID", &user);
  ReadArgument(args, "PlayerParams", &params);
  ReadArgument(args, "Options", &options);
  CacheItemRef item = CacheItemRef::make();
  if (!item) return DAXERR_OUT_OF_MEMORY;
  if (item->uid.assign(uid) || item->remoteurl.assign(remote) || item->serviceid.assign(service) ||
      item->userid.assign(user) || item->playerparams.assign(params) || item->options.assign(options))
    return DAXERR_OUT_OF_MEMORY;
  item->atime = DaxRealTimeSeconds();
  item->cacheInfo.ReadFromString(info_text.c_str());
  item->SetExpiryFromLifetime();
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnUpsertTrack(uid: %s, client: %s, url: %s)", static_cast<void*>(this),
             uid.c_str(), adapter.c_str(), remote.c_str());
  VelmoraError err = m_storage.UpsertCacheItem(&item);
  if (err) {
    SERVER_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->OnUpsertTrack(uid: %s) Upsert error %e", static_cast<void*>(this),
               uid.c_str(), err);
    return err;
  }
  // The item is the storage's now, guarded by its lock: the URL is asked
  // for with the texts of the request.
  DaxString base;
  if (master.assign("master") || CopyHttpBaseURL(&base)) return DAXERR_OUT_OF_MEMORY;
  if ((err = m_storage.GetItemCacheURL(uid, base, remote, master, 0, adapter, cache_only.atou32() != 0,
                                       &url))) {
    SERVER_LOG(DaxLogEx::LEVEL_WARNING, "[0x%p]->OnUpsertTrack(uid: %s) GetCacheURL error %e",
               static_cast<void*>(this), uid.c_str(), err);
    return err;
  }
  DaxCharArray results(256);
  if (url.xml_escape() || results.write("<CacheUrl>%s</CacheUrl>", url.c_str())) return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, "UpsertTrackResponse", results.data());
}

VelmoraError DaxCloudCacheServer::OnReset(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString service, user, mode;
  ReadArgument(args, "ServiceID", &service);
  ReadArgument(args, "UserID", &user);
  ReadArgument(args, "Mode", &mode);
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "OnReset(%s,%s)", service.c_str(), user.c_str());
  // Only the word "incomplete", in upper or lower case, sets the last argument. A missing Mode or
  // any other text counts as a full request for the given service and user.
  m_storage.ResetItems(service, user, mode.cmpi("incomplete") == 0);
  return Respond(headers, body, "ResetResponse", "");
}

VelmoraError DaxCloudCacheServer::OnPausePrefetching(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString pause;
  ReadArgument(args, "Pause", &pause);
  // If the queue is not running, the request is still answered as done and changes nothing. The
  // three track provider actions below behave the same way.
  if (QueueReady()) m_queue->Pause(pause.atou32() != 0);
  return Respond(headers, body, "PausePrefetchingResponse", "");
}

VelmoraError DaxCloudCacheServer::OnRegisterTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers,
                                                          DaxCharArray* body) {
  DaxString callback, provider;
  ReadArgument(args, "CallbackURL", &callback);
  ReadArgument(args, "ProviderID", &provider);
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnRegisterTrackProvider(%s, %s)", static_cast<void*>(this),
             callback.c_str(), provider.c_str());
  if (QueueReady()) m_queue->RegisterProvider(provider, callback);
  // The last argument selects the version 1 namespace. The element is called RegisterResponse,
  // which is not the action name with "Response" added, so it cannot be derived from the dispatch
  // table.
  return Respond(headers, body, "RegisterResponse", "", true);
}

VelmoraError DaxCloudCacheServer::OnUnRegisterTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers,
                                                            DaxCharArray* body) {
  DaxString provider;
  ReadArgument(args, "ProviderID", &provider);
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnUnRegisterTrackProvider(%s)", static_cast<void*>(this),
             provider.c_str());
  if (QueueReady()) m_queue->UnregisterProvider(provider);
  return Respond(headers, body, "UnRegisterResponse", "", true);
}

VelmoraError DaxCloudCacheServer::OnUpdateTrackProvider(IDaxPool* args, DaxHTTPHeaders* headers,
                                                        DaxCharArray* body) {
  DaxString provider, track, uid, info_text;
  ReadArgument(args, "ProviderID", &provider);
  ReadArgument(args, "TrackID", &track);
  ReadArgument(args, "CacheUID", &uid);
  ReadArgument(args, "CacheInfo", &info_text);
  DaxCloudCommon::CacheInfo info;
  info.ReadFromString(info_text.c_str());
  if (QueueReady()) m_queue->UpdateProvider(provider, track, uid, info);
  return Respond(headers, body, "UpdateTrack", "", true);
}

// Returns the stored result of a function for a cache uid, function id and input. The stored bytes
// become the whole HTTP body and do not pass through Respond, so what was stored must already be a
// complete XML answer.
VelmoraError DaxCloudCacheServer::OnGetFunction(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString uid, function, input;
  ReadArgument(args, "CacheUID", &uid);
  ReadArgument(args, "FunctionID", &function);
  ReadArgument(args, "Input", &input);
  SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "OnGetFunction(%s, %s)", uid.c_str(), function.c_str());
  DaxArray<uint8_t> output(1024);
  VelmoraError err = m_storage.GetFunction(uid, function, input, &output);
  // The storage returns 1 for a result it does not have. That is an ordinary miss and is logged at
  // debug level, but it still reaches the client as an error through OnAction.
  if (err == 1) {
    SERVER_LOG(DaxLogEx::LEVEL_DEBUG, "GetFunction(%s, %s) function not cached", uid.c_str(), function.c_str());
    return err;
  }
  if (err) {
    // Inputs and results may be keys or tokens: only their size and a
    // fingerprint reach the log.
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "GetFunction(%s, %s) failed: %e", uid.c_str(), function.c_str(), err);
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "\t=> Input: %u bytes, fingerprint %08x", input.length(),
               LogFingerprint(input.c_str(), input.length()));
    return err;
  }
  body->clear();
  if (body->append(reinterpret_cast<const char*>(output.data()), output.length())) return DAXERR_OUT_OF_MEMORY;
  // The headers are set by hand because no SOAP formatting takes place here. The length is taken
  // from the body after it has been filled.
  headers->RemoveAll();
  if (headers->SetStatusLine("HTTP/1.1 200 OK") || headers->Add("CONTENT-TYPE", "text/xml;charset=\"utf-8\"") ||
      headers->AddFormat("CONTENT-LENGTH", "%d", static_cast<int>(body->length())) || headers->SetDate() ||
      headers->SetServer())
    return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// Counterpart of OnGetFunction. Output arrives as base64 and is stored decoded, so a later
// GetFunction sends the plain bytes; Input is used as received and has to be identical in both
// requests.
VelmoraError DaxCloudCacheServer::OnUpsertFunction(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString uid, function, input, output_text;
  ReadArgument(args, "CacheUID", &uid);
  ReadArgument(args, "FunctionID", &function);
  ReadArgument(args, "Input", &input);
  ReadArgument(args, "Output", &output_text);
  DaxCharArray decoded(1024);
  VelmoraError err = DaxString::base64_decode(output_text.c_str(), output_text.length(), &decoded);
  if (err) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->OnUpsertFunction(): base64_decode failed with %e",
               static_cast<void*>(this), err);
    return err;
  }
  DaxArray<uint8_t> output(1024);
  if (output.append(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.length())) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->OnUpsertFunction(): append failed with %e", static_cast<void*>(this),
               DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "OnUpsertFunction(%s,%s)", uid.c_str(), function.c_str());
  if ((err = m_storage.UpsertFunction(uid, function, input, output))) {
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "\t=> Input: %u bytes, fingerprint %08x", input.length(),
               LogFingerprint(input.c_str(), input.length()));
    SERVER_LOG(DaxLogEx::LEVEL_ERROR, "\t=> Output: %u bytes, fingerprint %08x", output.length(),
               LogFingerprint(output.data(), output.length()));
    return err;
  }
  return Respond(headers, body, "UpsertFunctionResponse", "");
}

// --- Events ---------------------------------------------------------------

DaxCloudCommon::ItemMap* DaxCloudCacheServer::BeginEvent(const char* name, const dax::basic_string& uid) {
  // The caller must hold m_eventMutex, which guards both the flag and the list. The returned map
  // belongs to the list: it may be filled only while the lock is held, because OnNotifySubscribers
  // can take the list away right after. A null result means closing or out of memory, and the
  // callers then send no signal.
  if (m_closing) return nullptr;
  DaxCloudCommon::ItemMap* event = m_pendingEvents.AppendNew();
  if (!event) return nullptr;
  if (event->Set("Name", name) || event->Set("CacheUID", uid.c_str())) return nullptr;
  return event;
}

void DaxCloudCacheServer::NotifyResourceError(const dax::basic_string& uid, const dax::basic_string& resource_id,
                                              VelmoraError error, const dax::basic_string& message) {
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->NotifyResourceError(%s, %s, %e, %s)", static_cast<void*>(this),
             uid.c_str(), resource_id.c_str(), error, message.c_str());
  // Before the first Create there is no lock to take and nobody to tell, so the event is dropped.
  if (m_eventMutexStatus != 0) return;
  CacheServerLock lock(&m_eventMutex);
  DaxString code;
  DaxCloudCommon::ItemMap* event = BeginEvent("ResourceError", uid);
  if (!event || event->Set("ResourceID", resource_id.c_str()) || code.format("%d", error) ||
      event->Set("Error", code.c_str()) || event->Set("Message", message.c_str()))
    return;
  // Signalled only after all pairs are set, so that subscribers are not woken for an event that is
  // still being filled.
  SignalSubscribed(2);
}

void DaxCloudCacheServer::NotifyResourceStateChanged(const dax::basic_string& uid,
                                                     const dax::basic_string& resource_id,
                                                     const dax::range::multi_byterange& ranges, uint64_t size) {
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->NotifyResourceStateChanged(%s, %s, %llu)", static_cast<void*>(this),
             uid.c_str(), resource_id.c_str(), static_cast<unsigned long long>(size));
  if (m_eventMutexStatus != 0) return;
  DaxString ranges_text, size_text;
  // The texts are made before the lock is taken. This keeps the lock short, and a failure here
  // leaves no entry in the list.
  if (dax::range::serialize(ranges, &ranges_text) || size_text.format("%llu", static_cast<unsigned long long>(size)))
    return;
  CacheServerLock lock(&m_eventMutex);
  DaxCloudCommon::ItemMap* event = BeginEvent("ResourceState", uid);
  if (!event || event->Set("ResourceID", resource_id.c_str()) || event->Set("Ranges", ranges_text.c_str()) ||
      event->Set("Size", size_text.c_str()))
    return;
  SignalSubscribed(2);
}

void DaxCloudCacheServer::NotifyTrackMetadataWritten(const dax::basic_string& uid) {
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->NotifyTrackMetadataWritten(%s)", static_cast<void*>(this), uid.c_str());
  if (m_eventMutexStatus != 0) return;
  CacheServerLock lock(&m_eventMutex);
  // This event needs nothing beyond the name and cache uid that BeginEvent sets, so the returned
  // map is only tested for null.
  if (!BeginEvent("MetadataWritten", uid)) return;
  SignalSubscribed(2);
}

void DaxCloudCacheServer::NotifyTrackEvent(const dax::basic_string& uid, const DaxTrackEventRecord& event) {
  SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->NotifyTrackEvent(%s, %d, %e)", static_cast<void*>(this), uid.c_str(),
             event.code, event.error);
  if (m_eventMutexStatus != 0) return;
  DaxString code, error, done;
  if (code.format("%d", event.code) || error.format("%d", event.error) || done.format("%d", event.done)) return;
  CacheServerLock lock(&m_eventMutex);
  // With Name and CacheUID from BeginEvent the event carries five pairs, the same ones
  // FillTrackEventItem is declared to produce. A pair added in one place belongs in the other too.
  DaxCloudCommon::ItemMap* item = BeginEvent("TrackEvent", uid);
  if (!item || item->Set("Code", code.c_str()) || item->Set("Error", error.c_str()) ||
      item->Set("Done", done.c_str()))
    return;
  SignalSubscribed(2);
  if (QueueReady()) m_queue->NotifyTrackEvent(uid, event);
}

// Builds the property set for one event message. The id and the events are fetched under their own
// locks, one after the other, so the two locks are never held together here.
VelmoraError DaxCloudCacheServer::OnNotifySubscribers(DaxCharArray* body) {
  uint32_t id = 0;
  if (m_updateIdMutexStatus == 0) {
    CacheServerLock lock(&m_updateIdMutex);
    // The value before the increment is sent: the first message after Create carries 1, the next
    // 2.
    id = m_updateId++;
  }
  DaxCloudCommon::ItemList events;
  if (m_eventMutexStatus == 0) {
    CacheServerLock lock(&m_eventMutex);
    // Swapping with an empty list takes all waiting events at once and lets notifiers continue
    // while the message is formatted. Three events queued since the last call go out in one
    // message; a call that finds none sends the UpdateID alone.
    events.Swap(m_pendingEvents);
  }
  for (uint32_t i = 0; i < events.Count(); ++i)
    SERVER_LOG(DaxLogEx::LEVEL_TRACE, "[0x%p]->OnNotifySubscribers() -> send event (%s)", static_cast<void*>(this),
               events.At(i)->Get("Name"));
  static const char kDataTypes[] = "urn:schemas-microsoft-com:datatypes";
  body->clear();
  body->write("<?xml version=\"1.0\"?>\r\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
              "<e:property><UpdateID xmlns:dt=\"%s\" dt:dt=\"ui4\">%u</UpdateID></e:property>",
              kDataTypes, id);
  if (events.Count()) {
    DaxString items;
    // The list goes into the message through %s without further escaping, so it relies on this
    // function to return text already encoded for XML.
    DaxCloudCommon::FormatUPnPEncodedItemsList(&items, events, "Event");
    body->write("<e:property><UpdateData xmlns:dt=\"%s\" dt:dt=\"string\">%s</UpdateData></e:property>", kDataTypes,
                items.c_str());
  }
  body->write("</e:propertyset>\r\n");
  return DAX_OK;
}
