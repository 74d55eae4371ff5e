// The engine's vehicle-status messages: the device names the values it
// wants reported, the client learns which, and the client's status goes
// back with only those values.

#include <stddef.h>
#include <string.h>

#include "DaxIAP2.h"
#include "DaxLogEx.h"

namespace {

// One table of reportable values drives both directions, so a value's id, width and field are
// named in one place. A start message turns parameter ids into presence flags in
// m_vehicle_requested and calls the client. SendVehicleStatus checks a status against those flags
// before it encodes and sends it, and a stop message tells the client and clears them.
// TriggerVehicleCallback can repeat the start call for a client that was not there when the device
// asked. This state is used under m_feature_mutex, which stays held while the client is called.
const DaxLogEx::Description kIap2VehicleLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_vehicle_log(kIap2VehicleLogDescription);

enum : uint32_t {
  kIap2VehicleStatusUpdate = 0xA101,
};

/// One reportable value: its parameter id, where its presence flag and
/// value sit in the record, its width on the wire, and the line that
/// refuses it when the device did not ask for it.
struct Iap2VehicleValue {
  uint16_t id;
  size_t present;
  size_t value;
  // Either 2, sent as a 16-bit number, or 1, sent as the byte itself. The encoder's buffer holds
  // two bytes, so a larger width does not fit.
  uint8_t width;
  // Used as the log's format string with the object pointer and an error, so it must take those
  // two arguments in that order.
  const char* refused;
};

// Pastes Present onto the field name to find its flag, so range pairs with rangePresent. The
// message pieces are joined as adjacent literals, so what must be a string literal.
#define DAX_IAP2_VEHICLE_VALUE(id, field, width, what)                                                      \
  {                                                                                                          \
    id, offsetof(VelmoraIAPVehicleStatus, field##Present), offsetof(VelmoraIAPVehicleStatus, field), width, \
        "[0x%p]->SendVehicleStatus: " what " info is not requested: %e"                                     \
  }

// SendVehicleStatus adds parameters in table order. The ids have gaps (5, 7 and 8 are absent), so
// an entry is looked up by id, not by index.
const Iap2VehicleValue kIap2VehicleValues[] = {
    DAX_IAP2_VEHICLE_VALUE(3, range, 2, "range"),
    DAX_IAP2_VEHICLE_VALUE(4, temperature, 2, "temperature"),
    DAX_IAP2_VEHICLE_VALUE(6, rangeWarning, 1, "range warning"),
    DAX_IAP2_VEHICLE_VALUE(9, rangeGasoline, 2, "range (gasoline)"),
    DAX_IAP2_VEHICLE_VALUE(10, rangeDiesel, 2, "range (diesel)"),
    DAX_IAP2_VEHICLE_VALUE(11, rangeElectric, 2, "range (electric)"),
    DAX_IAP2_VEHICLE_VALUE(12, rangeCng, 2, "range (CNG)"),
    DAX_IAP2_VEHICLE_VALUE(13, rangeWarningGasoline, 1, "range warning (gasoline)"),
    DAX_IAP2_VEHICLE_VALUE(14, rangeWarningDiesel, 1, "range warning (diesel)"),
    DAX_IAP2_VEHICLE_VALUE(15, rangeWarningElectric, 1, "range warning (electric)"),
    DAX_IAP2_VEHICLE_VALUE(16, rangeWarningCng, 1, "range warning (CNG)"),
};

#undef DAX_IAP2_VEHICLE_VALUE

const Iap2VehicleValue* Iap2VehicleValueById(uint32_t id) {
  for (const auto& v : kIap2VehicleValues)
    if (v.id == id) return &v;
  return nullptr;
}

uint8_t* Iap2VehicleField(VelmoraIAPVehicleStatus* status, size_t offset) {
  return reinterpret_cast<uint8_t*>(status) + offset;
}
const uint8_t* Iap2VehicleField(const VelmoraIAPVehicleStatus& status, size_t offset) {
  return reinterpret_cast<const uint8_t*>(&status) + offset;
}

/// Holds the feature mutex for one scope.
class Iap2VehicleLock {
 public:
  explicit Iap2VehicleLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
  ~Iap2VehicleLock() { pthread_mutex_unlock(m_mutex); }
  Iap2VehicleLock(const Iap2VehicleLock&) = delete;
  Iap2VehicleLock& operator=(const Iap2VehicleLock&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

}  // namespace

// The caller must hold m_feature_mutex and have checked that m_vehicle_status is set. A failed
// allocation returns before the client is called; otherwise the client's own result comes back.
VelmoraError DaxIAP2::NotifyVehicleActivityLocked() {
  DaxSharedRef<VelmoraIAPVehicleStatus> copy;
  if (DaxSharedRef<VelmoraIAPVehicleStatus>::Make(&copy) != DAX_OK) {
    DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnVehicleActivity: error allocating memory: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  *copy.get() = m_vehicle_requested;
  // The client gets a snapshot in a separate record, so a later start or stop does not change it.
  // The 1 means started; the stop handler passes 0.
  return m_vehicle_status->OnVehicleActivity(1, copy);
}

// Flags add up over repeated starts until a stop clears them: a start with ids 3 and 4, then one
// with id 6, leaves three values allowed.
VelmoraError DaxIAP2::OnStartVehicleStatusUpdates(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartVehicleStatusUpdates()", self);
  const DaxIAP2Message::Group& params = message.Params();
  Iap2VehicleLock lock(&m_feature_mutex);
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    const Iap2VehicleValue* value = Iap2VehicleValueById(p.id);
    // Unknown ids are passed over before the length test, so an unknown parameter with content
    // does not fail the message.
    if (!value) continue;
    if (p.length != 0) {
      DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnStartVehicleStatusUpdates: invalid parameter %u, len = %zu: %e", self, p.id, p.length,
             DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    *Iap2VehicleField(&m_vehicle_requested, value->present) = 1;
  }
  // Without a client the request is still remembered, so TriggerVehicleCallback can deliver it
  // later.
  if (!m_vehicle_status) {
    m_vehicle_active = 1;
    return DAX_OK;
  }
  VelmoraError err = NotifyVehicleActivityLocked();
  if (err) {
    DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStartVehicleStatusUpdates: callback returned %e",
           self, err);
    return err;
  }
  // Set after the client has accepted, so a failed callback does not turn reporting on.
  m_vehicle_active = 1;
  return DAX_OK;
}

VelmoraError DaxIAP2::OnStopVehicleStatusUpdates(DaxIAP2Message&, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopVehicleStatusUpdates()", self);
  Iap2VehicleLock lock(&m_feature_mutex);
  if (m_vehicle_status) {
    VelmoraError err = m_vehicle_status->OnVehicleActivity(0, DaxSharedRef<VelmoraIAPVehicleStatus>());
    if (err) {
      DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnStopVehicleStatusUpdates: callback returned %e",
             self, err);
      // A client error ends the stop here, leaving the active mark and the requested flags as they
      // were.
      return err;
    }
  }
  m_vehicle_active = 0;
  // Without this, values requested in this session would still be allowed in the next one.
  m_vehicle_requested = VelmoraIAPVehicleStatus();
  return DAX_OK;
}

// Sends the whole status or nothing: the message is built locally, so a present value that was not
// requested, or a parameter that cannot be added, returns before the send. A status with no value
// present still sends a message, without parameters.
VelmoraError DaxIAP2::SendVehicleStatus(const VelmoraIAPVehicleStatus& status) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO,
         "[0x%p]->SendVehicleStatus(R=%u, T=%d, RW=%d, RG=%u, RD=%u, RE=%u, RC=%u, RWG=%d, RWD=%d, RWE=%d, RWC=%d)",
         self, status.range, status.temperature, status.rangeWarning, status.rangeGasoline, status.rangeDiesel,
         status.rangeElectric, status.rangeCng, status.rangeWarningGasoline, status.rangeWarningDiesel,
         status.rangeWarningElectric, status.rangeWarningCng);
  if (m_feature_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  // Held until the send returns, so a stop cannot clear the flags between the check and the send.
  Iap2VehicleLock lock(&m_feature_mutex);
  if (!m_vehicle_active) {
    DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendVehicleStatus: called while session is not active: %e",
           self, kFlowNotStarted);
    return kFlowNotStarted;
  }
  DaxIAP2Message message(kIap2VehicleStatusUpdate);
  for (const auto& value : kIap2VehicleValues) {
    if (!*Iap2VehicleField(status, value.present)) continue;
    if (!*Iap2VehicleField(m_vehicle_requested, value.present)) {
      DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR, value.refused, self, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    const uint8_t* field = Iap2VehicleField(status, value.value);
    uint8_t wire[2];
    if (value.width == 2) {
      uint16_t v = 0;
      memcpy(&v, field, sizeof v);
      // High byte first, whatever the host's byte order: 300 is 0x012C and goes out as 0x01, 0x2C.
      wire[0] = static_cast<uint8_t>(v >> 8);
      wire[1] = static_cast<uint8_t>(v);
    } else {
      wire[0] = *field;
    }
    if (message.Params().AddParam(value.id, wire, value.width) != DAX_OK) {
      DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendVehicleStatus: error writing packet payload: %e",
             self, DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  VelmoraError err = SendControlMessage(message, 0, true);
  if (err)
    DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SendVehicleStatus: error sending packet: %e", self,
           err);
  return err;
}

VelmoraError DaxIAP2::TriggerVehicleCallback() {
  DAXLOG(s_iap2_vehicle_log, DaxLogEx::LEVEL_INFO, "[0x%p]->TriggerVehicleCallback()", static_cast<void*>(this));
  if (m_feature_mutex_status != 0) return DAX_OK;
  Iap2VehicleLock lock(&m_feature_mutex);
  // The device core triggers only for a registered client; an engine
  // without a holder has nobody to tell.
  if (!m_vehicle_active || !m_vehicle_status) return DAX_OK;
  return NotifyVehicleActivityLocked();
}
