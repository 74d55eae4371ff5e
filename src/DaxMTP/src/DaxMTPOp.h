#ifndef DAX_MTP_OP_H
#define DAX_MTP_OP_H

// The base of every request the device object sends to an MTP device, and
// the shared reference through which the link and the transaction table
// hold it. An operation is executed on the link's command thread and
// post-processed on the thread that waits for it.

#include <stdint.h>

#include <new>

#include "DaxAtomic.h"
#include "DaxTypes.h"

class DaxMTPLibImpl;

class DaxMTPOp {
 public:
  DaxMTPOp(int32_t trxIndex, void* owner, uint32_t timeoutMs, int32_t priority)
      : m_result(DAX_OK),
        m_postProcessed(0),
        m_trxIndex(trxIndex),
        m_timeoutMs(timeoutMs),
        m_priority(priority),
        m_cancelled(0),
        m_owner(owner) {}
  virtual ~DaxMTPOp() {}
  DaxMTPOp(const DaxMTPOp&) = delete;
  DaxMTPOp& operator=(const DaxMTPOp&) = delete;

  int32_t GetTrxIndex() const { return m_trxIndex; }
  /// The class's name text.
  virtual const char* GetName() const = 0;
  /// Runs the transaction (command thread) → its result.
  virtual VelmoraError Execute(DaxMTPLibImpl* lib) = 0;
  /// Turns the result into the caller's records (waiting thread); marks it done.
  virtual void PostProcess() { m_postProcessed = 1; }
  bool IsPostProcessed() const { return m_postProcessed != 0; }
  VelmoraError GetResult() const { return DaxInterlockedRead(&m_result); }
  /// Stores error only while the result is still 0: the first failure wins.
  void SetResult(VelmoraError error) { DaxInterlockedCompareExchange(&m_result, error, DAX_OK); }
  int32_t GetPriority() const { return m_priority; }
  void* GetOwner() const { return m_owner; }
  void SetOwner(void* owner) { m_owner = owner; }
  void MarkCancelled() { m_cancelled = 1; }
  bool IsCancelled() const { return m_cancelled != 0; }
  virtual bool CanAbortInFlight() const { return false; }
  uint32_t GetTimeout() const { return m_timeoutMs; }

 protected:
  volatile int32_t m_result;
  uint8_t m_postProcessed;
  int32_t m_trxIndex;
  uint32_t m_timeoutMs;
  int32_t m_priority;
  uint8_t m_cancelled;
  void* m_owner;
};

/// A shared reference to an operation: the pointer and a control block
/// (strong count, weak count, the pointer). The last strong reference
/// deletes the operation; the control block goes with the last weak count.
class DaxMTPOpRef {
 public:
  DaxMTPOpRef() : m_op(nullptr), m_block(nullptr) {}
  /// Takes op over: an empty reference (op deleted) when the control block
  /// cannot be made.
  static DaxMTPOpRef Adopt(DaxMTPOp* op) {
    DaxMTPOpRef ref;
    if (!op) return ref;
    ControlBlock* block = new (std::nothrow) ControlBlock;
    if (!block) {
      delete op;
      return ref;
    }
    block->strong = 1;
    block->weak = 1;
    block->op = op;
    ref.m_op = op;
    ref.m_block = block;
    return ref;
  }
  DaxMTPOpRef(const DaxMTPOpRef& other) : m_op(other.m_op), m_block(other.m_block) {
    if (m_block) DaxInterlockedIncrement(&m_block->strong);
  }
  DaxMTPOpRef& operator=(const DaxMTPOpRef& other) {
    if (this != &other) {
      DaxMTPOpRef copy(other);
      Swap(copy);
    }
    return *this;
  }
  ~DaxMTPOpRef() { Reset(); }

  /// Drops this reference.
  void Reset() {
    ControlBlock* block = m_block;
    m_op = nullptr;
    m_block = nullptr;
    if (!block) return;
    if (DaxInterlockedDecrement(&block->strong) == 0) {
      delete block->op;
      block->op = nullptr;
      if (DaxInterlockedDecrement(&block->weak) == 0) delete block;
    }
  }
  void Swap(DaxMTPOpRef& other) {
    DaxMTPOp* op = m_op;
    m_op = other.m_op;
    other.m_op = op;
    ControlBlock* block = m_block;
    m_block = other.m_block;
    other.m_block = block;
  }
  DaxMTPOp* get() const { return m_op; }
  DaxMTPOp* operator->() const { return m_op; }
  explicit operator bool() const { return m_op != nullptr; }

 private:
  struct ControlBlock {
    volatile int32_t strong;
    volatile int32_t weak;
    DaxMTPOp* op;
  };
  DaxMTPOp* m_op;
  ControlBlock* m_block;
};

#endif  // DAX_MTP_OP_H
