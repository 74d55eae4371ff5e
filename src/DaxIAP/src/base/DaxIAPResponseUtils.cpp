/*
 * Lets callers block until another thread reports how a command ended, and lets one call cancel
 * all registered commands. A factory draws an owner id from the manager, makes a response, hands
 * it to the caller and registers it under that id; a reporting thread then fills the response's
 * slot and the waiting caller empties it. The manager must have been created before a factory is
 * built on it, or the factory gets id 0 and its responses are refused. Manager methods lock the
 * registry first and a response second, an order new code must keep.
 */
#include "DaxIAPResponseUtils.h"

#include "DaxIAPSync.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kResponseUtilsLogDescription = {"Velmora/iAP/base/response", "DaxIAPResponseUtils", 0};
const DaxLogEx::Logger s_responseUtilsLog(kResponseUtilsLogDescription);

// Growth step of the registry: exactly one entry at a time.
const uint32_t kEntryGranularity = 1;

}  // namespace

// Status -1 means "not created", so the destructor can tell which primitives exist even if
// CreatePrimitives was not called or stopped halfway.
DaxIAPCommandResponse::DaxIAPCommandResponse() : m_mutex_status(-1), m_cond_status(-1), m_slot(0) {}

DaxIAPCommandResponse::~DaxIAPCommandResponse() {
  if (m_cond_status == 0) pthread_cond_destroy(&m_cond);
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_slot = 0;
}

VelmoraError DaxIAPCommandResponse::CreatePrimitives() {
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex);
  // Returning here leaves m_cond_status at -1, so the destructor does not destroy a condition that
  // was never initialised.
  if (m_mutex_status != 0) return DAXERR_OUT_OF_MEMORY;
  m_cond_status = DaxIAPCreateMonotonicCond(&m_cond);
  return m_cond_status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

void DaxIAPCommandResponse::OperationResult(VelmoraError result) {
  pthread_mutex_lock(&m_mutex);
  bool was_empty = m_slot == 0;
  // The added 1 keeps a stored result of 0 distinct from an empty slot: 0 becomes 1, 14 becomes 29
  // and -1 stays -1. The arithmetic is unsigned because doubling a negative or large signed value
  // could overflow. The top bit is lost, so only results that fit in 31 signed bits come back
  // unchanged.
  m_slot = static_cast<int32_t>(static_cast<uint32_t>(result) * 2u + 1u);
  if (was_empty) pthread_cond_signal(&m_cond);
  pthread_mutex_unlock(&m_mutex);
}

void DaxIAPCommandResponse::SetData(const void* /*data*/, size_t /*length*/) {}

bool DaxIAPCommandResponse::IsActive() {
  pthread_mutex_lock(&m_mutex);
  // Once Wait has taken the cancelled outcome the slot is 0 again, and this reports active again.
  bool active = !(m_slot != 0 && (m_slot >> 1) == DAXERR_CANCELLED);
  pthread_mutex_unlock(&m_mutex);
  return active;
}

VelmoraError DaxIAPCommandResponse::Wait() {
  pthread_mutex_lock(&m_mutex);
  // The loop rechecks the slot because a condition wait may wake without a signal. An outcome
  // stored before the call is taken at once without waiting.
  while (m_slot == 0) {
    if (pthread_cond_wait(&m_cond, &m_mutex) != 0) {
      pthread_mutex_unlock(&m_mutex);
      return -1;
    }
  }
  VelmoraError result = m_slot >> 1;  // arithmetic shift keeps the sign
  m_slot = 0;
  pthread_mutex_unlock(&m_mutex);
  return result;
}

DaxIAPResponseManager::DaxIAPResponseManager()
    : m_mutex_status(-1), m_entries(kEntryGranularity), m_cancelled(0), m_next_owner_id(1) {}

DaxIAPResponseManager::~DaxIAPResponseManager() { Delete(); }

