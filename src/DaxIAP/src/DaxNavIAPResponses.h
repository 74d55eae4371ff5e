#ifndef DAX_NAV_IAP_RESPONSES_H
#define DAX_NAV_IAP_RESPONSES_H

// The iAP navigator's responses: every asynchronous track operation the
// navigator starts takes one, and the device completes it later on its own
// thread. The manager keeps each pending response alive in a registry
// until its completion; responses know the manager only weakly, so that a
// completion after the navigator is gone does nothing. What a completion
// does reaches the navigator through the manager's owner, which the
// navigator's teardown clears.

#include <pthread.h>
#include <time.h>

#include "DaxArray.h"
#include "DaxIAPResponseUtils.h"
#include "DaxIAPSharedRef.h"
#include "DaxNavCommand.h"
#include "IDaxEventSink.h"

/// What completions hand to the navigator; called with the manager's lock
/// held, on the completing thread.
class IDaxNavResponseOwner {
 public:
  /// Takes over a heap command (PostCommand of the command layer).
  virtual VelmoraError PostResponseCommand(NavCmd* cmd) = 0;
  /// The event sink's second operation (fire).
  virtual void FireResponseEvent(const DaxEvent& event) = 0;
  /// A reference timer at deadline (monotonic clock).
  virtual void AddReferenceTimer(int32_t id, uint64_t param, const struct timespec& deadline) = 0;

 protected:
  ~IDaxNavResponseOwner() {}
};

class DaxNavResponse;

class DaxNavResponseManager {
 public:
  explicit DaxNavResponseManager(IDaxNavResponseOwner* owner);
  /// Delete.
  ~DaxNavResponseManager();
  DaxNavResponseManager(const DaxNavResponseManager&) = delete;
  DaxNavResponseManager& operator=(const DaxNavResponseManager&) = delete;

  /// Creates the recursive mutex: 0; 13 when it exists; 12.
  VelmoraError Create();
  /// Registers response under the next index (1, 2, 3, ...): 0; 11 for an
  /// empty reference; 12 when the registry cannot grow (nothing is
  /// registered, so the caller must not start the operation: a response
  /// nobody keeps would vanish with the caller's reference).
  VelmoraError AddResponse(const DaxSharedRef<DaxNavResponse>& response);
  /// Clears the owner and releases every pending response; the mutex goes.
  void Delete();
  /// Clears the owner under the lock: a completion under way ends first,
  /// later ones do nothing. The owner calls it while it is still whole
  /// (pending responses may keep the manager beyond the owner's end).
  void ReleaseOwner();
  /// Pending responses (under the lock).
  uint32_t Pending();
  /// The indexes of the pending responses in registry order (tests).
  void PendingIndexes(DaxArray<uint32_t>* out);

 private:
  friend class DaxNavResponse;
  bool Ready() const { return m_state == 0; }
  /// Under the lock: removes the entry of index and hands its reference to
  /// released, which the caller drops once the registry is consistent (a
  /// response destroyed then may lock the recursive mutex again).
  void RemoveLocked(uint32_t index, DaxSharedRef<DaxNavResponse>* released);

  pthread_mutex_t m_mutex;
  int m_state = -1;
  DaxArray<DaxSharedRef<DaxNavResponse>> m_registry;
  uint32_t m_next = 1;
  IDaxNavResponseOwner* m_owner;
};

/// A plain response: a failure becomes the operation-error event {35,
/// error, id, value for the speed operations 12 and 17}.
class DaxNavResponse : public DaxIAPResponse {
 public:
  DaxNavResponse(const DaxSharedRef<DaxNavResponseManager>& manager, uint32_t id, uint32_t value);
  ~DaxNavResponse() override;
  DaxNavResponse(const DaxNavResponse&) = delete;
  DaxNavResponse& operator=(const DaxNavResponse&) = delete;

