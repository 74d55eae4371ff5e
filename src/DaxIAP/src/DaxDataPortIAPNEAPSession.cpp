#include "DaxDataPortIAPNEAPSession.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxString.h"

namespace {

const DaxLogEx::Description kNeapSessionPortLogDescription = {"Velmora/iAP/dataport/NEAP", "DaxDataPortIAPNEAPSession", 0};
const DaxLogEx::Logger s_neapSessionPortLog(kNeapSessionPortLogDescription);

const uint32_t kNoPort = 0xFFFFFFFF;
const char kScheme[] = "iapneap";

/// True when the request is one this factory serves: an "iapneap" URL, no
/// source object, the data-port interface.
bool ForThisFactory(const DaxClassAttributes& attributes) {
  if (attributes.source || !attributes.url || !attributes.iid) return false;
  // Ten characters cover the scheme with its separator, so neither iapneap: alone nor a longer
  // scheme name matches.
  if (strncmp(attributes.url, "iapneap://", 10) != 0) return false;
  return attributes.iid == IDaxDataPort::iid || strcmp(attributes.iid, IDaxDataPort::iid) == 0;
}

}  // namespace

DaxDataPortIAPNEAPSession::DaxDataPortIAPNEAPSession() : m_delete_count(0), m_device(nullptr), m_port(kNoPort) {
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxDataPortIAPNEAPSession::~DaxDataPortIAPNEAPSession() {
  // Detaches while the object is still whole; inside a destructor the virtual Close called by
  // Delete resolves to this class.
  Delete();
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
  // Close has normally emptied the field; a device is left here only if Delete returned early as
  // redundant.
  if (m_device) m_device->Release();
  m_device = nullptr;
}

VelmoraError DaxDataPortIAPNEAPSession::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxDataPort::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    // The reference is taken before the pointer goes out, so the caller owns what it receives and
    // must release it.
    AddRef();
    *out = static_cast<IDaxDataPort*>(this);
    return DAX_OK;
  }
  return DaxClass::QueryInterface(out, iid);
}

VelmoraError DaxDataPortIAPNEAPSession::Create(DaxClassAttributes& attributes) {
  // A reused object starts with a fresh count, so that the next Delete closes it again instead of
  // returning as redundant.
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create(flags=0x%08x) count = %d", static_cast<void*>(this),
         attributes.flags, old);
  VelmoraError err = DaxClass::Create(attributes);
  if (err) {
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: DaxClass::Create() returned %e", static_cast<void*>(this),
           err);
    return err;
  }
  DaxString url;
  if (url.assign(attributes.url) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  uint32_t port = kNoPort;
  if (url.get_url_parameter_uint("pid", &port) != DAX_OK) {
    m_port = kNoPort;
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: URL is invalid, pid parameter is missing: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  m_port = port;
  DaxString device_name;
  if (device_name.assign(url) != DAX_OK || device_name.remove_url_parameters() != DAX_OK ||
      device_name.remove_protocol() != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  if (device_name.empty()) {
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Device URL %s is invalid: %e", static_cast<void*>(this),
           url.c_str(), DAXERR_NOT_MINE);
    return DAXERR_NOT_MINE;
  }
  // The field carries one reference, so a device from an earlier Create is released before another
  // replaces it.
  if (m_device) {
    m_device->Release();
    m_device = nullptr;
  }
  DaxClassIO io = {};
  io.context = ClassIO().context;
  void* device = nullptr;
  err = g_class_factory.Devices().Create(&device, device_name.c_str(), "DaxIAPDevice", IDaxIAPDevice::iid, io,
                                         attributes.flags, nullptr);
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: device manager - CreateDevice(%s) returned %e, instance: 0x%p",
         static_cast<void*>(this), device_name.c_str(), err, device);
  if (err) return err;
  // The cast holds because IDaxIAPDevice::iid was the interface asked for. On a lookup error the
  // return above leaves m_device null, so later calls report DAXERR_NOT_AVAILABLE.
  m_device = static_cast<IDaxIAPDevice*>(device);
  err = m_device->AttachNEAPSession(static_cast<int32_t>(m_port));
  if (err) {
    // The device stays held until Close or destruction, which detach.
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: Error attaching native EAP session to iAP device: %e",
           static_cast<void*>(this), err);
    return err;
  }
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

