// The device object: creation and teardown, the sinks of the protocol
// devices, open and close with their bookkeeping, and the registration of
// the clients' feature callbacks.

#include "DaxClassFactory.h"
#include "DaxIAPDevice.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "base/DaxIAPSync.h"

namespace {

const DaxLogEx::Description kDeviceCoreLogDescription = {"Velmora/iAP/device", "DaxIAPDevice", 0};
const DaxLogEx::Logger s_deviceCoreLog(kDeviceCoreLogDescription);

// Create returns this value for whatever keeps the authentication component from being created.
// The underlying error appears only in the log line, so a caller can tell this case from the other
// creation failures but not its cause.
const VelmoraError kAuthUnavailable = 146;

// The resends the connection's close waits for before the transport goes:
// a stop lost on the way and then the acknowledgement of its first resend
// still leave the second resend to be acknowledged.
const uint32_t kCloseResends = 2;

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// A registration job bound to a device, a client's parameters and one of
// SetupCallbacks / ClearCallbacks; DeviceState runs a clone of it.
class ConnectorJob final : public DaxIAPCallable {
 public:
  // Both registration methods share this signature, so one job class serves opening and closing.
  // The choice between them is made where the job is built, and DeviceState never needs to know
  // the device's type.
  typedef VelmoraError (DaxIAPDevice::*Member)(DaxIAPOpenParameters&);
  // The job borrows the device and the parameters and owns neither. That holds because DeviceState
  // runs jobs synchronously: the parameters, often a caller's object or a local, need to live only
  // until OpenDevice or ClearCallbacks returns.
  ConnectorJob(DaxIAPDevice* device, DaxIAPOpenParameters* params, Member member)
      : m_device(device), m_params(params), m_member(member) {}
  VelmoraError Invoke() override { return (m_device->*m_member)(*m_params); }
  // Copies the pointers, not the parameters, so the clone works on the same DaxIAPOpenParameters
  // as the original. The result is null when memory runs out, which RunJob checks before it takes
  // a lock.
  DaxIAPCallable* Clone() const override { return new (std::nothrow) ConnectorJob(m_device, m_params, m_member); }

 private:
  DaxIAPDevice* m_device;
  DaxIAPOpenParameters* m_params;
  Member m_member;
};

}  // namespace

// ---------------------------------------------------------------- DeviceState

DeviceState::DeviceState(const void* owner)
    : m_owner(owner), m_status(kIdle), m_result(1), m_pending(1), m_instance(nullptr) {
  // A constructor has no return value, so the outcome of each mutex creation is kept in a status.
  // The destructor reads the same statuses, because destroying a mutex that was never initialised
  // is undefined behaviour.
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  m_callbacks_mutex_status = DaxIAPCreateNormalMutex(&m_callbacks_mutex) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

DeviceState::~DeviceState() {
  // Completions that still wait are dropped without a result. The list holds plain pointers and
  // does not own what they point to.
  m_pending.clear();
  if (m_callbacks_mutex_status == DAX_OK) pthread_mutex_destroy(&m_callbacks_mutex);
  if (m_mutex_status == DAX_OK) pthread_mutex_destroy(&m_mutex);
}

// The answer is a snapshot: the lock is released before the return, so the status can change
// before the caller acts on it. Must not be called with m_mutex held, since this method locks it
// itself.
uint32_t DeviceState::GetStatus() {
  pthread_mutex_lock(&m_mutex);
  uint32_t status = m_status;
  pthread_mutex_unlock(&m_mutex);
  return status;
}

// Takes no lock of its own; the caller must already hold m_mutex. At most one entry goes, the
// first that matches, and the others keep their order. A completion that is not listed is no
// error, which the failure path of OpenDevice relies on.
void DeviceState::RemovePending(DaxIAPOpenCompletion* completion) {
  for (uint32_t i = 0; i < m_pending.length(); ++i) {
    if (m_pending[i] == completion) {
      m_pending.remove(i, 1);
      return;
    }
  }
}

// Settles the state after a connection attempt or a lost connection and completes everyone who
// waits. The result is passed by reference because it is also an output: a 164 that arrives during
// opening is turned into DAX_OK, and OnIAPDeviceError reads the changed value afterwards to decide
// whether the device counts as removed.
void DeviceState::SetIAPOpenResult(VelmoraError& result) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::SetIAPOpenResult(%e)", m_owner, result);
  pthread_mutex_lock(&m_mutex);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::SetIAPOpenResult: -> m_status = %d", m_owner,
         static_cast<int>(m_status));
  // During opening, 164 does not end the attempt: the status stays kOpening, m_result is untouched
  // and the waiting completions stay listed for a later result. In any other status 164 is handled
  // like other errors and leads to kClosed.
  if (result == 164 && m_status == kOpening) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::SetIAPOpenResult: <- stunned: m_status = %d",
           m_owner, static_cast<int>(m_status));
    result = DAX_OK;
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  m_status = result == DAX_OK ? kOpen : kClosed;
  // The constructor's 1 means no result yet and 0 means success; both may be replaced, but the
  // first error stays. For example, 1 becomes 0 on a successful open, then DAXERR_NOT_CONNECTED
  // when the link is lost, and a further error leaves that value alone.
  if (m_result == 0 || m_result == 1) {
    m_result = result;
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::SetIAPOpenResult: set m_result = %e", m_owner,
           m_result);
  }
  // Completions are served in the order they were added, and each leaves the list before its
  // SetResult runs, so none is served twice. SetResult is called with m_mutex held; an
  // implementation that calls back into a DeviceState method that locks m_mutex would wait on its
  // own thread.
  while (m_pending.length()) {
    DaxIAPOpenCompletion* completion = m_pending[0];
    m_pending.remove(0, 1);
    completion->SetResult(m_result);
  }
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::SetIAPOpenResult: <- m_status = %d", m_owner,
         static_cast<int>(m_status));
  pthread_mutex_unlock(&m_mutex);
}

