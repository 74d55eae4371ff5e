/*
 * Keeps a table of open transactions so that a thread can collect the operations it posted as a
 * group. A transaction's index is its slot in m_slots. AddOp raises the pending count, OpFinished
 * moves an operation to the finished list, lowers the count and signals, and WaitForTrx empties
 * that list on the waiting thread. Nothing here locks: slots, counts and lists stay consistent
 * only because callers hold the device mutex.
 */
#include "DaxMTPTransactions.h"

#include <new>

#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kMtpTrxLogDescription = {"Velmora/mtp/DaxMTPTrx", "DaxMTPTransactions", 0};
const DaxLogEx::Logger s_mtpTrxLog(kMtpTrxLogDescription);

#define MTPX_LOG(function, level, ...)                                                                               \
  do {                                                                                                               \
    if (s_mtpTrxLog.Admits(level))                                                                                   \
      DaxLogEx::Message(s_mtpTrxLog, (level), __LINE__, "src/DaxMTP/src/DaxMTPTransactions", function, __VA_ARGS__); \
  } while (0)

}  // namespace

DaxMTPTransactions::~DaxMTPTransactions() {
  bool used = false;
  for (uint32_t i = 0; i < m_slots.length(); ++i) used = used || m_slots[i];
  if (used) MTPX_LOG("Delete", DaxLogEx::LEVEL_WARNING, "pending transactions");
  for (uint32_t i = 0; i < m_slots.length(); ++i) Release(m_slots[i]);
  m_slots.clear();
}

DaxMTPTransactions::Trx* DaxMTPTransactions::Find(int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= m_slots.length() || !m_slots[static_cast<uint32_t>(index)]) {
    MTPX_LOG("Find", DaxLogEx::LEVEL_ERROR, "the index (%d) doesnot exist", index);
    return nullptr;
  }
  return m_slots[static_cast<uint32_t>(index)];
}

void DaxMTPTransactions::Release(Trx* trx) {
  if (!trx) return;
  if (trx->finished.length()) MTPX_LOG("Release", DaxLogEx::LEVEL_WARNING, "Pending finished OPs");
  trx->finished.clear();
  delete trx;
}

VelmoraError DaxMTPTransactions::BeginTrx(int32_t* index) {
  Trx* trx = new (std::nothrow) Trx;
  if (!trx) return DAXERR_OUT_OF_MEMORY;
  // Without its condition a transaction could not be waited for, so it is dropped before it takes
  // a slot.
  if (trx->condition.Create() != DAX_OK) {
    delete trx;
    return DAXERR_OUT_OF_MEMORY;
  }
  // Gaps are filled first: with slots {A, null, C} the new transaction gets index 1, and only a
  // table without gaps grows.
  uint32_t slot = 0;
  while (slot < m_slots.length() && m_slots[slot]) ++slot;
  if (slot == m_slots.length()) {
    if (slot >= kMaxSlots || m_slots.append(trx) != DAX_OK) {
      MTPX_LOG("LocateFree", DaxLogEx::LEVEL_ERROR, "no memory for resizing the array");
      delete trx;
      return DAXERR_OUT_OF_MEMORY;
    }
  } else {
    m_slots[slot] = trx;
  }
  *index = static_cast<int32_t>(slot);
  MTPX_LOG("BeginTrx", DaxLogEx::LEVEL_TRACE, "BeginTrx(%d)", *index);
  return DAX_OK;
}

VelmoraError DaxMTPTransactions::AddOp(const DaxMTPOp* op) {
  Trx* trx = op ? Find(op->GetTrxIndex()) : nullptr;
  if (!trx) return DAXERR_INVALID_ARG;
  // Room for every outstanding operation is made now, so that handing one
  // back (OpFinished, from a cancellation too) never needs memory.
  if (trx->finished.reserve(trx->finished.length() + static_cast<uint32_t>(trx->pending) + 1) != DAX_OK)
    return DAXERR_OUT_OF_MEMORY;
  ++trx->pending;
  return DAX_OK;
}

void DaxMTPTransactions::OpFinished(const DaxMTPOpRef& op) {
  Trx* trx = op ? Find(op->GetTrxIndex()) : nullptr;
  if (!trx) {
    MTPX_LOG("OpFinished", DaxLogEx::LEVEL_ERROR, "Failed to locate the trx (%d) of the returned op",
             op ? op->GetTrxIndex() : -1);
    return;
  }
  // The room was reserved by AddOp, which counts the finished and the pending operations plus the
  // new one.
  if (trx->finished.append(op) != DAX_OK)
    MTPX_LOG("OpFinished", DaxLogEx::LEVEL_ERROR, "No memory for appending finished op");
  --trx->pending;
  trx->condition.Signal();
}

VelmoraError DaxMTPTransactions::WaitForTrx(int32_t index, DaxArray<DaxMTPOpRef>* ops, int32_t* pending) {
  MTPX_LOG("WaitForTrx", DaxLogEx::LEVEL_TRACE, "WaitForTrx(%d)", index);
  Trx* trx = Find(index);
  if (!trx || !ops || !pending) return DAXERR_INVALID_ARG;
  while (trx->pending > 0 && trx->finished.length() == 0) trx->condition.Wait(m_mutex);
  // Marks where this call's operations begin, so that running out of memory can cut *ops back to
  // what the caller already had.
  uint32_t before = ops->length();
  for (uint32_t i = 0; i < trx->finished.length(); ++i) {
    DaxMTPOpRef& op = trx->finished[i];
    op->PostProcess();
    if (ops->append(op) != DAX_OK) {
      MTPX_LOG("WaitForTrx", DaxLogEx::LEVEL_ERROR, "no memory for appending finished op");
      ops->resize(before);
      trx->finished.clear();
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  trx->finished.resize(0);  // keeps the room AddOp made for the rest
  *pending = trx->pending;
  return DAX_OK;
}

// The index can be handed out again by the next BeginTrx, so close a transaction only when nothing
// is pending. An operation coming back later would find no transaction, or be counted against the
// slot's new one.
VelmoraError DaxMTPTransactions::EndTrx(int32_t index) {
  MTPX_LOG("EndTrx", DaxLogEx::LEVEL_TRACE, "EndTrx(%d)", index);
  Trx* trx = Find(index);
  if (!trx) return DAXERR_INVALID_ARG;
  Release(trx);
  m_slots[static_cast<uint32_t>(index)] = nullptr;
  // Free slots at the end are cut off: closing 2 in {A, null, C} leaves a table of one slot.
  uint32_t n = m_slots.length();
  while (n > 0 && !m_slots[n - 1]) --n;
  m_slots.resize(n);
  return DAX_OK;
}