VelmoraError DaxDataPortIAPNEAPSession::Recv(void* buffer, size_t size, size_t* received) {
  if (!m_device) return DAXERR_NOT_AVAILABLE;
  if (!received) return DAXERR_INVALID_ARG;
  // Starts at zero and is copied out even when the device reports an error, so the caller may read
  // the count beside the error code. The two early returns leave *received untouched.
  uint64_t count = 0;
  VelmoraError err =
      m_device->RecvNEAPData(static_cast<int32_t>(m_port), static_cast<uint8_t*>(buffer), size, &count);
  *received = static_cast<size_t>(count);
  return err;
}

VelmoraError DaxDataPortIAPNEAPSession::Send(const void* data, size_t size, size_t* sent) {
  if (!m_device) return DAXERR_NOT_AVAILABLE;
  if (!sent) return DAXERR_INVALID_ARG;
  // The device counts in signed numbers. A negative count is reported as 0, since cast straight to
  // size_t a -1 would become the largest value that type holds.
  int64_t count = 0;
  VelmoraError err =
      m_device->SendNEAPData(static_cast<int32_t>(m_port), static_cast<const uint8_t*>(data), size, &count);
  *sent = count > 0 ? static_cast<size_t>(count) : 0;
  return err;
}

VelmoraError DaxDataPortIAPNEAPSession::Close() {
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Close()", static_cast<void*>(this));
  if (!m_device) return DAX_OK;
  IDaxIAPDevice* device = m_device;
  m_device = nullptr;  // the held reference now belongs to this call
  VelmoraError err = device->DetachNEAPSession(static_cast<int32_t>(m_port));
  if (err)
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete: Error detaching native EAP session from iAP device: %e",
           static_cast<void*>(this), err);
  // Released even when the detach failed: m_device is already null, so no later call could give
  // this reference back.
  device->Release();
  return err;
}

VelmoraError DaxDataPortIAPNEAPSession::Cancel() {
  char text[48] = "";
  // One prefix serves both log lines and is formatted only when debug logging is on.
  if (s_neapSessionPortLog.Admits(DaxLogEx::LEVEL_DEBUG)) snprintf(text, sizeof text, "[0x%p]->Cancel()", static_cast<void*>(this));
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "%s =>", text);
  VelmoraError err = m_device ? m_device->CancelNEAPSession(static_cast<int32_t>(m_port)) : DAXERR_NOT_AVAILABLE;
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "%s <=: %e", text, err);
  return err;
}

VelmoraError DaxDataPortIAPNEAPSession::Enable() {
  char text[48] = "";
  if (s_neapSessionPortLog.Admits(DaxLogEx::LEVEL_DEBUG)) snprintf(text, sizeof text, "[0x%p]->Enable()", static_cast<void*>(this));
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "%s =>", text);
  VelmoraError err = m_device ? m_device->EnableNEAPSession(static_cast<int32_t>(m_port)) : DAXERR_NOT_AVAILABLE;
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "%s <=: %e", text, err);
  return err;
}

void DaxDataPortIAPNEAPSession::Delete() {
  // The add returns the count from before. After Create the first Delete sees 0 and closes; the
  // destructor's call then sees 1 and stops.
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() : count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return;
  }
  Close();
  DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() returned", static_cast<void*>(this));
}

extern "C" DAX_API VelmoraError DaxCreateDataPortIAPNEAPSession(void** out, DaxClassAttributes& attributes) {
  if (!ForThisFactory(attributes)) return DAXERR_NOT_MINE;
  if (!out) return DAXERR_INVALID_ARG;
  DaxDataPortIAPNEAPSession* port = new (std::nothrow) DaxDataPortIAPNEAPSession;
  if (!port) {
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "DaxCreateDataPortIAPNEAPSession: Error creating DaxDataPortIAPNEAPSession: %e",
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  port->AddRef();
  VelmoraError err = port->Create(attributes);
  if (err) {
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_ERROR, "DaxCreateDataPortIAPNEAPSession: pvfs[0x%p]->Create() returned %e",
           static_cast<void*>(port), err);
  } else {
    err = port->QueryInterface(out, attributes.iid);
    DAXLOG(s_neapSessionPortLog, DaxLogEx::LEVEL_DEBUG, "DaxCreateDataPortIAPNEAPSession: pvfs[0x%p]->QueryInterface(0x%p, %s) returned %e",
           static_cast<void*>(port), static_cast<void*>(out), attributes.iid, err);
  }
  // After success the caller's reference from QueryInterface remains; after a failure no one else
  // holds the object, and it goes away here.
  port->Release();
  return err;
}