VelmoraError DaxIAPResponseManager::Create() {
  if (m_mutex_status == 0) return DAXERR_NOT_AVAILABLE;
  m_mutex_status = DaxIAPCreateNormalMutex(&m_mutex);
  return m_mutex_status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

VelmoraError DaxIAPResponseManager::Delete() {
  // Makes a second call harmless, so the destructor may follow an explicit Delete.
  if (m_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  m_cancelled = 0;
  m_next_owner_id = 1;
  m_entries.clear();  // releases every reference; nothing is completed
  pthread_mutex_unlock(&m_mutex);
  pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
  return DAX_OK;
}

VelmoraError DaxIAPResponseManager::Clear() {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  m_cancelled = 0;
  // The owner-id counter is left alone because factories may still be alive. Restarting it could
  // give a new factory an id already in use, and one factory's destructor would then drop the
  // other's entries.
  m_entries.clear();
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

VelmoraError DaxIAPResponseManager::StoreResponse(const DaxSharedRef<DaxIAPCommandResponse>& response,
                                                  int32_t owner_id) {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = DAX_OK;
  // The flag is tested under the same lock that Cancel holds, so a response is either stored in
  // time to be completed by Cancel or refused here; none slips in between.
  if (m_cancelled) {
    err = DAXERR_CANCELLED;
  } else {
    Entry entry = {owner_id, response};
    err = m_entries.append(entry);
    if (err) DAXLOG(s_responseUtilsLog, DaxLogEx::LEVEL_ERROR, "Error storing DaxIAPCommandResponse: %e", err);
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

VelmoraError DaxIAPResponseManager::Cancel() {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  m_cancelled = 1;
  // Entries stay registered after being completed; their factory or a clear removes them. An
  // outcome nobody has taken yet is overwritten with the cancellation.
  for (uint32_t i = 0; i < m_entries.length(); ++i) m_entries[i].response->OperationResult(DAXERR_CANCELLED);
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

VelmoraError DaxIAPResponseManager::Enable() {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  m_cancelled = 0;
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

bool DaxIAPResponseManager::IsCanceled() {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  bool cancelled = m_cancelled != 0;
  pthread_mutex_unlock(&m_mutex);
  return cancelled;
}

int32_t DaxIAPResponseManager::NextOwnerId() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  int32_t id = m_next_owner_id++;
  pthread_mutex_unlock(&m_mutex);
  return id;
}

VelmoraError DaxIAPResponseManager::RemoveResponses(int32_t owner_id) {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  uint32_t i = 0;
  while (i < m_entries.length()) {
    if (m_entries[i].owner_id == owner_id) {
      // Removal moves the next entry into position i, so i must not advance. With owners 1, 2, 2,
      // 3 and owner_id 2, both removals happen at i = 1, and owner 3 is then checked there too.
      m_entries.remove(i, 1);
    } else {
      ++i;
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

uint32_t DaxIAPResponseManager::EntryCount() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t count = m_entries.length();
  pthread_mutex_unlock(&m_mutex);
  return count;
}

DaxIAPResponseFactory::DaxIAPResponseFactory(DaxIAPResponseManager* manager)
    : m_manager(manager), m_owner_id(manager->NextOwnerId()) {}

DaxIAPResponseFactory::~DaxIAPResponseFactory() { m_manager->RemoveResponses(m_owner_id); }

VelmoraError DaxIAPResponseFactory::CreateResponse(DaxSharedRef<DaxIAPCommandResponse>* out) {
  if (!out) {
    DAXLOG(s_responseUtilsLog, DaxLogEx::LEVEL_ERROR, "Error creating DaxIAPCommandResponse: %e", DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxIAPCommandResponse* raw = new (std::nothrow) DaxIAPCommandResponse;
  DaxSharedRef<DaxIAPCommandResponse> local;
  // Adopt deletes raw itself when it cannot allocate the control block, so raw must not be deleted
  // here.
  if (!raw || DaxSharedRef<DaxIAPCommandResponse>::Adopt(raw, &local) != DAX_OK) {
    DAXLOG(s_responseUtilsLog, DaxLogEx::LEVEL_ERROR, "Error allocating DaxIAPCommandResponse: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  if (local->CreatePrimitives() != DAX_OK) {
    DAXLOG(s_responseUtilsLog, DaxLogEx::LEVEL_ERROR, "Error creating DaxIAPCommandResponse: %e", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;  // the local reference destroys the response
  }
  *out = local;
  // *out is filled before this call, so the caller holds a reference even when registration fails
  // and has to check the returned code.
  return m_manager->StoreResponse(local, m_owner_id);
}
