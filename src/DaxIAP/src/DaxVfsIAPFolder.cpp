/*
 * Serves one folder of a device by turning each request into a call on a device object that the
 * class factory's registry finds or makes. Create parses the URL, opens a session, reads the
 * container word and attaches events, in that order, and Delete undoes this. Requests borrow a
 * device reference through TakeDevice and give it back after the call, so a teardown on another
 * thread cannot free the device under them. Commands that Cancel must be able to end are tied to
 * m_responses, which Cancel and Enable switch off and on.
 */
#include "DaxVfsIAPFolder.h"

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"
#include "DaxVfsIAPRegistry.h"
#include "IDaxEventSink.h"

namespace {

const DaxLogEx::Description kVfsIAPFolderLogDescription = {"Velmora/iAP/vfs/folder", "DaxVfsIAPFolder", 0};
const DaxLogEx::Logger s_vfsIAPFolderLog(kVfsIAPFolderLogDescription);

const char kVfsIAPFolderDeviceClass[] = "DaxIAPDevice";
const uint32_t kVfsIAPFolderLifecycleFlag = 0x4000;
// Bit of the container word that makes Create post event 21 once the folder is ready: 0x210 has
// it, 0x10 does not.
const uint32_t kVfsIAPFolderSendsEvents = 0x200;
const uint32_t kVfsIAPFolderEventMetadata = 21;
const uint32_t kVfsIAPFolderEventParameters = 74;
// The order is shared with the arrays in ReadPagingParameters and CreateMetadata, which are
// indexed 0 to 2 alongside this one; a new key needs a change in all three places.
const char* const kVfsIAPFolderPagingKeys[] = {"index", "count", "mmids"};

const char* const kVfsIAPFolderIids[] = {IDaxVfs::iid, IDaxVfsFolder::iid, nullptr};
const DaxFactoryRule kVfsIAPFolderRule = {"iap", kVfsIAPFolderIids, DAX_SOURCE_ABSENT,
                                          /*url_required=*/true,  /*flags_clear=*/0x200,
                                          /*flags_nonzero=*/false, /*pool_required=*/false};
const DaxFactoryNames kVfsIAPFolderNames = {"DaxCreateVfsIAP", "DaxVfsIAPFolder",
                                            "%s: pvfs[0x%p]->Create() returned %e",
                                            "DaxCreateVfsIAP: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

// Every ID a folder gets, process-wide: devices tell folders apart by it.
volatile int32_t s_vfsIAPFolderQueryIds = 0;

/// Lock guard over a mutex that may not have been created.
class VfsIAPFolderLock {
 public:
  // m_mutex stays null when the mutex was never made or the lock call fails, so the destructor
  // unlocks only what this guard has locked.
  VfsIAPFolderLock(pthread_mutex_t* mutex, bool created) : m_mutex(created ? mutex : nullptr) {
    if (m_mutex && pthread_mutex_lock(m_mutex) != 0) m_mutex = nullptr;
  }
  ~VfsIAPFolderLock() {
    if (m_mutex) pthread_mutex_unlock(m_mutex);
  }
  VfsIAPFolderLock(const VfsIAPFolderLock&) = delete;
  VfsIAPFolderLock& operator=(const VfsIAPFolderLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

}  // namespace

// The atomic increment gives folders made at the same moment different query identifiers. The
// create count starts at 0, so a Delete that comes before any Create still runs the whole
// teardown.
DaxVfsIAPFolder::DaxVfsIAPFolder()
    : m_create_count(0),
      m_device_mutex_created(false),
      m_device(nullptr),
      m_events_attached(false),
      m_container(0),
      m_flags(0),
      m_query_id(static_cast<uint32_t>(DaxInterlockedIncrement(&s_vfsIAPFolderQueryIds))),
      m_root(false),
      m_params_mutex_created(false) {
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

// Delete does the work unless it has already run since the last Create. The mutexes are destroyed
// here and not in Delete, because calls that arrive between Delete and the last Release still lock
// them.
DaxVfsIAPFolder::~DaxVfsIAPFolder() {
  Delete();
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  if (m_device) m_device->Release();
  m_device = nullptr;
  if (m_device_mutex_created) pthread_mutex_destroy(&m_device_mutex);
  if (m_params_mutex_created) pthread_mutex_destroy(&m_params_mutex);
}

// Interfaces are matched by the address of the iid constant, not by its text, so callers must pass
// the interface's own iid. Each cast selects the base before the pointer becomes void*, because
// the bases of this class lie at different addresses.
VelmoraError DaxVfsIAPFolder::QueryInterface(void** out, const char* iid) {
  void* view = nullptr;
  if (iid == IDaxVfs::iid || iid == IDaxVfsFolder::iid)
    view = static_cast<IDaxVfsFolder*>(this);
  else if (iid == IDaxVfsParameters::iid)
    view = static_cast<IDaxVfsParameters*>(this);
  else if (iid == IDaxVfsTrackSelector::iid)
    view = static_cast<IDaxVfsTrackSelector*>(this);
  else if (iid == IDaxVfsRemoteControl::iid)
    view = static_cast<IDaxVfsRemoteControl*>(this);
  else if (iid == IDaxVfsIAPUIDSelector::iid)
    view = static_cast<IDaxVfsIAPUIDSelector*>(this);
  else
    return DaxClass::QueryInterface(out, iid);
  // Checked before AddRef, so a null out costs no reference.
  if (!out) return DAXERR_INVALID_ARG;
  AddRef();
  *out = view;
  return DAX_OK;
}

// Replaces all three paging texts in one locked step. The leading "?" lets the URL parser read a
// bare parameter text: "index=20&count=10" becomes "?index=20&count=10" and gives index "20",
// count "10" and an empty mmids. With fall_back_to_url a key absent from the text is looked up in
// m_url instead.
VelmoraError DaxVfsIAPFolder::ReadPagingParameters(const char* parameters, bool fall_back_to_url) {
  DaxString query;
  if (query.assign("?") || query.append(parameters ? parameters : "")) return DAXERR_OUT_OF_MEMORY;
  DaxString* const targets[] = {&m_index, &m_count, &m_mmids};
  VfsIAPFolderLock lock(&m_params_mutex, m_params_mutex_created);
  for (int i = 0; i < 3; ++i) {
    DaxString value;
    if (query.get_url_parameter(kVfsIAPFolderPagingKeys[i], &value) != DAX_OK && fall_back_to_url)
      m_url.get_url_parameter(kVfsIAPFolderPagingKeys[i], &value);
    // The swap leaves the former text in value, which frees it at the end of the round.
    targets[i]->swap(value);
  }
  return DAX_OK;
}

VelmoraError DaxVfsIAPFolder::Create(DaxClassAttributes& attributes) {
  // Rearms Delete before the first step that can fail, so whatever a failed Create leaves behind
  // is still torn down by the next Delete or by the destructor.
  int32_t previous = DaxInterlockedExchange(&m_create_count, 0);
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) count = %d", static_cast<void*>(this),
         attributes.flags, previous);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() DaxClass() failed: %e", static_cast<void*>(this),
           err);
    return err;
  }
  // Delete keeps the mutexes, so a second Create on the same object ends here with 13 and never
  // initialises a live mutex again.
  if (m_device_mutex_created || pthread_mutex_init(&m_device_mutex, nullptr) != 0) {
    err = m_device_mutex_created ? DAXERR_NOT_AVAILABLE : DAXERR_OUT_OF_MEMORY;
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() m_device_mutex creation failed: %e",
           static_cast<void*>(this), err);
    return err;
  }
  m_device_mutex_created = true;
  if (m_params_mutex_created || pthread_mutex_init(&m_params_mutex, nullptr) != 0) {
    err = m_params_mutex_created ? DAXERR_NOT_AVAILABLE : DAXERR_OUT_OF_MEMORY;
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() m_params.mutex creation failed: %e",
           static_cast<void*>(this), err);
    return err;
  }
  m_params_mutex_created = true;
  err = m_open.Create();
  if (err) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() m_open creation failed: %e",
           static_cast<void*>(this), err);
    return err;
  }
  err = m_responses.Create();
  if (err) return err;

  // m_url must be set before the paging parameters are read, since they fall back to it.
  if (m_url.assign(attributes.url)) return DAXERR_OUT_OF_MEMORY;
  if (ReadPagingParameters(attributes.params, true)) return DAXERR_OUT_OF_MEMORY;
  m_flags = attributes.flags;
  if (!attributes.url) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Empty URL provided: %e", static_cast<void*>(this),
           DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }
  uint32_t pid = 0xFFFFFFFF;
  if (m_url.get_url_parameter_uint("pid", &pid) != DAX_OK) pid = 0xFFFFFFFF;
  m_root = pid == 0;
  if (m_device_name.assign(m_url) || m_device_name.remove_url_parameters() || m_device_name.remove_protocol())
    return DAXERR_OUT_OF_MEMORY;
  if (m_device_name.empty()) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create() Empty device URL provided: %e",
           static_cast<void*>(this), DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }

  {
    IDaxIAPDevice* old = nullptr;
    {
      VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
      old = m_device;
      m_device = nullptr;
    }
    // Released after the lock is dropped, so nothing that a last Release sets off runs while
    // m_device_mutex is held.
    if (old) old->Release();
  }
  // Only the context is handed on. The folder's event sink reaches the device in AttachEvents, and
  // its pool with each Browse.
  DaxClassIO io = {};
  io.context = ClassIO().context;
  void* device = nullptr;
  err = g_class_factory.Devices().Create(&device, m_device_name.c_str(), kVfsIAPFolderDeviceClass,
                                         IDaxIAPDevice::iid, io, m_flags, nullptr);
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: device manager - CreateDevice(%s) returned %e, instance: 0x%p",
         static_cast<void*>(this), m_device_name.c_str(), err, device);
  if (err) return err;
  {
    VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
    m_device = static_cast<IDaxIAPDevice*>(device);
  }

  DaxVfsIAPTaskAttachment task;
  err = task.Attach(attributes.task_source, static_cast<IDaxVfsFolder*>(this));
  if (err) return err;

  DaxIAPOpenParameters params;
  int32_t carplay = 0;
  // The value must be exactly 1; any other number leaves params.carplay at its default.
  if (m_url.get_url_parameter_int("enable_carplay", &carplay) == DAX_OK && carplay == 1) params.carplay = 1;
  if (m_flags & kVfsIAPFolderLifecycleFlag) params.connector = 1;

  // The open can block, so it runs on a reference of its own; a Delete on another thread may drop
  // m_device meanwhile. Each step runs only if the one before gave 0, and all outcomes meet at the
  // single Release.
  IDaxIAPDevice* open_device = TakeDevice();
  if (!open_device) return DAXERR_NOT_AVAILABLE;
  err = open_device->OpenIAP(params, &m_open, nullptr);
  if (!err) err = m_open.WaitToComplete();
  int32_t container = 0;
  if (!err) err = open_device->GetContainerInfo(m_url.c_str(), &container);
  open_device->Release();
  if (err) return err;
  m_container = static_cast<uint32_t>(container);

  // The request may have been cancelled while the open was waiting, so the task is asked before
  // events are attached and once more afterwards. The second check has to detach them itself, as a
  // failed Create does not call Close.
  err = task.State();
  if (err) return err;
  err = AttachEvents();
  if (err) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: attach events failed ->%e",
           static_cast<void*>(this), err);
    return err;
  }
  err = task.State();
  if (err) {
    DetachEvents();
    return err;
  }
  if (m_container & kVfsIAPFolderSendsEvents) PostEvent(kVfsIAPFolderEventMetadata);
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