// Runs a registration job under m_callbacks_mutex, so that registering and clearing for different
// clients cannot interleave. This is a separate lock from m_mutex, which the callers here have
// released by now; the job may therefore take its time without blocking status queries or results.
VelmoraError DeviceState::RunJob(const DaxIAPCallable& job) {
  DaxIAPCallable* clone = job.Clone();
  if (!clone) return DAXERR_OUT_OF_MEMORY;
  pthread_mutex_lock(&m_callbacks_mutex);
  VelmoraError err = clone->Invoke();
  pthread_mutex_unlock(&m_callbacks_mutex);
  delete clone;
  return err;
}

// Books a client's open and then runs its registration job. What happens to the completion depends
// on the status: closed refuses it, open answers it at once or queues it for a re-open, and idle
// or opening queues it until SetIAPOpenResult. The bookkeeping comes before the job, so a result
// that arrives while callbacks are being registered still finds the completion in the list.
VelmoraError DeviceState::OpenDevice(DaxIAPOpenCompletion* completion, uint8_t reopen, const DaxIAPCallable& job,
                                     uint8_t connector) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE,
         "[0x%p]->DeviceState::OpenDevice(): device = 0x%p, re-open = %s, connector = %s", m_owner,
         const_cast<void*>(m_owner), YesNo(reopen), YesNo(connector));
  pthread_mutex_lock(&m_mutex);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: -> m_status = %d", m_owner,
         static_cast<int>(m_status));
  // kClosed is final as far as this method goes: no open, re-open or connector gets past it, and
  // the job is not run, so nothing has to be undone.
  if (m_status == kClosed) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: <-+ m_status = %d, result = %e", m_owner,
           static_cast<int>(m_status), DAXERR_NOT_CONNECTED);
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_CONNECTED;
  }
  if (m_status == kOpen) {
    // A late client of an open device gets the stored result immediately, before its callbacks are
    // registered by the job below. A re-open starts a new connection attempt, so its completion
    // has to wait for that attempt's result instead.
    if (!reopen) {
      completion->SetResult(m_result);
    } else if (m_pending.append(completion)) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: <-~ m_status = %d, result = %e",
             m_owner, static_cast<int>(m_status), DAXERR_OUT_OF_MEMORY);
      pthread_mutex_unlock(&m_mutex);
      return DAXERR_OUT_OF_MEMORY;
    }
  } else if (reopen) {
    // A re-open needs an established connection to replace. While the device is idle or still
    // opening it is refused before anything is queued or registered.
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: <-= m_status = %d, re-open, result = %e",
           m_owner, static_cast<int>(m_status), DAXERR_NOT_AVAILABLE);
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  } else {
    if (m_pending.append(completion)) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: <-= m_status = %d, result = %e",
             m_owner, static_cast<int>(m_status), DAXERR_OUT_OF_MEMORY);
      pthread_mutex_unlock(&m_mutex);
      return DAXERR_OUT_OF_MEMORY;
    }
    // Only the first open moves the state on; clients that come during kOpening just join the
    // list. A connector's completion is remembered as m_instance, and CloseDevice compares against
    // it to recognise the close that ends the connection.
    if (m_status == kIdle) m_status = kOpening;
    if (connector) m_instance = completion;
  }
  pthread_mutex_unlock(&m_mutex);

  VelmoraError err = RunJob(job);
  if (err) {
    pthread_mutex_lock(&m_mutex);
    // The lock was released during the job, so the state is looked at again. In kOpening, or for a
    // re-open, the completion may still be queued and must go, because the caller learns of the
    // failure from the return value. If a result came in meanwhile, SetIAPOpenResult has already
    // emptied the list and there is nothing to take back.
    if (reopen || m_status == kOpening) {
      RemovePending(completion);
      if (connector && m_instance == completion) m_instance = nullptr;
    }
    pthread_mutex_unlock(&m_mutex);
  }
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::OpenDevice: <-- m_status = %d, result = %e", m_owner,
         static_cast<int>(GetStatus()), err);
  return err;
}

// Ends one client's part in the device and tells CloseIAP two things: through closed_connector,
// whether the whole connection must go, and through the return value, the status found. Apart from
// the idle case the status is not changed here; it moves when SetIAPOpenResult runs.
uint32_t DeviceState::CloseDevice(DaxIAPOpenCompletion* completion, bool* closed_connector) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::CloseDevice(): device = 0x%p", m_owner,
         const_cast<void*>(m_owner));
  pthread_mutex_lock(&m_mutex);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::CloseDevice: -> m_instance = 0x%p, m_status = %d",
         m_owner, static_cast<void*>(m_instance), static_cast<int>(m_status));
  *closed_connector = false;
  // Closing a device that was never opened marks it closed, so a later OpenDevice returns
  // DAXERR_NOT_CONNECTED. No completion can be waiting here, since queuing one from idle changes
  // the status to kOpening in the same locked section.
  if (m_status == kIdle) {
    m_status = kClosed;
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::CloseDevice: <-+ m_status = %d", m_owner,
           static_cast<int>(m_status));
    pthread_mutex_unlock(&m_mutex);
    return kClosed;
  }
  // A client's open still waiting ends with its close, whether or not a
  // connector is recorded: without one nothing else would ever complete it.
  if (completion != m_instance) {
    for (uint32_t i = 0; i < m_pending.length(); ++i) {
      if (m_pending[i] == completion) {
        m_pending.remove(i, 1);
        completion->SetResult(DAXERR_NOT_CONNECTED);
        break;
      }
    }
  }
  // Forgetting the instance makes this a one-time event: a second close with the same completion
  // reports false and does not disconnect again.
  if (m_instance && completion == m_instance) {
    m_instance = nullptr;
    *closed_connector = true;
  }
  uint32_t status = m_status;
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::CloseDevice: <-- connector = %s, m_status = %d", m_owner,
         *closed_connector ? "true" : "false", static_cast<int>(status));
  pthread_mutex_unlock(&m_mutex);
  return status;
}

// Runs the job whatever the status is, so callbacks can be taken back before, during and after a
// connection. It returns the job's own error, or DAXERR_OUT_OF_MEMORY if the job could not be
// cloned.
VelmoraError DeviceState::ClearCallbacks(const DaxIAPCallable& job) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::ClearCallbacks()", m_owner);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::ClearCallbacks: -> m_status = %d", m_owner,
         static_cast<int>(GetStatus()));
  VelmoraError err = RunJob(job);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->DeviceState::ClearCallbacks: <- m_status = %d", m_owner,
         static_cast<int>(GetStatus()));
  return err;
}

