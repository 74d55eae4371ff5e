/*
 * Presents an iAP device as a virtual file system object. Create derives the device name from the
 * URL, has the class factory make the device and leaves one counted reference in DeviceProtector.
 * A forwarded operation takes a reference of its own from there under the lock and calls the
 * device outside it, so Delete may withdraw the device while calls are under way. OpenIAP turns
 * the device's asynchronous answer into a blocking call through m_open. Create has to succeed
 * before operations reach a device, and Delete takes effect once per Create.
 */
#include "DaxVfsIAPDevice.h"

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxVfsIAPRegistry.h"
#include "DaxPlugin/DaxFactory.h"
#include "DaxPlugin/DaxPluginExport.h"

namespace {

const DaxLogEx::Description kVfsIAPDeviceLogDescription = {"Velmora/iAP/vfs/device", "DaxVfsIAPDevice", 0};
const DaxLogEx::Logger s_vfsIAPDeviceLog(kVfsIAPDeviceLogDescription);

const char kVfsIAPDeviceClass[] = "DaxIAPDevice";
const uint32_t kVfsIAPDeviceLifecycleFlag = 0x4000;

// Ended by nullptr: a further interface goes before it, and QueryInterface has to answer for it
// too.
const char* const kVfsIAPDeviceIids[] = {IDaxVfs::iid, IDaxVfsIAPDevice::iid, nullptr};
const DaxFactoryRule kVfsIAPDeviceRule = {"iapdevice", kVfsIAPDeviceIids, DAX_SOURCE_ABSENT,
                                          /*url_required=*/true,  /*flags_clear=*/0x200,
                                          /*flags_nonzero=*/false, /*pool_required=*/false};
// The last two texts are formats whose arguments the factory template supplies, so the number,
// order and kinds of their conversions must stay.
const DaxFactoryNames kVfsIAPDeviceNames = {"DaxCreateVfsIAPDevice", "DaxVfsIAPDevice",
                                            "%s: pvfs[0x%p]->Create() returned %e",
                                            "pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e"};

}  // namespace

// ---- DeviceProtector ------------------------------------------------------

DaxVfsIAPDevice::DeviceProtector::DeviceProtector(const void* owner)
    : m_owner(owner), m_mutex_created(false), m_error(DAX_OK), m_device(nullptr) {
  // A constructor has no result to return, so a failed mutex is kept in m_error until
  // DaxVfsIAPDevice::Create reads it and refuses to make a device.
  if (pthread_mutex_init(&m_mutex, nullptr) == 0)
    m_mutex_created = true;
  else
    m_error = DAXERR_OUT_OF_MEMORY;
}

DaxVfsIAPDevice::DeviceProtector::~DeviceProtector() {
  if (m_device) m_device->Release();
  m_device = nullptr;
  if (m_mutex_created) pthread_mutex_destroy(&m_mutex);
}

void DaxVfsIAPDevice::DeviceProtector::Lock() {
  // A failed lock is remembered; the reference is taken all the same, as a
  // device call must not fail for the view's own bookkeeping.
  if (!m_mutex_created || pthread_mutex_lock(&m_mutex) != 0) m_error = DAXERR_CANCELLED;
}

void DaxVfsIAPDevice::DeviceProtector::Unlock() {
  if (m_mutex_created) pthread_mutex_unlock(&m_mutex);
}

VelmoraError DaxVfsIAPDevice::DeviceProtector::CreateDevice(const char* device_name, const DaxClassIO& io,
                                                             uint32_t flags) {
  Lock();
  if (m_device) m_device->Release();
  m_device = nullptr;
  void* device = nullptr;
  // The lock is held through the whole creation, so a concurrent Take waits and then sees either
  // the finished device or null. The cast below relies on IDaxIAPDevice::iid being asked for here.
  VelmoraError err = g_class_factory.Devices().Create(&device, device_name, kVfsIAPDeviceClass,
                                                       IDaxIAPDevice::iid, io, flags, nullptr);
  if (!err) m_device = static_cast<IDaxIAPDevice*>(device);
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG,
         "[0x%p]->DeviceProtector::CreateDevice(): device manager - CreateDevice(%s) returned: %e, instance: 0x%p",
         m_owner, device_name, err, device);
  Unlock();
  return err;
}