// Returns a reference that the caller must release, or null when the folder holds no device.
// AddRef happens under the lock, since otherwise another thread could release the last reference
// between the read and the AddRef.
IDaxIAPDevice* DaxVfsIAPFolder::TakeDevice() {
  IDaxIAPDevice* device = nullptr;
  {
    VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
    device = m_device;
    if (device) device->AddRef();
  }
  if (!device)
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetDevice: device already released -> %e",
           static_cast<const void*>(this), DAXERR_NOT_AVAILABLE);
  return device;
}

// Unlike the request methods, this calls the device with m_device_mutex held, so that the
// registration and m_events_attached change as one. Being attached already, or having no device,
// counts as success.
VelmoraError DaxVfsIAPFolder::AttachEvents() {
  VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
  if (m_events_attached || !m_device) return DAX_OK;
  VelmoraError err = m_device->AttachEvents(m_url.c_str(), m_query_id, ClassIO().events);
  if (!err) m_events_attached = true;
  return err;
}

// Needs m_device to be set still, so it has to run before the folder's reference is dropped. The
// query identifier and sink must be the ones given to AttachEvents.
void DaxVfsIAPFolder::DetachEvents() {
  VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
  if (!m_events_attached || !m_device) return;
  m_device->DetachEvents(m_query_id, ClassIO().events);
  m_events_attached = false;
}