// -------------------------------------------------------- UpdateSubscriptions

UpdateSubscriptions::UpdateSubscriptions() : m_libraries(1) {
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex) == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  for (uint8_t& f : m_flags) f = 0;
}

UpdateSubscriptions::~UpdateSubscriptions() {
  // The list owns its strings through raw pointers, so they are deleted one by one before the
  // array is emptied; clear() alone would leak them.
  for (uint32_t i = 0; i < m_libraries.length(); ++i) delete m_libraries[i];
  m_libraries.clear();
  if (m_mutex_status == DAX_OK) pthread_mutex_destroy(&m_mutex);
}

void UpdateSubscriptions::ClearFlags() {
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < 15; ++i) m_flags[i] = 0;
  pthread_mutex_unlock(&m_mutex);
}

// Notes that a subscription was started, but only if the start succeeded. The result is handed
// back unchanged, so a caller can wrap the start call and return the whole expression. An
// out-of-range flag is ignored and does not turn a success into an error.
VelmoraError UpdateSubscriptions::SetFlag(uint32_t flag, VelmoraError result) {
  if (result == DAX_OK && flag < 16) {
    pthread_mutex_lock(&m_mutex);
    m_flags[flag] = 1;
    pthread_mutex_unlock(&m_mutex);
  }
  return result;
}

// Reads and clears the flag in one locked step, so of two threads that stop the same subscription
// only one sees 1 and sends the stop. Flag 1 also carries the list of libraries, which is emptied
// along with it.
uint8_t UpdateSubscriptions::TestAndClear(uint32_t flag, DaxArray<DaxString*>* libraries) {
  if (flag >= 16) return 0;
  pthread_mutex_lock(&m_mutex);
  uint8_t was = m_flags[flag];
  m_flags[flag] = 0;
  if (flag == 1) {
    // The swap gives the caller the strings and, with them, the duty to delete them. The loop
    // below then frees whatever the caller's array held before, which is nothing for the fresh
    // array StopClientSubscriptions passes. Without an output array the same loop frees the
    // recorded libraries themselves.
    if (libraries) libraries->swap(m_libraries);
    for (uint32_t i = 0; i < m_libraries.length(); ++i) delete m_libraries[i];
    m_libraries.clear();
  }
  pthread_mutex_unlock(&m_mutex);
  return was;
}

// Records a started library subscription under its id, once per id however often it is started. As
// in SetFlag, the start's result passes through, and a failed start leaves no trace.
VelmoraError UpdateSubscriptions::AddLibrary(uint32_t flag, const char* uid, VelmoraError result) {
  if (result != DAX_OK || flag >= 16) return result;
  pthread_mutex_lock(&m_mutex);
  bool listed = false;
  for (uint32_t i = 0; i < m_libraries.length() && !listed; ++i) listed = m_libraries[i]->cmp(uid) == 0;
  if (!listed) {
    // The list has room for 128 libraries at first and doubles when full.
    if (m_libraries.capacity() == 0) m_libraries.reserve(128);
    // The list grows by doubling: with 128 entries present, the next addition reserves 256 before
    // it appends.
    if (m_libraries.length() == m_libraries.capacity()) m_libraries.reserve(m_libraries.capacity() * 2);
    DaxString* copy = new (std::nothrow) DaxString;
    // Once the list has taken the string, copy is set to null and the delete below does nothing.
    // If the assignment or the append fails, copy still points to the string and is freed there.
    // The flag is raised in either case, so with flag 1 the close of the connection still stops
    // all library updates.
    if (copy && copy->assign(uid) == DAX_OK && m_libraries.append(copy) == DAX_OK) copy = nullptr;
    delete copy;
  }
  m_flags[flag] = 1;
  pthread_mutex_unlock(&m_mutex);
  return result;
}

// Takes one library off the list and returns whether the flag was set before, not whether the id
// was found. The flag stays up as long as a library remains: with A and B listed, removing A
// leaves it at 1 and removing B brings it to 0, while both calls return 1.
uint8_t UpdateSubscriptions::RemoveLibrary(uint32_t flag, const char* uid) {
  if (flag >= 16) return 0;
  if (!uid) uid = "";
  pthread_mutex_lock(&m_mutex);
  uint8_t was = m_flags[flag];
  if (was) {
    for (uint32_t i = 0; i < m_libraries.length(); ++i) {
      if (m_libraries[i]->cmp(uid) == 0) {
        delete m_libraries[i];
        m_libraries.remove(i, 1);
        break;
      }
    }
    m_flags[flag] = m_libraries.length() ? 1 : 0;
  }
  pthread_mutex_unlock(&m_mutex);
  return was;
}

// ------------------------------------------------------------- DaxIAPDevice

DaxIAPDevice::DaxIAPDevice()
    : m_create_count(0),
      m_options(nullptr),
      m_pool(nullptr),
      m_detect_mutex_status(-1),
      m_state(this),
      m_locinfo("IAPLocationInfo", this, s_deviceCoreLog),
      m_power("IAPPowerUpdates", this, s_deviceCoreLog),
      m_communications("IAPCommunications", this, s_deviceCoreLog),
      m_vehicle("IAPVehicleStatus", this, s_deviceCoreLog),
      m_bluetooth("IAPBluetoothUpdates", this, s_deviceCoreLog),
      m_mediaLibAccess("IAPMediaLibraryAccess", this, s_deviceCoreLog),
      m_destinfo("IAPDestinationInfo", this, s_deviceCoreLog),
      m_wifiinfo("IAPWiFiInfoSharing", this, s_deviceCoreLog),
      m_asstouch("IAPAssistiveTouch", this, s_deviceCoreLog),
      m_oobbtpairing("IAPOOBBTPairing", this, s_deviceCoreLog),
      m_voiceover("IAPVoiceOver", this, s_deviceCoreLog),
      m_routeguidance("IAPRouteGuidance", this, s_deviceCoreLog),
      m_appdiscovery("IAPAppDiscovery", this, s_deviceCoreLog),
      m_bluetoothpairing("IAPBluetoothPairing", this, s_deviceCoreLog) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
  // The executor is logged by address because the feature holders and announce targets are all
  // created with this one object.
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CallbackExecutor: 0x%p", static_cast<void*>(this),
         static_cast<void*>(&m_callback_executor));
}