  /// The completion: runs once (later calls do nothing); acts only while
  /// the manager and its owner live; drops the registry's reference, which
  /// may destroy this response before it returns.
  void OperationResult(VelmoraError error) final;
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }

  uint32_t id() const { return m_id; }
  uint32_t value() const { return m_value; }
  uint32_t index() const { return m_index; }

  /// Delay a device asks for before a retry (40), milliseconds; at least
  /// 100 for a refresh (RefreshResponse).
  static constexpr uint32_t kMinimumRefreshDelayMs = 100;

 protected:
  /// The class's action on a completion; owner is alive, the lock held.
  virtual void Act(VelmoraError error, IDaxNavResponseOwner* owner);
  /// The operation-error event of this response.
  void OperationError(VelmoraError error, IDaxNavResponseOwner* owner);
  /// now + ms on the monotonic clock (DaxMonotonicMs), as a deadline.
  static struct timespec DeadlineIn(uint32_t ms);

 private:
  friend class DaxNavResponseManager;
  uint32_t m_id;
  uint32_t m_value;
  uint32_t m_index = 0;
  volatile int32_t m_completed = 0;
  DaxWeakRef<DaxNavResponseManager> m_manager;
};

/// The outcome of enabling or disabling the audio stream: posts command
/// 1003 {word 1 = enable, word 2 = error}, also for 0. The command is made
/// with the response (on the navigator thread), so that a completion never
/// has to allocate and cannot lose it.
class DaxNavStreamingResponse final : public DaxNavResponse {
 public:
  DaxNavStreamingResponse(const DaxSharedRef<DaxNavResponseManager>& manager, bool enable);
  ~DaxNavStreamingResponse() override;
  /// False when the command could not be made (the factory gives 12).
  bool Ready() const { return m_cmd != nullptr; }

 private:
  void Act(VelmoraError error, IDaxNavResponseOwner* owner) override;
  bool m_enable;
  NavCmd* m_cmd;
};

/// The outcome of a refresh of the key events, holding the navigator's
/// waiting command 1001: 40 arms reference timer -11 after the retry delay
/// (at least kMinimumRefreshDelayMs, so that a device that keeps
/// answering 40 is not asked in a tight loop) and finishes the command
/// with 0; any other code finishes it with that code. A registered
/// response destroyed unanswered (the navigator went) finishes it with 14.
class DaxNavRefreshResponse final : public DaxNavResponse {
 public:
  DaxNavRefreshResponse(const DaxSharedRef<DaxNavResponseManager>& manager, NavCmd* waiting);
  ~DaxNavRefreshResponse() override;

 private:
  void Act(VelmoraError error, IDaxNavResponseOwner* owner) override;
  NavCmd* m_waiting;
};

/// The outcome of a key event: 1 posts command 1002 with the key (made
/// with the response), 40 arms reference timer -11 after the delay the
/// device set with SetData (0 until then), another failure is the
/// operation-error event.
class DaxNavKeyEventResponse final : public DaxNavResponse {
 public:
  DaxNavKeyEventResponse(const DaxSharedRef<DaxNavResponseManager>& manager, uint32_t id, uint32_t kind,
                         uint32_t key, int32_t value);
  ~DaxNavKeyEventResponse() override;
  bool Ready() const { return m_cmd != nullptr; }
  /// The first 32 bits of data: the retry delay in milliseconds.
  void SetData(const void* data, size_t size) override;

 private:
  void Act(VelmoraError error, IDaxNavResponseOwner* owner) override;
  NavCmd* m_cmd;
  volatile int32_t m_delay_ms = 0;
};

/// Makes the navigator's responses: each is registered with the manager
/// before it is handed out. 12 without memory (out stays empty).
class DaxNavResponseFactory {
 public:
  explicit DaxNavResponseFactory(const DaxSharedRef<DaxNavResponseManager>& manager) : m_manager(manager) {}
  VelmoraError CreateResponse(DaxSharedRef<DaxNavResponse>* out, uint32_t id, uint32_t value);
  VelmoraError CreateStreamingResponse(DaxSharedRef<DaxNavResponse>* out, bool enable);
  VelmoraError CreateRefreshResponse(DaxSharedRef<DaxNavResponse>* out, NavCmd* waiting);
  VelmoraError CreateKeyEventResponse(DaxSharedRef<DaxNavResponse>* out, uint32_t id, uint32_t kind, uint32_t key,
                                      int32_t value);

 private:
  VelmoraError Register(DaxSharedRef<DaxNavResponse>* out, DaxNavResponse* made);
  DaxSharedRef<DaxNavResponseManager> m_manager;
};

#endif  // DAX_NAV_IAP_RESPONSES_H