// Without a sink the event is dropped. Fields other than the code are zero, and the sink sees the
// folder as its IDaxVfsFolder base.
void DaxVfsIAPFolder::PostEvent(uint32_t code) {
  IDaxEventSink* target = ClassIO().events;
  if (!target) return;
  DaxEvent event = {};
  event.code = code;
  target->OnEvent(static_cast<IDaxVfsFolder*>(this), event);
}

// The borrowed reference keeps the device alive even when DestroyDevice drops the folder's own.
// Events are detached before the session closes. A CloseIAP failure is only logged, so the result
// is 0 once a device was found. Without flag 0x4000 m_device stays set and later requests still
// reach the device.
VelmoraError DaxVfsIAPFolder::Close() {
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  DetachEvents();
  DaxIAPOpenParameters params;
  VelmoraError err = device->CloseIAP(params, &m_open, nullptr);
  if (err)
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Close: IDaxIAPDevice->CloseIAP returned %e",
           static_cast<void*>(this), err);
  if (m_flags & kVfsIAPFolderLifecycleFlag) DestroyDevice();
  device->Release();
  return DAX_OK;
}

// Moves the folder's reference out under the lock, so when two threads arrive together one
// disconnects the device and the other finds null. The moved reference is released last because
// the disconnect still uses the device.
void DaxVfsIAPFolder::DestroyDevice() {
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->DestroyDevice()", static_cast<void*>(this));
  IDaxIAPDevice* device = nullptr;
  {
    VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
    device = m_device;
    m_device = nullptr;
  }
  if (!device) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetDevice: device already released -> %e",
           static_cast<void*>(this), DAXERR_NOT_AVAILABLE);
    return;
  }
  DaxVfsIAPDisconnectDevice(device, m_device_name.c_str(), s_vfsIAPFolderLog, this, "DestroyDevice");
  device->Release();
}