DaxIAPDevice::~DaxIAPDevice() {
  // Covers a device released without an explicit Delete, including one whose Create stopped
  // halfway. If Delete has already run, its counter makes this call return early.
  Delete();
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
}

// A successful query adds a reference, which the caller must release. An id other than this
// interface's goes to the base class, which then decides on the result.
VelmoraError DaxIAPDevice::QueryInterface(void** out, const char* iid) {
  if (iid == IDaxIAPDevice::iid) {
    if (!out) return DAXERR_INVALID_ARG;
    AddRef();
    *out = static_cast<IDaxIAPDevice*>(this);
    return DAX_OK;
  }
  return DaxDeviceClass::QueryInterface(out, iid);
}

// Without options, as before Create or after Delete, the answer is 1.
uint32_t DaxIAPDevice::OptionEnabled(const char* name) {
  // Both protocols are on unless the engine's options switch one off.
  return m_options ? static_cast<uint32_t>(m_options->GetOptionInt(name, 1)) : 1;
}

// Logs and returns from the enclosing method on the first failing step. It undoes nothing; what
// earlier steps built is left for Delete. The text must be a string literal, since it is joined to
// the format string by the preprocessor's concatenation, and the do/while form lets the macro
// stand as one statement.
#define CREATE_STEP(expr, text)                                                                       \
  do {                                                                                                \
    VelmoraError step_err = (expr);                                                                   \
    if (step_err) {                                                                                   \
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: " text " returned %e", static_cast<void*>(this), \
             step_err);                                                                               \
      return step_err;                                                                                \
    }                                                                                                 \
  } while (0)

// Builds the device in dependency order: base class, address and options, locks, the callback
// executor, then the feature holders that are given the executor, and last the authentication
// component, which needs the options. The protocol devices are not made here; that starts with
// OpenIAP.
VelmoraError DaxIAPDevice::Create(DaxClassAttributes& attrs) {
  // Setting the counter to 0 arms Delete again, so that a device that was deleted and then created
  // once more is also torn down once more.
  int32_t old = __atomic_exchange_n(&m_create_count, 0, __ATOMIC_SEQ_CST);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", static_cast<void*>(this), old);
  CREATE_STEP(DaxDeviceClass::Create(attrs), "DaxDeviceClass::Create(attrs)");
  // A missing address, an empty one and a failure to copy it all end as DAXERR_INVALID_ARG.
  if (!attrs.url || !*attrs.url || m_url.assign(attrs.url)) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: url.empty() -> %e", static_cast<void*>(this),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxSafeRelease(m_options);
  if (!attrs.io.options) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: options.empty() -> %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The device takes its own reference to the options, because it reads them after Create has
  // returned, for instance in OptionEnabled. Delete releases it.
  attrs.io.options->AddRef();
  m_options = attrs.io.options;
  // The mutex status doubles as a guard against a second Create without a Delete in between. It
  // starts at -1, so the first Create initialises the mutex; a second one finds DAX_OK and fails
  // with DAXERR_NOT_AVAILABLE instead of initialising a live mutex again. Delete puts back -1.
  CREATE_STEP(m_detect_mutex_status == DAX_OK
                  ? DAXERR_NOT_AVAILABLE
                  : (m_detect_mutex_status = DaxIAPCreateNormalMutex(&m_detect_mutex) == 0 ? DAX_OK
                                                                                           : DAXERR_OUT_OF_MEMORY),
              "detect mutex.Create()");
  CREATE_STEP(m_state.CreationStatus(), "m_state.Create()");
  m_subsystems.ClearFlags();
  CREATE_STEP(m_subsystems.CreationStatus(), "m_subsystems.Create()");
  CREATE_STEP(m_components.lock.CreationResult(), "m_components.Create()");
  CREATE_STEP(m_callback_executor.Create(), "m_callback_executor.Create()");
  CREATE_STEP(m_eap.Create(), "m_eap.Create()");
  CREATE_STEP(m_locinfo.Create(&m_callback_executor), "m_locinfo.Create()");
  CREATE_STEP(m_power.Create(&m_callback_executor), "m_power.Create()");
  CREATE_STEP(m_communications.Create(&m_callback_executor), "m_communications.Create()");
  CREATE_STEP(m_vehicle.Create(&m_callback_executor), "m_vehicle.Create()");
  CREATE_STEP(m_bluetooth.Create(&m_callback_executor), "m_bluetooth.Create()");
  CREATE_STEP(m_mediaLibAccess.Create(&m_callback_executor), "m_mediaLibAccess.Create()");
  CREATE_STEP(m_destinfo.Create(&m_callback_executor), "m_destinfo.Create()");
  CREATE_STEP(m_wifiinfo.Create(&m_callback_executor), "m_wifiinfo.Create()");
  CREATE_STEP(m_asstouch.Create(&m_callback_executor), "m_asstouch.Create()");
  CREATE_STEP(m_oobbtpairing.Create(&m_callback_executor), "m_oobbtpairing.Create()");
  CREATE_STEP(m_voiceover.Create(&m_callback_executor), "m_voiceover.Create()");
  CREATE_STEP(m_routeguidance.Create(&m_callback_executor), "m_routeguidance.Create()");
  CREATE_STEP(m_appdiscovery.Create(&m_callback_executor), "m_appdiscovery.Create()");
  CREATE_STEP(m_bluetoothpairing.Create(&m_callback_executor), "m_bluetoothpairing.Create()");

  // The authentication component, through the engine's device registry.
  DaxSafeRelease(m_components.auth);
  DaxString auth_url;
  m_options->GetOption(DAXOPTION_IAP_AUTH_URL, &auth_url);
  DaxClassIO io = {};
  io.options = m_options;
  void* auth = nullptr;
  // The registry returns an untyped pointer for the requested interface id. The cast further down
  // is valid only because that id and the cast name the same interface, so the two must be changed
  // together.
  VelmoraError err = g_class_factory.Devices().Create(&auth, auth_url.c_str(), "DaxAppleAuth", IDaxAppleAuth::iid, io,
                                                      0, nullptr);
  // A null component counts as a failure even when the error is zero, so m_components.auth is set
  // whenever Create succeeds.
  if (err || !auth) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: g_class_factory.CreateDevice(%s) returned %e -> rewriting to %e",
           static_cast<void*>(this), "IDaxAppleAuth", err, kAuthUnavailable);
    return kAuthUnavailable;
  }
  m_components.auth = static_cast<IDaxAppleAuth*>(auth);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

#undef CREATE_STEP

// Tears the device down at most once per Create. The order matters: the connection ends first,
// then the feature holders shut down, then the accessory sessions and the executor the holders
// were created with, and only then go the components, pool and options.
VelmoraError DaxIAPDevice::Delete() {
  // The atomic increment returns the old value, so only the caller that sees 0 does the work.
  // After Create sets 0, an explicit Delete gets 0 and proceeds, and the destructor's call gets 1
  // and returns. Because the counter also starts at 0, a device that was never created takes the
  // full path.
  int32_t old = __atomic_fetch_add(&m_create_count, 1, __ATOMIC_SEQ_CST);
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete(): count = %d", static_cast<void*>(this), old);
  if (old != 0) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", static_cast<void*>(this));
    return DAX_OK;
  }
  uint32_t status = m_state.GetStatus();
  // Only these two states can have a connection behind them; idle and closed devices skip the
  // disconnection.
  if (status == DeviceState::kOpening || status == DeviceState::kOpen) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() called without closing the device!",
           static_cast<void*>(this));
    DisconnectDevice(19);
  }
  m_appdiscovery.Shutdown();
  m_routeguidance.Shutdown();
  m_voiceover.Shutdown();
  m_oobbtpairing.Shutdown();
  m_asstouch.Shutdown();
  m_wifiinfo.Shutdown();
  m_destinfo.Shutdown();
  m_mediaLibAccess.Shutdown();
  m_bluetooth.Shutdown();
  m_vehicle.Shutdown();
  m_communications.Shutdown();
  m_power.Shutdown();
  m_locinfo.Shutdown();
  m_bluetoothpairing.Shutdown();
  // Also without announce targets: a reader may wait on a session that no
  // application accepted, and only the registry's end wakes it.
  m_eap.Delete();
  m_callback_executor.Delete();
  if (m_detect_mutex_status == DAX_OK) {
    pthread_mutex_destroy(&m_detect_mutex);
    // Keeps a later teardown from destroying the mutex twice and lets a new Create pass its check.
    m_detect_mutex_status = -1;
  }
  // The components outlive a disconnection only when none ran; the
  // authentication component is the device's for its whole life.
  m_components.lock.Lock();
  m_components.ReleaseConnection();
  DaxSafeRelease(m_components.auth);
  m_components.lock.Unlock();
  DaxSafeRelease(m_pool);
  DaxSafeRelease(m_options);
  m_url.clear();
  DaxDeviceClass::Delete();
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returned", static_cast<void*>(this));
  return DAX_OK;
}

