/*
 * Runs one keyboard request at a time, from creating the speller to reporting its result and
 * deleting it. CreateSpeller starts two threads: ActivationWait cancels a request that gets no
 * state in time, and UpdateWait reports the final state through OnRequestFinished. The caller must
 * then call SubscribeToSpeller, because states and values are accepted only for the active
 * speller. The request's data is guarded by mutex_, and condition_ wakes the waits when it
 * changes. Client calls are made without holding mutex_, since the subscription's callbacks take
 * it too.
 */
#include "hox/client/browser/speller/speller_client_manager.h"

#include <chrono>
#include <utility>

#include "hox/client/browser/speller/speller_element_message_handler.h"
#include "hox/client/browser/speller/speller_resource_message_handler.h"
#include "hox/client/hox_log.h"
#include "include/base/cef_logging.h"

#define MANAGER_LOG(method) LOG(INFO) << LogPrefix("SpellerClientManager", method)

namespace hox {

const int SpellerClientManager::kActivationTimeoutMs;

SpellerClientManager::SpellerClientManager(unsigned short port)
    : port_(port),
      selected_match_text_id_(-1),
      state_changed_(false),
      updated_(false),
      secret_(false),
      generation_(0),
      stopping_(false),
      client_(new SpellerClient(port, nullptr)) {
  // Both handlers point back at this object, so it must outlive their deliveries; Shutdown sees to
  // that by resetting the client.
  SpellerResourceMessageHandler* resource_handler = new SpellerResourceMessageHandler();
  resource_handler->listener_ = this;
  client_->GetMessageHandler()->SetResourceMessageHandler(resource_handler);
  SpellerElementMessageHandler* element_handler = new SpellerElementMessageHandler();
  element_handler->listener_ = this;
  client_->GetMessageHandler()->SetElementMessageHandler(element_handler);
  MANAGER_LOG("SpellerClientManager") << " port: " << port_;
}

SpellerClientManager::~SpellerClientManager() {
  Shutdown();
  client_ = nullptr;
}

// Calling it twice is harmless: the second call finds no threads left. It must not run on a wait
// thread, which would then join itself, nor with mutex_ held, which the waits need in order to
// leave.
void SpellerClientManager::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  condition_.notify_all();
  // The list is swapped out so that threads_mutex_ is not held during the joins. The client is
  // reset only afterwards, because a wait that is ending may still post or delete through it.
  std::list<WaitThread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(wait_threads_);
  }
  for (WaitThread& wait : threads) {
    if (wait.thread.joinable()) wait.thread.join();
  }
  // No delivery may reach this listener any more; Reset waits for the one
  // in progress.
  if (client_) client_->Reset();
}

bool SpellerClientManager::SubscribeToResource() { return client_->SubscribeToResource(); }

void SpellerClientManager::OnNewElement(const std::string& uri) {
  MANAGER_LOG("OnNewElement") << " uri: " << uri;
}

std::string SpellerClientManager::CreateSpeller() {
  MANAGER_LOG("CreateSpeller");
  PrepareRequest(false);
  return StartRequest(client_->CreateSpeller("text", "Speller"));
}

std::string SpellerClientManager::CreateSpeller(const SpellerConfig& config) {
  MANAGER_LOG("CreateSpeller") << " type: " << config.type;
  PrepareRequest(SpellerClient::IsSecretType(config.type));
  return StartRequest(client_->CreateSpeller(config, "Speller"));
}

// Runs before the element exists, so that a state left from the last request does not satisfy the
// new ActivationWait, and a secret value is hidden from its first delivery. value_ is left alone
// because SetFieldValue may already have filled it.
void SpellerClientManager::PrepareRequest(bool secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.clear();
  secret_ = secret;
}

std::string SpellerClientManager::StartRequest(const std::string& uri) {
  if (uri.empty()) return uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waits of an earlier request end: this request is the one followed.
    ++generation_;
  }
  condition_.notify_all();
  // Must follow the increment: the new waits copy generation_, and with the old number they would
  // end at once.
  WaitSpellerUpdateAndProcessThread();
  return uri;
}

bool SpellerClientManager::SubscribeToSpeller(const std::string& uri) {
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = active_speller_;
    MANAGER_LOG("SubscribeToSpeller") << " cur active speller: " << previous;
    if (uri.empty()) return false;
    // Set before subscribing: the service sends the element's current data
    // right after its acknowledgement, possibly before Subscribe returns.
    active_speller_ = uri;
  }
  if (!previous.empty() && previous != uri) client_->Unsubscribe(previous);
  // Called without mutex_, because the first data may arrive during the call and OnSpellerState
  // would block on it.
  if (client_->Subscribe(uri)) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_speller_ == uri) active_speller_.clear();
  }
  MANAGER_LOG("SubscribeToSpeller") << " failed: " << uri;
  return false;
}