IDaxIAPDevice* DaxVfsIAPDevice::DeviceProtector::Take() {
  Lock();
  IDaxIAPDevice* device = m_device;
  // Added before the unlock: otherwise DestroyDevice could release the last reference between the
  // read and AddRef. The caller has to release what it gets.
  if (device) device->AddRef();
  Unlock();
  return device;
}

void DaxVfsIAPDevice::DeviceProtector::DestroyDevice(const char* device_name, uint32_t flags) {
  Lock();
  IDaxIAPDevice* device = m_device;
  // After this Take gives null and new forwarded operations end with DAXERR_NOT_AVAILABLE, while
  // calls already under way keep the device through their own references.
  m_device = nullptr;
  if (device && (flags & kVfsIAPDeviceLifecycleFlag)) {
    DaxVfsIAPDisconnectDevice(device, device_name, s_vfsIAPDeviceLog, m_owner, "DeviceProtector::DestroyDevice()");
  }
  Unlock();
  // The last reference may tear the device down: never under the lock.
  if (device) device->Release();
}

// ---- DaxVfsIAPDevice -------------------------------------------------------

DaxVfsIAPDevice::DaxVfsIAPDevice() : m_create_count(0), m_flags(0), m_protector(this) {
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxVfsIAPDevice::~DaxVfsIAPDevice() {
  Delete();
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  // The waiter goes after Delete has given up the device, since OpenIAP handed the device its
  // address.
  m_open.Delete();
}

VelmoraError DaxVfsIAPDevice::QueryInterface(void** out, const char* iid) {
  // Identifiers are compared by address, not by text: an equal string stored elsewhere goes on to
  // the base class.
  if (iid == IDaxVfs::iid || iid == IDaxVfsIAPDevice::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxVfsIAPDevice*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

VelmoraError DaxVfsIAPDevice::Create(DaxClassAttributes& attributes) {
  // Arms Delete again: the next one reads 0 and does its work, even when an earlier one had
  // counted up.
  int32_t previous = DaxInterlockedExchange(&m_create_count, 0);
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) count = %d", static_cast<void*>(this),
         attributes.flags, previous);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) return err;
  err = m_open.Create();
  if (err) return err;
  m_flags = attributes.flags;
  if (!attributes.url) return DAXERR_INVALID_ARG;
  // m_url keeps the full text for GetURL, while m_device_name loses parameters and protocol to
  // become the name for the class factory. The chain stops at the first step that fails, and such
  // a failure is given as DAXERR_OUT_OF_MEMORY.
  if (m_url.assign(attributes.url) || m_device_name.assign(attributes.url) || m_device_name.remove_url_parameters() ||
      m_device_name.remove_protocol())
    return DAXERR_OUT_OF_MEMORY;
  if (m_device_name.empty()) {
    DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: no device name in %s: %e", static_cast<void*>(this),
           m_url.c_str(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_protector.Error()) return m_protector.Error();
  DaxClassIO io = {};
  InheritClassAttributes(io);
  // Set after the inherited attributes, so that the pool of this call wins.
  io.pool = attributes.io.pool;
  err = m_protector.CreateDevice(m_device_name.c_str(), io, m_flags);
  if (!err) DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", static_cast<void*>(this));
  return err;
}

VelmoraError DaxVfsIAPDevice::Delete() {
  // The count before the addition decides: the first Delete sees 0 and works, a second sees 1 and
  // returns DAX_OK, as does the destructor's call after an explicit Delete.
  int32_t previous = DaxInterlockedExchangeAdd(&m_create_count, 1);
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() count = %d", static_cast<void*>(this), previous);
  if (previous >= 1) {
    DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  // The device goes while name and flags are still there, as disconnecting depends on both.
  m_protector.DestroyDevice(m_device_name.c_str(), m_flags);
  m_flags = 0;
  m_device_name.clear();
  m_url.clear();
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() returns", static_cast<void*>(this));
  return DAX_OK;
}

// The text is the view's own string, which Delete clears.
const char* DaxVfsIAPDevice::GetURL() { return m_url.c_str(); }

uint32_t DaxVfsIAPDevice::GetType() {
  uint32_t type = 0;
  if (IDaxIAPDevice* device = m_protector.Take()) {
    device->GetType(&type);  // its result is not the view's: an unknown type reads 0
    device->Release();
  }
  return type;
}

VelmoraError DaxVfsIAPDevice::Cancel() {
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_WARNING,
         "[0x%p]->Cancel: not applicable for an IAP device. Use Close() instead!", static_cast<void*>(this));
  return DAXERR_NOT_APPLICABLE;
}

VelmoraError DaxVfsIAPDevice::Enable() {
  DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->Enable: not applicable for an IAP device. Create instead!",
         static_cast<void*>(this));
  return DAXERR_NOT_APPLICABLE;
}