// Reduces what a protocol device reports to two cases: 164 goes through as it is, and any other
// value, even DAX_OK, becomes DAXERR_NOT_CONNECTED. This path can therefore never mark the device
// as open.
void DaxIAPDevice::OnIAPDeviceError(VelmoraError error) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_INFO, "[0x%p]->OnIAPDeviceError(%e)", static_cast<void*>(this), error);
  if (error != 164) error = DAXERR_NOT_CONNECTED;
  m_state.SetIAPOpenResult(error);
  // SetIAPOpenResult may have changed error to DAX_OK for a 164 during opening. The attempt then
  // goes on, and the announce targets must not be told that the device has gone.
  if (error && m_eap.HasAnnounceTargets()) m_eap.HandleDeviceRemoved();
}

VelmoraError DaxIAPDevice::OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& packet) {
  return m_eap.OnEAPSessionActivity(record, packet);
}

// ------------------------------------------------------------- open / close

void DaxIAPDevice::FillHolderReferences(DaxIAPOpenParameters* params) {
  // The protocol devices call the device's holders, never a client: plain
  // references, which count nothing and dispose of nothing.
  params->location_info = DaxSharedRef<IDaxIAPLocationInfo>::Plain(&m_locinfo);
  params->power_updates = DaxSharedRef<IDaxIAPPowerUpdates>::Plain(&m_power);
  params->communications = DaxSharedRef<IDaxIAPCommunications>::Plain(&m_communications);
  params->vehicle_status = DaxSharedRef<IDaxIAPVehicleStatus>::Plain(&m_vehicle);
  params->bluetooth_updates = DaxSharedRef<IDaxIAPBluetoothUpdates>::Plain(&m_bluetooth);
  params->destination_info = DaxSharedRef<IDaxIAPDestinationInfo>::Plain(&m_destinfo);
  params->wifi_info_sharing = DaxSharedRef<IDaxIAPWiFiInfoSharing>::Plain(&m_wifiinfo);
  params->assistive_touch = DaxSharedRef<IDaxIAPAssistiveTouch>::Plain(&m_asstouch);
  params->oob_bt_pairing = DaxSharedRef<IDaxIAPOOBBTPairing>::Plain(&m_oobbtpairing);
  params->voice_over = DaxSharedRef<IDaxIAPVoiceOver>::Plain(&m_voiceover);
  params->route_guidance = DaxSharedRef<IDaxIAPRouteGuidance>::Plain(&m_routeguidance);
  params->app_discovery = DaxSharedRef<IDaxIAPAppDiscovery>::Plain(&m_appdiscovery);
  params->bluetooth_pairing = DaxSharedRef<IDaxIAPBluetoothPairing>::Plain(&m_bluetoothpairing);
}

// Makes the parameter set for the protocol devices from a client's: the settings are copied, but
// the callback references are the device's holders, so clients can come and go without the
// protocol side noticing. m_pool must be set beforehand. A failed copy of the transport options is
// returned after the other fields are filled in.
VelmoraError DaxIAPDevice::BuildProtocolParameters(DaxIAPOpenParameters& client, DaxIAPOpenParameters* protocol) {
  protocol->SetPool(m_pool);
  protocol->identification_result = client.identification_result;
  FillHolderReferences(protocol);
  protocol->max_probe_attempts = client.max_probe_attempts;
  VelmoraError err = protocol->transport_options.assign(client.transport_options);
  protocol->connector = client.connector;
  protocol->strict = client.strict;
  protocol->full_authentication = client.full_authentication;
  protocol->carplay = client.carplay;
  protocol->media_engine_off = client.media_engine_off;
  protocol->reopen = client.reopen;
  return err;
}