bool SpellerClientManager::DeleteSpeller(const std::string& uri) {
  MANAGER_LOG("DeleteSpeller") << " uri: " << uri;
  return client_->Delete(uri);
}

// Ends the request without OnRequestFinished. Its waits are not told to stop here; they leave when
// the next StartRequest advances generation_ or at Shutdown.
void SpellerClientManager::DeleteActiveSpeller() {
  MANAGER_LOG("DeleteActiveSpeller");
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uri = TakeActiveSpellerLocked();
  }
  condition_.notify_all();
  RemoveElement(uri);
}

// The caller must hold mutex_. The swap empties active_speller_, so of two threads ending the same
// request only one gets the URI and removes the element. Value and secrecy are lost here, so read
// them first.
std::string SpellerClientManager::TakeActiveSpellerLocked() {
  std::string uri;
  uri.swap(active_speller_);
  state_.clear();
  value_.clear();
  state_changed_ = false;
  updated_ = false;
  selected_match_text_id_ = -1;
  secret_ = false;
  return uri;
}

void SpellerClientManager::RemoveElement(const std::string& uri) {
  if (uri.empty()) return;
  client_->Unsubscribe(uri);
  client_->Delete(uri);
}

void SpellerClientManager::AbandonRequest(const std::string& uri) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new number makes both waits leave without reporting a result.
    ++generation_;
    // After a failed SubscribeToSpeller the active URI is already empty and this is skipped, yet
    // RemoveElement still deletes the given element.
    if (active_speller_ == uri) TakeActiveSpellerLocked();
  }
  condition_.notify_all();
  RemoveElement(uri);
}

// Call it after DeleteActiveSpeller, which clears value_. A value the service reports later
// replaces it.
void SpellerClientManager::SetFieldValue(const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = value;
}

void SpellerClientManager::SetSpellerState(std::string state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSpellerStateLocked(state);
  }
  condition_.notify_all();
}

void SpellerClientManager::SetSpellerStateLocked(const std::string& state) {
  // Without an active speller there is no request to end, and a repeated state must not wake the
  // update wait again.
  if (active_speller_.empty() || state == state_) return;
  if (state_changed_ && !state_.empty() && state_ != SpellerClient::kStateActive) {
    // A final state the update wait has not taken yet ends the request; a
    // later state (the keyboard's "active" crossing a field that closed)
    // must not take its place, or the request would never end.
    MANAGER_LOG("SetSpellerState") << " state: " << state << " ignored, the request ends " << state_;
    return;
  }
  MANAGER_LOG("SetSpellerState") << " state: " << state;
  state_ = state;
  state_changed_ = true;
}

void SpellerClientManager::AbortCurrentSpeller() { SetSpellerState(SpellerClient::kStateAborted); }

void SpellerClientManager::OnSpellerState(const std::string& uri, const std::string& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uri.empty() || uri != active_speller_) return;
    SetSpellerStateLocked(state);
  }
  condition_.notify_all();
}

void SpellerClientManager::OnSpellerValue(const std::string& uri, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Late deliveries for an earlier speller are dropped here, as is an echo of the text the field
    // already had.
    if (uri.empty() || uri != active_speller_ || value == value_) return;
    if (secret_) {
      MANAGER_LOG("OnSpellerValue") << " uri: " << uri << " value: <" << value.size()
                                    << " characters, hidden>";
    } else {
      MANAGER_LOG("OnSpellerValue") << " uri: " << uri << " value: " << value;
    }
    value_ = value;
    updated_ = true;
  }
  condition_.notify_all();
}

void SpellerClientManager::OnSpellerSelected(const std::string& uri, int matchTextId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id starts at -1, so a reported -1 counts as no change.
    if (uri.empty() || uri != active_speller_ || matchTextId == selected_match_text_id_) return;
    MANAGER_LOG("OnSpellerSelected") << " uri: " << uri << " match_text_id: " << matchTextId;
    selected_match_text_id_ = matchTextId;
    updated_ = true;
  }
  condition_.notify_all();
}

std::string SpellerClientManager::GetActiveSpeller() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_speller_;
}

std::string SpellerClientManager::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

const char* SpellerClientManager::WaitLogName() const { return "SpellerClientManager"; }

