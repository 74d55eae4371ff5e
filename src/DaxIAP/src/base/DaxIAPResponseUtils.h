#ifndef DAX_IAP_RESPONSE_UTILS_H
#define DAX_IAP_RESPONSE_UTILS_H

#include <pthread.h>
#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPSharedRef.h"
#include "DaxUnknown.h"

/// What asynchronous device operations receive (through a shared reference)
/// to report the outcome of a command.
class DaxIAPResponse {
 public:
  virtual ~DaxIAPResponse() {}
  /// Delivers the outcome.
  virtual void OperationResult(VelmoraError result) = 0;
  /// Delivers payload bytes of a reply.
  virtual void SetData(const void* data, size_t length) = 0;
  /// Whether the response still wants an outcome.
  virtual bool IsActive() = 0;
};

/// One pending outcome that a protocol thread stores and a caller waits
/// for. The result slot holds 2 x result + 1 (0: nothing stored), guarded by
/// m_mutex; m_cond is signalled when an outcome arrives in an empty slot.
class DaxIAPCommandResponse final : public DaxIAPResponse {
 public:
  DaxIAPCommandResponse();
  /// Destroys what was created and empties the slot.
  ~DaxIAPCommandResponse() override;
  DaxIAPCommandResponse(const DaxIAPCommandResponse&) = delete;
  DaxIAPCommandResponse& operator=(const DaxIAPCommandResponse&) = delete;

  /// Creates the mutex (normal type) and the condition (monotonic clock): 0
  /// or 12 (the factory's step 3).
  VelmoraError CreatePrimitives();
  /// Stores result (replacing an untaken one without a second signal).
  void OperationResult(VelmoraError result) override;
  /// A command response carries only the outcome: does nothing.
  void SetData(const void* data, size_t length) override;
  /// False exactly while a stored outcome is 14 (cancelled).
  bool IsActive() override;
  /// Waits, without a time limit, for an outcome and takes it: the next
  /// Wait waits for the next outcome. -1 when the condition wait fails.
  VelmoraError Wait();
  /// The name the device core uses for Wait.
  VelmoraError WaitResult() { return Wait(); }

 private:
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;
  pthread_cond_t m_cond;
  int32_t m_cond_status;
  int32_t m_slot;
};

/// Registry of the command responses an object still has pending, so that
/// one Cancel completes all of them with 14 and refuses new ones until
/// Enable. Embedded in its owner. m_mutex guards the entries, the cancelled
/// flag and the owner-id counter; a response's mutex is taken after it.
class DaxIAPResponseManager : public DaxUnknown {
 public:
  DaxIAPResponseManager();
  /// Delete, then the base's destructor.
  ~DaxIAPResponseManager() override;

  /// Creates the mutex: 0, 13 when already created, 12 when it fails.
  VelmoraError Create();
  /// Releases every entry (without completing it), clears the cancelled flag,
  /// restarts the owner ids at 1 and destroys the mutex. Always 0.
  VelmoraError Delete();
  /// Releases every entry (without completing it) and clears the cancelled
  /// flag, keeping the mutex and the owner ids: for a manager that other
  /// threads may be using at the time. 0, or 13 when not created.
  VelmoraError Clear();
  /// Registers response under owner_id: 0; 14 when cancelled (nothing
  /// stored); 12 when the registry cannot grow (logged).
  VelmoraError StoreResponse(const DaxSharedRef<DaxIAPCommandResponse>& response, int32_t owner_id);
  /// Completes every stored response with 14 and refuses new ones.
  VelmoraError Cancel();
  /// Accepts new responses again.
  VelmoraError Enable();
  /// The cancelled flag.
  bool IsCanceled();
  /// The next owner id (1, 2, ...).
  int32_t NextOwnerId();
  /// Drops every entry of owner_id; the others keep their order.
  VelmoraError RemoveResponses(int32_t owner_id);
  /// Number of entries (for the owner's diagnostics and tests).
  uint32_t EntryCount();

 private:
  struct Entry {
    int32_t owner_id;
    DaxSharedRef<DaxIAPCommandResponse> response;
  };

  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;
  DaxArray<Entry> m_entries;
  uint8_t m_cancelled;
  int32_t m_next_owner_id;
};

/// A per-call maker of responses, bound to a manager under an owner id of
/// its own; its destruction removes its responses from the manager again.
class DaxIAPResponseFactory {
 public:
  /// Takes the next owner id of manager, which outlives the factory.
  explicit DaxIAPResponseFactory(DaxIAPResponseManager* manager);
  /// Removes this factory's responses from the manager.
  virtual ~DaxIAPResponseFactory();
  DaxIAPResponseFactory(const DaxIAPResponseFactory&) = delete;
  DaxIAPResponseFactory& operator=(const DaxIAPResponseFactory&) = delete;

  /// Makes a new waitable response in *out and registers it: 0; 12 when it
  /// cannot be made (out untouched) or stored; 14 when the manager is
  /// cancelled. With 12 from storing and with 14, *out still holds the
  /// response, unregistered.
  virtual VelmoraError CreateResponse(DaxSharedRef<DaxIAPCommandResponse>* out);

  /// This factory's owner id.
  int32_t OwnerId() const { return m_owner_id; }

 private:
  DaxIAPResponseManager* m_manager;
  int32_t m_owner_id;
};

#endif  // DAX_IAP_RESPONSE_UTILS_H
