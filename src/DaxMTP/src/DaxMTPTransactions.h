#ifndef DAX_MTP_TRANSACTIONS_H
#define DAX_MTP_TRANSACTIONS_H

// Lets a thread that posts several operations to the link wait for them as
// a group: BeginTrx, stamp and AddOp each operation, post it, WaitForTrx
// until nothing is pending, EndTrx. The link hands every finished operation
// back through OpFinished. Every call is made with the device's mutex held
// (SetMutex); WaitForTrx releases it while it waits. The table never locks
// it itself.

#include <pthread.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxMTPOp.h"
#include "DaxSignal.h"
#include "DaxTypes.h"

class DaxMTPTransactions {
 public:
  /// The most slots the table holds.
  static constexpr uint32_t kMaxSlots = 0x0FFFFFFF;

  DaxMTPTransactions() : m_mutex(nullptr) {}
  /// Releases the transactions still open ("pending transactions").
  virtual ~DaxMTPTransactions();
  DaxMTPTransactions(const DaxMTPTransactions&) = delete;
  DaxMTPTransactions& operator=(const DaxMTPTransactions&) = delete;

  /// The link's hand-back of a finished (failed, cancelled) operation.
  virtual void OpFinished(const DaxMTPOpRef& op);

  /// Opens a transaction in the lowest free slot: 0 with *index, or 12.
  VelmoraError BeginTrx(int32_t* index);
  /// Counts one more pending operation of op's transaction and makes room
  /// for its return, so that OpFinished never needs memory: 0, 11, or 12.
  VelmoraError AddOp(const DaxMTPOp* op);
  /// Waits until an operation of transaction index finished (or none is
  /// pending), post-processes the finished ones in order on this thread and
  /// appends them to *ops; *pending is what is still outstanding. 0, 11, 12
  /// (the operations returned by this call are taken out of *ops again).
  VelmoraError WaitForTrx(int32_t index, DaxArray<DaxMTPOpRef>* ops, int32_t* pending);
  /// Closes transaction index: 0, or 11.
  VelmoraError EndTrx(int32_t index);
  /// The mutex every call is made under (set once after construction).
  VelmoraError SetMutex(pthread_mutex_t* mutex) {
    m_mutex = mutex;
    return DAX_OK;
  }
  /// Slots in the table (used or empty below the last used one).
  uint32_t SlotCount() const { return m_slots.length(); }

 private:
  struct Trx {
    DaxArray<DaxMTPOpRef> finished;
    int32_t pending = 0;
    DaxMonotonicCondition condition;
  };
  Trx* Find(int32_t index);
  void Release(Trx* trx);

  DaxArray<Trx*> m_slots;  ///< guarded by *m_mutex; empty slots are null
  pthread_mutex_t* m_mutex;
};

#endif  // DAX_MTP_TRANSACTIONS_H