VelmoraError DaxVfsIAPFolder::Cancel() {
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Cancel()", static_cast<void*>(this));
  // Pending commands are ended first, which wakes threads blocked in WaitForMode before the
  // lifecycle instance goes on to close the session.
  m_responses.Cancel();
  if (!(m_flags & kVfsIAPFolderLifecycleFlag)) return DAX_OK;
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_WARNING,
         "[0x%p]->Cancel: called on lifecycle instance! Device will be disconnected and cannot be enabled again.",
         static_cast<void*>(this));
  return Close();
}

// Lets commands through again but does not bring a device back: after Cancel on a lifecycle
// instance m_device is null and requests answer 13.
VelmoraError DaxVfsIAPFolder::Enable() {
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Enable()", static_cast<void*>(this));
  m_responses.Enable();
  return DAX_OK;
}

VelmoraError DaxVfsIAPFolder::GetSource(void** out, const char* iid) {
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  // The reference placed in out belongs to the caller; only the borrowed one is released here.
  VelmoraError err = device->QueryInterface(out, iid);
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPFolder::CreateMetadata() {
  DaxString url;
  if (url.assign(m_url)) return DAXERR_OUT_OF_MEMORY;
  for (const char* key : kVfsIAPFolderPagingKeys) url.remove_url_parameter(key);
  {
    // This lock ends before the pool is locked and the device browsed, so SetParameters need not
    // wait for a running listing.
    VfsIAPFolderLock lock(&m_params_mutex, m_params_mutex_created);
    const DaxString* const values[] = {&m_index, &m_count, &m_mmids};
    for (int i = 0; i < 3; ++i)
      if (!values[i]->empty() && url.set_url_parameter(kVfsIAPFolderPagingKeys[i], values[i]->c_str()))
        return DAXERR_OUT_OF_MEMORY;
  }
  IDaxPool* pool = ClassIO().pool;
  if (pool) pool->Lock();
  VelmoraError err = DAX_OK;
  // Tested after the pool lock, as a Cancel may arrive while waiting for it. A cancelled or
  // deviceless folder differs here: the first keeps the pool's old items, the second has already
  // cleared them.
  if (m_responses.IsCanceled()) {
    err = DAXERR_CANCELLED;
  } else if (!pool) {
    err = DAXERR_INVALID_ARG;
  } else {
    pool->ResetItems();
    DaxIAPResponseFactory factory(&m_responses);
    IDaxIAPDevice* device = TakeDevice();
    if (device) {
      // The device gets the address of a copy, so pool still names the locked object for Unlock
      // even if the device changes the pointer.
      IDaxPool* listing = pool;
      err = device->Browse(url.c_str(), &listing, m_query_id, &factory);
      device->Release();
    } else {
      err = DAXERR_NOT_AVAILABLE;
    }
  }
  if (pool) pool->Unlock();
  return err;
}

VelmoraError DaxVfsIAPFolder::SetParameters(const char* parameters) {
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->SetParameters(%s)", static_cast<void*>(this),
         parameters ? parameters : "(null)");
  ReadPagingParameters(parameters, false);
  // Posted after the new texts are stored, so a sink that lists again in response reads the new
  // page.
  PostEvent(kVfsIAPFolderEventParameters);
  return DAX_OK;
}