// Registers the client and, if it is the connector or asks for a re-open, starts the connection.
// The outcome of the connection arrives through the completion; the return value covers only the
// steps taken here.
VelmoraError DaxIAPDevice::OpenIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void*) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OpenIAP()", static_cast<void*>(this));
  if (!completion) return DAXERR_INVALID_ARG;
  VelmoraError err = m_state.OpenDevice(completion, params.reopen,
                                        ConnectorJob(this, &params, &DaxIAPDevice::SetupCallbacks), params.connector);
  if (err) return err;
  // An ordinary client is done at this point. Its completion either has its result already or
  // waits for the connection that a connector makes.
  if (!params.connector && !params.reopen) return DAX_OK;

  bool internal = params.identification_pool == nullptr;
  if (!internal) {
    // The new reference is taken before the old pool is released. If a client passes the pool that
    // m_pool already holds, the opposite order could drop its last reference before it is taken up
    // again.
    params.identification_pool->AddRef();
    DaxSafeRelease(m_pool);
    m_pool = params.identification_pool;
  } else {
    // No pool of the client's: the device identifies with its own, seeded
    // with the sample rates, and completes it when it connects.
    DaxSafeRelease(m_pool);
    err = DaxCreatePool(&m_pool);
    if (!err) err = add_to_metapool(m_pool, sample_rate_meta_entries, sample_rate_meta_entries_count);
    if (err) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->OpenIAP: creating the identification pool returned %e",
             static_cast<void*>(this), err);
      bool closed_connector = false;
      // The open has been booked and the callbacks registered by now, so both are taken back
      // before the error is returned.
      m_state.CloseDevice(completion, &closed_connector);
      m_state.ClearCallbacks(ConnectorJob(this, &params, &DaxIAPDevice::ClearCallbacks));
      return err;
    }
  }
  DaxIAPOpenParameters protocol;
  err = BuildProtocolParameters(params, &protocol);
  if (!err) err = ConnectIAP(protocol, completion, internal);
  return err;
}

// Sends the stops for one client that leaves while the connection stays up. A stop goes out only
// if the client had registered the feature and the matching flag is set. The client's reference is
// tested first on purpose: TestAndClear clears as it reads, so calling it for a feature this
// client does not have would lose another client's record.
void DaxIAPDevice::StopClientSubscriptions(DaxIAPOpenParameters& params) {
  // Held to the end of the method, so the protocol device pointers read below stay valid while the
  // stops are sent.
  UpgradableLock::SharedGuard shared(&m_components.lock);
  DaxIAP2ProtocolDevice* iap2 = m_components.iap2;
  if (iap2) {
    if (params.power_updates && m_subsystems.TestAndClear(2)) iap2->StopPowerUpdates(0);
    if (params.communications) {
      if (m_subsystems.TestAndClear(5)) iap2->StopListUpdates(0);
      if (m_subsystems.TestAndClear(4)) iap2->StopCommunicationsUpdates(0);
      if (m_subsystems.TestAndClear(3)) iap2->StopCallStateUpdates(0);
    }
    if (params.bluetooth_updates && m_subsystems.TestAndClear(6)) iap2->StopBluetoothConnectionUpdates(0);
    if (params.media_library_access) {
      // Updates are stopped library by library, so the recorded ids are needed here. TestAndClear
      // moves them into this array, which makes this method their owner; they are deleted outside
      // the flag test, after the last use of their text.
      DaxArray<DaxString*> libraries(1);
      if (m_subsystems.TestAndClear(1, &libraries)) {
        for (uint32_t i = 0; i < libraries.length(); ++i) iap2->StopMediaLibraryUpdates(libraries[i]->c_str());
      }
      for (uint32_t i = 0; i < libraries.length(); ++i) delete libraries[i];
      if (m_subsystems.TestAndClear(0)) iap2->StopMediaLibraryInformation();
    }
    if (params.destination_info && m_subsystems.TestAndClear(7)) iap2->StopDestinationInformation();
    if (params.assistive_touch) {
      if (m_subsystems.TestAndClear(9)) iap2->StopAssistiveTouchInformation();
      if (m_subsystems.TestAndClear(8)) iap2->StopAssistiveTouch();
    }
    if (params.voice_over) {
      // Cursor updates end before the voice-over updates, and those before voice-over itself, so
      // the dependent parts stop first. Assistive touch above follows the same pattern.
      if (m_subsystems.TestAndClear(12)) iap2->StopVoiceOverCursorUpdates();
      if (m_subsystems.TestAndClear(11)) iap2->StopVoiceOverUpdates();
      if (m_subsystems.TestAndClear(10)) iap2->StopVoiceOver();
    }
    if (params.route_guidance && m_subsystems.TestAndClear(13)) iap2->StopRouteGuidanceUpdates(0, nullptr);
    if (params.app_discovery && m_subsystems.TestAndClear(14)) iap2->StopAppDiscoveryUpdates();
  } else if (m_components.iap1) {
    // On an iAP1 connection the Bluetooth updates are the only client subscription stopped here.
    if (params.bluetooth_updates && m_subsystems.TestAndClear(6)) m_components.iap1->StopBluetoothConnectionUpdates();
  }
}