// UpdateWait calls this with mutex_ held. An override must not call methods that lock it, such as
// GetState or SetSpellerState, or the thread deadlocks.
void SpellerClientManager::OnRequestFinished(bool positive, const std::string& value,
                                             bool secret) {
  if (!positive) {
    LOG(INFO) << WaitLogName() << " not update";
  } else if (secret) {
    LOG(INFO) << WaitLogName() << " <" << value.size() << " characters, hidden>";
  } else {
    LOG(INFO) << WaitLogName() << " " << value;
  }
  LOG(INFO) << WaitLogName() << " DeleteActiveSpeller";
}

void SpellerClientManager::WaitSpellerUpdateAndProcessThread() {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    generation = generation_;
  }
  StartWaitThread([this, generation] { ActivationWait(generation); });
  StartWaitThread([this, generation] { UpdateWait(generation); });
}

void SpellerClientManager::StartWaitThread(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  // Threads of earlier requests that have ended are joined here.
  for (auto it = wait_threads_.begin(); it != wait_threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = wait_threads_.erase(it);
    } else {
      ++it;
    }
  }
  WaitThread wait;
  wait.done = std::make_shared<std::atomic<bool>>(false);
  // The thread keeps its own reference to the flag, since the WaitThread entry is moved into the
  // list. The flag is set as the last step, so joining a thread marked done hardly blocks.
  std::shared_ptr<std::atomic<bool>> done = wait.done;
  wait.thread = std::thread([body, done] {
    body();
    done->store(true);
  });
  wait_threads_.push_back(std::move(wait));
}

void SpellerClientManager::ActivationWait(uint64_t generation) {
  LOG(INFO) << WaitLogName() << " wait active IN";
  std::unique_lock<std::mutex> lock(mutex_);
  // The result is false only if the time ran out with this request still current and no state
  // received.
  const bool settled = condition_.wait_for(
      lock, std::chrono::milliseconds(kActivationTimeoutMs),
      [&] { return stopping_ || generation_ != generation || !state_.empty(); });
  if (!settled) {
    // The keyboard never took the request: cancel it at the service, which
    // reports the state back and so ends the request through the update
    // wait.
    const std::string uri = active_speller_;
    lock.unlock();
    const bool posted =
        !uri.empty() && client_->PostProperty(uri, SpellerClient::kKeyState,
                                              SpellerClient::kStateCanceled);
    lock.lock();
    // The lock was released during the post, so a newer request may have started; its state must
    // not be touched.
    if (!posted && !stopping_ && generation_ == generation) {
      // Nobody will report the cancellation: end the request here.
      LOG(ERROR) << WaitLogName() << " cancel not delivered: " << uri;
      SetSpellerStateLocked(SpellerClient::kStateCanceled);
      if (active_speller_.empty()) {
        // Not followed at all: there is no update wait to end; stop it.
        ++generation_;
      }
      condition_.notify_all();
    }
  }
  LOG(INFO) << WaitLogName() << " wait active OUT ... " << state_;
}

void SpellerClientManager::UpdateWait(uint64_t generation) {
  LOG(INFO) << WaitLogName() << " wait update IN";
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The predicate keeps a change that came before this wait began.
    condition_.wait(lock, [&] {
      return stopping_ || generation_ != generation || state_changed_ || updated_;
    });
    if (stopping_ || generation_ != generation) break;
    LOG(INFO) << "operator()" << " state_changed_: " << state_changed_ << " state_: " << state_;
    if (state_changed_) {
      LOG(INFO) << WaitLogName() << " state changed : " << state_;
      state_changed_ = false;
      // "active" only clears the flag and the loop goes on. Any other state ends the request, and
      // only "confirmed" and "matchSelected" are positive. For example "active", then the value
      // "ab", then "confirmed" reports true with "ab", while "aborted" reports false.
      if (state_ != SpellerClient::kStateActive) {
        const bool positive = state_ == SpellerClient::kStateConfirmed ||
                              state_ == SpellerClient::kStateMatchSelected;
        // Must come before TakeActiveSpellerLocked, which clears value_ and secret_.
        OnRequestFinished(positive, value_, secret_);
        // The URI is taken before unlocking, so a speller that becomes active in between is not
        // the one deleted.
        const std::string uri = TakeActiveSpellerLocked();
        lock.unlock();
        condition_.notify_all();
        RemoveElement(uri);
        lock.lock();
        break;
      }
    }
    // A new value or selection only wakes the loop; the latest value stays in value_ until a final
    // state arrives.
    updated_ = false;
  }
  LOG(INFO) << WaitLogName() << " wait update OUT";
}

}  // namespace hox

#undef MANAGER_LOG