// Sends the URL as given at Create, so paging set later through SetParameters has no effect on a
// selection.
VelmoraError DaxVfsIAPFolder::Select(const VelmoraTrackSelection* selection) {
  if (m_responses.IsCanceled()) return DAXERR_CANCELLED;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  VelmoraError err;
  {
    DaxIAPResponseFactory factory(&m_responses);
    err = device->Select(m_url.c_str(), selection, &factory);
  }
  device->Release();
  return err;
}

// Turns an asynchronous device command into a blocking call. The response is made through the
// factory before the device is asked, so Cancel can already reach it. The outcome is read from the
// response, and the device reference is released before the wait, which needs only the response.
VelmoraError DaxVfsIAPFolder::WaitForMode(bool repeat, uint32_t mode) {
  if (m_responses.IsCanceled()) return DAXERR_CANCELLED;
  if (!m_root) return 27;
  DaxIAPResponseFactory factory(&m_responses);
  DaxSharedRef<DaxIAPCommandResponse> response;
  VelmoraError err = factory.CreateResponse(&response);
  if (err) return err;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  DaxIAPResponseRef completion(response);
  if (repeat)
    device->SetRepeat(static_cast<int32_t>(mode), completion);
  else
    device->SetShuffle(static_cast<int32_t>(mode), completion);
  device->Release();
  // Until the device answers, or Cancel completes it with 14.
  return response->Wait();
}

VelmoraError DaxVfsIAPFolder::SetRepeat(uint32_t mode) { return WaitForMode(true, mode); }

VelmoraError DaxVfsIAPFolder::SetShuffle(uint32_t mode) { return WaitForMode(false, mode); }

// Answers directly, with no response to wait for. The checks run in a fixed order, so a cancelled
// folder that is not the root gives 14, not 27. The cast is allowed because signed and unsigned
// integers of one width may alias.
VelmoraError DaxVfsIAPFolder::GetRepeat(uint32_t* mode) {
  if (m_responses.IsCanceled()) return DAXERR_CANCELLED;
  if (!m_root) return 27;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = device->GetRepeat(reinterpret_cast<int32_t*>(mode));
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPFolder::GetShuffle(uint32_t* mode) {
  if (m_responses.IsCanceled()) return DAXERR_CANCELLED;
  if (!m_root) return 27;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  VelmoraError err = device->GetShuffle(reinterpret_cast<int32_t*>(mode));
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPFolder::PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids,
                                               uint32_t start_index) {
  if (m_responses.IsCanceled()) return DAXERR_CANCELLED;
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  VelmoraError err;
  {
    // Ties the command to m_responses for the length of the call; the inner block ends the factory
    // while the device reference is still held.
    DaxIAPResponseFactory factory(&m_responses);
    err = device->PlayUIDSelection(library_id, uids, start_index, &factory);
  }
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPFolder::PlayMediaLibraryCollection(const char* library_id, uint64_t collection,
                                                         uint64_t composer, uint64_t genre, uint32_t type,
                                                         uint32_t start_index) {
  IDaxIAPDevice* device = TakeDevice();
  if (!device) return DAXERR_NOT_AVAILABLE;
  // No response factory goes along, so Cancel has nothing of this call to complete.
  VelmoraError err = device->PlayMediaLibraryCollection(library_id, collection, composer, genre, type, start_index);
  device->Release();
  return err;
}

// The atomic add returns the old count, so of several callers only the one that sees 0 tears down;
// the next sees 1 and leaves.
VelmoraError DaxVfsIAPFolder::Delete() {
  int32_t previous = DaxInterlockedExchangeAdd(&m_create_count, 1);
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() count = %d", static_cast<void*>(this), previous);
  if (previous >= 1) {
    DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  // Close comes first because it still uses m_open and, for a lifecycle instance, m_device_name,
  // both of which are cleared below.
  Close();
  m_responses.Delete();
  {
    VfsIAPFolderLock lock(&m_params_mutex, m_params_mutex_created);
    m_index.clear();
    m_count.clear();
    m_mmids.clear();
  }
  m_open.Delete();
  m_device_name.clear();
  m_url.clear();
  m_container = 0;
  // A lifecycle instance has normally given up its reference in Close; other folders still hold
  // theirs and drop it here.
  IDaxIAPDevice* device = nullptr;
  {
    VfsIAPFolderLock lock(&m_device_mutex, m_device_mutex_created);
    device = m_device;
    m_device = nullptr;
  }
  if (device) device->Release();
  DAXLOG(s_vfsIAPFolderLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsIAP(void** out, DaxClassAttributes& attributes) {
  return DaxFactory<DaxVfsIAPFolder>(out, attributes, kVfsIAPFolderRule, kVfsIAPFolderNames, s_vfsIAPFolderLog);
}