void DaxIAPDevice::StopConnectionSubscriptions() {
  UpgradableLock::SharedGuard shared(&m_components.lock);
  // An iAP1 device's notifications go off on the link that still runs: the
  // engine's Delete comes after the transport's abort, too late for them.
  // Only once open: before, the connection is still creating the device.
  if (m_components.iap1 && m_state.GetStatus() == DeviceState::kOpen) m_components.iap1->SwitchNotificationsOff();
  DaxIAP2ProtocolDevice* iap2 = m_components.iap2;
  if (!iap2) return;
  // The connection ends: nothing waits for the device, but the stops go
  // out before the transport does, so that the device does not keep
  // sending to an accessory that is gone.
  // Everything any client started is stopped, and nothing starts again
  // on the way out (the end of the media-library information would restart
  // the now-playing updates without its own properties).
  bool sent = iap2->BeginClose();
  if (m_subsystems.TestAndClear(2)) sent |= iap2->StopPowerUpdates(0) == DAX_OK;
  if (m_subsystems.TestAndClear(3)) sent |= iap2->StopCallStateUpdates(0) == DAX_OK;
  if (m_subsystems.TestAndClear(4)) sent |= iap2->StopCommunicationsUpdates(0) == DAX_OK;
  if (m_subsystems.TestAndClear(5)) sent |= iap2->StopListUpdates(0) == DAX_OK;
  if (m_subsystems.TestAndClear(6)) sent |= iap2->StopBluetoothConnectionUpdates(0) == DAX_OK;
  // No array is passed, so TestAndClear frees the recorded ids: a single call stops all libraries
  // and needs no names. That call's outcome is not looked at, hence sent is simply set.
  if (m_subsystems.TestAndClear(1)) {
    iap2->StopAllMediaLibraryUpdates(0);
    sent = true;
  }
  if (m_subsystems.TestAndClear(0)) sent |= iap2->StopMediaLibraryInformation() == DAX_OK;
  if (m_subsystems.TestAndClear(7)) sent |= iap2->StopDestinationInformation() == DAX_OK;
  if (m_subsystems.TestAndClear(9)) sent |= iap2->StopAssistiveTouchInformation() == DAX_OK;
  if (m_subsystems.TestAndClear(8)) sent |= iap2->StopAssistiveTouch() == DAX_OK;
  if (m_subsystems.TestAndClear(12)) sent |= iap2->StopVoiceOverCursorUpdates() == DAX_OK;
  if (m_subsystems.TestAndClear(11)) sent |= iap2->StopVoiceOverUpdates() == DAX_OK;
  if (m_subsystems.TestAndClear(10)) sent |= iap2->StopVoiceOver() == DAX_OK;
  if (m_subsystems.TestAndClear(13)) sent |= iap2->StopRouteGuidanceUpdates(0, nullptr) == DAX_OK;
  if (m_subsystems.TestAndClear(14)) sent |= iap2->StopAppDiscoveryUpdates() == DAX_OK;
  // With nothing on the way there is nothing to wait for, and the close continues at once.
  if (!sent) return;
  // The wait has an upper bound, so a silent device delays the close but cannot block it. Running
  // out of time is only logged, because the connection ends in either case.
  VelmoraError err = iap2->WaitUntilAcknowledged(iap2->AcknowledgementBoundMs(kCloseResends));
  if (err)
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->CloseIAP: the stops were not acknowledged: %e",
           static_cast<void*>(this), err);
}

// Takes a client out in a fixed order: bookkeeping, stops, disconnection if this was the
// connector, and callbacks last. The connector's close ends the connection for all clients;
// another client's close stops only its own features, and only while the device is open. With a
// valid completion the result is always DAX_OK.
VelmoraError DaxIAPDevice::CloseIAP(DaxIAPOpenParameters& params, DaxIAPOpenCompletion* completion, void*) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_DEBUG, "[0x%p]->CloseIAP()", static_cast<void*>(this));
  if (!completion) return DAXERR_INVALID_ARG;
  bool closed_connector = false;
  uint32_t status = m_state.CloseDevice(completion, &closed_connector);
  // The stops need the running link, so they come before the disconnection. The shared component
  // lock they take is released when the method returns, before DisconnectDevice is called.
  if (closed_connector) StopConnectionSubscriptions();
  if (closed_connector)
    DisconnectDevice(DAXERR_NOT_CONNECTED);
  else if (status == DeviceState::kOpen)
    StopClientSubscriptions(params);
  m_state.ClearCallbacks(ConnectorJob(this, &params, &DaxIAPDevice::ClearCallbacks));
  return DAX_OK;
}

namespace {

// One feature's holder with the client's reference and the words of its
// failure line.
template <class I>
VelmoraError Register(const void* device, CallbackHolder<I>& holder, const DaxSharedRef<I>& client, uint8_t reopen,
                      const char* feature) {
  // A feature the client did not supply is no error, so SetupCallbacks can pass every reference
  // without testing it.
  if (!client) return DAX_OK;
  VelmoraError err = holder.SetCallbackInterface(client, reopen);
  if (err)
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetupCallbacks: %s SetCallbackInterface() returned: %e", device,
           feature, err);
  return err;
}

}  // namespace