VelmoraError DaxVfsIAPDevice::DoOpenIAP(IDaxIAPDevice* device, DaxIAPOpenParameters& params) {
  return device->OpenIAP(params, &m_open, nullptr);
}

VelmoraError DaxVfsIAPDevice::DoCloseIAP(IDaxIAPDevice* device, DaxIAPOpenParameters& params) {
  return device->CloseIAP(params, &m_open, nullptr);
}

VelmoraError DaxVfsIAPDevice::OpenIAP(DaxIAPOpenParameters& params) {
  IDaxIAPDevice* device = m_protector.Take();
  if (!device) {
    DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OpenIAP: no DaxIAPDevice instance!",
           static_cast<void*>(this));
    return DAXERR_NOT_AVAILABLE;
  }
  // The waiter keeps the result of an earlier open: back to pending, so that
  // a second open waits for its own outcome.
  m_open.SetResult(1);
  VelmoraError err = DoOpenIAP(device, params);
  if (err) {
    DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OpenIAP: [0x%p]->DaxIAPDevice::OpenIAP() returned %e",
           static_cast<void*>(this), static_cast<void*>(device), err);
  } else {
    // The reference from Take is held through the wait, so a Delete on another thread does not
    // destroy the device meanwhile. Initial values are fired only once the open has succeeded.
    err = m_open.WaitToComplete();
    if (!err) device->FireCallbacks(params);  // the initial values; their delivery is the device's
  }
  device->Release();
  return err;
}

VelmoraError DaxVfsIAPDevice::CloseIAP(DaxIAPOpenParameters& params) {
  IDaxIAPDevice* device = m_protector.Take();
  // No device means nothing left to close, so this is success, where OpenIAP gives
  // DAXERR_NOT_AVAILABLE.
  if (!device) return DAX_OK;
  VelmoraError err = DoCloseIAP(device, params);
  if (err)
    DAXLOG(s_vfsIAPDeviceLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->CloseIAP: [0x%p]->DaxIAPDevice::CloseIAP() returned %e",
           static_cast<void*>(this), static_cast<void*>(device), err);
  device->Release();
  return err;
}

// Every forwarder: a reference taken under the lock, the call outside it.
// The device is present from a successful Create on; the factory hands out
// no other object, so 13 only guards against a caller of a torn-down view.
#define DAX_VFS_IAP_DEVICE_FORWARD(slot, name, params, args) \
  VelmoraError DaxVfsIAPDevice::name params {                \
    IDaxIAPDevice* device = m_protector.Take();              \
    if (!device) return DAXERR_NOT_AVAILABLE;                \
    VelmoraError err = device->name args;                    \
    device->Release();                                       \
    return err;                                              \
  }
// Defines one method for each entry of the operations list, which calls the device's method of the
// same name; slot is not used in this expansion. A new entry gets its body here without further
// code.
DAX_VFS_IAP_DEVICE_OPERATIONS(DAX_VFS_IAP_DEVICE_FORWARD)
#undef DAX_VFS_IAP_DEVICE_FORWARD

DAX_PLUGIN_EXPORT VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes) {
  // Create tests the URL for itself as well and does not lean on the rule's url_required.
  return DaxFactory<DaxVfsIAPDevice>(out, attributes, kVfsIAPDeviceRule, kVfsIAPDeviceNames, s_vfsIAPDeviceLog);
}
