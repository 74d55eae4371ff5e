#include "delayed_calls.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "ending_threads.h"

namespace peer {
namespace media {

struct DelayedCalls::State {
  using Clock = std::chrono::steady_clock;
  // Keyed by due time, then by ticket: tickets grow, so equal due times keep
  // their order.
  using Key = std::pair<Clock::time_point, Ticket>;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, std::function<void()>> calls;
  Ticket next_ticket = 1;
  bool stopped = false;
  bool running = false;  // the thread was started
  // Set by the thread as its last act.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

DelayedCalls::DelayedCalls() : state_(std::make_shared<State>()) {}

DelayedCalls::~DelayedCalls() { Stop(); }

DelayedCalls::Ticket DelayedCalls::Schedule(std::chrono::milliseconds delay,
                                            std::function<void()> call) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) return 0;
  const Ticket ticket = state_->next_ticket++;
  state_->calls.emplace(State::Key(State::Clock::now() + delay, ticket), std::move(call));
  if (!state_->running) {
    // Started with the first call: a manager that never waits holds no thread.
    state_->running = true;
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state, ended = state->ended] {
      Run(state);
      *ended = true;
    });
  }
  state_->changed.notify_all();
  return ticket;
}

void DelayedCalls::Cancel(Ticket ticket) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->calls.begin(); it != state_->calls.end(); ++it) {
    if (it->first.second == ticket) {
      state_->calls.erase(it);
      return;
    }
  }
}

size_t DelayedCalls::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls.size();
}

void DelayedCalls::Stop() {
  std::map<State::Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->calls);
    state_->changed.notify_all();
  }
  // The dropped calls' captures go outside the lock.
  dropped.clear();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A call ended the owner: the thread returns as soon as the call does and
    // touches only the shared state until then; it is joined before the
    // library's code goes.
    AdoptEndingThread(std::move(thread_), state_->ended);
    return;
  }
  thread_.join();
}

void DelayedCalls::Run(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (state->stopped) return;
    if (state->calls.empty()) {
      state->changed.wait(lock);
      continue;
    }
    auto first = state->calls.begin();
    // A copy: the entry may be cancelled while the thread waits.
    const State::Clock::time_point due = first->first.first;
    if (State::Clock::now() < due) {
      state->changed.wait_until(lock, due);
      continue;
    }
    std::function<void()> call = std::move(first->second);
    state->calls.erase(first);
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
  }
}

}  // namespace media
}  // namespace peer