// The job behind OpenDevice: puts the client's references into the device's holders, which the
// protocol devices call. It stops at the first failure and returns that error, which OpenDevice
// uses to withdraw the waiting completion.
VelmoraError DaxIAPDevice::SetupCallbacks(DaxIAPOpenParameters& params) {
  void* self = static_cast<void*>(this);
  if (params.eap_announce) {
    IDaxIAPEAPAnnounce* announcer = params.eap_announce.get();
    // Announce targets are looked up by the client's announcer pointer. Unlike the other features,
    // which have one holder each, there can be several targets, one per announcer.
    DaxSharedRef<DaxIAPEAPAnnounce> target = m_eap.FindAnnounceTarget(announcer);
    if (target) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetupCallbacks: found target 0x%p for eap announcer 0x%p!", self,
             static_cast<void*>(target.get()), static_cast<void*>(announcer));
      // An announcer that is already known is accepted only on a re-open, where its existing
      // target is used again. On a plain open it would be a second registration and is refused
      // before anything else is registered.
      if (!params.reopen) {
        DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetupCallbacks: duplicate EAP target registration! -> %e", self,
               DAXERR_NOT_AVAILABLE);
        return DAXERR_NOT_AVAILABLE;
      }
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetupCallbacks: using target 0x%p for eap announcer 0x%p!", self,
             static_cast<void*>(target.get()), static_cast<void*>(announcer));
    } else {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetupCallbacks: need to create target for eap announcer 0x%p!",
             self, static_cast<void*>(announcer));
      VelmoraError err = DaxSharedRef<DaxIAPEAPAnnounce>::Make(&target, "IAPEAPAnnounce", self, s_deviceCoreLog);
      if (err) {
        DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetupCallbacks: DaxIAPEAPAnnounce allocation failed! -> %e",
               self, err);
        return err;
      }
      err = target->Create(&m_callback_executor);
      if (err) {
        DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetupCallbacks: DaxIAPEAPAnnounce initialization failed! -> %e",
               self, err);
        return err;
      }
      // The target has just been made and holds no callback yet, so it is set up as a first
      // registration, with 0 for re-open, even when the client is re-opening.
      err = target->SetCallbackInterface(params.eap_announce, 0);
      if (err) {
        DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_FATAL, "[0x%p]->SetupCallbacks: Wrong internal API usage!", self);
        return err;
      }
    }
    // Reached with a found target or a finished new one. A new target enters the registry only
    // after its executor and callback are in place, so it cannot be found there half built.
    VelmoraError err = m_eap.AddAnnounceTarget(target, params.reopen != 0);
    if (err) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "[0x%p]->SetupCallbacks: AddAnnounceTarget() failed! -> %e", self, err);
      return err;
    }
  }
  VelmoraError err;
  uint8_t r = params.reopen;
  if ((err = Register(self, m_locinfo, params.location_info, r, "location info"))) return err;
  if ((err = Register(self, m_power, params.power_updates, r, "power updates"))) return err;
  if ((err = Register(self, m_communications, params.communications, r, "communications"))) return err;
  if ((err = Register(self, m_vehicle, params.vehicle_status, r, "vehicle status"))) return err;
  if ((err = Register(self, m_bluetooth, params.bluetooth_updates, r, "bluetooth"))) return err;
  if ((err = Register(self, m_destinfo, params.destination_info, r, "destination sharing"))) return err;
  if ((err = Register(self, m_wifiinfo, params.wifi_info_sharing, r, "WiFi info sharing"))) return err;
  if ((err = Register(self, m_asstouch, params.assistive_touch, r, "assistive touch"))) return err;
  if ((err = Register(self, m_oobbtpairing, params.oob_bt_pairing, r, "out of band bt info"))) return err;
  if ((err = Register(self, m_voiceover, params.voice_over, r, "voice over"))) return err;
  if ((err = Register(self, m_routeguidance, params.route_guidance, r, "route guidance"))) return err;
  if ((err = Register(self, m_appdiscovery, params.app_discovery, r, "app discovery"))) return err;
  if ((err = Register(self, m_bluetoothpairing, params.bluetooth_pairing, r, "out-of-band bluetooth pairing info")))
    return err;
  return DAX_OK;
}

// The counterpart of SetupCallbacks. The references in params only select which holders to empty;
// they are tested for presence and not compared with what a holder contains. ClearAllCallbacks
// makes use of this.
VelmoraError DaxIAPDevice::ClearCallbacks(DaxIAPOpenParameters& params) {
  if (params.eap_announce && m_eap.HasAnnounceTargets()) {
    DaxSharedRef<DaxIAPEAPAnnounce> target = m_eap.FindAnnounceTarget(params.eap_announce.get());
    if (!target) {
      DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_WARNING, "[0x%p]->ClearCallbacks: EAP announce: no target found to be deleted!",
             static_cast<void*>(this));
    } else if (m_eap.DelAnnounceTarget(target) == DAX_OK) {
      target->ClearCallback();
    }
  }
  if (params.location_info) m_locinfo.ClearCallback();
  if (params.power_updates) m_power.ClearCallback();
  if (params.communications) m_communications.ClearCallback();
  if (params.vehicle_status) m_vehicle.ClearCallback();
  if (params.bluetooth_updates) m_bluetooth.ClearCallback();
  if (params.media_library_access) m_mediaLibAccess.ClearCallback();
  if (params.destination_info) m_destinfo.ClearCallback();
  if (params.wifi_info_sharing) m_wifiinfo.ClearCallback();
  if (params.assistive_touch) m_asstouch.ClearCallback();
  if (params.oob_bt_pairing) m_oobbtpairing.ClearCallback();
  if (params.voice_over) m_voiceover.ClearCallback();
  if (params.route_guidance) m_routeguidance.ClearCallback();
  if (params.app_discovery) m_appdiscovery.ClearCallback();
  if (params.bluetooth_pairing) m_bluetoothpairing.ClearCallback();
  return DAX_OK;
}

// Empties every feature holder without knowing any client. The holders' own addresses serve as the
// non-null marks that ClearCallbacks tests for; the media library's is added here because
// FillHolderReferences does not set it. No announcer is set, so the announce targets stay as they
// are. The local parameters are sufficient, as the job has finished when the call returns.
void DaxIAPDevice::ClearAllCallbacks() {
  DaxIAPOpenParameters all;
  FillHolderReferences(&all);
  all.media_library_access = DaxSharedRef<IDaxIAPMediaLibraryAccess>::Plain(&m_mediaLibAccess);
  m_state.ClearCallbacks(ConnectorJob(this, &all, &DaxIAPDevice::ClearCallbacks));
}

// ------------------------------------------------------------------ factory

extern "C" DAX_API VelmoraError DaxCreateIAPDevice(void** out, DaxClassAttributes& attrs) {
  DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "DaxCreateIAPDevice()");
  if (!out) return DAXERR_INVALID_ARG;
  DaxIAPDevice* device = new (std::nothrow) DaxIAPDevice;
  if (!device) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_TRACE, "DaxCreateIAPDevice(): returned %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // This reference belongs to the factory and keeps the device alive through Create and
  // QueryInterface.
  device->AddRef();
  VelmoraError err = device->Create(attrs);
  if (err) {
    DAXLOG(s_deviceCoreLog, DaxLogEx::LEVEL_ERROR, "DaxCreateIAPDevice(): pdevice[0x%p]->Create(attrs) returned %e",
           static_cast<void*>(device), err);
  } else {
    // Gives the caller a reference of its own under the requested interface. An unsupported id
    // makes the whole creation fail with the error of the query.
    err = device->QueryInterface(out, attrs.iid);
  }
  // Drops the factory's reference on both paths. After a success the caller's reference from
  // QueryInterface keeps the device alive; after a failure no one else holds it, and the
  // destructor's Delete clears up what Create had built.
  device->Release();
  return err;
}
