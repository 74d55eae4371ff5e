// Follows the speller elements of "/browser/spellers" for the on-screen
// keyboard: creates a speller for a text entry, subscribes to it, tracks its
// state, value and selected match, and ends the request once the keyboard
// reports a state other than "active".
//
// Threads: Create/Subscribe/Delete on the caller's thread (the engine's UI
// thread in a browser process); the listener calls on the client's delivery
// thread; two wait threads per created speller, which the manager owns and
// joins (at the latest in its destructor).
#ifndef HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_MANAGER_H_
#define HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_MANAGER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hox/client/browser/speller/speller_client.h"
#include "hox/client/browser/speller/speller_config.h"
#include "hox/client/browser/speller/speller_element_listener.h"
#include "hox/client/browser/speller/speller_resource_listener.h"

namespace hox {

class SpellerClientManager : public SpellerResourceListener, public SpellerElementListener {
 public:
  // Time the keyboard has to report a state for a new speller before the
  // request is cancelled.
  static const int kActivationTimeoutMs = 2000;

  // A speller client for the browser service on `port` ("BROWSER_SERVICE_PORT"
  // overrides it), with this manager as its resource and element listener.
  explicit SpellerClientManager(unsigned short port);
  // Ends the wait threads and the client's deliveries, then the client.
  ~SpellerClientManager() override;

  // Follows the list of "/browser/spellers".
  bool SubscribeToResource();

  // SpellerResourceListener: only logged.
  void OnNewElement(const std::string& uri) override;

  // Creates a speller of type "text" named "Speller"; see the next.
  virtual std::string CreateSpeller();
  // Creates a speller named "Speller" from `config` and starts the request's
  // wait threads; its URI, or empty (no threads) when none was created.
  virtual std::string CreateSpeller(const SpellerConfig& config);
  // Follows `uri` instead of the speller followed so far (which is
  // unsubscribed). False for an empty URI or a failed subscription; after a
  // failure no speller is followed.
  virtual bool SubscribeToSpeller(const std::string& uri);
  // Deletes the element `uri`.
  virtual bool DeleteSpeller(const std::string& uri);
  // Stops following the active speller, deletes its element and forgets
  // its state, value and selection.
  virtual void DeleteActiveSpeller();

  // SpellerElementListener, for the active speller only; changes wake the
  // wait threads. The value of a password or PIN speller is never logged.
  void OnSpellerState(const std::string& uri, const std::string& state) override;
  void OnSpellerValue(const std::string& uri, const std::string& value) override;
  void OnSpellerSelected(const std::string& uri, int matchTextId) override;

  // Starts the activation wait and the update wait of the newest request.
  virtual void WaitSpellerUpdateAndProcessThread();

  // Makes `state` the active speller's state (nothing without one, or when
  // it is the state already).
  void SetSpellerState(std::string state);
  // Ends the active request with the state "aborted".
  void AbortCurrentSpeller();

  // What the manager holds now. Any thread.
  std::string GetActiveSpeller();
  std::string GetState();

 protected:
  // How the request ended: `positive` for "confirmed" and "matchSelected",
  // with the value to give. Runs on the update wait with mutex_ held.
  virtual void OnRequestFinished(bool positive, const std::string& value, bool secret);
  // The name the wait logs begin with.
  virtual const char* WaitLogName() const;
  // Ends the request of the newest speller without an answer (its waits
  // stop) and deletes its element. Caller's thread.
  void AbandonRequest(const std::string& uri);
  // Makes `value` the request's value until the speller reports its own.
  void SetFieldValue(const std::string& value);
  // Ends every wait thread and the client's deliveries; idempotent. Derived
  // classes call it first in their destructor, while their part still lives.
  void Shutdown();

  // Guards every field below it and the wait bookkeeping; changes are
  // followed by condition_.notify_all().
  std::mutex mutex_;
  std::condition_variable condition_;

 private:
  struct WaitThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void ActivationWait(uint64_t generation);
  void UpdateWait(uint64_t generation);
  void StartWaitThread(std::function<void()> body);
  // Before a creation: a new request starts without a state; `secret`
  // when its value is a password or a PIN.
  void PrepareRequest(bool secret);
  // After a creation: the newest request's waits start; `uri` passes through.
  std::string StartRequest(const std::string& uri);
  void SetSpellerStateLocked(const std::string& state);
  // Empties the request's fields; the URI that was active. mutex_ held.
  std::string TakeActiveSpellerLocked();
  // Unsubscribes and deletes `uri`; no lock held.
  void RemoveElement(const std::string& uri);

  const unsigned short port_;
  std::string state_;
  std::string value_;
  int32_t selected_match_text_id_;
  std::string active_speller_;
  bool state_changed_;
  bool updated_;
  bool secret_;             // the active request is a password or PIN entry
  uint64_t generation_;     // counts created spellers; a wait serves one
  bool stopping_;
  CefRefPtr<SpellerClient> client_;

  std::mutex threads_mutex_;  // guards wait_threads_
  std::list<WaitThread> wait_threads_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_SPELLER_CLIENT_MANAGER_H_
